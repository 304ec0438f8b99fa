// The forwarders end to end: a TUN device in a client namespace of this test's own, served
// by the stack and the forwarders (Tunnel) on a loop whose thread lives in that namespace;
// their Dial opens streams of a real session (ClientMulti over UDP) to the built
// mirvak-server in a server namespace, which connects real programs there: an HTTP server,
// TCP and UDP services, dnsmasq, ping's answers. Programs on the client side (curl, dig,
// ping, Python peers) run in the client namespace. Bytes are compared end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/server_process.h"
#include "base/rand.h"
#include "base/spin.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "transport/dialers.h"
#include "transport/protect.h"
#include "tun/device.h"
#include "tun/ping.h"
#include "tun/tunnel.h"

namespace mirvak::tun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kServer = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";
const std::string kPeers = MIRVAK_SOURCE_DIR "/tests/tun/e2e";

struct Sh {
  int status = -1;
  std::string out;
};

// Runs a shell command (standard error joined to the output).
Sh sh(const std::string& cmd) {
  Sh r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int ws = ::pclose(p);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The whole setup, made once for the test suite and taken down at its end.
class Net {
 public:
  const std::string id = std::to_string(::getpid());
  const std::string nsC = "mfc" + id, nsS = "mfs" + id;
  const std::string vethC = "mfv" + id + "c", vethS = "mfv" + id + "s";
  const std::string tunName = "mft" + id;
  std::string work;
  testing_util::ChildProcess server, services, http, dns;
  std::string serverUDP;
  crypto::Key serverPub{};

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // The loop polls for due echo replies as the engine's does; read on the loop.
  base::ReplySpin spin;
  std::thread loop;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<session::Driver> driver;

  // What the test's Dial saw and how it behaves (read and set on the loop, or with it idle).
  std::mutex mu;
  std::vector<std::string> dials;
  std::string log;
  std::atomic<bool> failDial{false};
  std::atomic<bool> noIPv6{true};

  std::string inC(const std::string& cmd) const { return "ip netns exec " + nsC + " " + cmd; }
  std::string inS(const std::string& cmd) const { return "ip netns exec " + nsS + " " + cmd; }

  // Runs fn on the loop and waits for it.
  template <typename F>
  auto onLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  std::vector<std::string> takeDials() {
    std::lock_guard l(mu);
    return std::exchange(dials, {});
  }
  std::string takeLog() {
    std::lock_guard l(mu);
    return std::exchange(log, {});
  }

  bool setUp(std::string& why) {
    char tmpl[] = "/tmp/mirvak-fwd-XXXXXX";
    work = ::mkdtemp(tmpl);
    const std::vector<std::string> cmds = {
        "ip netns add " + nsC,
        "ip netns add " + nsS,
        "ip link add " + vethC + " type veth peer name " + vethS,
        "ip link set " + vethC + " netns " + nsC,
        "ip link set " + vethS + " netns " + nsS,
        inC("ip link set lo up"),
        inC("ip addr add 198.18.0.1/24 dev " + vethC),
        inC("ip -6 addr add fd00:198:18::1/64 dev " + vethC + " nodad"),
        inC("ip link set " + vethC + " up"),
        inC("ip route add default via 198.18.0.2 dev " + vethC),
        inS("ip link set lo up"),
        inS("ip addr add 198.18.0.2/24 dev " + vethS),
        inS("ip -6 addr add fd00:198:18::2/64 dev " + vethS + " nodad"),
        inS("ip link set " + vethS + " up"),
        inS("ip addr add 198.18.1.1/32 dev lo"),
        inS("ip addr add 198.18.2.1/32 dev lo"),
        inS("ip addr add 198.18.1.3/32 dev lo"),
        inS("ip -6 addr add fd00:198:18:1::1/128 dev lo"),
        "mkdir -p " + work + "/www",
        "head -c 104857600 /dev/urandom > " + work + "/www/big",
        "echo '<html><body>mirvak forwarding test page</body></html>' > " + work + "/www/page",
        "head -c 1048576 /dev/urandom > " + work + "/first.bin",
        "head -c 3145728 /dev/urandom > " + work + "/blob",
        kServer + " genkey -key-file " + work + "/server.key > " + work + "/server.pub",
    };
    for (const auto& c : cmds) {
      Sh r = sh(c);
      if (r.status != 0) {
        why = c + ": " + r.out;
        return false;
      }
    }
    auto pub = crypto::DecodeKey(fileText(work + "/server.pub").substr(0, 43));
    if (!pub) {
      why = "server key";
      return false;
    }
    serverPub = *pub;
    const std::vector<std::string> ns = {"ip", "netns", "exec", nsS};
    auto start = [&](testing_util::ChildProcess& p, std::vector<std::string> args) {
      std::vector<std::string> all = ns;
      all.insert(all.end(), args.begin(), args.end());
      return p.Start("/usr/sbin/ip", std::vector<std::string>(all.begin() + 1, all.end()));
    };
    if (!start(server, {kServer, "serve", "-key-file", work + "/server.key", "-udp",
                        "198.18.0.2:0", "-tcp", "198.18.0.2:0", "-allow-private"})) {
      why = "server did not start";
      return false;
    }
    for (const std::string& line : server.WaitLines(2)) {
      if (line.starts_with("udp ")) serverUDP = line.substr(4);
    }
    if (serverUDP.empty()) {
      why = "server: " + server.Err();
      return false;
    }
    start(services, {"python3", kPeers + "/services.py", work, "198.18.1.1", "198.18.2.1",
                     "fd00:198:18:1::1"});
    start(http, {"python3", "-m", "http.server", "8080", "--bind", "::", "--directory",
                 work + "/www"});
    start(dns, {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--user=root", "--listen-address=198.18.1.1", "--bind-interfaces",
                "--address=/test.mirvak/198.18.9.9", "--pid-file=" + work + "/dnsmasq.pid"});
    if (services.WaitLines(1).empty()) {
      why = "services: " + services.Err();
      return false;
    }
    // The HTTP server and dnsmasq answer before any test begins.
    Sh up = sh(inS("sh -c 'for i in $(seq 200); do curl -s -o /dev/null http://198.18.1.1:8080/page "
                   "&& dig +time=1 +tries=1 +short @198.18.1.1 test.mirvak | grep -q 198.18.9.9 "
                   "&& exit 0; sleep 0.05; done; exit 1'"));
    if (up.status != 0) {
      why = "http or dns did not start: " + up.out + http.Err() + dns.Err();
      return false;
    }

    loop = std::thread([this] {
      const int fd = ::open(("/var/run/netns/" + nsC).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
        ::close(fd);
        asio::steady_timer spinWake(io);
        spin.wakeAt = [&spinWake](base::TimePoint t) {
          spinWake.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(t));
          spinWake.async_wait([](const std::error_code&) {});
        };
        base::RunWithSpin(io, spin, [] {});
        spin.wakeAt = nullptr;
      }
    });
    // Direct dials leave by the veth, as the daemon's protect hook binds them to the
    // physical interface; so does the session's own socket.
    const std::string dev = vethC;
    transport::Protect = [dev](int fd) -> base::Error {
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                       static_cast<socklen_t>(dev.size())) != 0) {
        return base::Error::New("protect: bind to device failed");
      }
      return {};
    };
    auto opened = onLoop([this] { return Open(tunName, 1500); });
    if (!opened) {
      why = "tun: " + opened.error().Message();
      return false;
    }
    for (const auto& c :
         {inC("ip link set " + tunName + " up"), inC("ip route add 198.18.1.0/24 dev " + tunName),
          inC("ip route add 198.18.2.0/24 dev " + tunName),
          inC("ip -6 route add fd00:198:18:1::/64 dev " + tunName)}) {
      Sh r = sh(c);
      if (r.status != 0) {
        why = c + ": " + r.out;
        return false;
      }
    }
    if (!connect(why)) return false;
    TunnelConfig cfg;
    cfg.Dial = [this](std::string dest) { return dial(std::move(dest)); };
    cfg.Direct = [](base::ByteView a, std::uint16_t) {
      return a.size() == 4 && a[0] == 198 && a[1] == 18 && a[2] == 2;
    };
    cfg.DialDirect = [](std::string network, std::string address) {
      return transport::DialDirect(std::move(network), std::move(address));
    };
    cfg.NoIPv6 = [this] { return noIPv6.load(); };
    cfg.Logf = [this](std::string_view line) {
      std::lock_guard l(mu);
      log.append(line).append("\n");
    };
    cfg.UdpIdleDNS = 1s;
    cfg.UdpIdle = 2s;
    auto t = onLoop([&] { return Tunnel::Start(io.get_executor(), std::move(opened->device), cfg); });
    if (!t) {
      why = "tunnel: " + t.error().Message();
      return false;
    }
    tunnel = *t;
    return true;
  }

  // A new session to the server (on the loop).
  bool connect(std::string& why) {
    std::promise<base::Result<std::shared_ptr<session::Driver>>> p;
    auto fut = p.get_future();
    asio::post(io, [&] {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            std::vector<session::Dial> dl;
            dl.push_back({std::make_shared<transport::UDP>(serverUDP), "udp"});
            session::Context ctx =
                session::Context::Background(io.get_executor()).WithTimeout(10s);
            base::Bytes priv(32);
            base::SecureRandom(priv);
            auto kp = crypto::KeyPairFromPrivate(priv);
            p.set_value(co_await session::ClientMulti(ctx, dl, serverPub, *kp, {}));
          },
          asio::detached);
    });
    auto r = fut.get();
    if (!r) {
      why = "session: " + r.error().Message();
      return false;
    }
    onLoop([&] { driver = *r; });
    return true;
  }

  asio::awaitable<base::Result<std::shared_ptr<session::Stream>>> dial(std::string dest) {
    {
      std::lock_guard l(mu);
      dials.push_back(dest);
    }
    if (failDial) {
      asio::steady_timer t(io);
      t.expires_after(300ms);
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return base::Error::New("no session");
    }
    auto d = driver;
    if (!d) co_return base::Error::New("no session");
    co_return d->OpenStream(dest);
  }

  void tearDown() {
    if (tunnel) onLoop([&] { (void)tunnel->Close(); });
    if (driver) onLoop([&] { (void)driver->Close(); });
    if (loop.joinable()) {
      asio::post(io, [this] {
        tunnel.reset();
        driver.reset();
        guard.reset();
      });
      std::this_thread::sleep_for(200ms);
      io.stop();
      loop.join();
    }
    transport::Protect = nullptr;
    server.Stop();
    services.Stop(SIGKILL);
    http.Stop(SIGKILL);
    dns.Stop(SIGKILL);
    for (const auto& n : {nsC, nsS}) {
      sh("for p in $(ip netns pids " + n + "); do kill -9 $p; done");
      sh("ip netns del " + n);
    }
    if (!work.empty()) fs::remove_all(work);
  }
};

