// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI (bare IP packets), a
// non-blocking descriptor, batches made of consecutive reads until the queue is empty, a
// batch of writes in one io_uring submission where the kernel allows it, and
// (where the kernel allows) threaded NAPI for the receive work behind each write.

#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/io_uring.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sys_error.h"
#include "platform/tun_device.h"

namespace mirvak::platform {

namespace {

base::Error tunError(std::string_view op, int err) {
  return base::Error::New("tun: " + std::string(op) + ": " + ErrnoText(err));
}

// A batch of writes in one system call: an io_uring whose submissions are the device's
// writes. The kernel takes submissions in ring order and, on a non-blocking TUN
// descriptor, runs each write to its end inside the submitting call (one that cannot go on
// now fails with EAGAIN instead of waiting), so the packets enter the device in the
// batch's order and a batch costs one entry into the kernel instead of one per packet.
// (Links between the writes would keep the order even for a write that waited, but cost
// the kernel a deferred task per write.) Absent (Ok() false) where the kernel has no
// io_uring or refuses it; the device then writes packet by packet.
class WriteRing {
 public:
  static constexpr unsigned kEntries = 64;

  WriteRing() {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    p.flags = IORING_SETUP_COOP_TASKRUN;
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd_ < 0) {
      std::memset(&p, 0, sizeof p);
      fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    }
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_NODROP) ||
        p.sq_entries < kEntries || p.cq_entries < kEntries) {
      reset();
      return;
    }
    ringSize_ = std::max<std::size_t>(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                                      p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
    void* r = ::mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                     IORING_OFF_SQ_RING);
    if (r == MAP_FAILED) {
      reset();
      return;
    }
    ring_ = static_cast<std::uint8_t*>(r);
    sqesSize_ = p.sq_entries * sizeof(io_uring_sqe);
    void* q = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                     IORING_OFF_SQES);
    if (q == MAP_FAILED) {
      reset();
      return;
    }
    sqes_ = static_cast<io_uring_sqe*>(q);
    sqHead_ = reinterpret_cast<unsigned*>(ring_ + p.sq_off.head);
    sqTail_ = reinterpret_cast<unsigned*>(ring_ + p.sq_off.tail);
    sqMask_ = *reinterpret_cast<unsigned*>(ring_ + p.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(ring_ + p.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(ring_ + p.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(ring_ + p.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(ring_ + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(ring_ + p.cq_off.cqes);
  }
  ~WriteRing() { reset(); }
  WriteRing(const WriteRing&) = delete;
  WriteRing& operator=(const WriteRing&) = delete;

  bool Ok() const { return sqes_ != nullptr; }

  // Writes iov[i] (n of them, at most kEntries) to fd in order. res[i] gets each write's
  // result: the bytes written or -errno (-ECANCELED: never submitted). False when the ring
  // itself failed; the writes it had taken are waited for, the rest keep -ECANCELED.
  bool Write(int fd, const struct iovec* iov, unsigned n, int* res) {
    const unsigned tail = *sqTail_;
    for (unsigned i = 0; i < n; i++) {
      const unsigned idx = (tail + i) & sqMask_;
      io_uring_sqe& e = sqes_[idx];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_WRITE;
      e.fd = fd;
      e.addr = reinterpret_cast<std::uint64_t>(iov[i].iov_base);
      e.len = static_cast<std::uint32_t>(iov[i].iov_len);
      e.off = static_cast<std::uint64_t>(-1);  // the descriptor's own position (a stream)
      e.user_data = i;
      sqArray_[idx] = idx;
      res[i] = -ECANCELED;
    }
    std::atomic_ref<unsigned>(*sqTail_).store(tail + n, std::memory_order_release);
    // Submit all, then wait until every one has completed (a canceled one completes too).
    unsigned submitted = 0, completed = 0;
    bool ok = true;
    while (completed < n) {
      const unsigned head = std::atomic_ref<unsigned>(*sqHead_).load(std::memory_order_acquire);
      submitted = head - tail;
      const unsigned toSubmit = n - std::min(n, submitted);
      const long r = ::syscall(__NR_io_uring_enter, fd_, toSubmit, n - completed,
                               IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
        ok = false;
      }
      completed += reap(res, n);
      if (!ok) break;
    }
    if (!ok) {
      // Entries the kernel never took are taken back; those in flight are waited for.
      const unsigned head = std::atomic_ref<unsigned>(*sqHead_).load(std::memory_order_acquire);
      std::atomic_ref<unsigned>(*sqTail_).store(head, std::memory_order_release);
      const unsigned inFlight = head - tail;
      while (completed < inFlight) {
        const long r = ::syscall(__NR_io_uring_enter, fd_, 0, inFlight - completed,
                                 IORING_ENTER_GETEVENTS, nullptr, 0);
        const unsigned got = reap(res, n);
        completed += got;
        if (r < 0 && errno != EINTR && got == 0) break;
      }
    }
    return ok;
  }

 private:
  unsigned reap(int* res, unsigned n) {
    unsigned got = 0;
    unsigned head = *cqHead_;
    const unsigned tail = std::atomic_ref<unsigned>(*cqTail_).load(std::memory_order_acquire);
    while (head != tail) {
      const io_uring_cqe& c = cqes_[head & cqMask_];
      if (c.user_data < n) res[c.user_data] = c.res;
      head++;
      got++;
    }
    std::atomic_ref<unsigned>(*cqHead_).store(head, std::memory_order_release);
    return got;
  }
  void reset() {
    if (sqes_) ::munmap(sqes_, sqesSize_);
    if (ring_) ::munmap(ring_, ringSize_);
    if (fd_ >= 0) ::close(fd_);
    sqes_ = nullptr;
    ring_ = nullptr;
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint8_t* ring_ = nullptr;
  std::size_t ringSize_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqesSize_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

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
    if (bufs.size() > 1 && ring_.Ok()) return writeRing(bufs, offset);
    return writeEach(bufs, offset);
  }

  int Fd() const override { return fd_; }

 private:
  // One write(2) a packet.
  base::Result<std::size_t> writeEach(std::span<base::MutableByteView> bufs, std::size_t offset) {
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

  // The same through the write ring, up to WriteRing::kEntries packets a system call, with
  // the same outcome packet by packet: the kernel's order is the buffers' order, a full
  // queue stops the batch there, a refused packet is lost alone. A packet that failed while
  // a later one of its batch went in is lost too: sending it again would put it behind
  // that one.
  base::Result<std::size_t> writeRing(std::span<base::MutableByteView> bufs,
                                      std::size_t offset) {
    std::lock_guard<std::mutex> lk(ringMu_);
    struct iovec iov[WriteRing::kEntries];
    int res[WriteRing::kEntries];
    std::size_t n = 0;
    while (n < bufs.size()) {
      const unsigned k =
          static_cast<unsigned>(std::min<std::size_t>(bufs.size() - n, WriteRing::kEntries));
      for (unsigned i = 0; i < k; i++) {
        base::MutableByteView b = bufs[n + i];
        iov[i].iov_base = b.data() + offset - vnet_;
        iov[i].iov_len = b.size() - offset + vnet_;
      }
      const bool ok = ring_.Write(fd_, iov, k, res);
      unsigned lastWritten = 0;  // one past the last packet written
      for (unsigned i = 0; i < k; i++) {
        if (res[i] >= 0) lastWritten = i + 1;
      }
      for (unsigned i = 0; i < k; i++) {
        const int r = res[i];
        if (i < lastWritten || r >= 0 || r == -EINVAL || r == -EMSGSIZE) {
          n++;  // written, or lost alone
          continue;
        }
        if (r == -ECANCELED && !ok) break;  // never submitted: written below
        if (r == -EAGAIN || r == -EWOULDBLOCK || n > 0) return n;
        return tunError("write", -r);
      }
      if (!ok) {
        // The ring failed: the rest go one write at a time.
        auto r = writeEach(bufs.subspan(n), offset);
        if (!r) return n > 0 ? base::Result<std::size_t>(n) : r;
        return n + *r;
      }
    }
    return n;
  }

 public:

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
  std::mutex ringMu_;  // the ring serves one batch at a time
  WriteRing ring_;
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
