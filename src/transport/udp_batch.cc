#include "transport/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

// Older C libraries lack the names; the numbers are the kernel's.
#if defined(__linux__)
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#endif

// Linux batches with sendmmsg/recvmmsg and offloads; MIRVAK_UDP_PORTABLE builds the plain
// loops of other systems on Linux too, so that they can be compiled and tried here.
#if defined(__linux__) && !defined(MIRVAK_UDP_PORTABLE)
#define MIRVAK_UDP_MMSG 1
#else
#define MIRVAK_UDP_MMSG 0
#endif

namespace mirvak::transport {

namespace {

std::atomic<bool> gSegmentation{true};
std::atomic<bool> gCoalescing{true};

// Room for the control messages of one message: a packet-info message of either family
// and the segment size.
constexpr std::size_t kCtrlRoom = 128;
#if defined(__linux__)
static_assert(kCtrlRoom >= CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)));
#endif

// The largest message that receive coalescing hands up (an IP datagram at most).
constexpr std::size_t kCoalescedSlot = 65536;

struct alignas(cmsghdr) ctrlBuf {
  std::uint8_t b[kCtrlRoom];
};

[[maybe_unused]] bool samePeer(const UDPPeer* a, const UDPPeer* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->addrLen != b->addrLen || a->control.size() != b->control.size()) return false;
  if (a->addrLen > 0 && std::memcmp(a->addr, b->addr, a->addrLen) != 0) return false;
  return a->control.empty() ||
         std::memcmp(a->control.data(), b->control.data(), a->control.size()) == 0;
}

}  // namespace

void SetUDPOffload(UDPOffload offload) {
  gSegmentation.store(offload.segmentation);
  gCoalescing.store(offload.coalescing);
}

UDPOffload CurrentUDPOffload() { return UDPOffload{gSegmentation.load(), gCoalescing.load()}; }

UDPOffload EnableUDPOffload(int fd, UDPOffload want) {
  UDPOffload got{false, false};
#if MIRVAK_UDP_MMSG
  if (want.segmentation) {
    // Kernels that know the option answer a read of it; older ones refuse.
    int size = 0;
    socklen_t len = sizeof size;
    got.segmentation = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
  }
  if (want.coalescing) {
    int on = 1;
    got.coalescing = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
#else
  (void)fd;
  (void)want;
#endif
  return got;
}

// ---- sending ----

struct UDPBatchSender::Scratch {
#if MIRVAK_UDP_MMSG
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch * kMaxSegments];
  ctrlBuf ctrl[kBatch];
  std::size_t first[kBatch];  // the first datagram of each message
  std::size_t count[kBatch];  // datagrams in each message
#endif
};

UDPBatchSender::UDPBatchSender(bool segmentation)
    : segmentation_(segmentation), s_(std::make_unique<Scratch>()) {}
UDPBatchSender::~UDPBatchSender() = default;

UDPSendResult UDPBatchSender::Send(int fd, std::span<const base::ByteView> datagrams,
                                   const UDPPeer& peer) {
  return send(fd, datagrams.size(), [&](std::size_t i) {
    return UDPDatagram{datagrams[i], &peer};
  });
}

UDPSendResult UDPBatchSender::Send(int fd, std::span<const UDPDatagram> datagrams) {
  return send(fd, datagrams.size(), [&](std::size_t i) { return datagrams[i]; });
}