Net* net = nullptr;

class Forward : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || sh("command -v dig dnsmasq ping curl").status != 0) return;
    net = new Net;
    std::string why;
    if (!net->setUp(why)) {
      ADD_FAILURE() << why;
      net->tearDown();
      delete net;
      net = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (!net) return;
    net->tearDown();
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    if (!net) GTEST_SKIP() << "needs root, a namespace setup and curl, dig, dnsmasq, ping";
    net->failDial = false;
    net->noIPv6 = true;
    net->takeDials();
    net->takeLog();
  }
  Net& n() { return *net; }
  // Waits until pred holds (checked on the loop).
  bool eventually(const std::function<bool()>& pred, base::Duration limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (n().onLoop([&] { return pred(); })) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// First, while no echo flow exists: other traffic never makes the loop poll; echo requests
// do, and their replies are handled in the polls as in the loop's sleeps.
TEST_F(Forward, OnlyEchoRequestsMakeTheLoopPoll) {
  auto polls = [&] {
    return n().onLoop([&] { return n().spin.emptyPolls + n().spin.spunHandlers; });
  };
  const std::string w = n().work;
  Sh page = sh(n().inC("curl -sS --max-time 10 http://198.18.1.1:8080/page"));
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_EQ(page.out, fileText(w + "/www/page"));
  Sh d = sh(n().inC("dig +time=3 +tries=2 +short @198.18.1.1 test.mirvak A"));
  ASSERT_EQ(d.status, 0) << d.out;
  std::this_thread::sleep_for(300ms);  // the session's acknowledgements and timers
  EXPECT_EQ(polls(), 0u) << "the loop polled without an echo request";
  // The flow's first request polls for up to a millisecond, whatever its reply's delay.
  Sh p = sh(n().inC("ping -n -q -c 20 -i 0.01 -W 2 198.18.1.1"));
  EXPECT_NE(p.out.find("20 packets transmitted, 20 received"), std::string::npos) << p.out;
  EXPECT_GT(polls(), 0u);
  EXPECT_LE(n().onLoop([&] { return n().spin.Charged(); }), base::ReplySpin::kBudget);
  // Once the replies have come and the windows ended, the loop sleeps again.
  std::this_thread::sleep_for(50ms);
  const std::size_t after = polls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(polls(), after) << "the loop went on polling after the echoes";
  // The next tests start without an echo flow, as this one did.
  n().onLoop([&] { n().tunnel->pings().close(); });
  n().takeDials();
}

TEST_F(Forward, CurlFetchesAFileAndAPageByteExact) {
  const std::string w = n().work;
  Sh big = sh(n().inC("curl -sS --max-time 60 -o " + w + "/got-big http://198.18.1.1:8080/big"));
  ASSERT_EQ(big.status, 0) << big.out;
  EXPECT_EQ(sh("cmp " + w + "/got-big " + w + "/www/big").status, 0) << "100 MB file differs";
  Sh page = sh(n().inC("curl -sS --max-time 10 http://198.18.1.1:8080/page"));
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_EQ(page.out, fileText(w + "/www/page"));
  const auto d = n().takeDials();
  EXPECT_TRUE(contains(d, "198.18.1.1:8080"));
  EXPECT_TRUE(eventually([&] { return n().tunnel->liveConnections() == 0; }));
}

TEST_F(Forward, TcpEchoHalfClosesInBothOrders) {
  const std::string w = n().work;
  // The program ends first: its FIN travels as the stream's end, the echo still comes back.
  Sh e = sh(n().inC("python3 " + kPeers + "/peer.py echo 198.18.1.1 7 " + w + "/blob " + w +
                    "/echoed"));
  ASSERT_EQ(e.status, 0) << e.out;
  EXPECT_EQ(sh("cmp " + w + "/blob " + w + "/echoed").status, 0);
  // The destination ends first: the program reads its whole reply and the end, then sends
  // its own bytes, which still reach the destination.
  fs::remove(w + "/recv9.bin");
  Sh f = sh(n().inC("python3 " + kPeers + "/peer.py first 198.18.1.1 9 " + w + "/blob " + w +
                    "/got-first"));
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_EQ(sh("cmp " + w + "/first.bin " + w + "/got-first").status, 0);
  // The destination stores what it read once the program's end arrived.
  for (int i = 0; i < 100 && !fs::exists(w + "/recv9.bin"); i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sh("cmp " + w + "/blob " + w + "/recv9.bin").status, 0);
  // Over IPv6 while it is allowed.
  n().noIPv6 = false;
  Sh e6 = sh(n().inC("python3 " + kPeers + "/peer.py echo fd00:198:18:1::1 7 " + w + "/blob " +
                     w + "/echoed6"));
  ASSERT_EQ(e6.status, 0) << e6.out;
  EXPECT_EQ(sh("cmp " + w + "/blob " + w + "/echoed6").status, 0);
  EXPECT_TRUE(contains(n().takeDials(), "[fd00:198:18:1::1]:7"));
}

TEST_F(Forward, DigAgainstDnsmasqAndUdpDatagramsOverStreams) {
  Sh d = sh(n().inC("dig +time=3 +tries=2 +short @198.18.1.1 test.mirvak A"));
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.out, "198.18.9.9\n");
  EXPECT_TRUE(contains(n().takeDials(), "udp:198.18.1.1:53"));
  // Datagrams of every size from 0 to 1399 bytes on one flow, each echoed unchanged.
  Sh u = sh(n().inC("python3 " + kPeers + "/peer.py udp 198.18.1.1 7 1400"));
  EXPECT_EQ(u.out, "ok\n");
  const auto dl = n().takeDials();
  EXPECT_EQ(std::count(dl.begin(), dl.end(), "udp:198.18.1.1:7"), 1);
  // Answers larger than one packet of the TUN's MTU reach the program whole (as IP fragments
  // its kernel joins), up to the largest datagram IPv4 carries; over IPv6 too.
  Sh big = sh(n().inC("python3 " + kPeers + "/peer.py sized 198.18.1.1 19 1472 1473 4000 65507"));
  EXPECT_EQ(big.out, "ok\n");
  // And the program's own large datagrams, which its kernel sends into the TUN in fragments,
  // reach the destination whole (the echo returns each one).
  Sh up = sh(n().inC("python3 " + kPeers + "/peer.py big 198.18.1.1 7 1473 4000 30000 65507"));
  EXPECT_EQ(up.out, "ok\n");
  n().noIPv6 = false;
  Sh big6 = sh(n().inC("python3 " + kPeers + "/peer.py sized fd00:198:18:1::1 19 1452 1453 9000 65527"));
  Sh up6 = sh(n().inC("python3 " + kPeers + "/peer.py big fd00:198:18:1::1 7 1453 9000 65527"));
  n().noIPv6 = true;
  EXPECT_EQ(big6.out, "ok\n");
  EXPECT_EQ(up6.out, "ok\n");
  EXPECT_EQ(n().onLoop([&] { return n().tunnel->counters().udpDropped; }), 0u);
  // Idle ends: the DNS flow after 1 s, the other after 2 s here (15 s and 60 s for real).
  EXPECT_TRUE(eventually([&] { return n().tunnel->liveFlows() == 0; }, 5s));
  EXPECT_GE(n().onLoop([&] { return n().tunnel->counters().udpIdleEnds; }), 2u);
}

