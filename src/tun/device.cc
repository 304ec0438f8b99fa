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
}

base::Result<std::size_t> Adapter::Read(base::MutableByteView buf) {
  if (next_ >= have_) {
    auto r = d_->Read(views_, sizes_, platform::kTunHeadroom);
    if (!r) return r.error();
    batchReads_++;
    next_ = 0;
    have_ = *r;
    if (have_ == 0) return std::size_t{0};
  }
  const std::size_t i = next_++;
  const std::size_t n = std::min(buf.size(), sizes_[i]);
  std::memcpy(buf.data(), bufs_[i].get() + platform::kTunHeadroom, n);
  return n;
}

base::Result<std::size_t> Adapter::Write(base::ByteView packet) {
  const std::size_t n = std::min<std::size_t>(packet.size(), 65535);
  std::memcpy(wbuf_.get() + platform::kTunHeadroom, packet.data(), n);
  base::MutableByteView one[1] = {{wbuf_.get(), platform::kTunHeadroom + n}};
  auto r = d_->Write(one, platform::kTunHeadroom);
  if (!r) return r.error();
  return *r == 0 ? std::size_t{0} : packet.size();
}

base::Result<Opened> Open(std::string_view name, int mtu) {
  auto d = platform::CreateTUN(name, mtu);
  if (!d) return d.error();
  Opened o;
  o.name = (*d)->Name();
  o.device = std::make_unique<Adapter>(std::move(*d));
  return o;
}

}  // namespace mirvak::tun
