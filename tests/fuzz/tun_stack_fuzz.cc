// Fuzz target for the stack: the input is a sequence of records, each a time step and an
// IP packet, fed into one IpStack (so a record can reach a connection that an earlier one
// opened). The first records are nudged toward well-formed traffic: bytes are taken as
// the packet itself, with the checksums made right when the record asks for it, so that
// the TCP state machine is reached and not only the parsers. Every handler accepts and
// reads, writes and closes as the input bytes say. Nothing may crash, and every output
// packet must parse again.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tun/checksum.h"
#include "tun/packet.h"
#include "tun/stack.h"

namespace {

using namespace mirvak;
using namespace mirvak::tun;

// Makes the IP header checksum and the TCP or UDP checksum right, when the bytes parse
// far enough to find them.
void fixChecksums(std::vector<std::uint8_t>& p) {
  if (p.size() < 20) return;
  std::size_t ihl = 0;
  bool v6 = (p[0] >> 4) == 6;
  if ((p[0] >> 4) == 4) {
    ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > p.size()) return;
    Store16(&p[2], static_cast<std::uint16_t>(p.size()));
    Store16(&p[10], 0);
    Store16(&p[10], Finish(Sum({p.data(), ihl})));
  } else if (v6) {
    if (p.size() < 40) return;
    Store16(&p[4], static_cast<std::uint16_t>(p.size() - 40));
    ihl = 40;
  } else {
    return;
  }
  IpPacket ip;
  if (ParseIp(p, ip) != Drop::kNone) return;
  std::uint8_t* t = const_cast<std::uint8_t*>(ip.transport.data());
  const std::size_t n = ip.transport.size();
  if (ip.protocol == kProtoTcp && n >= 20) {
    Store16(t + 16, 0);
    Store16(t + 16, Finish(Sum({t, n}, PseudoHeaderSum(ip.src.view(), ip.dst.view(), kProtoTcp,
                                                        static_cast<std::uint32_t>(n)))));
  } else if (ip.protocol == kProtoUdp && n >= 8) {
    Store16(t + 4, static_cast<std::uint16_t>(n));
    Store16(t + 6, 0);
    std::uint16_t c = Finish(Sum({t, n}, PseudoHeaderSum(ip.src.view(), ip.dst.view(), kProtoUdp,
                                                          static_cast<std::uint32_t>(n))));
    Store16(t + 6, c ? c : 0xffff);
  }
}

struct Handler : TcpEvents, UdpEvents {
  std::vector<TcpConn*> conns;
  std::vector<UdpFlow*> flows;
  std::uint8_t buf[4096];
  int mode = 0;
  void OnReadable(TcpConn& c) override {
    while (c.Read(buf).status == Io::kOk) {
    }
    if (mode & 1) (void)c.Write({buf, 100});
  }
  void OnWritable(TcpConn& c) override {
    if (mode & 2) (void)c.Write({buf, 3000});
  }
  void OnReadable(UdpFlow& f) override {
    while (auto n = f.Recv(buf)) (void)f.Send({buf, std::min<std::size_t>(*n, 1000)});
  }
};

// The sequence number just past the stack's latest TCP segment, so that records can
// acknowledge what it sent (and so reach the established states).
std::uint32_t g_next = 0;

void checkOutput(IpStack& s) {
  while (OutPacket* p = s.Front()) {
    IpPacket ip;
    if (ParseIp(p->bytes(), ip) != Drop::kNone) std::abort();
    if (p->len > s.config().mtu) std::abort();
    if (ip.protocol == kProtoTcp) {
      TcpSegment seg;
      if (ParseTcp(ip, seg) != Drop::kNone) std::abort();
      g_next = seg.seq + seg.seqLen();
    } else if (ip.protocol == kProtoUdp) {
      UdpDatagram u;
      if (ParseUdp(ip, u) != Drop::kNone) std::abort();
    }
    s.Pop();
  }
  s.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Handler h;
  g_next = 0;
  StackConfig cfg;
  cfg.secret = {7};
  cfg.maxPendingSyn = 8;
  cfg.bufDefault = 8192;
  cfg.bufMax = 65536;
  IpStack s(cfg, StackHooks{[&](TcpConn& c) {
                              if (c.tuple().dst.port & 1) return false;  // odd ports refused
                              c.SetEvents(&h);
                              h.conns.push_back(&c);
                              return true;
                            },
                            [&](UdpFlow& f) {
                              if (f.tuple().dst.port & 1) return false;
                              f.SetEvents(&h);
                              h.flows.push_back(&f);
                              return true;
                            },
                            {}});
  base::TimePoint now = base::TimePoint{} + std::chrono::hours(1);
  std::size_t i = 0;
  // Records: [flags][time step][length hi][length lo][packet...]. Flags: 0x03 handler
  // mode, 0x04 make checksums right, 0x08 acknowledge the stack's latest segment, 0x10
  // close-write, 0x20 reset, 0x40 close the latest connection, 0x80 steps in seconds.
  while (i + 4 <= size) {
    const std::uint8_t flags = data[i];
    now += std::chrono::milliseconds(data[i + 1]) * (flags & 0x80 ? 1000 : 1);
    std::size_t len = (std::size_t(data[i + 2]) << 8) | data[i + 3];
    i += 4;
    len = std::min(len, size - i);
    std::vector<std::uint8_t> p(data + i, data + i + len);
    i += len;
    h.mode = flags & 3;
    if (flags & 0x08) {
      IpPacket ip;
      if (ParseIp(p, ip) == Drop::kNone && ip.protocol == kProtoTcp && ip.transport.size() >= 20) {
        Store32(const_cast<std::uint8_t*>(ip.transport.data()) + 8, g_next);
      }
    }
    if (flags & 0x04) fixChecksums(p);
    s.Input(p, now);
    s.Flush();
    s.OnTimer(now);
    checkOutput(s);
    // Handlers act as the record says: close, reset or half-close the latest connection.
    if (!h.conns.empty() && (flags & 0x70)) {
      TcpConn* c = h.conns.back();
      h.conns.pop_back();
      if (flags & 0x10) c->CloseWrite();
      if (flags & 0x20) c->Reset();
      if (flags & 0x40) {
        c->Close();
      } else {
        h.conns.insert(h.conns.begin(), c);
      }
      checkOutput(s);
    }
  }
  // Time runs on until every timer is done.
  for (int k = 0; k < 200 && s.NextDeadline() != base::TimePoint{}; k++) {
    now = std::max(now, s.NextDeadline());
    s.OnTimer(now);
    checkOutput(s);
  }
  return 0;
}
