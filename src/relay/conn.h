#pragma once

// The connection the splice works on: non-blocking reads and writes into caller buffers,
// readiness reported through Events. The local TCP connection of the packet stack, a
// session stream and a direct TCP socket are all wrapped as one. Lives on the loop of its
// owner; no operation waits.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace mirvak::relay {

enum class Status : std::uint8_t {
  kOk,          // n bytes moved
  kWouldBlock,  // nothing now; an event follows when that may have changed
  kEof,         // read: the far side finished sending and every byte was read
  kError,       // the connection failed (a reset, the session's end); err says why
};

struct IoResult {
  std::size_t n = 0;
  Status status = Status::kOk;
  base::Error err;
};

// Receives a connection's readiness. Called on the loop, never from inside an operation of
// the same connection that the receiver invoked.
class ConnEvents {
 public:
  virtual ~ConnEvents() = default;
  virtual void OnReadable() = 0;
  virtual void OnWritable() = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Sets the receiver of readiness events (not owned); nullptr stops them.
  virtual void SetEvents(ConnEvents* e) = 0;
  // Asks for one OnReadable (OnWritable) once reading (writing) may go on. Connections that
  // report every change on their own ignore these; sockets arm a wait.
  virtual void WantRead() {}
  virtual void WantWrite() {}
  // Reads what has arrived into buf.
  virtual IoResult Read(base::MutableByteView buf) = 0;
  // Takes as much of data as fits now (possibly less than all of it).
  virtual IoResult Write(base::ByteView data) = 0;
  // About how many bytes a Write would take now (an upper bound is fine; 0 means wait for
  // OnWritable).
  virtual std::size_t WriteRoom() const = 0;
  // The error that ended the connection (a reset, the session's end), found without
  // reading; none while it works or when it cannot tell. The pipe asks while it holds off
  // reading for a slow destination, so that a reset is not left waiting behind it.
  virtual base::Error Failure() const { return {}; }
  // In-place access, for a connection whose bytes sit in a buffer of its own (the local
  // TCP connection of the packet stack): the pipe then moves bytes between that buffer and
  // the other side directly, without its scratch buffer. ReadViews: the bytes waiting, as
  // up to two views (empty: Read tells the status); Consume(n) takes the first n of them.
  // WriteViews(want): up to `want` bytes of free room; Commit(n) sends the first n bytes
  // written there (kOk, or kError when the connection failed). The views are valid until
  // the next call on the connection. Connections without such a buffer keep the defaults.
  virtual bool InPlace() const { return false; }
  virtual std::array<base::ByteView, 2> ReadViews() { return {}; }
  virtual void Consume(std::size_t) {}
  virtual std::array<base::MutableByteView, 2> WriteViews(std::size_t) { return {}; }
  virtual IoResult Commit(std::size_t) { return {0, Status::kError, {}}; }
  // Ends the sending direction; the far side reads the end of the stream after the bytes
  // written so far. Idempotent.
  virtual void CloseWrite() = 0;
  // Aborts: the far side sees a reset, both directions end.
  virtual void Abort() = 0;
  // Releases the connection (after Abort or once both directions ended). Idempotent; no
  // other operation follows.
  virtual void Close() = 0;
};

}  // namespace mirvak::relay
