#pragma once

// A fixture for the stack's unit tests: a stack with a fixed key, a peer that crafts
// segments and datagrams (checksums made, as a kernel would send them), and the parsed
// output of the stack at explicit times.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tun/checksum.h"
#include "tun/packet.h"
#include "tun/stack.h"

namespace mirvak::tun::testing {

using base::Bytes;
using base::TimePoint;
using namespace std::chrono_literals;

// An output packet, parsed.
struct Out {
  Bytes raw;
  IpPacket ip;
  TcpSegment tcp;  // valid when ip.protocol is TCP
  UdpDatagram udp;
  bool partial = false;  // checksum left to the device (segmentation)
  std::string data() const { return std::string(tcp.data.begin(), tcp.data.end()); }
};

inline IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t x[4] = {a, b, c, d};
  return IpAddr::V4(x);
}
inline IpAddr V6Last(std::uint8_t last) {
  std::uint8_t x[16] = {0xfd, 0, 0x01, 0x98, 0, 0x18};
  x[15] = last;
  return IpAddr::V6(x);
}

struct TcpOpts {
  int mss = -1;
  int wscale = -1;
  bool sackPermitted = false;
  std::vector<SackBlock> sack;
};

// Builds an IP packet (IPv4 or IPv6 by the addresses) carrying a TCP segment.
inline Bytes MakeTcp(const IpAddr& src, std::uint16_t sport, const IpAddr& dst,
                     std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                     std::uint8_t flags, std::uint16_t window, const std::string& data,
                     const TcpOpts& o = {}) {
  Bytes opts;
  if (o.mss >= 0) opts.insert(opts.end(), {2, 4, std::uint8_t(o.mss >> 8), std::uint8_t(o.mss)});
  if (o.wscale >= 0) opts.insert(opts.end(), {1, 3, 3, std::uint8_t(o.wscale)});
  if (o.sackPermitted) opts.insert(opts.end(), {1, 1, 4, 2});
  if (!o.sack.empty()) {
    opts.insert(opts.end(), {1, 1, 5, std::uint8_t(2 + 8 * o.sack.size())});
    for (auto& b : o.sack) {
      std::uint8_t v[8];
      Store32(v, b.left);
      Store32(v + 4, b.right);
      opts.insert(opts.end(), v, v + 8);
    }
  }
  while (opts.size() % 4) opts.push_back(0);
  const std::size_t thl = 20 + opts.size();
  const std::size_t h = IpHeaderSize(src.v6);
  Bytes p(h + thl + data.size());
  WriteIpHeader(p.data(), src, dst, kProtoTcp, thl + data.size());
  std::uint8_t* t = p.data() + h;
  Store16(t, sport);
  Store16(t + 2, dport);
  Store32(t + 4, seq);
  Store32(t + 8, ack);
  t[12] = std::uint8_t((thl / 4) << 4);
  t[13] = flags;
  Store16(t + 14, window);
  // (an empty view may have no data pointer, which memcpy must not be given)
  if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
  if (!data.empty()) std::memcpy(t + thl, data.data(), data.size());
  Store16(t + 16, Finish(Sum({t, thl + data.size()},
                             PseudoHeaderSum(src.view(), dst.view(), kProtoTcp,
                                             std::uint32_t(thl + data.size())))));
  return p;
}

inline Bytes MakeUdp(const IpAddr& src, std::uint16_t sport, const IpAddr& dst,
                     std::uint16_t dport, const std::string& data) {
  const std::size_t h = IpHeaderSize(src.v6);
  Bytes p(h + 8 + data.size());
  WriteIpHeader(p.data(), src, dst, kProtoUdp, 8 + data.size());
  std::uint8_t* u = p.data() + h;
  Store16(u, sport);
  Store16(u + 2, dport);
  Store16(u + 4, std::uint16_t(8 + data.size()));
  if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
  std::uint16_t c = Finish(Sum({u, 8 + data.size()},
                               PseudoHeaderSum(src.view(), dst.view(), kProtoUdp,
                                               std::uint32_t(8 + data.size()))));
  Store16(u + 6, c ? c : 0xffff);
  return p;
}

// Records what the stack hands its handler.
class Recorder : public TcpEvents, public UdpEvents {
 public:
  void OnReadable(TcpConn&) override { readable++; }
  void OnWritable(TcpConn&) override { writable++; }
  void OnReadable(UdpFlow&) override { udpReadable++; }
  int readable = 0;
  int writable = 0;
  int udpReadable = 0;
};

