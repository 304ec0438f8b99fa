// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI (bare IP packets), a
// non-blocking descriptor, batches made of consecutive reads until the queue is empty.

#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"
#include "platform/tun_device.h"

namespace mirvak::platform {

namespace {

base::Error tunError(std::string_view op, int err) {
  return base::Error::New("tun: " + std::string(op) + ": " + ErrnoText(err));
}

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name, std::size_t vnet, bool gso)
      : fd_(fd), name_(std::move(name)), vnet_(vnet), gso_(gso) {}
  ~LinuxTun() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  std::size_t BatchSize() const override { return 64; }
  std::size_t VnetHeaderSize() const override { return vnet_; }
  bool Segmentation() const override { return gso_; }

  base::Result<std::size_t> Read(std::span<base::MutableByteView> bufs,
                                 std::span<std::size_t> sizes, std::size_t offset) override {
    if (fd_ < 0) return tunError("read", EBADF);
    std::size_t n = 0;
    while (n < bufs.size()) {
      base::MutableByteView b = bufs[n];
      const ssize_t r = ::read(fd_, b.data() + offset - vnet_, b.size() - offset + vnet_);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (n > 0) break;  // report the error on the next call
        return tunError("read", errno);
      }
      if (r == 0) {
        if (n > 0) break;
        return tunError("read", EIO);
      }
      if (static_cast<std::size_t>(r) < vnet_) continue;
      sizes[n++] = static_cast<std::size_t>(r) - vnet_;
    }
    return n;
  }

  base::Result<std::size_t> Write(std::span<base::MutableByteView> bufs,
                                  std::size_t offset) override {
    if (fd_ < 0) return tunError("write", EBADF);
    std::size_t n = 0;
    while (n < bufs.size()) {
      base::MutableByteView b = bufs[n];
      const ssize_t r = ::write(fd_, b.data() + offset - vnet_, b.size() - offset + vnet_);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A packet the kernel refuses (EINVAL for a malformed one) is lost alone.
        if (errno == EINVAL || errno == EMSGSIZE) {
          n++;
          continue;
        }
        if (n > 0) break;
        return tunError("write", errno);
      }
      n++;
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
  std::size_t vnet_;
  bool gso_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> CreateTUN(std::string_view name, int mtu,
                                                   bool offload) {
  if (name.size() >= IFNAMSIZ) return base::Error::New("tun: interface name too long");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tunError("open /dev/net/tun", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  // Without a name (or with the darwin-style "utun") the kernel picks tunN.
  if (!name.empty() && name != "utun") std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return tunError("TUNSETIFF", e);
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  std::size_t vnet = 0;
  bool gso = false;
  if (offload) {
    int size = static_cast<int>(VnetHeader::kSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
      const int e = errno;
      ::close(fd);
      return tunError("TUNSETVNETHDRSZ", e);
    }
    vnet = VnetHeader::kSize;
    // Checksum and TCP segmentation both ways; a kernel that refuses leaves the header in
    // place with one plain packet per read and write.
    // UDP segmentation as well where the kernel has it (6.2 and later): a program's burst
    // of datagrams sent with UDP_SEGMENT then arrives in one read, which the adapter splits.
    // (The values of the kernel's interface, for headers older than the kernel.)
    constexpr unsigned kUso4 = 0x20, kUso6 = 0x40;  // TUN_F_USO4, TUN_F_USO6
    const unsigned uso = kUso4 | kUso6;
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    gso = ::ioctl(fd, TUNSETOFFLOAD, tcp | uso) == 0;
    if (!gso) gso = ::ioctl(fd, TUNSETOFFLOAD, tcp) == 0;
  }
  if (mtu > 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      const int e = errno;
      ::close(fd);
      return tunError("socket", e);
    }
    struct ifreq m;
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.ifr_name, actual.data(), actual.size());
    m.ifr_mtu = mtu;
    const int r = ::ioctl(s, SIOCSIFMTU, &m);
    const int e = errno;
    ::close(s);
    if (r < 0) {
      ::close(fd);
      return tunError("set MTU", e);
    }
  }
  return std::unique_ptr<TunDevice>(new LinuxTun(fd, std::move(actual), vnet, gso));
}

}  // namespace mirvak::platform

#endif  // __linux__