template <typename At>
UDPSendResult UDPBatchSender::send(int fd, std::size_t count, const At& at) {
  std::size_t next = 0;
#if MIRVAK_UDP_MMSG
  Scratch& s = *s_;
  // How many datagrams from i form one message.
  auto groupAt = [&](std::size_t i) -> std::size_t {
    const UDPDatagram d = at(i);
    const std::size_t size = d.data.size();
    if (!segmentation_ || size == 0 || size > kMaxSuperBytes / 2) return 1;
    if (d.peer && d.peer->control.size() + CMSG_SPACE(sizeof(std::uint16_t)) > kCtrlRoom) {
      return 1;
    }
    std::size_t n = 1, total = size;
    while (i + n < count && n < kMaxSegments) {
      const UDPDatagram e = at(i + n);
      const std::size_t sz = e.data.size();
      if (sz == 0 || sz > size || total + sz > kMaxSuperBytes || !samePeer(d.peer, e.peer)) {
        break;
      }
      total += sz;
      n++;
      if (sz < size) break;  // a shorter datagram ends the super-datagram
    }
    return n;
  };

  while (next < count) {
    // Fill up to kBatch messages from `next`.
    std::size_t msgs = 0, i = next, iov = 0;
    while (msgs < kBatch && i < count) {
      const std::size_t n = groupAt(i);
      const UDPDatagram d = at(i);
      mmsghdr& m = s.msgs[msgs];
      m = mmsghdr{};
      for (std::size_t k = 0; k < n; k++) {
        const base::ByteView data = at(i + k).data;
        s.iovs[iov + k].iov_base = const_cast<std::uint8_t*>(data.data());
        s.iovs[iov + k].iov_len = data.size();
      }
      m.msg_hdr.msg_iov = &s.iovs[iov];
      m.msg_hdr.msg_iovlen = n;
      if (d.peer && d.peer->addr) {
        m.msg_hdr.msg_name = const_cast<sockaddr*>(d.peer->addr);
        m.msg_hdr.msg_namelen = d.peer->addrLen;
      }
      const base::ByteView control = d.peer ? d.peer->control : base::ByteView{};
      if (n > 1) {
        std::uint8_t* c = s.ctrl[msgs].b;
        std::memset(c, 0, kCtrlRoom);
        if (!control.empty()) std::memcpy(c, control.data(), control.size());
        auto* seg = reinterpret_cast<cmsghdr*>(c + control.size());
        seg->cmsg_level = SOL_UDP;
        seg->cmsg_type = UDP_SEGMENT;
        seg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto gso = static_cast<std::uint16_t>(d.data.size());
        std::memcpy(CMSG_DATA(seg), &gso, sizeof gso);
        m.msg_hdr.msg_control = c;
        m.msg_hdr.msg_controllen = control.size() + CMSG_SPACE(sizeof(std::uint16_t));
      } else if (!control.empty()) {
        m.msg_hdr.msg_control = const_cast<std::uint8_t*>(control.data());
        m.msg_hdr.msg_controllen = control.size();
      }
      s.first[msgs] = i;
      s.count[msgs] = n;
      msgs++;
      iov += n;
      i += n;
    }

    calls_++;
    const int r = ::sendmmsg(fd, s.msgs, static_cast<unsigned>(msgs), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      for (int k = 0; k < r; k++) supers_ += s.count[k] > 1 ? 1 : 0;
      next = s.first[r - 1] + s.count[r - 1];
      continue;
    }
    const int err = r == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return UDPSendResult{next, EAGAIN};
    if (s.count[0] > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
      // The kernel refused the super-datagram itself. EIO: the device cannot checksum it;
      // EINVAL or EMSGSIZE (newer kernels): its segments exceed the path's MTU (a lone
      // datagram is fragmented instead). The socket stops building them, and the same
      // datagrams go again one by one.
      segmentation_ = false;
      continue;
    }
    // Any other error (a refusal the peer reported, say) belongs to the first datagram of
    // the message, as it would without segmentation.
    return UDPSendResult{next, err};
  }
#else
  for (; next < count; next++) {
    const UDPDatagram d = at(next);
    iovec v{const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    if (d.peer && d.peer->addr) {
      m.msg_name = const_cast<sockaddr*>(d.peer->addr);
      m.msg_namelen = d.peer->addrLen;
    }
    if (d.peer && !d.peer->control.empty()) {
      m.msg_control = const_cast<std::uint8_t*>(d.peer->control.data());
      m.msg_controllen = static_cast<socklen_t>(d.peer->control.size());
    }
    calls_++;
    ssize_t r;
    do {
      r = ::sendmsg(fd, &m, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
      return UDPSendResult{next, err};
    }
  }
#endif
  return UDPSendResult{next, 0};
}

// ---- receiving ----

struct UDPBatchReceiver::Scratch {
  std::unique_ptr<std::uint8_t[]> bufs;  // kRecvBatch slots; pages are touched as used
  sockaddr_storage from[kRecvBatch];
  ctrlBuf ctrl[kRecvBatch];
#if MIRVAK_UDP_MMSG
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
#else
  msghdr hdr;
  iovec iov;
#endif
};

UDPBatchReceiver::UDPBatchReceiver(bool coalescing, std::size_t readSize)
    : slotSize_(coalescing ? std::max(kCoalescedSlot, readSize) : readSize),
      readSize_(readSize),
      coalescing_(coalescing),
      s_(std::make_unique<Scratch>()) {
  // Not value-initialised: a large slot only costs memory once a message fills it.
  s_->bufs.reset(new std::uint8_t[kRecvBatch * slotSize_]);
  grams_.reserve(kRecvBatch);
}
UDPBatchReceiver::~UDPBatchReceiver() = default;

const msghdr& UDPBatchReceiver::Header(std::size_t msg) const {
#if MIRVAK_UDP_MMSG
  return s_->msgs[msg].msg_hdr;
#else
  (void)msg;
  return s_->hdr;
#endif
}

namespace {

// The segment size of a coalesced message, or 0.
[[maybe_unused]] std::size_t segmentSize([[maybe_unused]] const msghdr& h) {
#if MIRVAK_UDP_MMSG
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h),
                                                                  const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
#endif
  return 0;
}

}  // namespace

int UDPBatchReceiver::Receive(int fd) {
  Scratch& s = *s_;
  grams_.clear();
  messages_ = 0;
#if MIRVAK_UDP_MMSG
  for (std::size_t i = 0; i < kRecvBatch; i++) {
    s.iovs[i].iov_base = s.bufs.get() + i * slotSize_;
    s.iovs[i].iov_len = slotSize_;
    mmsghdr& m = s.msgs[i];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &s.from[i];
    m.msg_hdr.msg_namelen = sizeof s.from[i];
    m.msg_hdr.msg_iov = &s.iovs[i];
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = s.ctrl[i].b;
    m.msg_hdr.msg_controllen = kCtrlRoom;
  }
  int r;
  do {
    r = ::recvmmsg(fd, s.msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  messages_ = static_cast<std::size_t>(r);
  for (std::size_t i = 0; i < messages_; i++) {
    std::uint8_t* base = s.bufs.get() + i * slotSize_;
    const std::size_t len = std::min<std::size_t>(s.msgs[i].msg_len, slotSize_);
    const std::size_t seg = coalescing_ ? segmentSize(s.msgs[i].msg_hdr) : 0;
    // Each datagram is cut to the read size, as a plain read into such a buffer would cut
    // it, whether or not it came glued to others.
    if (seg == 0 || len <= seg) {
      grams_.push_back(gram{base::MutableByteView(base, std::min(len, readSize_)), i});
      continue;
    }
    coalesced_++;
    for (std::size_t off = 0; off < len; off += seg) {
      const std::size_t n = std::min({seg, len - off, readSize_});
      grams_.push_back(gram{base::MutableByteView(base + off, n), i});
    }
  }
#else
  s.iov.iov_base = s.bufs.get();
  s.iov.iov_len = slotSize_;
  s.hdr = msghdr{};
  s.hdr.msg_name = &s.from[0];
  s.hdr.msg_namelen = sizeof s.from[0];
  s.hdr.msg_iov = &s.iov;
  s.hdr.msg_iovlen = 1;
  s.hdr.msg_control = s.ctrl[0].b;
  s.hdr.msg_controllen = kCtrlRoom;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &s.hdr, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  messages_ = 1;
  grams_.push_back(gram{base::MutableByteView(s.bufs.get(), std::min<std::size_t>(
                                                                static_cast<std::size_t>(n),
                                                                slotSize_)),
                        0});
#endif
  return static_cast<int>(grams_.size());
}

}  // namespace mirvak::transport