TEST_F(Forward, UdpFlowEndsAfterItsIdleTimeAndAgainMakesANewStream) {
  Sh u = sh(n().inC("python3 " + kPeers + "/peer.py udp 198.18.1.1 7 3"));
  ASSERT_EQ(u.out, "ok\n");
  ASSERT_EQ(n().onLoop([&] { return n().tunnel->liveFlows(); }), 1u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(n().onLoop([&] { return n().tunnel->liveFlows(); }), 1u) << "a 2 s flow ended early";
  EXPECT_TRUE(eventually([&] { return n().tunnel->liveFlows() == 0; }, 3s));
  EXPECT_EQ(n().takeDials().size(), 1u);
}

TEST_F(Forward, PingOverOneStreamPerDestination) {
  Sh p = sh(n().inC("ping -n -q -c 100 -i 0.01 -W 2 198.18.1.1"));
  ASSERT_EQ(p.status, 0) << p.out;
  EXPECT_NE(p.out.find("100 packets transmitted, 100 received"), std::string::npos) << p.out;
  auto d = n().takeDials();
  EXPECT_EQ(std::count(d.begin(), d.end(), "icmp:198.18.1.1"), 1);
  // Two programs pinging the same address share the flow (no second dial).
  Sh q = sh(n().inC("ping -n -q -c 5 -i 0.05 -s 1000 198.18.1.1"));
  EXPECT_NE(q.out.find("5 packets transmitted, 5 received"), std::string::npos) << q.out;
  EXPECT_TRUE(n().takeDials().empty());
  // Loss on the session's path (3% of its UDP packets, each way): the session recovers
  // what was lost, the replies still match their requests.
  const std::string port = n().serverUDP.substr(n().serverUDP.rfind(':') + 1);
  {
    std::ofstream(n().work + "/loss.nft")
        << "table inet fwdloss {\n chain out {\n  type filter hook output priority 0;\n"
        << "  udp dport " << port << " numgen random mod 100 < 3 counter drop\n }\n"
        << " chain in {\n  type filter hook input priority 0;\n"
        << "  udp sport " << port << " numgen random mod 100 < 3 counter drop\n }\n}\n";
  }
  Sh nft = sh(n().inC("nft -f " + n().work + "/loss.nft"));
  ASSERT_EQ(nft.status, 0) << nft.out;
  Sh l = sh(n().inC("ping -n -q -c 100 -i 0.01 -W 5 198.18.1.1"));
  Sh counters = sh(n().inC("nft list table inet fwdloss"));
  sh(n().inC("nft delete table inet fwdloss"));
  int dropped = 0;
  const std::regex counter(R"(counter packets (\d+))");
  for (std::sregex_iterator it(counters.out.begin(), counters.out.end(), counter), end; it != end;
       ++it) {
    dropped += std::stoi((*it)[1]);
  }
  EXPECT_GT(dropped, 0) << "no loss happened: " << counters.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(l.out, m, std::regex(R"((\d+) received)"))) << l.out;
  // Most replies come back (a loaded machine once gave 75 of 100), none twice, and the flow
  // is whole afterwards.
  EXPECT_GE(std::stoi(m[1]), 60) << l.out;
  EXPECT_EQ(l.out.find("DUP"), std::string::npos) << l.out;
  Sh after = sh(n().inC("ping -n -q -c 20 -i 0.01 -W 2 198.18.1.1"));
  EXPECT_NE(after.out.find("20 packets transmitted, 20 received"), std::string::npos) << after.out;
  EXPECT_TRUE(n().takeDials().empty());
}

