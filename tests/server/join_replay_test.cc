// A join's message 1 sent again by someone who captured it, after the replay window (within
// it the copy is not answered at all): the server answers, but the
// copy must not become a path of the session, push out the session's real paths or stop
// its streams; a real join still becomes a path and carries the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/hello.h"
#include "transport/dialers.h"

namespace mirvak::server {
namespace {

using namespace testing;

// A client connection that keeps a copy of every packet written on it.
class recordingConn final : public transport::Conn {
 public:
  recordingConn(std::unique_ptr<transport::Conn> c, std::shared_ptr<std::vector<base::Bytes>> log)
      : c_(std::move(c)), log_(std::move(log)) {}
  base::Error Close() override { return c_->Close(); }
  transport::Kind Kind() const override { return c_->Kind(); }
  std::size_t MaxPacketSize() const override { return c_->MaxPacketSize(); }
  transport::Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) override {
    co_return co_await c_->ReadPacket(buf);
  }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint d) override { return c_->SetDeadline(d); }
  transport::Task<base::Error> WritePacket(base::ByteView packet) override {
    log_->emplace_back(packet.begin(), packet.end());
    co_return co_await c_->WritePacket(packet);
  }
  transport::Task<transport::BatchResult> WritePackets(
      std::span<const base::ByteView> packets) override {
    for (base::ByteView p : packets) log_->emplace_back(p.begin(), p.end());
    co_return co_await c_->WritePackets(packets);
  }

 private:
  std::unique_ptr<transport::Conn> c_;
  std::shared_ptr<std::vector<base::Bytes>> log_;
};

struct recordingDialer final : transport::Dialer {
  recordingDialer(std::shared_ptr<transport::Dialer> d, std::shared_ptr<std::vector<base::Bytes>> l)
      : inner(std::move(d)), log(std::move(l)) {}
  transport::Task<base::Result<std::unique_ptr<transport::Conn>>> Dial(
      base::TimePoint deadline) const override {
    auto c = co_await inner->Dial(deadline);
    if (!c) co_return c.error();
    std::unique_ptr<transport::Conn> rec = std::make_unique<recordingConn>(std::move(*c), log);
    co_return rec;
  }
  std::shared_ptr<transport::Dialer> inner;
  std::shared_ptr<std::vector<base::Bytes>> log;
};

// Opens a fresh connection (a new local port) and writes the packets on it, as an attacker
// elsewhere on the network would. The connection is kept open.
asio::awaitable<base::Result<std::unique_ptr<transport::Conn>>> sendFromNewFlow(
    std::shared_ptr<transport::Dialer> dialer, std::vector<base::Bytes> packets) {
  auto c = co_await dialer->Dial(base::Now() + std::chrono::seconds(2));
  if (!c) co_return c.error();
  for (const base::Bytes& p : packets) {
    if (base::Error e = co_await (*c)->WritePacket(p)) co_return e;
  }
  co_return std::move(*c);
}

// A client session from one handshake over TCP, without keepers: the test adds its paths.
struct client {
  explicit client(ServerFixture& f) : f_(f) {
    cfg = session::withDefaults({});
    session::hello ch;
    ch.window = cfg.StreamWindow;
    auto r = f.Handshake(f.tcpDial(), ch);
    if (!r) {
      ADD_FAILURE() << "new session: " << r.error().Message();
      return;
    }
    sh = r->sh;
    keys = r->keys;
    auto core = session::Session::newSession(keys, true, sh.window, cfg, base::Now());
    core->setIdentity(sh.id, sh.secret);
    d = session::Driver::New(f.io.get_executor(), std::move(core));
    first = d->AddPath(std::move(r->conn), keys, "tcp", false);
  }
  ~client() {
    if (d) (void)d->Close();
    RunFor(f_.io, 50ms);
  }
  session::hello joinHello(bool pathKeys) const {
    session::hello jh;
    jh.window = cfg.StreamWindow;
    jh.mode = session::kModeJoin;
    jh.id = sh.id;
    jh.secret = sh.secret;
    jh.pathKeys = pathKeys;
    return jh;
  }
  // A join over UDP made and added as a path; its packets are recorded into rec when given.
  int join(bool pathKeys, std::shared_ptr<std::vector<base::Bytes>> rec = nullptr) {
    session::Dial jd = f_.udpDial();
    if (rec) jd.Dialer = std::make_shared<recordingDialer>(jd.Dialer, rec);
    auto j = f_.Handshake(jd, joinHello(pathKeys));
    if (!j) {
      ADD_FAILURE() << "join: " << j.error().Message();
      return -1;
    }
    EXPECT_EQ(j->sh.mode, session::kModeJoin);
    return d->AddPath(std::move(j->conn), pathKeys ? j->keys : keys, "udp", true);
  }

