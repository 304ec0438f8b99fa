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
    auto r = d_->Read(views_, sizes_, platform::kTunHeadroom);
    if (!r) return r.error();
    batchReads_++;
    next_ = 0;
    have_ = *r;
    if (have_ == 0) return SIZE_MAX;
  }
  const std::size_t i = next_++;
  lastTrusted_ = false;
  if (vnet_) {
    const auto h = platform::VnetHeader::Get(bufs_[i].get() + platform::kTunHeadroom - vnet_);
    // NEEDS_CSUM (1) or DATA_VALID (2): the kernel made or checked the checksums.
    lastTrusted_ = (h.flags & 3) != 0 || h.gsoType != platform::VnetHeader::kGsoNone;
  }
  return i;
}

base::Result<std::size_t> Adapter::Read(base::MutableByteView buf) {
  auto i = advance();
  if (!i) return i.error();
  if (*i == SIZE_MAX) return std::size_t{0};
  const std::size_t n = std::min(buf.size(), sizes_[*i]);
  std::memcpy(buf.data(), bufs_[*i].get() + platform::kTunHeadroom, n);
  return n;
}

base::Result<base::ByteView> Adapter::Next(base::MutableByteView) {
  auto i = advance();
  if (!i) return i.error();
  if (*i == SIZE_MAX) return base::ByteView{};
  return base::ByteView(bufs_[*i].get() + platform::kTunHeadroom, sizes_[*i]);
}

base::Result<std::size_t> Adapter::ReadDirect(base::MutableByteView buf, bool& trusted) {
  trusted = false;
  if (buf.size() <= platform::kTunHeadroom) return std::size_t{0};
  base::MutableByteView one[1] = {buf};
  std::size_t size[1] = {0};
  auto r = d_->Read(one, size, platform::kTunHeadroom);
  if (!r) return r.error();
  if (*r == 0) return std::size_t{0};
  if (vnet_) {
    const auto h = platform::VnetHeader::Get(buf.data() + platform::kTunHeadroom - vnet_);
    trusted = (h.flags & 3) != 0 || h.gsoType != platform::VnetHeader::kGsoNone;
  }
  return size[0];
}

base::Result<std::size_t> Adapter::WriteOut(OutPacket& p) {
  if (vnet_) {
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
  base::MutableByteView one[1] = {p.withHeadroom()};
  auto r = d_->Write(one, platform::kTunHeadroom);
  if (!r) return r.error();
  return *r == 0 ? std::size_t{0} : p.len;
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

base::Result<Opened> Open(std::string_view name, int mtu, bool offload) {
  auto d = platform::CreateTUN(name, mtu, offload);
  if (!d) return d.error();
  Opened o;
  o.name = (*d)->Name();
  o.device = std::make_unique<Adapter>(std::move(*d));
  return o;
}

}  // namespace mirvak::tun