TEST_F(Forward, DirectDestinationsNeverTouchTheSession) {
  const std::string w = n().work;
  const int streamsBefore = n().onLoop([&] { return n().driver->NumStreams(); });
  Sh e = sh(n().inC("python3 " + kPeers + "/peer.py echo 198.18.2.1 7 " + w + "/blob " + w +
                    "/direct"));
  ASSERT_EQ(e.status, 0) << e.out;
  EXPECT_EQ(sh("cmp " + w + "/blob " + w + "/direct").status, 0);
  Sh u = sh(n().inC("python3 " + kPeers + "/peer.py udp 198.18.2.1 7 300"));
  EXPECT_EQ(u.out, "ok\n");
  EXPECT_TRUE(n().takeDials().empty());
  const auto c = n().onLoop([&] { return n().tunnel->counters(); });
  EXPECT_GE(c.tcpDirect, 1u);
  EXPECT_GE(c.udpDirect, 1u);
  EXPECT_EQ(n().onLoop([&] { return n().driver->NumStreams(); }), streamsBefore);
}

TEST_F(Forward, Ipv6RefusedWhileNoIPv6) {
  Sh c = sh(n().inC("curl -sS --max-time 5 http://[fd00:198:18:1::1]:8080/page"));
  EXPECT_EQ(c.status, 7) << c.out;  // connection refused: the stack answered with a reset
  Sh d = sh(n().inC("dig +time=1 +tries=1 @fd00:198:18:1::1 test.mirvak A"));
  EXPECT_NE(d.status, 0) << d.out;  // port unreachable
  EXPECT_TRUE(n().takeDials().empty());
  const auto k = n().onLoop([&] { return n().tunnel->counters(); });
  EXPECT_GE(k.tcpRefused, 1u);
  EXPECT_GE(k.udpRefused, 1u);
  n().noIPv6 = false;
  Sh ok = sh(n().inC("curl -sS --max-time 10 http://[fd00:198:18:1::1]:8080/page"));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, fileText(n().work + "/www/page"));
  EXPECT_TRUE(contains(n().takeDials(), "[fd00:198:18:1::1]:8080"));
}

