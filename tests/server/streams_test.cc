// Stream destinations served by the server, end to end over a loopback session: TCP with
// half-closes both ways, UDP flows in datagram frames, echo flows, the "mirvak:" requests and
// the log upload, clients whose key is not listed, the exit-node policy and rewrites.

#include "server/streams.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "server/answers.h"
#include "server/destination.h"
#include "session_net/stream_io.h"

namespace mirvak::server {
namespace {

using namespace testing;

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string textOf(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

Options options(bool allowPrivate) {
  Options o = LoopbackOptions();
  o.allowPrivate = allowPrivate;
  return o;
}

TEST(ServerStreams, TCPDestinationKeepsHalfClosesBothWays) {
  ServerFixture f(options(true));
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);

  // The client half-closes first: the destination sees the end, and its whole reply still
  // comes back before the stream ends.
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  const base::Bytes data = Pattern(700000, 21);
  Exchange ex = f.Talk(d, echo.addr(), data);
  EXPECT_EQ(ex.err, "");
  EXPECT_TRUE(ex.got == data) << "got " << ex.got.size() << " of " << data.size();
  ASSERT_EQ(echo.received.size(), 1u);
  EXPECT_TRUE(echo.received[0] == data) << "the destination got every byte, then the end";

  // The destination half-closes first: its banner and end reach the client, and what the
  // client sends afterwards still reaches the destination.
  const base::Bytes banner = bytesOf("220 ready\r\n");
  TCPPeer talker(f.io, TCPPeer::Behaviour::kBanner, banner);
  const base::Bytes after = Pattern(200000, 22);
  ex = f.Talk(d, talker.addr(), after);
  EXPECT_EQ(ex.err, "");
  EXPECT_EQ(textOf(ex.got), textOf(banner));
  ASSERT_TRUE(RunUntil(
      f.io, [&] { return talker.received.size() == 1; }, 5s));
  EXPECT_TRUE(talker.received[0] == after) << "got " << talker.received[0].size();
  (void)d->Close();
}

TEST(ServerStreams, UnreachableTCPDestinationIsReset) {
  ServerFixture f(options(true));
  auto d = f.Connect({f.tcpDial()});
  ASSERT_TRUE(d);
  // A port nobody listens on: take one and close it again.
  std::uint16_t port;
  {
    asio::ip::tcp::acceptor a(f.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"127.0.0.1:" + std::to_string(port), kResetUnreachable},
      {"not a destination", kResetUnreachable},
      {"host.invalid:80", kResetUnreachable},
  };
  for (const auto& [dest, code] : cases) {
    SCOPED_TRACE(dest);
    Exchange ex = f.Talk(d, dest, bytesOf("hello"));
    ASSERT_TRUE(ex.reset) << "err " << ex.err;
    EXPECT_EQ(*ex.reset, code);
    EXPECT_TRUE(ex.got.empty());
  }
  EXPECT_FALSE(d->Done()) << "a refused stream leaves the session up";
  (void)d->Close();
}

TEST(ServerStreams, UDPFlowCarriesDatagramFramesBothWays) {
  ServerFixture f(options(true));
  UDPEcho echo(f.io);
  auto d = f.Connect({f.tcpDial()});
  ASSERT_TRUE(d);
  const std::vector<base::Bytes> dgrams = {bytesOf("first"), base::Bytes{}, Pattern(1200, 5),
                                           Pattern(9000, 6), bytesOf("last")};
  const base::Bytes framed = Frames(dgrams);
  Exchange ex = f.TalkExpect(d, "udp:" + echo.addr(), framed, framed.size());
  EXPECT_EQ(ex.err, "");
  auto back = Unframe(ex.got);
  ASSERT_TRUE(back) << "the reply ends inside a frame";
  EXPECT_EQ(*back, dgrams) << "every datagram comes back in its own frame, empty one too";
  EXPECT_EQ(echo.datagrams, static_cast<int>(dgrams.size()));

  // A frame too large for a UDP datagram is lost, as the network would lose it; the flow
  // goes on with the next one.
  const std::vector<base::Bytes> after = {bytesOf("after")};
  base::Bytes big = Frames({Pattern(65535, 7)});
  const base::Bytes tail = Frames(after);
  big.insert(big.end(), tail.begin(), tail.end());
  Exchange ex2 = f.TalkExpect(d, "udp:" + echo.addr(), big, tail.size());
  EXPECT_EQ(ex2.err, "");
  auto back2 = Unframe(ex2.got);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, after);
  (void)d->Close();
}

TEST(ServerStreams, SilentFlowsEndAfterTheirIdleTime) {
  Options o = options(true);
  o.flowIdle = 400ms;
  ServerFixture f(o);
  UDPEcho echo(f.io);
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  const base::Bytes framed = Frames({bytesOf("ping")});
  const base::TimePoint start = base::Now();
  // The client neither sends more nor closes: the server ends the flow once it fell silent.
  Exchange ex = f.TalkExpect(d, "udp:" + echo.addr(), framed, SIZE_MAX, 5s);
  // The server stops reading too, so the end may come as a reset with code 0; either way
  // only after the reply.
  EXPECT_TRUE(ex.err.empty() || (ex.reset && *ex.reset == 0)) << ex.err;
  EXPECT_EQ(ex.got, framed);
  EXPECT_GE(base::Now() - start, 400ms);
  EXPECT_FALSE(d->Done());
  (void)d->Close();
}

// Whether this process can send ICMP echo requests at all (unprivileged datagram sockets
// where ping_group_range allows them, raw sockets as root).
bool canPing() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ServerStreams, EchoFlowAnswersPingsToLoopback) {
  if (!canPing()) {
    GTEST_SKIP() << "no ICMP socket: not root and net.ipv4.ping_group_range excludes our group";
  }
  ServerFixture f(options(true));
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  // Payloads: a 2-byte sequence number, then the echo data.
  std::vector<base::Bytes> pings;
  for (std::uint16_t seq : {1, 2, 700}) {
    base::Bytes p = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    base::Bytes data = Pattern(56, seq);
    p.insert(p.end(), data.begin(), data.end());
    pings.push_back(p);
  }
  const base::Bytes framed = Frames(pings);
  Exchange ex = f.TalkExpect(d, "icmp:127.0.0.1", framed, framed.size(), 10s);
  EXPECT_EQ(ex.err, "");
  auto back = Unframe(ex.got);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pings) << "each reply carries its request's sequence and data";
  (void)d->Close();
}

