// darwin's utun: a PF_SYSTEM control socket connected to com.apple.net.utun_control. Each
// packet carries a 4-byte address family in front (PutUtunFamily / StripUtunFamily, tested
// on every platform); this file is only the system calls around them.

#ifdef __APPLE__

#include <net/if.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sys_error.h"
#include "platform/tun_device.h"

namespace mirvak::platform {

namespace {

// The utun option that bounds the packets queued toward the reader (private in the SDK).
constexpr int kUtunOptMaxPendingPackets = 16;

base::Error tunError(std::string_view op, int err) {
  return base::Error::New("tun: " + std::string(op) + ": " + ErrnoText(err));
}

class DarwinTun final : public TunDevice {
 public:
  DarwinTun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DarwinTun() override { (void)Close(); }
  const std::string& Name() const override { return name_; }
  std::size_t BatchSize() const override { return 64; }

  base::Result<std::size_t> Read(std::span<base::MutableByteView> bufs,
                                 std::span<std::size_t> sizes, std::size_t offset) override {
    std::size_t n = 0;
    while (n < bufs.size()) {
      base::MutableByteView b = bufs[n];
      const ssize_t r = ::read(fd_, b.data() + offset - 4, b.size() - offset + 4);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) break;
        return tunError("read", errno);
      }
      base::ByteView p = StripUtunFamily({b.data() + offset - 4, static_cast<std::size_t>(r)});
      if (p.empty()) continue;
      sizes[n++] = p.size();
    }
    return n;
  }

  base::Result<std::size_t> Write(std::span<base::MutableByteView> bufs,
                                  std::size_t offset) override {
    std::size_t n = 0;
    for (; n < bufs.size(); n++) {
      base::MutableByteView b = bufs[n];
      std::uint8_t* p = b.data() + offset;
      const std::size_t len = b.size() - offset;
      if (!PutUtunFamily(p, len)) continue;
      const ssize_t r = ::write(fd_, p - 4, len + 4);
      if (r < 0) {
        if (errno == EINTR) {
          n--;
          continue;
        }
        if (errno == EAGAIN || errno == ENOBUFS) break;
        if (n > 0) break;
        return tunError("write", errno);
      }
    }
    return n;
  }

  int Fd() const override { return fd_; }
  base::Error Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> CreateTUN(std::string_view name, int mtu, bool, bool) {
  unsigned unit = 0;  // 0: the system picks
  if (name.size() > 4 && name.substr(0, 4) == "utun") {
    unit = static_cast<unsigned>(std::strtoul(std::string(name.substr(4)).c_str(), nullptr, 10)) + 1;
  }
  const int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return tunError("socket", errno);
  struct ctl_info info;
  std::memset(&info, 0, sizeof info);
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    const int e = errno;
    ::close(fd);
    return tunError("CTLIOCGINFO", e);
  }
  struct sockaddr_ctl addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = unit;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    const int e = errno;
    ::close(fd);
    return tunError("connect utun", e);
  }
  char ifname[IFNAMSIZ];
  socklen_t len = sizeof ifname;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) < 0) {
    const int e = errno;
    ::close(fd);
    return tunError("UTUN_OPT_IFNAME", e);
  }
  // The defaults are tiny: a larger queue and receive buffer keep bursts.
  int pending = 1024;
  (void)::setsockopt(fd, SYSPROTO_CONTROL, kUtunOptMaxPendingPackets, &pending, sizeof pending);
  int rcv = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::string actual(ifname, ::strnlen(ifname, sizeof ifname));
  if (mtu > 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq m;
    std::memset(&m, 0, sizeof m);
    std::strncpy(m.ifr_name, actual.c_str(), sizeof m.ifr_name - 1);
    m.ifr_mtu = mtu;
    const int r = s >= 0 ? ::ioctl(s, SIOCSIFMTU, &m) : -1;
    const int e = errno;
    if (s >= 0) ::close(s);
    if (r < 0) {
      ::close(fd);
      return tunError("set MTU", e);
    }
  }
  return std::unique_ptr<TunDevice>(new DarwinTun(fd, std::move(actual)));
}

}  // namespace mirvak::platform

#endif  // __APPLE__
