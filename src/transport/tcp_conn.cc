// tcpConn: the stream-kind packet connection over any byte stream. Each packet travels
// behind its length as 2 bytes, big-endian; frames follow each other with nothing
// between them.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cassert>
#include <cstring>
#include <vector>

#include "transport/internal.h"

namespace mirvak::transport {
namespace {

using internal::Cancelled;

#if defined(__APPLE__)
constexpr int kNotSentLowatOption = 0x201;  // TCP_NOTSENT_LOWAT on macOS
#elif defined(TCP_NOTSENT_LOWAT)
constexpr int kNotSentLowatOption = TCP_NOTSENT_LOWAT;
#else
constexpr int kNotSentLowatOption = -1;
#endif

base::Error oversized(std::size_t n) {
  return base::Error::New(fmt::format("packet of {} bytes exceeds {}", n, kMaxFramedPacket));
}

class tcpConn final : public Conn {
 public:
  explicit tcpConn(std::unique_ptr<NetConn> c)
      : c_(std::move(c)), r_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}

  base::Error Close() override { return c_->Close(); }
  transport::Kind Kind() const override { return Kind::kStream; }
  std::size_t MaxPacketSize() const override { return kMaxStreamPacket; }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint at) override { return c_->SetDeadline(at); }

  Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView out) override;
  Task<base::Error> WritePacket(base::ByteView packet) override {
    auto res = co_await WritePackets(std::span<const base::ByteView>(&packet, 1));
    co_return res.err;
  }
  Task<BatchResult> WritePackets(std::span<const base::ByteView> packets) override;

 private:
  // Room for the largest frame (2 + 65535 bytes), so that a frame is always complete in
  // the buffer before it is handed out: a read that is cancelled or times out part-way
  // leaves the bytes here for the next ReadPacket, and the framing stays intact.
  static constexpr std::size_t kReadBufferSize = 2 + kMaxFramedPacket;

  std::unique_ptr<NetConn> c_;
  std::unique_ptr<std::uint8_t[]> r_;  // buffered reader: bytes [rpos_, rend_) unread
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool reading_ = false;  // one reader at a time

  internal::AsyncMutex wmu_;
  // Writer scratch (the frames of one write), used under wmu_ only.
  std::vector<std::uint8_t> wbuf_;
  // Set when a write failed after part of a frame went out: the far side's framing is
  // lost, so every later write fails with this error.
  base::Error broken_;
};

Task<base::Result<std::size_t>> tcpConn::ReadPacket(base::MutableByteView out) {
  assert(!reading_ && "ReadPacket must not run twice at once");
  reading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reading_};

  for (bool first = true;; first = false) {
    const std::size_t avail = rend_ - rpos_;
    std::size_t need = 2;
    if (avail >= 2) {
      const std::size_t n = (std::size_t{r_[rpos_]} << 8) | r_[rpos_ + 1];
      need = 2 + n;
      if (avail >= need) {
        const std::uint8_t* body = r_.get() + rpos_ + 2;
        rpos_ += need;
        if (rpos_ == rend_) rpos_ = rend_ = 0;
        if (n > out.size()) {
          co_return base::Error::New(
              fmt::format("packet of {} bytes exceeds buffer of {}", n, out.size()));
        }
        if (n > 0) std::memcpy(out.data(), body, n);
        co_return n;
      }
    }
    if (rpos_ > 0 && rpos_ + need > kReadBufferSize) {
      std::memmove(r_.get(), r_.get() + rpos_, avail);
      rpos_ = 0;
      rend_ = avail;
    }
    if (!first && Cancelled(co_await asio::this_coro::cancellation_state)) co_return kCanceled;
    auto got = co_await c_->Read(base::MutableByteView(r_.get() + rend_, kReadBufferSize - rend_));
    if (!got || *got == 0) {
      const base::Error err = got ? kEOF : got.error();
      if (base::Is(err, kEOF) && avail > 0) co_return kUnexpectedEOF;
      co_return err;
    }
    rend_ += *got;
  }
}

Task<BatchResult> tcpConn::WritePackets(std::span<const base::ByteView> packets) {
  std::size_t fit = 0;
  while (fit < packets.size() && packets[fit].size() <= kMaxFramedPacket) ++fit;
  BatchResult res;
  if (fit > 0) {
    if (auto err = co_await wmu_.Lock()) co_return BatchResult{0, err};
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      wmu_.Unlock();
      co_return BatchResult{0, kCanceled};
    }
    if (broken_) {
      wmu_.Unlock();
      co_return BatchResult{0, broken_};
    }
    // Every length next to its packet in one contiguous buffer, written in one call: the
    // kernel copies one run of bytes instead of two small pieces per packet, and the far
    // side never sees a header apart from its body.
    std::size_t total = 0;
    for (std::size_t i = 0; i < fit; ++i) total += 2 + packets[i].size();
    wbuf_.resize(total);
    std::uint8_t* out = wbuf_.data();
    for (std::size_t i = 0; i < fit; ++i) {
      const std::size_t n = packets[i].size();
      out[0] = static_cast<std::uint8_t>(n >> 8);
      out[1] = static_cast<std::uint8_t>(n);
      if (n > 0) std::memcpy(out + 2, packets[i].data(), n);
      out += 2 + n;
    }
    const base::ByteView frames[1] = {wbuf_};
    auto w = co_await c_->WriteV(frames);
    if (w.err) {
      std::size_t whole = 0, done = 0;
      while (whole < fit && done + 2 + packets[whole].size() <= w.written) {
        done += 2 + packets[whole].size();
        ++whole;
      }
      if (w.written > done) broken_ = w.err;  // a frame was cut
      wmu_.Unlock();
      co_return BatchResult{whole, w.err};
    }
    wmu_.Unlock();
    res.sent = fit;
  }
  if (fit < packets.size()) res.err = oversized(packets[fit].size());
  co_return res;
}

void setNoDelay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

void LimitUnsent(NetConn& conn) {
  const int fd = conn.TCPDescriptor();
  if (fd < 0 || kNotSentLowatOption < 0) return;
  const int lowat = kUnsentLowat;
  (void)::setsockopt(fd, IPPROTO_TCP, kNotSentLowatOption, &lowat, sizeof lowat);
}

std::unique_ptr<Conn> NewTCPConn(std::unique_ptr<NetConn> conn) {
  internal::TuneTCPSocket(*conn);
  return std::make_unique<tcpConn>(std::move(conn));
}

namespace internal {
void TuneTCPSocket(NetConn& conn) {
  if (const int fd = conn.TCPDescriptor(); fd >= 0) {
    setNoDelay(fd);
    LimitUnsent(conn);
  }
}
}  // namespace internal

}  // namespace mirvak::transport