TEST_F(Forward, FailedDialsCloseTheLocalSideAndAreLogged) {
  n().failDial = true;
  const std::size_t pingsBefore = n().onLoop([&] { return n().tunnel->pings().size(); });
  Sh c = sh(n().inC("curl -sS --max-time 5 http://198.18.1.1:8080/page"));
  EXPECT_TRUE(c.status == 52 || c.status == 56) << c.status << " " << c.out;  // accepted, then closed
  Sh d = sh(n().inC("dig +time=1 +tries=1 @198.18.1.1 test.mirvak A"));
  EXPECT_NE(d.status, 0);
  Sh p = sh(n().inC("ping -n -q -c 2 -i 0.2 -W 1 198.18.1.3"));
  EXPECT_NE(p.out.find(" 0 received"), std::string::npos) << p.out;
  EXPECT_TRUE(eventually([&] {
    return n().tunnel->liveConnections() == 0 && n().tunnel->liveFlows() == 0 &&
           n().tunnel->pings().size() == pingsBefore;
  }));
  const std::string log = n().takeLog();
  EXPECT_NE(log.find("tcp 198.18.1.1:8080: no session\n"), std::string::npos) << log;
  EXPECT_NE(log.find("udp:198.18.1.1:53: no session\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ping 198.18.1.3: no session\n"), std::string::npos) << log;
  // The next ping dials again and is answered.
  n().failDial = false;
  Sh again = sh(n().inC("ping -n -q -c 3 -i 0.1 -W 2 198.18.1.3"));
  EXPECT_NE(again.out.find("3 received"), std::string::npos) << again.out;
}

