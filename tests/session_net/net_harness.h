#pragma once

// Test helpers for the session on real loopback connections: a minimal server (the Noise
// responder, server-role session cores on Drivers, an echo for every stream), connected
// socket pairs, and loop runners.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/key.h"
#include "session/harness.h"
#include "session_net/driver.h"
#include "session_net/hello.h"
#include "session/session.h"
#include "transport/conn.h"

namespace mirvak::session::testing {

using namespace std::chrono_literals;

// Runs the loop until pred() holds or limit passes; returns pred().
bool RunUntil(asio::io_context& io, const std::function<bool()>& pred, base::Duration limit = 20s);
// Runs the loop for d.
void RunFor(asio::io_context& io, base::Duration d);
// Runs a coroutine to its end (at most limit) and returns its value.
template <typename T>
std::optional<T> RunTask(asio::io_context& io, asio::awaitable<T> task, base::Duration limit = 20s);

// Deterministic pseudo-random bytes (the core tests' own).
using session::Pattern;

// Fixed key pairs for the server and the client.
crypto::KeyPair ServerKeys();
crypto::KeyPair ClientKeys();

// Serves every stream of a server-role session: echoes its bytes back and half-closes after
// the client's end.
void ServeEcho(asio::any_io_executor ex, std::shared_ptr<Stream> st);

// Writes data on a new stream to dest, half-closes, reads everything back; the result is the
// bytes read, or the error that stopped it.
asio::awaitable<base::Result<base::Bytes>> RoundTrip(std::shared_ptr<Driver> d, std::string dest,
                                                     base::Bytes data);

// A connected loopback pair of datagram Conns, or of stream Conns.
struct ConnPair {
  std::unique_ptr<transport::Conn> a, b;
};
ConnPair UDPPair(asio::io_context& io);
ConnPair TCPPair(asio::io_context& io);
// A loopback TCP connection: a packet Conn at one end and the plain socket connection
// (unframed) at the other, for tests that end or reset the far side themselves.
struct RawTCPPair {
  std::unique_ptr<transport::Conn> a;
  std::unique_ptr<transport::NetConn> b;
};
RawTCPPair TCPPairRawFar(asio::io_context& io);

// The minimal server: answers message 1 on a UDP socket and a TCP listener on loopback.
class Responder {
 public:
  struct Options {
    bool silent = false;                   // never answer message 1
    bool refuseNew = false;                // answer a new-session hello with mode 1
    bool forgetJoins = false;              // answer a join hello with mode 0 (unknown session)
    bool ignoreJoins = false;              // never answer a join hello
    std::uint8_t version = kHelloVersion;  // the version byte of our hellos
    // Delay before answering the n-th new flow (counted from 0 over both listeners).
    std::function<base::Duration(int)> replyDelay;
    // Delay before answering the n-th new UDP flow (counted from 0 over UDP flows only).
    std::function<base::Duration(int)> udpReplyDelay;
    Config cfg;  // of the server-role sessions (OnStream is set to the echo)
  };

  Responder(asio::io_context& io, Options opt);
  ~Responder();

  std::string udpAddr() const;
  std::string tcpAddr() const;
  Options& options() { return opt_; }

  // What happened, for the checks.
  int newSessions = 0;
  int joins = 0;
  int tcpMessages = 0;  // packets read on TCP connections that never got an answer
  std::vector<base::TimePoint> udpFlows;  // when each new UDP flow's first packet came
  // Every UDP flow in order of its first packet.
  struct UDPFlow {
    std::vector<base::TimePoint> copies;  // arrival of each identical copy of message 1
    int session = -1;                     // index in `sessions` of the session it made
    std::vector<base::Bytes> after;       // the first kKeptPackets packets after message 1
  };
  static constexpr std::size_t kKeptPackets = 8;
  std::vector<UDPFlow> udpLog;
  struct Entry {
    std::array<std::uint8_t, kSessionIDSize> id{};
    std::array<std::uint8_t, kJoinSecretSize> secret{};
    std::shared_ptr<crypto::Keys> keys;
    std::shared_ptr<Driver> d;
  };
  std::vector<Entry> sessions;
  // The errors the server sessions ended with, in order.
  const std::vector<std::string>& ended() const { return *ended_; }

  // Ends every server session and stops listening.
  void Close();

 private:
  struct Flow;
  class FlowConn;
  asio::awaitable<void> udpLoop(std::shared_ptr<bool> alive);
  asio::awaitable<void> respondUDP(std::shared_ptr<bool> alive, asio::ip::udp::endpoint from,
                                   std::shared_ptr<Flow> f);
  asio::awaitable<void> tcpLoop(std::shared_ptr<bool> alive);
  asio::awaitable<void> tcpConn(std::shared_ptr<bool> alive, asio::ip::tcp::socket sock);
  // Answers message 1; returns the reply, or nothing to stay silent. On success `attach`
  // gets the keys the path uses, the driver to add it to, and whether it joins.
  struct Answer {
    base::Bytes reply;
    std::shared_ptr<crypto::Keys> keys;
    std::shared_ptr<Driver> d;
    bool joined = false;
    int session = -1;  // index in `sessions` of a session it created
  };
  std::optional<Answer> answer(base::ByteView msg1);

  asio::io_context& io_;
  Options opt_;
  crypto::KeyPair keys_;
  std::shared_ptr<asio::ip::udp::socket> udp_;
  asio::ip::tcp::acceptor tcp_;
  // Cleared by Close: coroutines that wake after it touch nothing of this object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<std::vector<std::string>> ended_ = std::make_shared<std::vector<std::string>>();
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;
  int flowCount_ = 0;
};

template <typename T>
std::optional<T> RunTask(asio::io_context& io, asio::awaitable<T> task, base::Duration limit) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [out, t = std::move(task)]() mutable -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
      },
      asio::detached);
  RunUntil(
      io, [&] { return out->has_value(); }, limit);
  return std::move(*out);
}

}  // namespace mirvak::session::testing
