#pragma once

// A session stream as a relay connection. Lives on the session's loop.

#include <memory>

#include "relay/conn.h"
#include "session/stream.h"

namespace mirvak::relay {

// Reset code of a stream that the relay aborts (the local side failed).
inline constexpr std::uint64_t kResetAborted = 0;

class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<session::Stream> st);
  ~StreamConn() override;
  void SetEvents(ConnEvents* e) override;
  IoResult Read(base::MutableByteView buf) override;
  IoResult Write(base::ByteView data) override;
  std::size_t WriteRoom() const override;
  base::Error Failure() const override { return st_->Err(); }
  void CloseWrite() override;
  void Abort() override;
  void Close() override;
  session::Stream& stream() { return *st_; }

 private:
  std::shared_ptr<session::Stream> st_;
  bool closed_ = false;
};

}  // namespace mirvak::relay
