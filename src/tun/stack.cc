#include "tun/stack.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/rand.h"
#include "tun/checksum.h"

namespace mirvak::tun {

namespace {

// SipHash-2-4 (Aumasson and Bernstein) of the bytes with a 128-bit key: the keyed hash of
// the initial sequence numbers (RFC 6528) and of the connection tables, so that no peer
// can predict either.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t sipHash(const std::uint64_t key[2], const std::uint8_t* p, std::size_t n) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ull ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; k--) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t m = b;
  for (std::size_t k = 0; i + k < n; k++) m |= std::uint64_t{p[i + k]} << (8 * k);
  v3 ^= m;
  round();
  round();
  v0 ^= m;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The tuple as bytes: both addresses, both ports, the family.
std::size_t tupleBytes(const Tuple& t, std::uint8_t* out) {
  std::memcpy(out, t.src.addr.bytes.data(), 16);
  std::memcpy(out + 16, t.dst.addr.bytes.data(), 16);
  Store16(out + 32, t.src.port);
  Store16(out + 34, t.dst.port);
  out[36] = t.src.addr.v6 ? 6 : 4;
  return 37;
}

bool isMulticastOrBroadcast(const IpAddr& a) {
  if (a.v6) return a.bytes[0] == 0xff;
  if ((a.bytes[0] & 0xf0) == 0xe0) return true;
  return a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255;
}

}  // namespace

std::size_t IpStack::TupleHash::operator()(const Tuple& t) const {
  std::uint8_t b[40];
  const std::size_t n = tupleBytes(t, b);
  return static_cast<std::size_t>(sipHash(key.data(), b, n));
}

IpStack::IpStack(StackConfig cfg, StackHooks hooks)
    : cfg_(cfg),
      hooks_(std::move(hooks)),
      tcp_(16, TupleHash{}),
      udp_(16, TupleHash{}) {
  if (cfg_.mtu < 1280) cfg_.mtu = 1280;
  if (cfg_.mtu > 65535) cfg_.mtu = 65535;
  if (cfg_.outputQueue == 0) cfg_.outputQueue = 1;
  std::array<std::uint8_t, 16> zero{};
  if (cfg_.secret == zero) base::SecureRandom(cfg_.secret);
  std::memcpy(isnKey_, cfg_.secret.data(), 16);
  // Fragment identifications start at a value an observer cannot guess (RFC 7739).
  fragIdent_ = Load32(cfg_.secret.data()) ^ Load32(cfg_.secret.data() + 12) ^ 0x9e3779b9u;
  // The table hashes use a key derived from the same secret, distinct from the ISN key.
  std::array<std::uint64_t, 2> tableKey{sipHash(isnKey_, reinterpret_cast<const std::uint8_t*>("table-0"), 7),
                                         sipHash(isnKey_, reinterpret_cast<const std::uint8_t*>("table-1"), 7)};
  tcp_ = decltype(tcp_)(16, TupleHash{tableKey});
  udp_ = decltype(udp_)(16, TupleHash{tableKey});
  out_.resize(cfg_.outputQueue);
  // Packets out with a writer thread come back too: room for twice the queue.
  pool_.reserve(2 * cfg_.outputQueue);
  bigPool_.reserve(2 * cfg_.outputQueue);
}

IpStack::~IpStack() = default;

std::uint32_t IpStack::isn(const Tuple& t, base::TimePoint now) const {
  // RFC 6528: ISN = M + F(four-tuple, secret), M a 4-microsecond clock.
  std::uint8_t b[40];
  const std::size_t n = tupleBytes(t, b);
  const auto m = static_cast<std::uint64_t>(now.time_since_epoch().count() / 4000);
  return static_cast<std::uint32_t>(m + sipHash(isnKey_, b, n));
}

void IpStack::Input(base::ByteView packet, base::TimePoint now, bool trusted) {
  now_ = now;
  depth_++;
  counters_.packetsIn++;
  counters_.bytesIn += packet.size();
  IpPacket ip;
  Drop d = ParseIp(packet, ip, !trusted);
  if (d == Drop::kNone) {
    if (ip.protocol == kProtoTcp || ip.protocol == kProtoUdp) {
      if (ip.fragment) {
        // UDP datagrams larger than the MTU come as fragments: joined, then taken as one
        // packet. TCP is never fragmented by a sending stack that knows the MTU.
        d = Drop::kFragment;
        if (ip.protocol == kProtoUdp) {
          d = Drop::kNone;  // held for the other fragments, or counted by the joiner
          if (std::optional<base::Bytes> whole = reasm_.Add(ip, now)) {
            Input(*whole, now, false);  // its checksum is checked over the whole datagram
            counters_.packetsIn--;      // the device's packets were its fragments
            counters_.bytesIn -= whole->size();
          }
        }
      } else if (ip.protocol == kProtoTcp) {
        inputTcp(ip, now, trusted);
      } else {
        UdpDatagram u;
        d = ParseUdp(ip, u, !trusted);
        if (d == Drop::kNone) inputUdp(ip, u, packet);
      }
    } else {
      d = Drop::kUnsupported;
    }
  }
  if (d != Drop::kNone) counters_.drops[static_cast<std::size_t>(d)]++;
  depth_--;
}

void IpStack::inputTcp(const IpPacket& ip, base::TimePoint now, bool trusted) {
  TcpSegment seg;
  Drop d = ParseTcp(ip, seg, !trusted);
  if (d != Drop::kNone) {
    counters_.drops[static_cast<std::size_t>(d)]++;
    return;
  }
  const Tuple t{{ip.src, seg.srcPort}, {ip.dst, seg.dstPort}};
  TcpConn* c = lastConn_ && lastConn_->tuple_ == t ? lastConn_ : nullptr;
  if (!c) {
    auto it = tcp_.find(t);
    if (it != tcp_.end()) c = lastConn_ = it->second.get();
  }
  if (c) {
    // RFC 9293 3.10.7.4 (and RFC 6191): a new SYN above the old sequence space may reuse a
    // four-tuple in TIME-WAIT.
    if (c->state_ == TcpState::kTimeWait && (seg.flags & (kSyn | kAck | kRst)) == kSyn &&
        SeqGt(seg.seq, c->rcvNxt_)) {
      c->finish();
    } else {
      c->onSegment(seg, now);
      return;
    }
  }
  if (seg.flags & kRst) return;
  if ((seg.flags & (kSyn | kAck | kFin)) != kSyn) {
    counters_.drops[static_cast<std::size_t>(Drop::kNoConnection)]++;
    replyRst(ip, seg);
    return;
  }
  if (seg.dstPort == 0 || seg.srcPort == 0 || isMulticastOrBroadcast(ip.dst)) {
    counters_.drops[static_cast<std::size_t>(Drop::kMalformed)]++;
    return;
  }
  if (pendingSyn_ >= cfg_.maxPendingSyn) {
    counters_.synDropped++;
    counters_.drops[static_cast<std::size_t>(Drop::kRefused)]++;
    return;
  }
  auto owned = std::unique_ptr<TcpConn>(new TcpConn(*this, t, seg, isn(t, now), now));
  c = owned.get();
  tcp_.emplace(t, std::move(owned));
  pendingSyn_++;
  const bool accepted = hooks_.OnTcp && hooks_.OnTcp(*c);
  if (!accepted) {
    counters_.tcpRefused++;
    counters_.drops[static_cast<std::size_t>(Drop::kRefused)]++;
    c->events_ = nullptr;
    c->abort(false);
    replyRst(ip, seg);
    return;
  }
  counters_.tcpAccepted++;
  c->handlerHolds_ = true;
  c->sendSegment(c->iss_, kSyn | kAck, 0, 0, true);
  c->armRto(now);
  c->rearm();
}

void IpStack::replyRst(const IpPacket& ip, const TcpSegment& seg) {
  OutPacket* p = allocOut();
  if (!p) return;
  std::uint8_t* b = p->data();
  const std::size_t h = WriteIpHeader(b, ip.dst, ip.src, kProtoTcp, kTcpHeaderSize);
  std::uint8_t* t = b + h;
  Store16(t, seg.dstPort);
  Store16(t + 2, seg.srcPort);
  if (seg.flags & kAck) {
    Store32(t + 4, seg.ack);
    Store32(t + 8, 0);
    t[13] = kRst;
  } else {
    Store32(t + 4, 0);
    Store32(t + 8, seg.seq + seg.seqLen());
    t[13] = kRst | kAck;
  }
  t[12] = 5 << 4;
  Store16(t + 14, 0);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  Store16(t + 16, Finish(Sum({t, kTcpHeaderSize}, PseudoHeaderSum(ip.dst.view(), ip.src.view(),
                                                                     kProtoTcp, kTcpHeaderSize))));
  p->len = h + kTcpHeaderSize;
  pushOut(p);
}

void IpStack::inputUdp(const IpPacket& ip, const UdpDatagram& u, base::ByteView packet) {
  const Tuple t{{ip.src, u.srcPort}, {ip.dst, u.dstPort}};
  auto enqueue = [&](UdpFlow& f, bool notify) {
    if (f.queue_.size() + 2 + u.data.size() > cfg_.udpQueueBytes) {
      counters_.udpDrops++;
      return;
    }
    std::uint8_t len[2];
    Store16(len, static_cast<std::uint16_t>(u.data.size()));
    f.queue_.Append({len, 2});
    f.queue_.Append(u.data);
    f.count_++;
    if (!notify) return;
    f.wantRead_ = true;
    if (!f.dirty_) {
      f.dirty_ = true;
      udpDirty_.push_back(&f);
    }
  };
  auto it = udp_.find(t);
  if (it != udp_.end()) {
    enqueue(*it->second, true);
    return;
  }
  auto owned = std::unique_ptr<UdpFlow>(new UdpFlow(*this, t));
  UdpFlow* f = owned.get();
  enqueue(*f, false);  // the handler learns of the first datagram from OnUdp itself
  const bool kept = hooks_.OnUdp && hooks_.OnUdp(*f);
  if (!kept) {
    counters_.drops[static_cast<std::size_t>(Drop::kRefused)]++;
    if (!isMulticastOrBroadcast(ip.dst)) portUnreachable(ip, packet);
    return;
  }
  udp_.emplace(t, std::move(owned));
}

void IpStack::portUnreachable(const IpPacket& ip, base::ByteView packet) {
  // The offending packet as it came, as far as it fits (RFC 1812 4.3.2.3: up to 576 bytes
  // in all for IPv4; RFC 4443 2.4: up to the IPv6 minimum MTU of 1280).
  OutPacket* p = allocOut();
  if (!p) return;
  const std::size_t limit = std::min<std::size_t>(ip.v6 ? 1280 : 576, cfg_.mtu);
  const std::size_t icmpHdr = 8;
  const std::size_t h = IpHeaderSize(ip.v6);
  const std::size_t end = static_cast<std::size_t>(ip.transport.data() + ip.transport.size() -
                                                   packet.data());
  const std::size_t body = std::min(end, limit - h - icmpHdr);
  std::uint8_t* b = p->data();
  std::uint8_t* m = b + h;
  m[0] = ip.v6 ? 1 : 3;  // destination unreachable
  m[1] = ip.v6 ? 4 : 3;  // port unreachable
  Store16(m + 2, 0);
  Store32(m + 4, 0);
  std::memcpy(m + icmpHdr, packet.data(), body);
  const std::size_t mlen = icmpHdr + body;
  WriteIpHeader(b, ip.dst, ip.src, ip.v6 ? kProtoIcmp6 : kProtoIcmp, mlen);
  std::uint32_t sum = ip.v6 ? PseudoHeaderSum(ip.dst.view(), ip.src.view(), kProtoIcmp6,
                                              static_cast<std::uint32_t>(mlen))
                            : 0;
  Store16(m + 2, Finish(Sum({m, mlen}, sum)));
  p->len = h + mlen;
  pushOut(p);
}

void IpStack::Flush() {
  if (inFlush_) return;
  inFlush_ = true;
  depth_++;
  // The work lists are members: swapping keeps both buffers, so a flush allocates nothing.
  std::vector<TcpConn*>& work = work_;
  std::vector<UdpFlow*>& udpWork = udpWork_;
  for (int round = 0; round < 64 && (!dirty_.empty() || !udpDirty_.empty()); round++) {
    work.swap(dirty_);
    for (TcpConn* c : work) {
      c->dirty_ = false;
      if (c->state_ != TcpState::kClosed) c->output(now_);
    }
    for (TcpConn* c : work) {
      if (!c->handlerHolds_ || !c->events_) {
        c->wantRead_ = c->wantWrite_ = false;
        continue;
      }
      if (c->wantRead_) {
        c->wantRead_ = false;
        c->events_->OnReadable(*c);
      }
      if (c->handlerHolds_ && c->events_ && c->wantWrite_) {
        c->wantWrite_ = false;
        c->events_->OnWritable(*c);
      }
    }
    work.clear();
    udpWork.swap(udpDirty_);
    for (UdpFlow* f : udpWork) {
      f->dirty_ = false;
      if (f->wantRead_ && f->events_) {
        f->wantRead_ = false;
        f->events_->OnReadable(*f);
      }
    }
    udpWork.clear();
  }
  // Objects closed during this flush may still be on a dirty list after the last round.
  if (dirty_.empty() && udpDirty_.empty()) {
    graveyard_.clear();
    udpGraveyard_.clear();
  }
  depth_--;
  inFlush_ = false;
}

void IpStack::OnTimer(base::TimePoint now) {
  now_ = now;
  depth_++;
  while (!heap_.empty() && heap_[0]->deadline_ <= now) {
    TcpConn* c = heap_[0];
    c->onTimer(now);
    if (c->heapIndex_ == 0 && c->deadline_ <= now) heapRemove(c);  // never spin
  }
  depth_--;
  Flush();
}

base::TimePoint IpStack::NextDeadline() const {
  return heap_.empty() ? base::TimePoint{} : heap_[0]->deadline_;
}

OutPacket* IpStack::allocOut(std::size_t size) {
  if (outCount_ >= out_.size()) {
    counters_.outputDrops++;
    return nullptr;
  }
  auto& slot = out_[(outHead_ + outCount_) % out_.size()];
  // Buffers come back to their pool when popped: as many exist as were ever queued at
  // once, in two sizes (MTU, and 64 KiB for offloaded segments).
  const bool big = size > cfg_.mtu;
  auto& pool = big ? bigPool_ : pool_;
  if (!pool.empty()) {
    slot = std::move(pool.back());
    pool.pop_back();
  } else {
    const std::size_t cap = big ? 65535 : cfg_.mtu;
    slot = std::make_unique<OutPacket>();
    slot->buf.reset(new std::uint8_t[kHeadroom + cap]);
    slot->cap = cap;
  }
  slot->gsoSize = 0;
  slot->hdrLen = 0;
  slot->partialCsum = false;
  slot->joinConn = 0;
  return slot.get();
}

OutPacket* IpStack::growTail() {
  auto& slot = out_[(outHead_ + outCount_ - 1) % out_.size()];
  if (slot->cap >= 65535) return slot.get();
  std::unique_ptr<OutPacket> big;
  if (!bigPool_.empty()) {
    big = std::move(bigPool_.back());
    bigPool_.pop_back();
  } else {
    big = std::make_unique<OutPacket>();
    big->buf.reset(new std::uint8_t[kHeadroom + 65535]);
    big->cap = 65535;
  }
  std::memcpy(big->data(), slot->data(), slot->len);
  big->len = slot->len;
  big->gsoSize = slot->gsoSize;
  big->hdrLen = slot->hdrLen;
  big->partialCsum = slot->partialCsum;
  big->joinConn = slot->joinConn;
  big->joinSeq = slot->joinSeq;
  std::swap(slot, big);
  Recycle(std::move(big));
  return slot.get();
}

void IpStack::pushOut(OutPacket* p) {
  assert(p == out_[(outHead_ + outCount_) % out_.size()].get());
  outCount_++;
  counters_.packetsOut++;
  counters_.bytesOut += p->len;
}

void IpStack::Pop() {
  if (!outCount_) return;
  Recycle(std::move(out_[outHead_]));
  dequeued();
}

std::unique_ptr<OutPacket> IpStack::Take() {
  if (!outCount_) return nullptr;
  std::unique_ptr<OutPacket> p = std::move(out_[outHead_]);
  dequeued();
  return p;
}

void IpStack::Recycle(std::unique_ptr<OutPacket> p) {
  if (!p) return;
  (p->cap > cfg_.mtu ? bigPool_ : pool_).push_back(std::move(p));
}

void IpStack::dequeued() {
  outHead_ = (outHead_ + 1) % out_.size();
  outCount_--;
  if (!blocked_.empty() && outCount_ <= out_.size() / 2) {
    for (TcpConn* c : blocked_) {
      c->outputBlocked_ = false;
      c->markDirty();
    }
    blocked_.clear();
  }
}

void IpStack::heapSet(TcpConn* c, base::TimePoint at) {
  if (at == base::TimePoint{}) {
    heapRemove(c);
    return;
  }
  if (c->heapIndex_ == SIZE_MAX) {
    c->deadline_ = at;
    c->heapIndex_ = heap_.size();
    heap_.push_back(c);
    heapUp(c->heapIndex_);
    return;
  }
  const bool earlier = at < c->deadline_;
  c->deadline_ = at;
  if (earlier) {
    heapUp(c->heapIndex_);
  } else {
    heapDown(c->heapIndex_);
  }
}

void IpStack::heapUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!(heap_[i]->deadline_ < heap_[parent]->deadline_)) break;
    std::swap(heap_[i], heap_[parent]);
    heap_[i]->heapIndex_ = i;
    heap_[parent]->heapIndex_ = parent;
    i = parent;
  }
}