TEST(ServerStreams, RequestsAreAnsweredFromTheAnswersFile) {
  Options o = options(false);
  // The operator's answers file, as the command line names it.
  const std::string file = "/tmp/mirvak-answers-" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << R"({
    "account": {"plan": "pro", "days": 30},
    "place": "[\"fra\",\"ams\"]",
    "place_choice": "chosen",
    "version": "2.1.0",
    "referrals": "none",
    "claim": "claimed",
    "emergency": "EMERGENCY-CONFIG",
    "register": "TOKEN\n",
    "register_code": 7
  })";
  auto a = LoadAnswers(file);
  std::remove(file.c_str());
  ASSERT_TRUE(a) << a.error().Message();
  o.answers = *a;
  ServerFixture f(o);
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  struct Case {
    const char* dest;
    const char* body;
    const char* answer;  // nullptr: reset with `code`
    std::uint64_t code;
  };
  const Case cases[] = {
      {"mirvak:account", "", R"({"plan":"pro","days":30})", 0},
      {"mirvak:place", "", R"(["fra","ams"])", 0},
      {"mirvak:place", "ams", "chosen", 0},
      {"mirvak:version", "1.0", "2.1.0", 0},
      {"mirvak:referrals", "", "none", 0},
      {"mirvak:claim", "code", "claimed", 0},
      {"mirvak:emergency", "", "EMERGENCY-CONFIG", 0},
      {"mirvak:register", "sub:pw", nullptr, 7},
      {"mirvak:nothing", "", nullptr, kResetUnknownRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dest) + " " + c.body);
    Exchange ex = f.Talk(d, c.dest, bytesOf(c.body));
    if (c.answer) {
      EXPECT_EQ(ex.err, "");
      EXPECT_FALSE(ex.reset);
      EXPECT_EQ(textOf(ex.got), c.answer);
    } else {
      ASSERT_TRUE(ex.reset) << ex.err;
      EXPECT_EQ(*ex.reset, c.code);
    }
  }
  // A body over the limit is refused rather than buffered without end.
  Exchange big = f.Talk(d, "mirvak:claim", base::Bytes(kMaxRequestBody + 1, 'x'));
  ASSERT_TRUE(big.reset);
  EXPECT_EQ(*big.reset, kResetUnknownRequest);
  (void)d->Close();
}

