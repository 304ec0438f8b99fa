// Stream framing reader over arbitrary bytes arriving in arbitrary pieces. Input: byte 0
// picks the read buffer size, byte 1 seeds the piece sizes, the rest is the stream.
// Checks: no crash; every packet handed out equals the next frame of the stream; the
// reader ends with "EOF" exactly at a frame boundary and "unexpected EOF" inside one.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "transport/conn.h"
#include "transport/protect.h"

namespace {

using namespace mirvak;

class PiecesConn final : public transport::NetConn {
 public:
  PiecesConn(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
      : data_(data), size_(size), seed_(seed) {}
  transport::Task<base::Result<std::size_t>> Read(base::MutableByteView buf) override {
    if (pos_ == size_) co_return transport::kEOF;
    seed_ = static_cast<std::uint8_t>(seed_ * 73 + 41);
    std::size_t n = std::min<std::size_t>({buf.size(), size_ - pos_, std::size_t{seed_} * 7 + 1});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  transport::Task<transport::WriteResult> WriteV(std::span<const base::ByteView>) override {
    co_return transport::WriteResult{};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::TimePoint) override { return {}; }
  std::string RemoteAddr() const override { return "fuzz"; }
  std::string LocalAddr() const override { return "fuzz"; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint8_t seed_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the whole stream and checks every outcome against the stream's own frames.
transport::Task<void> readAll(transport::Conn& conn, const std::uint8_t* stream, std::size_t len,
                              std::size_t bufSize, bool& done) {
  std::vector<std::uint8_t> buf(bufSize);
  std::size_t pos = 0;  // start of the next frame in the stream
  for (;;) {
    auto n = co_await conn.ReadPacket(buf);
    if (pos + 2 > len || pos + 2 + ((std::size_t{stream[pos]} << 8) | stream[pos + 1]) > len) {
      // The stream ends inside (or right at the start of) this frame.
      check(!n.ok());
      check(n.error().Message() == (pos == len ? "EOF" : "unexpected EOF"));
      break;
    }
    const std::size_t frame = (std::size_t{stream[pos]} << 8) | stream[pos + 1];
    if (frame > bufSize) {
      check(!n.ok() && n.error().Message().rfind("packet of ", 0) == 0);
    } else {
      check(n.ok() && *n == frame);
      check(frame == 0 || std::memcmp(buf.data(), stream + pos + 2, frame) == 0);
    }
    pos += 2 + frame;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bufSize = data[0] == 255 ? 65535 : std::size_t{data[0]} * 8;
  const std::uint8_t* stream = data + 2;
  const std::size_t len = size - 2;
  auto conn = transport::NewTCPConn(std::make_unique<PiecesConn>(stream, len, data[1]));
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, readAll(*conn, stream, len, bufSize, done), asio::detached);
  io.run();
  check(done);
  return 0;
}
