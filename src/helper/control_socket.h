#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace mirvak::helper {

class Helper;
struct ControlConn;

// Limits of the control socket.
inline constexpr base::Duration kConnDeadline = std::chrono::seconds(30);
// A request line longer than this (newline included) is answered with an error instead of
// being read on: the daemon never holds more than this for one client.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// Connections served at once; one more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 512;
// Of those, the slots that only root may take.
inline constexpr std::size_t kRootReservedConnections = 8;
// Request bytes held for all connections together.
inline constexpr std::size_t kMaxPendingBytes = 16 << 20;

struct ControlSocketOptions {
  std::string socketPath;  // where the socket file is made
  int uid = -1;            // the one user besides root who may connect
  base::Duration deadline = kConnDeadline;  // for all reading and writing of one connection
  std::size_t maxLineBytes = kMaxLineBytes;
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxPendingBytes = kMaxPendingBytes;
  base::LogFunc logf;  // the process log
};

// The control socket: a local stream socket on which each connection carries one request
// line and gets one answer line, then is closed. Only the permitted uid and root are served;
// the kernel's peer credentials decide. Connections are served concurrently on one event
// loop (reading, writing, deadlines); each operation runs on a thread of its own, so a slow
// operation or a silent client never delays another client.
//
// Thread rule: Listen and Run on one thread (the daemon's main); Stop from any thread.
class ControlSocket {
 public:
  // `helper` must outlive the server.
  ControlSocket(ControlSocketOptions opts, Helper& helper);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Opens the socket: removes whatever file lies at the path, listens, gives the file to the
  // permitted uid and group 0 with mode 0600, and logs
  // "mirvak-mac-helper <version> on <path> for uid <uid>". Fails with the message of the
  // fatal line: "listen unix <path>: <reason>", "chown <path>: <reason>" or
  // "chmod <path>: <reason>".
  base::Error Listen();

  // Accepts and serves connections until Stop. Returns no error after Stop, or the error
  // of an accept failure that cannot pass (transient ones such as running out of
  // descriptors are logged and retried after a pause).
  base::Error Run();

  // Stops accepting, closes every connection and waits for operations in progress.
  // Idempotent.
  void Stop();

 private:
  struct Impl;
  friend struct ControlConn;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirvak::helper