void IpStack::heapDown(std::size_t i) {
  for (;;) {
    std::size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && heap_[l]->deadline_ < heap_[m]->deadline_) m = l;
    if (r < heap_.size() && heap_[r]->deadline_ < heap_[m]->deadline_) m = r;
    if (m == i) break;
    std::swap(heap_[i], heap_[m]);
    heap_[i]->heapIndex_ = i;
    heap_[m]->heapIndex_ = m;
    i = m;
  }
}

void IpStack::heapRemove(TcpConn* c) {
  std::size_t i = c->heapIndex_;
  if (i == SIZE_MAX) return;
  c->heapIndex_ = SIZE_MAX;
  c->deadline_ = {};
  TcpConn* last = heap_.back();
  heap_.pop_back();
  if (last == c) return;
  heap_[i] = last;
  last->heapIndex_ = i;
  heapUp(i);
  heapDown(last->heapIndex_);
}

void IpStack::enter() {
  if (depth_ == 0) {
    outBefore_ = outCount_;
    deadlineBefore_ = NextDeadline();
  }
  depth_++;
}

void IpStack::leave() {
  if (--depth_ > 0) return;
  Flush();
  if (hooks_.Wake && (outCount_ > outBefore_ || NextDeadline() != deadlineBefore_)) {
    hooks_.Wake();
  }
}

