#pragma once

// A packet device over one end of a datagram socket pair, the test holding the other end:
// unlike a TUN device (whose writes the kernel never refuses) it fills up when the test does
// not read, as a slow device would.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tun/device.h"

namespace mirvak::tun::testing {

class PairDevice final : public Device {
 public:
  // threadSafeIo: its reads and writes may run on the driver's I/O threads (one thread each).
  explicit PairDevice(int fd, bool threadSafeIo = true) : fd_(fd), threadSafe_(threadSafeIo) {}
  ~PairDevice() override { (void)Close(); }
  base::Result<std::size_t> Read(base::MutableByteView buf) override {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
    if (n < 0) return base::Error::New("pair: read failed");
    return static_cast<std::size_t>(n);
  }
  base::Result<std::size_t> Write(base::ByteView packet) override {
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
    if (n < 0) return base::Error::New("pair: write failed");
    return static_cast<std::size_t>(n);
  }
  int Fd() const override { return fd_; }
  bool ThreadSafeIo() const override { return threadSafe_; }
  base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  bool threadSafe_;
};

}  // namespace mirvak::tun::testing