  ServerFixture& f_;
  session::Config cfg;
  session::hello sh;
  std::shared_ptr<crypto::Keys> keys;
  std::shared_ptr<session::Driver> d;
  int first = -1;
};

bool logged(const ServerFixture& f, const std::string& what) {
  return std::any_of(f.logs.begin(), f.logs.end(),
                     [&](const std::string& l) { return l.find(what) != std::string::npos; });
}

TEST(ServerJoinReplay, ReplayedJoinsNeverDisplaceTheSessionsPaths) {
  struct Case {
    const char* name;
    bool pathKeys;    // the captured join keeps its own keys (else the session's)
    bool replayTCP;   // the copies arrive over TCP (else UDP)
    bool sendPacket;  // each copy is followed by a session packet captured on the real path
  };
  const Case cases[] = {{"own_keys_udp", true, false, true},
                        {"session_keys_udp", false, false, true},
                        {"own_keys_tcp", true, true, false},
                        {"session_keys_tcp", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = LoopbackOptions();
    o.allowPrivate = true;                        // the echo destination is on loopback
    o.confirmTimeout = std::chrono::seconds(60);  // no copy expires during the test
    // Copies that come after the replay window (here at once) are answered again: what
    // keeps them from the session's paths is the proof a path needs.
    o.replayWindow = base::Duration(0);
    ServerFixture f(o);
    TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
    client cl(f);
    ASSERT_TRUE(cl.d);
    ASSERT_GE(cl.first, 0);

    // The real join, recorded as someone on the client's network would capture it.
    auto rec = std::make_shared<std::vector<base::Bytes>>();
    const int joined = cl.join(c.pathKeys, rec);
    ASSERT_GE(joined, 0);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().joins == 1; }, 5s))
        << "the real join is proven by its first packet";
    const base::Bytes warm = Pattern(100000, 3);
    EXPECT_TRUE(f.Talk(cl.d, echo.addr(), warm).got == warm);
    ASSERT_GE(rec->size(), 2u) << "message 1 and at least one session packet";
    std::vector<base::Bytes> copy = {(*rec)[0]};
    if (c.sendPacket) copy.push_back((*rec)[1]);  // a packet the session already has

    // Ten copies from ten other flows: each is answered, none becomes a path.
    std::vector<std::unique_ptr<transport::Conn>> attackers;
    const session::Dial via = c.replayTCP ? f.tcpDial() : f.udpDial();
    for (int i = 0; i < 10; i++) {
      auto r = RunTask(f.io, sendFromNewFlow(via.Dialer, copy), 5s);
      ASSERT_TRUE(r && *r) << "replay " << i;
      attackers.push_back(std::move(**r));
    }
    RunFor(f.io, 300ms);
    EXPECT_EQ(f.srv->Stats().handshakes, 12u) << "every copy was answered";
    EXPECT_EQ(f.srv->Stats().joins, 1u) << "no copy became a path";
    EXPECT_EQ(f.srv->Stats().pendingJoins, kMaxPendingJoins) << "unproven joins are bounded";
    EXPECT_FALSE(logged(f, "too many paths"));
    EXPECT_TRUE(cl.d->pathLive(cl.first)) << "the server kept the TCP path";
    EXPECT_TRUE(cl.d->pathLive(joined));
    EXPECT_EQ(cl.d->NumPaths(), 2);

    // The session goes on over both real paths, then over the joined UDP path alone (which
    // the server must still have).
    const base::Bytes both = Pattern(300000, 5);
    Exchange ex = f.Talk(cl.d, echo.addr(), both);
    EXPECT_EQ(ex.err, "");
    EXPECT_TRUE(ex.got == both) << "got " << ex.got.size() << " bytes";
    cl.d->connFailed(cl.first, base::Error::New("dropped by the test"));
    const base::Bytes alone = Pattern(200000, 6);
    ex = f.Talk(cl.d, echo.addr(), alone);
    EXPECT_EQ(ex.err, "");
    EXPECT_TRUE(ex.got == alone) << "got " << ex.got.size() << " bytes";

    // A real join among the unproven ones still becomes a path (the oldest copy makes room)
    // and carries the session on its own.
    const int again = cl.join(c.pathKeys);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().joins == 2; }, 5s));
    EXPECT_EQ(f.srv->Stats().pendingJoins, kMaxPendingJoins - 1);
    cl.d->connFailed(joined, base::Error::New("dropped by the test"));
    ASSERT_EQ(cl.d->NumPaths(), 1);
    const base::Bytes last = Pattern(200000, 9);
    ex = f.Talk(cl.d, echo.addr(), last);
    EXPECT_EQ(ex.err, "");
    EXPECT_TRUE(ex.got == last) << "got " << ex.got.size() << " bytes";
    EXPECT_FALSE(cl.d->Done());
    EXPECT_FALSE(logged(f, "too many paths"));
  }
}