void IpStack::Shutdown() {
  enter();
  std::vector<TcpConn*> all;
  all.reserve(tcp_.size());
  for (auto& [t, c] : tcp_) all.push_back(c.get());
  for (TcpConn* c : all) c->abort(true);
  std::vector<UdpFlow*> flows;
  for (auto& [t, f] : udp_) flows.push_back(f.get());
  for (UdpFlow* f : flows) dropFlow(f);
  leave();
}

void IpStack::release(TcpConn* c) {
  for (auto& d : detached_) {
    if (d.get() == c) {
      graveyard_.push_back(std::move(d));
      std::swap(d, detached_.back());
      detached_.pop_back();
      return;
    }
  }
}

void IpStack::dropFlow(UdpFlow* f) {
  auto it = udp_.find(f->tuple_);
  if (it != udp_.end() && it->second.get() == f) {
    f->closed_ = true;  // sends fail from now on; the handler still holds it
    udpDetached_.push_back(std::move(it->second));
    udp_.erase(it);
  }
}

// UdpFlow

std::optional<std::size_t> UdpFlow::Recv(base::MutableByteView buf) {
  if (count_ == 0) return std::nullopt;
  std::uint8_t len[2];
  queue_.Peek(0, {len, 2});
  const std::size_t n = Load16(len);
  const std::size_t copy = std::min(n, buf.size());
  queue_.Peek(2, buf.first(copy));
  queue_.Consume(2 + n);
  count_--;
  return n;
}

