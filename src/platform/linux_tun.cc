// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI (bare IP packets), a
// non-blocking descriptor, batches made of consecutive reads until the queue is empty, and
// (where the kernel allows) threaded NAPI for the receive work behind each write.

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
  LinuxTun(int fd, std::string name, std::size_t vnet, bool gso, bool rxThread)
      : fd_(fd), name_(std::move(name)), vnet_(vnet), gso_(gso), rxThread_(rxThread) {}
  ~LinuxTun() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  std::size_t BatchSize() const override { return 64; }
  std::size_t VnetHeaderSize() const override { return vnet_; }
  bool Segmentation() const override { return gso_; }
  bool ReceiveThread() const override { return rxThread_; }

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
  bool rxThread_;
};

// Opens /dev/net/tun as a device with these flags: the descriptor and the name the kernel
// gave, or the errno of the failed step (op names it).
struct Opened {
  int fd = -1;
  std::string name;
  int err = 0;
  const char* op = nullptr;
};

Opened openTun(std::string_view name, short flags) {
  Opened o;
  o.fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (o.fd < 0) {
    o.err = errno;
    o.op = "open /dev/net/tun";
    return o;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = flags;
  // Without a name (or with the darwin-style "utun") the kernel picks tunN.
  if (!name.empty() && name != "utun") std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(o.fd, TUNSETIFF, &ifr) < 0) {
    o.err = errno;
    o.op = "TUNSETIFF";
    ::close(o.fd);
    o.fd = -1;
    return o;
  }
  o.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  return o;
}

// Turns the device's NAPI instance into a kernel thread of its own (the sysfs switch of
// the network namespace the process sees). False when the kernel or the mount refuses.
bool threadNapi(const std::string& ifname) {
  const std::string path = "/sys/class/net/" + ifname + "/threaded";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<TunDevice>> CreateTUN(std::string_view name, int mtu, bool offload,
                                                   bool receiveThread) {
  if (name.size() >= IFNAMSIZ) return base::Error::New("tun: interface name too long");
  const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  // Without a thread of its own a write runs the receiving program's whole TCP path for
  // its packet (about 6 us per 1,500-byte packet here), which caps one flow toward the
  // programs at one writer's pace. With IFF_NAPI and threaded NAPI the write only queues
  // the packet; the kernel thread takes the queue in batches, coalesces them (GRO) and
  // runs the receive path on another core, in order. IFF_NAPI without the thread would
  // run the same work inside the write with more steps, so a device whose NAPI cannot be
  // threaded is made again without it.
  Opened o;
  bool rxThread = false;
  if (receiveThread) {
    o = openTun(name, static_cast<short>(flags | IFF_NAPI));
    if (o.fd >= 0) {
      rxThread = threadNapi(o.name);
      if (!rxThread) {
        ::close(o.fd);  // the device goes with its only descriptor; the name is free again
        o = Opened{};
      }
    } else if (o.err != EINVAL && o.err != EPERM) {
      return tunError(o.op, o.err);
    }
  }
  if (o.fd < 0) o = openTun(name, flags);
  if (o.fd < 0) return tunError(o.op, o.err);
  const int fd = o.fd;
  std::string actual = std::move(o.name);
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
  return std::unique_ptr<TunDevice>(new LinuxTun(fd, std::move(actual), vnet, gso, rxThread));
}

}  // namespace mirvak::platform

#endif  // __linux__