TEST_F(Forward, ResetsTravelBothWays) {
  // The destination resets: the program sees a reset.
  Sh r = sh(n().inC("python3 " + kPeers + "/peer.py reset 198.18.1.1 11"));
  EXPECT_EQ(r.out, "reset\n");
  // Nothing listens there: the server resets the stream, the program sees a reset.
  Sh u = sh(n().inC("python3 " + kPeers + "/peer.py reset 198.18.1.1 12"));
  EXPECT_EQ(u.out, "reset\n");
  // The program resets: the stream is reset at once, the server resets the destination,
  // and the connection is forgotten.
  const int before = n().onLoop([&] { return n().driver->NumStreams(); });
  const std::string end13 = n().work + "/end13";
  fs::remove(end13);
  Sh l = sh(n().inC("python3 -c \"import socket,struct,time; s=socket.create_connection(('198.18.1.1',13)); "
                    "s.sendall(b'x'*100000); time.sleep(0.3); "
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii',1,0)); s.close()\""));
  ASSERT_EQ(l.status, 0) << l.out;
  EXPECT_TRUE(eventually([&] {
    return n().tunnel->liveConnections() == 0 && n().driver->NumStreams() <= before;
  })) << n().onLoop([&] { return n().driver->NumStreams(); });
  for (int i = 0; i < 100 && !fs::exists(end13); i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fileText(end13), "reset");
  // A plain end stays a plain end.
  fs::remove(end13);
  Sh e = sh(n().inC("python3 -c \"import socket; s=socket.create_connection(('198.18.1.1',13)); "
                    "s.sendall(b'y'*1000); s.shutdown(socket.SHUT_WR); s.recv(1)\""));
  ASSERT_EQ(e.status, 0) << e.out;
  for (int i = 0; i < 100 && !fs::exists(end13); i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fileText(end13), "eof");
}

TEST_F(Forward, ThousandConnectionsBesideOneThatIsNeverRead) {
  const char* many = std::getenv("FWD_MANY");
  Sh m = sh(n().inC("timeout 40 python3 " + kPeers + "/peer.py many 198.18.1.1 7 " +
                    (many ? many : "1000 65536") + " 10"));
  EXPECT_EQ(m.out, "ok 1000\n") << m.status;
  EXPECT_TRUE(eventually([&] { return n().tunnel->liveConnections() == 0; }, 10s))
      << n().onLoop([&] { return n().tunnel->liveConnections(); });
}

// Last: the session ends under live connections, flows and pings; every one of them ends,
// and a new session serves new ones.
TEST_F(Forward, SessionLossEndsEveryRelay) {
  testing_util::ChildProcess stuck;
  ASSERT_TRUE(stuck.Start("/usr/sbin/ip",
                          {"netns", "exec", n().nsC, "python3", "-c",
                           "import socket,time\ns=socket.create_connection(('198.18.1.1',10))\n"
                           "s.sendall(b'x'*1000)\nprint('up',flush=True)\ntry:\n s.recv(1)\n"
                           " print('eof',flush=True)\nexcept ConnectionResetError:\n"
                           " print('reset',flush=True)\n"}));
  ASSERT_EQ(stuck.WaitLines(1).size(), 1u);
  sh(n().inC("python3 " + kPeers + "/peer.py udp 198.18.1.1 7 2"));
  sh(n().inC("ping -n -q -c 1 -W 2 198.18.1.1"));
  ASSERT_TRUE(eventually([&] {
    return n().tunnel->liveConnections() == 1 && n().tunnel->liveFlows() >= 1 &&
           n().tunnel->pings().size() >= 1;
  }));
  n().onLoop([&] { (void)n().driver->Close(); });
  EXPECT_TRUE(eventually([&] {
    return n().tunnel->liveConnections() == 0 && n().tunnel->liveFlows() == 0 &&
           n().tunnel->pings().size() == 0;
  }));
  auto lines = stuck.WaitLines(2, 5s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "reset");
  std::string why;
  ASSERT_TRUE(n().connect(why)) << why;
  Sh p = sh(n().inC("ping -n -q -c 2 -i 0.1 -W 2 198.18.1.1"));
  EXPECT_NE(p.out.find("2 received"), std::string::npos) << p.out;
}

}  // namespace
}  // namespace mirvak::tun
