#pragma once

// Awaitable streams: the blocking Read/Write of a connection, built on the sans-I/O Stream for
// coroutines on the engine's Asio loop. A Read or Write that must wait suspends the calling
// coroutine until the stream signals readiness; it never blocks the loop.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "session/stream.h"

namespace mirvak::session {

// The outcome of Write: the bytes buffered and the error that stopped it (none when all of
// them were buffered).
struct WriteResult {
  std::size_t n = 0;
  base::Error err;
};

// StreamIO wraps one Stream for coroutines. It takes over the stream's readiness callbacks
// (so a stream has at most one StreamIO). Lives on the loop that runs the stream's session;
// one coroutine at a time may Read and one may Write. Destroying it while an operation waits
// ends that operation with kCanceled... callers should not do that: close the stream instead.
class StreamIO {
 public:
  StreamIO(asio::any_io_executor ex, std::shared_ptr<Stream> st);
  ~StreamIO();
  StreamIO(const StreamIO&) = delete;
  StreamIO& operator=(const StreamIO&) = delete;

  // Waits until at least one byte has arrived and returns how many were copied into buf;
  // kEOF once the peer finished and every byte was read; the stream's error (a reset or the
  // session's closing error) after the buffered bytes; "operation canceled" when the waiting
  // coroutine is cancelled.
  asio::awaitable<base::Result<std::size_t>> Read(base::MutableByteView buf);
  // Waits until Read would not wait (bytes, the end or an error are there), so that a
  // reader can take its buffer only then. False when the waiting coroutine is cancelled.
  asio::awaitable<bool> WaitReadable();
  // Waits until every byte of data is buffered in the stream (under its limits and the
  // session's send budget). On failure returns the count buffered so far with the error:
  // "use of closed network connection" after CloseWrite/Close, the stream's error, or
  // "operation canceled".
  asio::awaitable<WriteResult> Write(base::ByteView data);
  // Ends the write side (the FIN follows the buffered bytes). Always succeeds.
  base::Error CloseWrite() { return st_->CloseWrite(); }
  // Ends both sides; wakes a waiting Read or Write. Always succeeds.
  base::Error Close();
  // Aborts the stream with a code.
  void Reset(std::uint64_t code);

  // Deadlines are accepted and ignored, as for every session stream.
  base::Error SetDeadline(base::TimePoint) { return {}; }
  base::Error SetReadDeadline(base::TimePoint) { return {}; }
  base::Error SetWriteDeadline(base::TimePoint) { return {}; }

  Stream& stream() { return *st_; }
  const std::shared_ptr<Stream>& shared() const { return st_; }

 private:
  struct Waiters {
    explicit Waiters(asio::any_io_executor ex) : read(ex), write(ex) {}
    asio::steady_timer read;
    asio::steady_timer write;
  };
  std::shared_ptr<Stream> st_;
  // Shared with the stream's callbacks, which may outlive this object inside the session.
  std::shared_ptr<Waiters> w_;
};

// How many times, in this process, a Read, WaitReadable or Write of a StreamIO resumed after
// waiting for the stream (benchmarks show it per packet: each costs a timer cancellation, a
// posted handler and a coroutine switch).
std::uint64_t StreamIOWakes();

// The text of a cancelled wait (the same identity as the transport's).
extern const base::Error& kIOCanceled;

}  // namespace mirvak::session