base::Error UdpFlow::Send(base::ByteView payload) {
  static const base::Error kTooLarge = base::Error::New("udp: datagram too large");
  static const base::Error kFull = base::Error::New("udp: queue full");
  static const base::Error kClosedFlow = base::Error::New("udp: flow closed");
  if (closed_) return kClosedFlow;
  const bool v6 = tuple_.src.addr.v6;
  if (payload.size() > MaxUdpPayload(v6)) return kTooLarge;
  const std::size_t h = IpHeaderSize(v6);
  const IpAddr& from = tuple_.dst.addr;
  const IpAddr& to = tuple_.src.addr;
  if (h + kUdpHeaderSize + payload.size() <= stack_.cfg_.mtu) {
    stack_.enter();
    OutPacket* p = stack_.allocOut();
    if (!p) {
      stack_.leave();
      return kFull;
    }
    std::uint8_t* b = p->data();
    WriteIpHeader(b, from, to, kProtoUdp, kUdpHeaderSize + payload.size());
    WriteUdpHeader(b + h, from, tuple_.dst.port, to, tuple_.src.port, payload);
    if (!payload.empty()) std::memcpy(b + h + kUdpHeaderSize, payload.data(), payload.size());
    p->len = h + kUdpHeaderSize + payload.size();
    stack_.pushOut(p);
    stack_.leave();
    return {};
  }
  // Larger than one packet of the MTU: IP fragments, which the program's kernel joins again.
  // All of them or none: a datagram missing one is lost anyway.
  const UdpFragments plan = PlanUdpFragments(v6, payload.size(), stack_.cfg_.mtu);
  if (stack_.out_.size() - stack_.outCount_ < plan.count) {
    stack_.counters_.outputDrops++;
    return kFull;
  }
  std::uint8_t udp[kUdpHeaderSize];
  WriteUdpHeader(udp, from, tuple_.dst.port, to, tuple_.src.port, payload);
  const std::uint32_t ident = stack_.fragIdent_++;
  stack_.enter();
  for (std::size_t i = 0; i < plan.count; i++) {
    OutPacket* p = stack_.allocOut();
    p->len = WriteUdpFragment(p->data(), from, to, plan, i, udp, payload, ident);
    stack_.pushOut(p);
  }
  stack_.leave();
  return {};
}

void UdpFlow::Close() {
  IpStack& s = stack_;
  s.enter();
  closed_ = true;
  events_ = nullptr;
  auto it = s.udp_.find(tuple_);
  if (it != s.udp_.end() && it->second.get() == this) {
    s.udpGraveyard_.push_back(std::move(it->second));
    s.udp_.erase(it);
  } else {
    for (auto& d : s.udpDetached_) {
      if (d.get() == this) {
        s.udpGraveyard_.push_back(std::move(d));
        std::swap(d, s.udpDetached_.back());
        s.udpDetached_.pop_back();
        break;
      }
    }
  }
  s.leave();
}

}  // namespace mirvak::tun