base::Bytes upload(const std::string& header, const std::vector<base::Bytes>& records) {
  base::Bytes out = bytesOf(header);
  for (const base::Bytes& r : records) {
    out.push_back(static_cast<std::uint8_t>(r.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Records as a segment file keeps them: each behind its 4-byte big-endian length.
std::string framedRecords(const std::vector<base::Bytes>& records) {
  std::string out;
  for (const base::Bytes& r : records) {
    const std::uint32_t n = static_cast<std::uint32_t>(r.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += textOf(r);
  }
  return out;
}

// The names in dir, hidden ones included, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string tempDir() {
  char tmpl[] = "/tmp/mirvak-logs-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  return p ? p : "";
}

TEST(ServerStreams, LogUploadIsStoredAndCounted) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  Options o = options(false);
  o.logsDir = dir;
  ServerFixture f(o);
  auto d = f.Connect({f.tcpDial()});
  ASSERT_TRUE(d);
  const std::vector<base::Bytes> records = {Pattern(100, 1), base::Bytes{}, Pattern(40000, 2)};
  Exchange ex = f.Talk(d, "mirvak:logs", upload("{\"id\":\"inst-1\",\"v\":1}\n", records));
  EXPECT_EQ(ex.err, "");
  EXPECT_EQ(textOf(ex.got), "ok 3\n");
  // The upload's own segment file keeps each record behind a 4-byte length, as it came.
  const std::vector<std::string> files = filesIn(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("inst-1-", 0), 0u) << files[0];
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".seg");
  std::ifstream in(dir + "/" + files[0], std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_TRUE(all.str() == framedRecords(records)) << "stored " << all.str().size() << " bytes";

  // A malformed upload is reset, never confirmed.
  struct Bad {
    const char* name;
    base::Bytes body;
  };
  const Bad bad[] = {
      {"header is not JSON", bytesOf("nonsense\n")},
      {"ends inside a record", base::Bytes{'{', '}', '\n', 0, 10, 'a'}},
      {"no header line", bytesOf("{\"id\":\"x\"")},
      {"a whole record, then one cut short",
       [] {
         base::Bytes b = upload("{\"id\":\"inst-2\",\"v\":1}\n", {Pattern(10, 3)});
         b.insert(b.end(), {0, 50, 'a'});
         return b;
       }()},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Exchange e = f.Talk(d, "mirvak:logs", b.body);
    EXPECT_TRUE(e.reset) << "answered " << textOf(e.got);
    EXPECT_EQ(textOf(e.got).find("ok"), std::string::npos);
  }
  EXPECT_EQ(filesIn(dir).size(), 1u) << "a failed upload leaves no file, not even a part";

  // Two uploads of one install at the same time: each is kept whole in a file of its own.
  const std::vector<base::Bytes> ra = {Pattern(60000, 31), Pattern(5, 32)};
  const std::vector<base::Bytes> rb = {Pattern(65000, 33)};
  std::vector<Exchange> both =
      f.TalkAll(d, {{"mirvak:logs", upload("{\"id\":\"twin\",\"v\":1}\n", ra)},
                    {"mirvak:logs", upload("{\"id\":\"twin\",\"v\":1}\n", rb)}});
  EXPECT_EQ(textOf(both[0].got), "ok 2\n");
  EXPECT_EQ(textOf(both[1].got), "ok 1\n");
  std::vector<std::string> stored;
  for (const std::string& n : filesIn(dir)) {
    if (n.rfind("twin-", 0) != 0) continue;
    std::ifstream tin(dir + "/" + n, std::ios::binary);
    std::stringstream t;
    t << tin.rdbuf();
    stored.push_back(t.str());
  }
  std::vector<std::string> want2 = {framedRecords(ra), framedRecords(rb)};
  std::sort(stored.begin(), stored.end());
  std::sort(want2.begin(), want2.end());
  EXPECT_TRUE(stored == want2) << stored.size() << " files";
  (void)d->Close();
  for (const std::string& n : filesIn(dir)) std::remove((dir + "/" + n).c_str());
  ::rmdir(dir.c_str());
}

TEST(ServerStreams, LogUploadsAreCappedAndBoundedPerKey) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::string header = "{\"id\":\"q\",\"v\":1}\n";
  {
    // More than a client's collector can hold: reset, and nothing kept.
    Options o = options(false);
    o.logsDir = dir;
    ServerFixture f(o);
    auto d = f.Connect({f.tcpDial()});
    ASSERT_TRUE(d);
    std::vector<base::Bytes> big;
    for (int i = 0; i < 110; i++) big.push_back(Pattern(64000, 500 + static_cast<std::uint64_t>(i)));
    Exchange ex = f.Talk(d, "mirvak:logs", upload(header, big));
    EXPECT_TRUE(ex.reset) << "answered " << textOf(ex.got);
    RunFor(f.io, 100ms);
    EXPECT_TRUE(filesIn(dir).empty()) << "no file, not even a part";
    (void)d->Close();
  }
  struct Case {
    const char* name;
    std::int64_t bytes;
    int files;
    std::size_t record;  // three uploads of one record this long: the third is refused
  };
  for (const Case& c : {Case{"bytes", 130000, 100, 60000}, Case{"files", 1 << 30, 2, 10}}) {
    SCOPED_TRACE(c.name);
    Options o = options(false);
    o.logsDir = dir;
    o.logsQuotaBytes = c.bytes;
    o.logsQuotaFiles = c.files;
    ServerFixture f(o);
    auto d = f.Connect({f.tcpDial()});
    ASSERT_TRUE(d);
    for (int i = 0; i < 3; i++) {
      Exchange ex = f.Talk(d, "mirvak:logs", upload(header, {Pattern(c.record, 40 + i)}));
      if (i < 2) {
        EXPECT_EQ(textOf(ex.got), "ok 1\n") << i;
      } else {
        EXPECT_TRUE(ex.reset) << "answered " << textOf(ex.got);
      }
    }
    // Another key has its own quota.
    const crypto::KeyPair other = OtherClientKeys();
    auto d2 = f.Connect({f.tcpDial()}, {}, &other);
    ASSERT_TRUE(d2);
    EXPECT_EQ(textOf(f.Talk(d2, "mirvak:logs", upload(header, {Pattern(c.record, 9)})).got),
              "ok 1\n");
    EXPECT_EQ(filesIn(dir).size(), 3u);
    (void)d->Close();
    (void)d2->Close();
    for (const std::string& n : filesIn(dir)) std::remove((dir + "/" + n).c_str());
  }
  ::rmdir(dir.c_str());
}

TEST(ServerStreams, LogUploadWithoutAStoreConfirmsNothing) {
  ServerFixture f(options(false));
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  Exchange ex = f.Talk(d, "mirvak:logs", upload("{\"id\":\"i\",\"v\":1}\n", {Pattern(10, 1)}));
  EXPECT_EQ(textOf(ex.got), "ok 0\n") << "the client deletes only what the server keeps";
  (void)d->Close();
}

TEST(ServerStreams, ClientWhoseKeyIsNotListedGetsCode4) {
  Options o = options(true);
  const crypto::KeyPair other = OtherClientKeys();
  o.notListed.insert(other.Public);
  auto a = ParseAnswers(R"({"version": "2.1.0", "register": "TOKEN", "account": "acc"})");
  ASSERT_TRUE(a);
  o.answers = *a;
  ServerFixture f(o);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  auto d = f.Connect({f.udpDial()}, {}, &other);
  ASSERT_TRUE(d);
  struct Case {
    std::string dest;
    const char* answer;  // nullptr: reset 4
  };
  const Case cases[] = {
      {echo.addr(), nullptr},   {"udp:127.0.0.1:9", nullptr}, {"mirvak:account", nullptr},
      {"mirvak:logs", nullptr}, {"mirvak:version", "2.1.0"},  {"mirvak:register", "TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Exchange ex = f.Talk(d, c.dest, bytesOf("x"));
    if (c.answer) {
      EXPECT_EQ(textOf(ex.got), c.answer);
    } else {
      ASSERT_TRUE(ex.reset) << ex.err;
      EXPECT_EQ(*ex.reset, kResetNotListed);
    }
  }
  EXPECT_TRUE(d->TakeNotListed()) << "the client notices";
  EXPECT_EQ(echo.accepted, 0) << "nothing was connected for the unlisted client";

  // The listed client is served as usual by the same server.
  auto listed = f.Connect({f.udpDial()});
  ASSERT_TRUE(listed);
  Exchange ok = f.Talk(listed, echo.addr(), bytesOf("hello"));
  EXPECT_EQ(textOf(ok.got), "hello");
  (void)d->Close();
  (void)listed->Close();
}

TEST(ServerStreams, ExitNodePolicyRefusesTheServersOwnRanges) {
  ServerFixture f(options(false));
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  UDPEcho uecho(f.io);
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  const std::string port = std::to_string(echo.port());
  // Every one of these names a listener on this machine: a refusal is seen both as the reset
  // and as the listener never being reached.
  const std::string cases[] = {
      echo.addr(),
      "127.0.0.2:" + port,
      "[::ffff:127.0.0.1]:" + port,
      // A zone index is ignored by the system for these addresses: it must not hide them.
      "[::ffff:127.0.0.1%1]:" + port,
      "[::1%1]:" + port,
      "localhost:" + port,
      "0.0.0.0:" + port,
      "udp:" + uecho.addr(),
      "udp:localhost:" + std::to_string(uecho.port()),
      "icmp:127.0.0.1",
  };
  for (const std::string& dest : cases) {
    SCOPED_TRACE(dest);
    Exchange ex = f.TalkExpect(d, dest, Frames({bytesOf("x")}), 1);
    ASSERT_TRUE(ex.reset) << "err " << ex.err << ", got " << ex.got.size();
    EXPECT_EQ(*ex.reset, kResetNotAllowed);
  }
  RunFor(f.io, 100ms);
  EXPECT_EQ(echo.accepted, 0);
  EXPECT_EQ(uecho.datagrams, 0);
  (void)d->Close();
}

// Runs body in a child process inside network (and, if need be, user) namespaces of its
// own, where nothing can leave the child's own loopback: so that destinations in private
// ranges can be tried without any packet reaching a real host. The child's text (its
// failures) comes back; nullopt when namespaces are not allowed here.
std::optional<std::string> inOwnNetwork(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      (void)::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out + " (child crashed)";
  return out;
}

TEST(ServerStreams, ExitNodePolicyRefusesPrivateRangesUnlessAllowed) {
  const std::string dests[] = {
      "10.1.2.3:80",      "172.16.0.1:80",   "192.168.1.1:80",   "169.254.1.1:80",
      "224.0.0.1:80",     "[fd00::1]:80",    "[fe80::1]:80",     "[fe80::1%1]:80",
      "[ff02::1]:80",     "udp:10.0.0.1:53", "udp:[fd12::1]:53", "icmp:192.168.0.1",
      "icmp:169.254.9.9",
  };
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowPrivate" : "default");
    auto out = inOwnNetwork([&] {
      std::string fails;
      ServerFixture f(options(allow));
      auto d = f.Connect({f.udpDial()});
      if (!d) return std::string("no session");
      for (const std::string& dest : dests) {
        const bool flow = dest.rfind("udp:", 0) == 0 || dest.rfind("icmp:", 0) == 0;
        Exchange ex = f.TalkExpect(d, dest, Frames({bytesOf("x")}), 1, allow && flow ? 300ms : 5s,
                                   /*failOnTimeout=*/!(allow && flow));
        // Allowed, the destination is tried and fails (there is no network here): an
        // ordinary reset, or an echo flow that never answers.
        const bool refused = ex.reset && *ex.reset == kResetNotAllowed;
        if (refused == allow) {
          fails += dest + ": reset " + (ex.reset ? std::to_string(*ex.reset) : "none") + " " +
                   ex.err + "; ";
        }
      }
      (void)d->Close();
      return fails;
    });
    if (!out) GTEST_SKIP() << "no network namespaces here: the private ranges are not tried";
    EXPECT_EQ(*out, "");
  }
}

TEST(ServerStreams, ExitNodePolicyRefusesTheHostsOwnAddressesUnlessAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowPrivate" : "default");
    auto out = inOwnNetwork([&] {
      // Public-looking addresses of this host, and one of the shared range, with a service
      // bound to the wildcard address: what an exit host's own services look like.
      for (const char* cmd : {"ip addr add 198.51.100.7/32 dev lo",
                              "ip addr add 2001:db8::7/128 dev lo",
                              "ip addr add 100.64.1.1/32 dev lo"}) {
        if (std::system(cmd) != 0) return std::string("cannot run: ") + cmd;
      }
      std::string fails;
      ServerFixture f(options(allow));
      asio::ip::tcp::acceptor any(f.io, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
      int accepted = 0;
      std::function<void()> accept = [&] {
        any.async_accept([&](asio::error_code ec, asio::ip::tcp::socket s) {
          if (ec) return;
          accepted++;
          asio::error_code ignored;
          s.close(ignored);
          accept();
        });
      };
      accept();
      const std::string port = std::to_string(any.local_endpoint().port());
      auto d = f.Connect({f.udpDial()});
      if (!d) return std::string("no session");
      const std::string dests[] = {"198.51.100.7:" + port, "[2001:db8::7]:" + port,
                                   "[::ffff:198.51.100.7]:" + port, "100.64.1.1:" + port};
      for (const std::string& dest : dests) {
        Exchange ex = f.TalkExpect(d, dest, bytesOf("x"), 1, 3s, /*failOnTimeout=*/false);
        const bool refused = ex.reset && *ex.reset == kResetNotAllowed;
        if (refused == allow) {
          fails += dest + ": reset " + (ex.reset ? std::to_string(*ex.reset) : "none") + "; ";
        }
      }
      RunFor(f.io, 100ms);
      if (allow ? accepted != 4 : accepted != 0) {
        fails += "accepted " + std::to_string(accepted) + "; ";
      }
      (void)d->Close();
      return fails;
    });
    if (!out) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(*out, "");
  }
}

// Descriptors open in this process.
int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

TEST(ServerStreams, EchoFlowsShareOneRawSocketAndGetOnlyTheirOwnReplies) {
  auto out = inOwnNetwork([] {
    // No unprivileged ICMP sockets here: the server must use its raw one.
    if (std::system("echo 1 0 > /proc/sys/net/ipv4/ping_group_range") != 0) {
      return std::string("cannot turn off unprivileged ICMP");
    }
    if (::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) < 0) return std::string("skip");
    ServerFixture f(options(true));
    std::string fails;
    auto a = f.Connect({f.udpDial()});
    const crypto::KeyPair other = OtherClientKeys();
    auto b = f.Connect({f.udpDial()}, {}, &other);
    if (!a || !b) return std::string("no session");
    RunFor(f.io, 100ms);
    const int before = openDescriptors();
    // 150 flows on each session, each with pings of its own data.
    struct echoFlow {
      std::shared_ptr<session::StreamIO> io;
      std::vector<base::Bytes> pings;
      base::Bytes got;
    };
    std::vector<std::unique_ptr<echoFlow>> flows;
    for (int i = 0; i < 300; i++) {
      auto st = (i % 2 ? b : a)->OpenStream("icmp:127.0.0.1");
      if (!st) return std::string("no stream");
      auto fl = std::make_unique<echoFlow>();
      fl->io = std::make_shared<session::StreamIO>(f.io.get_executor(), *st);
      for (std::uint16_t seq = 1; seq <= 2; seq++) {
        base::Bytes p = {0, static_cast<std::uint8_t>(seq)};
        const base::Bytes data = Pattern(40, static_cast<std::uint64_t>(i) * 10 + seq);
        p.insert(p.end(), data.begin(), data.end());
        fl->pings.push_back(p);
      }
      const base::Bytes framed = Frames(fl->pings);
      auto w = (*st)->Write(framed);
      if (!w || *w != framed.size()) return std::string("write");
      asio::co_spawn(
          f.io,
          [](echoFlow* e) -> asio::awaitable<void> {
            base::Bytes buf(4096);
            for (;;) {
              auto r = co_await e->io->Read(buf);
              if (!r) co_return;
              e->got.insert(e->got.end(), buf.begin(),
                            buf.begin() + static_cast<std::ptrdiff_t>(*r));
            }
          }(fl.get()),
          asio::detached);
      flows.push_back(std::move(fl));
    }
    const std::size_t want = Frames(flows[0]->pings).size();
    RunUntil(
        f.io,
        [&] {
          for (auto& fl : flows) {
            if (fl->got.size() < want) return false;
          }
          return true;
        },
        10s);
    RunFor(f.io, 200ms);  // a reply meant for another flow would come meanwhile
    const int during = openDescriptors();
    if (during - before > 4) {
      fails += "descriptors grew by " + std::to_string(during - before) + "; ";
    }
    int wrong = 0, short_ = 0;
    for (auto& fl : flows) {
      if (fl->got.size() < want) {
        short_++;
      } else if (fl->got != Frames(fl->pings)) {
        wrong++;
      }
    }
    if (wrong > 0) fails += std::to_string(wrong) + " of 300 flows got other replies; ";
    if (short_ > 0) fails += std::to_string(short_) + " of 300 flows missed replies; ";
    for (auto& fl : flows) (void)fl->io->Close();
    RunFor(f.io, 200ms);
    (void)a->Close();
    (void)b->Close();
    return fails;
  });
  if (!out) GTEST_SKIP() << "no network namespaces here";
  if (*out == "skip") GTEST_SKIP() << "no raw ICMP socket (not root)";
  EXPECT_EQ(*out, "");
}

TEST(ServerStreams, NamesWhoseDNSNeverAnswersMakeNoOtherNameWait) {
  auto out = inOwnNetwork([] {
    // In a mount namespace of the child's own: a resolver configuration that names a DNS
    // server here that never answers.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip");
    }
    char conf[] = "/tmp/mirvak-resolv-XXXXXX";
    const int cfd = ::mkstemp(conf);
    if (cfd < 0) return std::string("mkstemp");
    const std::string text = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    (void)!::write(cfd, text.data(), text.size());
    ::close(cfd);
    if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::unlink(conf);
      return std::string("skip");
    }
    std::string fails;
    {
      Options o = options(true);
      o.resolveTimeout = std::chrono::seconds(1);
      ServerFixture f(o);
      asio::ip::udp::socket blackHole(
          f.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53));
      TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
      auto d = f.Connect({f.udpDial()});
      if (!d) return std::string("no session");
      std::vector<std::shared_ptr<session::Stream>> stuck;
      for (int i = 0; i < 4; i++) {
        auto st = d->OpenStream("never" + std::to_string(i) + ".example:80");
        if (!st) return std::string("no stream");
        (void)(*st)->Write(bytesOf("GET / HTTP/1.0\r\n\r\n"));
        stuck.push_back(*st);
      }
      RunFor(f.io, 100ms);
      const base::TimePoint t0 = base::Now();
      const base::Bytes data = Pattern(20000, 4);
      Exchange ex = f.Talk(d, "localhost:" + std::to_string(echo.port()), data);
      const base::Duration took = base::Now() - t0;
      if (ex.got != data) fails += "the honest stream got " + std::to_string(ex.got.size()) + "; ";
      if (took > std::chrono::milliseconds(800)) {
        fails += "the honest name waited " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                 " ms; ";
      }
      // The names that never resolve end at their own time limit.
      RunUntil(
          f.io,
          [&] {
            for (auto& st : stuck) {
              if (!st->ResetInfo()) return false;
            }
            return true;
          },
          3s);
      for (auto& st : stuck) {
        if (!st->ResetInfo() || st->ResetInfo()->Code != kResetUnreachable) {
          fails += "a stuck name was not reset; ";
          break;
        }
      }
      (void)d->Close();
    }
    ::umount("/etc/resolv.conf");
    ::unlink(conf);
    return fails;
  });
  if (!out) GTEST_SKIP() << "no network namespaces here";
  if (*out == "skip") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(*out, "");
}