TEST(ServerJoinReplay, UnprovenJoinsAreGivenUpAfterTheConfirmTime) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Options o = LoopbackOptions();
    o.confirmTimeout = std::chrono::seconds(1);
    o.replayWindow = base::Duration(0);  // the copies are answered (see above)
    ServerFixture f(o);
    client cl(f);
    ASSERT_TRUE(cl.d);
    auto rec = std::make_shared<std::vector<base::Bytes>>();
    const int joined = cl.join(true, rec);
    ASSERT_GE(joined, 0);
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().joins == 1; }, 5s));
    std::vector<std::unique_ptr<transport::Conn>> attackers;
    const session::Dial via = tcp ? f.tcpDial() : f.udpDial();
    for (int i = 0; i < 2; i++) {
      auto r = RunTask(f.io, sendFromNewFlow(via.Dialer, {(*rec)[0]}), 5s);
      ASSERT_TRUE(r && *r);
      attackers.push_back(std::move(**r));
    }
    ASSERT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().pendingJoins == 2; }, 2s));
    EXPECT_TRUE(RunUntil(
        f.io, [&] { return f.srv->Stats().pendingJoins == 0; }, 5s));
    EXPECT_EQ(f.srv->halfOpen(), 0) << "their flows are forgotten";
    EXPECT_EQ(f.srv->Stats().joins, 1u);
    if (tcp) {
      // The server closed the copies' connections.
      base::Bytes buf(64);
      auto n = RunTask(f.io, attackers[0]->ReadPacket(buf), 5s);
      ASSERT_TRUE(n);
      // The reply (message 2) may come first; the end of the stream follows.
      if (*n) n = RunTask(f.io, attackers[0]->ReadPacket(buf), 5s);
      ASSERT_TRUE(n);
      EXPECT_FALSE(*n) << "connection still open";
    }
    EXPECT_TRUE(cl.d->pathLive(cl.first));
    EXPECT_TRUE(cl.d->pathLive(joined));
  }
}

}  // namespace
}  // namespace mirvak::server
