#pragma once

// Pipe splices two connections: every byte read from one is written to the other, both
// ways at once, event-driven on the loop (no task and no buffer of its own per connection).
// A plain end of stream on one side half-closes the other (CloseWrite) while the other
// direction goes on; an error on either side (a reset, a failed write, the session's end)
// aborts both at once, so a reset travels through. When both directions have ended both
// connections are closed and the done callback gets the byte counts.
//
// Back-pressure: a direction reads only while its destination takes bytes; bytes that the
// destination did not take at once wait (one read's worth at most) until it signals room,
// and nothing more is read meanwhile. So a slow destination fills its own window and the
// source's receive window, never a buffer shared with other connections.
//
// All pipes of a loop share one Relay: its scratch buffer (the only place bytes pass
// through between two connections) and its run queue, which defers the work of readiness
// events so that no pipe runs inside another's operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "relay/conn.h"

namespace mirvak::relay {

struct PipeResult {
  std::uint64_t aToB = 0;  // bytes copied from a to b
  std::uint64_t bToA = 0;
  base::Error err;  // the first error that aborted the pipe; none after two clean ends
};

class PipeState;

// The shared part of every pipe on one loop. Lives on the loop; must outlive its pipes
// (Close them first).
class Relay {
 public:
  explicit Relay(std::size_t scratchBytes = 64 * 1024);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::size_t livePipes() const { return live_; }

 private:
  friend class PipeState;
  void schedule(std::shared_ptr<PipeState> p);
  void run();
  base::Bytes scratch_;
  std::vector<std::shared_ptr<PipeState>> ready_;
  std::vector<std::shared_ptr<PipeState>> work_;
  bool running_ = false;
  std::size_t live_ = 0;
};

// A running splice; Abort ends it early (both sides aborted, done called).
class PipeHandle {
 public:
  explicit PipeHandle(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  void Abort();
  bool Done() const;

 private:
  std::shared_ptr<PipeState> s_;
};

// Starts splicing a and b (both owned from here on). done runs once, on the loop, after
// both connections were closed; it may be empty.
PipeHandle Pipe(Relay& relay, std::unique_ptr<Conn> a, std::unique_ptr<Conn> b,
                std::function<void(const PipeResult&)> done);

}  // namespace mirvak::relay
