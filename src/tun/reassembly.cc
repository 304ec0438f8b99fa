#include "tun/reassembly.h"

#include <cstring>
#include <tuple>

namespace mirvak::tun {

bool Reassembler::Key::operator<(const Key& o) const {
  return std::tie(v6, src.bytes, dst.bytes, protocol, id) <
         std::tie(o.v6, o.src.bytes, o.dst.bytes, o.protocol, o.id);
}

void Reassembler::erase(std::map<Key, Entry>::iterator it) {
  held_ -= it->second.have;
  order_.erase(it->second.age);
  entries_.erase(it);
}

void Reassembler::expire(base::TimePoint now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (now - it->second.first < lim_.timeout) break;
    counters_.expired++;
    erase(it);
  }
}

std::optional<base::Bytes> Reassembler::Add(const IpPacket& ip, base::TimePoint now) {
  expire(now);
  const base::ByteView data = ip.transport;
  const std::size_t off = ip.fragOffset;
  const std::size_t end = off + data.size();
  const std::size_t h = IpHeaderSize(ip.v6);
  // The whole datagram must fit one IP packet: IPv4's total length and IPv6's payload
  // length are 16 bits.
  const std::size_t maxData = ip.v6 ? 65535 : 65535 - h;
  const Key key{ip.v6, ip.src, ip.dst, ip.protocol, ip.fragId};
  auto it = entries_.find(key);
  auto drop = [&](std::uint64_t& counter) -> std::optional<base::Bytes> {
    counter++;
    if (it != entries_.end()) erase(it);
    return std::nullopt;
  };
  if (end > maxData) return drop(counters_.oversize);
  // Every fragment but the last carries a multiple of 8 bytes (else the next offset could
  // not follow it); an empty one adds nothing but may be the last.
  if (ip.fragMore && (data.empty() || data.size() % 8 != 0)) return drop(counters_.overlaps);
  if (!ip.fragMore && off == 0) {
    // An atomic fragment (RFC 6946): the datagram whole, whatever is held for its number.
    base::Bytes out(h + data.size());
    WriteIpHeader(out.data(), ip.src, ip.dst, ip.protocol, data.size());
    if (!data.empty()) std::memcpy(out.data() + h, data.data(), data.size());
    return out;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= lim_.datagrams) {
      counters_.expired++;
      erase(entries_.find(order_.front()));
    }
    order_.push_back(key);
    it = entries_.emplace(key, Entry{}).first;
    it->second.first = now;
    it->second.age = std::prev(order_.end());
  }
  Entry& e = it->second;
  if (!ip.fragMore) {
    if (e.total != 0 && e.total != end) return drop(counters_.overlaps);  // two different ends
    if (!e.parts.empty()) {
      const auto& last = *e.parts.rbegin();
      if (last.first + last.second.size() > end) return drop(counters_.overlaps);
    }
    e.total = end;
  }
  if (e.total != 0 && end > e.total) return drop(counters_.overlaps);
  // Overlap with a neighbour: the one at or before off, and the one after it.
  auto next = e.parts.lower_bound(off);
  if (next != e.parts.end() && next->first == off && next->second.size() == data.size() &&
      std::equal(data.begin(), data.end(), next->second.begin())) {
    return std::nullopt;  // the same fragment again (a duplicate on the way)
  }
  if (next != e.parts.end() && next->first < end) return drop(counters_.overlaps);
  if (next != e.parts.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > off) return drop(counters_.overlaps);
  }
  // Room: the oldest other datagrams go first; one that alone outgrows the bound goes.
  while (held_ + data.size() > lim_.bytes && order_.begin() != e.age) {
    counters_.expired++;
    erase(entries_.find(order_.front()));
  }
  if (held_ + data.size() > lim_.bytes) return drop(counters_.expired);
  e.parts.emplace_hint(next, off, base::Bytes(data.begin(), data.end()));
  e.have += data.size();
  held_ += data.size();
  if (e.total == 0 || e.have != e.total) return std::nullopt;
  // No overlap and every byte up to the end: the pieces tile the datagram.
  base::Bytes out(h + e.total);
  WriteIpHeader(out.data(), ip.src, ip.dst, ip.protocol, e.total);
  for (const auto& [o, b] : e.parts) {
    if (!b.empty()) std::memcpy(out.data() + h + o, b.data(), b.size());
  }
  counters_.joined++;
  erase(it);
  return out;
}

}  // namespace mirvak::tun
