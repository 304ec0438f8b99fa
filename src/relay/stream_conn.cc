#include "relay/stream_conn.h"

namespace mirvak::relay {

namespace {
// What a Write is offered when the stream is writable: one read of the relay's scratch.
constexpr std::size_t kRoom = 64 * 1024;
}  // namespace

StreamConn::StreamConn(std::shared_ptr<session::Stream> st) : st_(std::move(st)) {}

StreamConn::~StreamConn() { Close(); }

void StreamConn::SetEvents(ConnEvents* e) {
  if (!e) {
    st_->SetReadableCallback(nullptr);
    st_->SetWritableCallback(nullptr);
    return;
  }
  st_->SetReadableCallback([e] { e->OnReadable(); });
  st_->SetWritableCallback([e] { e->OnWritable(); });
}

IoResult StreamConn::Read(base::MutableByteView buf) {
  base::Result<std::size_t> r = st_->Read(buf);
  if (!r) {
    if (base::Is(r.error(), session::kEOF)) return {0, Status::kEof, {}};
    return {0, Status::kError, r.error()};
  }
  if (*r == 0) return {0, Status::kWouldBlock, {}};
  return {*r, Status::kOk, {}};
}

IoResult StreamConn::Write(base::ByteView data) {
  base::Result<std::size_t> r = st_->Write(data);
  if (!r) return {0, Status::kError, r.error()};
  if (*r == 0 && !data.empty()) return {0, Status::kWouldBlock, {}};
  return {*r, Status::kOk, {}};
}

// A stream queues a writer for the session's send budget only when a Write finds no room,
// and signals it once bytes come back. So a stream that is not writable still offers one
// byte: the pipe's Write of it registers the wait, and at most that byte waits in the pipe.
std::size_t StreamConn::WriteRoom() const { return st_->Writable() ? kRoom : 1; }

void StreamConn::CloseWrite() { (void)st_->CloseWrite(); }

void StreamConn::Abort() { st_->Reset(kResetAborted); }

void StreamConn::Close() {
  if (closed_) return;
  closed_ = true;
  st_->SetReadableCallback(nullptr);
  st_->SetWritableCallback(nullptr);
  (void)st_->Close();
}

}  // namespace mirvak::relay