class StackFixture : public ::testing::Test {
 protected:
  StackFixture() { reset(StackConfig{}); }

  void reset(StackConfig cfg) {
    cfg.secret = {1, 2, 3};
    conns.clear();
    flows.clear();
    stack = std::make_unique<IpStack>(cfg, StackHooks{
        [this](TcpConn& c) {
          if (!acceptTcp) return false;
          c.SetEvents(&rec);
          conns.push_back(&c);
          return true;
        },
        [this](UdpFlow& f) {
          if (!acceptUdp) return false;
          f.SetEvents(&rec);
          flows.push_back(&f);
          return true;
        },
        [this] { wakes++; }});
  }

  // Feeds one packet at the current time and flushes.
  void in(const Bytes& p) {
    stack->Input(p, now);
    stack->Flush();
  }
  // Moves time forward and runs the timers.
  void advance(base::Duration d) {
    now += d;
    stack->OnTimer(now);
  }
  // Runs every timer up to `until`, one deadline at a time.
  void runUntil(TimePoint until) {
    for (;;) {
      TimePoint d = stack->NextDeadline();
      if (d == TimePoint{} || d > until) break;
      now = d;
      stack->OnTimer(now);
    }
    now = until;
  }
  // Takes every queued output packet.
  std::vector<Out> drain() {
    std::vector<Out> v;
    while (OutPacket* p = stack->Front()) {
      Out o;
      o.raw.assign(p->bytes().begin(), p->bytes().end());
      o.partial = p->partialCsum;
      stack->Pop();
      v.push_back(std::move(o));
    }
    for (Out& o : v) {
      EXPECT_EQ(ParseIp(o.raw, o.ip), Drop::kNone);
      if (o.ip.protocol == kProtoTcp) {
        EXPECT_EQ(ParseTcp(o.ip, o.tcp, !o.partial), Drop::kNone);
      }
      if (o.ip.protocol == kProtoUdp) {
        EXPECT_EQ(ParseUdp(o.ip, o.udp), Drop::kNone);
      }
    }
    stack->Flush();
    return v;
  }
  // Exactly one output packet.
  Out one() {
    auto v = drain();
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? Out{} : std::move(v[0]);
  }

  // The peer's side of one connection.
  IpAddr client = V4(198, 18, 0, 1);
  IpAddr server = V4(198, 51, 100, 7);
  // Puts the connection's two ends in IPv6 or back in IPv4 (the defaults above).
  void useIPv6(bool v6 = true) {
    client = v6 ? V6Last(1) : V4(198, 18, 0, 1);
    server = v6 ? V6Last(2) : V4(198, 51, 100, 7);
  }
  std::uint16_t cport = 40000;
  std::uint16_t sport = 443;
  std::uint32_t cseq = 1000;  // the client's next sequence number
  std::uint32_t sseq = 0;     // the stack's next expected sequence number (learned)

  Bytes seg(std::uint8_t flags, const std::string& data = "", std::uint16_t window = 65535,
            const TcpOpts& o = {}) {
    return MakeTcp(client, cport, server, sport, cseq, sseq, flags, window, data, o);
  }
  Bytes segAt(std::uint32_t seq, std::uint8_t flags, const std::string& data = "",
              std::uint16_t window = 65535, const TcpOpts& o = {}) {
    return MakeTcp(client, cport, server, sport, seq, sseq, flags, window, data, o);
  }

  // A full handshake with the given SYN options; returns the SYN-ACK.
  Out handshake(const TcpOpts& o = {1460, 7, true, {}}, std::uint16_t window = 65535) {
    in(seg(kSyn, "", window, o));
    Out synack = one();
    cseq++;
    sseq = synack.tcp.seq + 1;
    in(seg(kAck, "", window));
    EXPECT_TRUE(drain().empty());
    return synack;
  }

  std::string readAll(TcpConn& c) {
    std::string s;
    char buf[65536];
    for (;;) {
      IoResult r = c.Read({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
      if (r.status != Io::kOk) break;
      s.append(buf, r.n);
    }
    return s;
  }

  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  std::unique_ptr<IpStack> stack;
  Recorder rec;
  std::vector<TcpConn*> conns;
  std::vector<UdpFlow*> flows;
  bool acceptTcp = true;
  bool acceptUdp = true;
  int wakes = 0;
};

// n bytes of a repeating, position-dependent pattern.
inline std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = char('a' + (from + i) * 7 % 26);
  return s;
}

}  // namespace mirvak::tun::testing
