// A client and a server core exchanging streams over in-memory paths: bytes compared end to
// end, with loss, several paths and both roles.

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "harness.h"

namespace mirvak::session {
namespace {

// Writes all of data (as room allows) and reads everything that arrives.
struct Pump {
  std::shared_ptr<Stream> st;
  base::Bytes out;
  std::size_t written = 0;
  base::Bytes in;
  bool eof = false;
  bool closedWrite = false;
  base::Error err;

  void Step() {
    while (written < out.size()) {
      auto r = st->Write(base::ByteView(out).subspan(written));
      if (!r) {
        err = r.error();
        return;
      }
      if (*r == 0) break;
      written += *r;
    }
    if (written == out.size() && !closedWrite) {
      (void)st->CloseWrite();
      closedWrite = true;
    }
    std::uint8_t buf[16384];
    for (;;) {
      auto r = st->Read(buf);
      if (!r) {
        if (base::Is(r.error(), kEOF)) {
          eof = true;
        } else {
          err = r.error();
        }
        return;
      }
      if (*r == 0) return;
      in.insert(in.end(), buf, buf + *r);
    }
  }
};

struct Case {
  const char* name;
  bool reliable;
  int links;
  double loss;
  std::size_t size;
  bool mixed = false;  // the second link is of the stream kind
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PairTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(PairTransfer, BothDirectionsArriveIntact) {
  const Case c = GetParam();
  Pair pr;
  for (int i = 0; i < c.links; i++) {
    const bool reliable = c.reliable || (c.mixed && i == 1);
    pr.AddLink(reliable, 10ms + i * 7ms, reliable ? 0 : c.loss, reliable ? 16384 + 64 : 1350);
  }
  auto st = pr.client->OpenStream("example.com:443");
  ASSERT_TRUE(st.ok());
  Pump cp{*st, Pattern(c.size, 1)};
  std::unique_ptr<Pump> sp;
  bool ok = pr.RunUntil(
      [&] {
        cp.Step();
        if (!sp && !pr.accepted.empty()) {
          sp = std::make_unique<Pump>();
          sp->st = pr.accepted[0];
          sp->out = Pattern(c.size, 2);
        }
        if (sp) sp->Step();
        return cp.eof && sp && sp->eof;
      },
      120s);
  ASSERT_TRUE(ok) << "client got " << cp.in.size() << " server got " << (sp ? sp->in.size() : 0)
                  << " err " << cp.err.Message();
  EXPECT_EQ(pr.accepted[0]->Dest(), "example.com:443");
  EXPECT_EQ(cp.in, Pattern(c.size, 2));
  EXPECT_EQ(sp->in, Pattern(c.size, 1));
  EXPECT_FALSE(cp.err);
  EXPECT_FALSE(sp->err);
  // Both ends finish and forget the stream once everything is acknowledged.
  EXPECT_TRUE(pr.RunUntil([&] { return pr.client->NumStreams() == 0 && pr.server->NumStreams() == 0; }, 30s));
  if (c.loss > 0) {
    EXPECT_GT(pr.client->Stats(pr.now).PacketsLost + pr.server->Stats(pr.now).PacketsLost, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, PairTransfer,
    ::testing::Values(Case{"udp", false, 1, 0, 300000}, Case{"udp_loss", false, 1, 0.05, 300000},
                      Case{"tcp", true, 1, 0, 300000}, Case{"two_udp_loss", false, 2, 0.05, 300000},
                      Case{"udp_and_tcp_loss", false, 2, 0.05, 300000, true},
                      Case{"small", false, 1, 0, 100}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mirvak::session
