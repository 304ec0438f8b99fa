#include "tun/device.h"

#include <algorithm>
#include <cstring>

namespace mirvak::tun {

Adapter::Adapter(std::unique_ptr<platform::TunDevice> d) : d_(std::move(d)) {
  const std::size_t n = std::max<std::size_t>(1, d_->BatchSize());
  for (std::size_t i = 0; i < n; i++) {
    bufs_.emplace_back(new std::uint8_t[kBufSize]);
    views_.emplace_back(bufs_.back().get(), kBufSize);
  }
  sizes_.resize(n);
  wbuf_.reset(new std::uint8_t[kBufSize]);
  vnet_ = d_->VnetHeaderSize();
}

base::Result<std::size_t> Adapter::advance() {
  if (next_ >= have_) {
    // A batch that came back short ended at an empty device: say so once more without
    // asking it again (the reader waits for readiness next, which the kernel reports for
    // anything that arrived since).
    if (drained_) {
      drained_ = false;
      return SIZE_MAX;
    }
    auto r = d_->Read(views_, sizes_, platform::kTunHeadroom);
    if (!r) return r.error();
    batchReads_++;
    next_ = 0;
    have_ = *r;
    if (have_ == 0) return SIZE_MAX;
    drained_ = have_ < views_.size();
  }
  const std::size_t i = next_++;
  lastTrusted_ = false;
  lastGso_ = platform::VnetHeader::kGsoNone;
  if (vnet_) {
    const auto h = platform::VnetHeader::Get(bufs_[i].get() + platform::kTunHeadroom - vnet_);
    // NEEDS_CSUM (1) or DATA_VALID (2): the kernel made or checked the checksums.
    lastTrusted_ = (h.flags & 3) != 0 || h.gsoType != platform::VnetHeader::kGsoNone;
    lastGso_ = h.gsoType;
    lastGsoSize_ = h.gsoSize;
  }
  return i;
}

base::Result<std::size_t> Adapter::Read(base::MutableByteView buf) {
  auto p = Next(buf);
  if (!p) return p.error();
  const std::size_t n = std::min(buf.size(), p->size());
  if (n > 0 && p->data() != buf.data()) std::memmove(buf.data(), p->data(), n);
  return n;
}

base::Result<base::ByteView> Adapter::Next(base::MutableByteView) {
  for (;;) {
    if (segCount_ > 0) {
      // The next datagram of a UDP super-packet, as a packet of its own.
      const std::size_t n = UdpSegment(segSuper_, segSize_, segNext_++, segBuf_.get());
      if (segNext_ >= segCount_) segCount_ = 0;
      if (n > 0) return base::ByteView(segBuf_.get(), n);
      continue;
    }
    auto i = advance();
    if (!i) return i.error();
    if (*i == SIZE_MAX) return base::ByteView{};
    const base::ByteView p(bufs_[*i].get() + platform::kTunHeadroom, sizes_[*i]);
    if (lastGso_ != platform::VnetHeader::kGsoUdpL4) return p;
    segSuper_ = p;
    segSize_ = lastGsoSize_;
    segNext_ = 0;
    segCount_ = UdpSegments(p, segSize_);  // 0: not a UDP super-packet, dropped
    if (segCount_ > 0 && !segBuf_) segBuf_.reset(new std::uint8_t[kBufSize]);
  }
}

base::Result<std::size_t> Adapter::ReadDirect(base::MutableByteView buf, bool& trusted,
                                              std::uint16_t& udpSegSize) {
  trusted = false;
  udpSegSize = 0;
  if (buf.size() <= platform::kTunHeadroom) return std::size_t{0};
  base::MutableByteView one[1] = {buf};
  std::size_t size[1] = {0};
  auto r = d_->Read(one, size, platform::kTunHeadroom);
  if (!r) return r.error();
  if (*r == 0) return std::size_t{0};
  if (vnet_) {
    const auto h = platform::VnetHeader::Get(buf.data() + platform::kTunHeadroom - vnet_);
    trusted = (h.flags & 3) != 0 || h.gsoType != platform::VnetHeader::kGsoNone;
    if (h.gsoType == platform::VnetHeader::kGsoUdpL4) {
      // A super-packet without a datagram size cannot be split: dropped as Next does.
      if (h.gsoSize == 0) return std::size_t{0};
      udpSegSize = h.gsoSize;
    }
  }
  return size[0];
}

void Adapter::putHeader(OutPacket& p) {
  if (!vnet_) return;
  platform::VnetHeader h;
  if (p.partialCsum) {
    const bool v6 = p.len > 0 && (p.data()[0] >> 4) == 6;
    h.flags = platform::VnetHeader::kNeedsCsum;
    h.csumStart = static_cast<std::uint16_t>(v6 ? kIpv6HeaderSize : kIpv4HeaderSize);
    h.csumOffset = 16;  // the TCP checksum
    h.hdrLen = p.hdrLen;
    if (p.gsoSize) {
      h.gsoType = v6 ? platform::VnetHeader::kGsoTcpV6 : platform::VnetHeader::kGsoTcpV4;
      h.gsoSize = p.gsoSize;
    }
  }
  h.Put(p.data() - vnet_);
}

base::Result<std::size_t> Adapter::WriteOut(OutPacket& p) {
  putHeader(p);
  base::MutableByteView one[1] = {p.withHeadroom()};
  auto r = d_->Write(one, platform::kTunHeadroom);
  if (!r) return r.error();
  return *r == 0 ? std::size_t{0} : p.len;
}

base::Result<std::size_t> Adapter::WriteOutBatch(std::span<const std::unique_ptr<OutPacket>> ps) {
  // In chunks of a fixed array: no allocation per batch.
  constexpr std::size_t kChunk = 64;
  base::MutableByteView views[kChunk];
  std::size_t n = 0;
  while (n < ps.size()) {
    const std::size_t k = std::min(kChunk, ps.size() - n);
    for (std::size_t i = 0; i < k; i++) {
      putHeader(*ps[n + i]);
      views[i] = ps[n + i]->withHeadroom();
    }
    auto r = d_->Write(std::span(views, k), platform::kTunHeadroom);
    if (!r) {
      if (n > 0) return n;
      return r.error();
    }
    n += *r;
    if (*r < k) break;  // the device's queue is full
  }
  return n;
}

base::Result<std::size_t> Adapter::Write(base::ByteView packet) {
  const std::size_t n = std::min<std::size_t>(packet.size(), 65535);
  std::memcpy(wbuf_.get() + platform::kTunHeadroom, packet.data(), n);
  if (vnet_) platform::VnetHeader{}.Put(wbuf_.get() + platform::kTunHeadroom - vnet_);
  base::MutableByteView one[1] = {{wbuf_.get(), platform::kTunHeadroom + n}};
  auto r = d_->Write(one, platform::kTunHeadroom);
  if (!r) return r.error();
  return *r == 0 ? std::size_t{0} : packet.size();
}

base::Result<Opened> Open(std::string_view name, int mtu, bool offload, bool receiveThread) {
  auto d = platform::CreateTUN(name, mtu, offload, receiveThread);
  if (!d) return d.error();
  Opened o;
  o.name = (*d)->Name();
  o.device = std::make_unique<Adapter>(std::move(*d));
  return o;
}

}  // namespace mirvak::tun