TEST(ServerStreams, RewritesMapPublicLookingDestinationsOntoLocalHosts) {
  ServerFixture f(nullptr);
  TCPPeer echo(f.io, TCPPeer::Behaviour::kEcho);
  UDPEcho uecho(f.io);
  // Private destinations stay refused: the rewrite's target is the operator's choice, the
  // client's text is not.
  Options o = options(false);
  ASSERT_FALSE(AddRewrite(o.rewrites, "203.0.113.5:80=" + echo.addr()));
  ASSERT_FALSE(AddRewrite(o.rewrites, "203.0.113.5:53=" + uecho.addr()));
  f.Start(o);
  auto d = f.Connect({f.tcpDial()});
  ASSERT_TRUE(d);

  const base::Bytes data = Pattern(50000, 9);
  Exchange ex = f.Talk(d, "203.0.113.5:80", data);
  EXPECT_EQ(ex.err, "");
  EXPECT_TRUE(ex.got == data);
  EXPECT_EQ(echo.accepted, 1);

  const std::vector<base::Bytes> dgrams = {bytesOf("query"), Pattern(512, 4)};
  const base::Bytes framed = Frames(dgrams);
  ex = f.TalkExpect(d, "udp:203.0.113.5:53", framed, framed.size());
  auto back = Unframe(ex.got);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dgrams);

  // The rule is for that host and port only; the local target itself is still refused.
  ex = f.Talk(d, echo.addr(), data);
  ASSERT_TRUE(ex.reset);
  EXPECT_EQ(*ex.reset, kResetNotAllowed);
  EXPECT_EQ(echo.accepted, 1);
  (void)d->Close();
}

