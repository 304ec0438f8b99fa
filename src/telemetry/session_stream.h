#pragma once

// The collector's upload over a session stream. Upload blocks, so it runs on a thread of its
// own; the session lives on its Asio loop. SessionStream is the blocking adapter between the
// two: each call posts the work to the loop and waits for it.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "telemetry/collector.h"

namespace mirvak::session {
class Driver;
class Stream;
class StreamIO;
}  // namespace mirvak::session

namespace mirvak::telemetry {

// A telemetry Stream over one session stream whose session runs on the loop of ex. Never use
// it on that loop's thread: every call waits for the loop. Close may be called from any
// thread and wakes a waiting call at once, even when the loop no longer runs (the call then
// fails with "use of closed network connection"). The end of the stream reads as "EOF".
class SessionStream final : public Stream {
 public:
  // Takes the stream over (its readiness callbacks included). Waits for the loop; fails with
  // "telemetry: session loop gone" when the loop drops the work.
  static base::Result<std::unique_ptr<SessionStream>> Make(asio::any_io_executor ex,
                                                           std::shared_ptr<session::Stream> st);
  ~SessionStream() override;

  base::Error Close() override;
  base::Error CloseWrite() override;
  base::Result<std::size_t> Read(base::MutableByteView buf) override;
  base::Error Write(base::ByteView data) override;

  struct Op;

 private:
  SessionStream(asio::any_io_executor ex, std::shared_ptr<session::StreamIO> io);
  std::shared_ptr<Op> begin();

  asio::any_io_executor ex_;
  std::shared_ptr<session::StreamIO> io_;  // used and destroyed on the loop only
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Op> current_;  // the call that waits, if any
};

// An opener for Upload: opens a stream to "mirvak:logs" on drv (on its loop) and wraps it.
// drv may be null (no session): the opener then fails with "no session".
OpenStreamFunc LogsOpener(std::shared_ptr<session::Driver> drv);

}  // namespace mirvak::telemetry