// The operator's log tells each kind of refused stream once per session, by its reset code
// and kind, and never names the destination.
TEST(ServerStreams, RefusalsAreLoggedOncePerSessionAndCode) {
  ServerFixture f(options(false));
  auto refusalLines = [&f] {
    std::vector<std::string> out;
    for (const std::string& l : f.logs)
      if (l.find("stream refused") != std::string::npos) out.push_back(l);
    return out;
  };
  struct refusal {
    std::string dest;
    std::uint64_t code;
  };
  const refusal first[] = {
      {"127.0.0.2:4711", kResetNotAllowed},
      {"127.0.0.9:4712", kResetNotAllowed},  // same code: no second line
      {"mirvak:zzsecretname", kResetUnknownRequest},
      {"mirvak:zzothername", kResetUnknownRequest},
  };
  auto d = f.Connect({f.udpDial()});
  ASSERT_TRUE(d);
  for (const refusal& r : first) {
    SCOPED_TRACE(r.dest);
    Exchange ex = f.Talk(d, r.dest, bytesOf("x"));
    ASSERT_TRUE(ex.reset) << "err " << ex.err;
    EXPECT_EQ(*ex.reset, r.code);
  }
  RunFor(f.io, 50ms);
  std::vector<std::string> lines = refusalLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stream refused: code 16 (exit-node policy)"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("stream refused: code 1 (unknown request)"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[0].rfind("session ", 0), 0u) << lines[0];

  // Another session logs its own refusals again.
  auto d2 = f.Connect({f.udpDial()});
  ASSERT_TRUE(d2);
  Exchange ex = f.Talk(d2, "127.0.0.3:4713", bytesOf("x"));
  ASSERT_TRUE(ex.reset);
  EXPECT_EQ(*ex.reset, kResetNotAllowed);
  RunFor(f.io, 50ms);
  lines = refusalLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("code 16 (exit-node policy)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2], lines[0]) << "each line names its own session";

  for (const std::string& l : f.logs)
    for (std::string_view secret : {"127.0.0.2", "127.0.0.9", "127.0.0.3", "4711", "4712",
                                    "4713", "zzsecretname", "zzothername"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  (void)d->Close();
  (void)d2->Close();
}

}  // namespace
}  // namespace mirvak::server
