// The network state on linux's backend, for real: network namespaces of the test's own (a
// "client" with the TUN device and a "router" beyond veth links), the real kernel, the real
// ip commands. The test's thread enters the client namespace; the commands the code runs and
// the threads it starts inherit it.
//
//   client ns                                  router ns
//   c0 198.18.0.1/24  fd00:18::1/64  <-veth->  r0 198.18.0.254/24  fd00:18::fe/64
//   c1 198.18.1.1/24                 <-veth->  r1 198.18.1.254/24
//   mvtun0 (TUN, opened by the test)           lo: 198.19.0.5, fd00:19::5 (a far host),
//                                                  2.57.3.1 (an address of the Iranian list)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "helper/net_state.h"
#include "platform/linux_net.h"
#include "split/split.h"

namespace mirvak::helper {
namespace {

using namespace std::chrono_literals;

// Output of a shell command run in the calling thread's namespace.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

int countLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A named network namespace, deleted with its owner.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) { ok_ = run("ip netns add " + name_); }
  ~Netns() {
    if (ok_) run("ip netns del " + name_);
  }
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// While alive, the calling thread is inside a namespace.
class Inside {
 public:
  explicit Inside(const Netns& ns) {
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~Inside() {
    if (orig_ >= 0) {
      if (::setns(orig_, CLONE_NEWNET) != 0) std::abort();  // never run on in a test namespace
      ::close(orig_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads one packet from the TUN device within `wait`; empty when none came.
std::string readPacket(int tun, std::chrono::milliseconds wait) {
  pollfd p{tun, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
  char buf[2048];
  ssize_t n = ::read(tun, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The destination of an IP packet as text.
std::string packetDst(const std::string& pkt) {
  char text[INET6_ADDRSTRLEN] = {};
  if (pkt.size() >= 20 && (pkt[0] & 0xf0) == 0x40) ::inet_ntop(AF_INET, pkt.data() + 16, text, sizeof text);
  if (pkt.size() >= 40 && (pkt[0] & 0xf0) == 0x60) ::inet_ntop(AF_INET6, pkt.data() + 24, text, sizeof text);
  return text;
}

sockaddr_storage addr(const char* ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::string(ip).find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

Fd listenOn(int type, const char* ip, int port) {
  socklen_t len;
  auto ss = addr(ip, port, len);
  Fd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

class LinuxNetState : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    std::string tag = std::to_string(::getpid());
    client_ = std::make_unique<Netns>("mvnc-" + tag);
    router_ = std::make_unique<Netns>("mvnr-" + tag);
    if (!client_->ok() || !router_->ok()) GTEST_SKIP() << "ip netns add failed";
    const std::string c = "ip -n " + client_->name() + " ", r = "ip -n " + router_->name() + " ";
    for (const std::string& cmd : {
             c + "link set lo up", r + "link set lo up",
             c + "link add c0 type veth peer name r0 netns " + router_->name(),
             c + "link add c1 type veth peer name r1 netns " + router_->name(),
             c + "addr add 198.18.0.1/24 dev c0", c + "addr add fd00:18::1/64 dev c0 nodad",
             c + "addr add 198.18.1.1/24 dev c1", c + "link set c0 up", c + "link set c1 up",
             r + "addr add 198.18.0.254/24 dev r0", r + "addr add fd00:18::fe/64 dev r0 nodad",
             r + "addr add 198.18.1.254/24 dev r1", r + "link set r0 up", r + "link set r1 up",
             r + "addr add 198.19.0.5/32 dev lo", r + "addr add fd00:19::5/128 dev lo",
             r + "addr add 2.57.3.1/32 dev lo",
             c + "route add default via 198.18.0.254 dev c0",
             c + "-6 route add default via fd00:18::fe dev c0",
             // A route of the user's own, which must survive everything.
             c + "route add 203.0.113.0/24 via 198.18.0.254 dev c0",
         }) {
      ASSERT_TRUE(run(cmd)) << cmd << ": " << sh(cmd);
    }
    inside_ = std::make_unique<Inside>(*client_);
    ASSERT_TRUE(inside_->ok());
    // The TUN device, attached to this descriptor (it vanishes with it).
    tun_ = Fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (tun_.get() < 0) GTEST_SKIP() << "no /dev/net/tun here";
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "mvtun0");
    ASSERT_EQ(::ioctl(tun_.get(), TUNSETIFF, &ifr), 0);
    runner_ = std::make_shared<platform::ProcessRunner>();
    env_.backend = std::make_shared<platform::LinuxNet>(runner_);
    env_.runner = runner_;
    env_.logf = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    };
    before_ = snapshot();
  }
  void TearDown() override {
    tun_.reset();
    inside_.reset();  // back to the test's own namespace before the namespaces go
    router_.reset();
    client_.reset();
  }

  // Every route and rule of the client, as the ip command lists them.
  std::string snapshot() {
    return sh("ip -4 route show table all; ip -6 route show table all | grep -v '^local\\|^multicast\\|fe80::/64'; "
              "ip -4 rule show; ip -6 rule show");
  }

  std::unique_ptr<Netns> client_, router_;
  std::unique_ptr<Inside> inside_;
  Fd tun_;
  std::shared_ptr<platform::ProcessRunner> runner_;
  NetEnv env_;
  std::string before_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(LinuxNetState, UpGivesAddressesAndRoutesAndDownTakesBackOnlyItsOwn) {
  auto [net, err] = up(env_, "mvtun0", false);
  ASSERT_FALSE(err) << err.Message();
  std::string a4 = sh("ip -4 addr show dev mvtun0"), a6 = sh("ip -6 addr show dev mvtun0");
  EXPECT_NE(a4.find("inet 10.111.0.2 peer 10.111.0.1/24"), std::string::npos) << a4;
  EXPECT_NE(a6.find("inet6 fd52:6550:6174::2/64"), std::string::npos) << a6;
  // No link-local address, so the kernel sends no router solicitations into the tunnel.
  EXPECT_EQ(a6.find("inet6 fe80:"), std::string::npos) << a6;
  std::string r4 = sh("ip -4 route show"), r6 = sh("ip -6 route show");
  for (const char* want : {"0.0.0.0/1 dev mvtun0", "128.0.0.0/1 dev mvtun0",
                           "default via 198.18.0.254 dev c0", "203.0.113.0/24 via 198.18.0.254 dev c0"}) {
    EXPECT_NE(r4.find(want), std::string::npos) << want << " in\n" << r4;
  }
  for (const char* want : {"::/1 dev mvtun0", "8000::/1 dev mvtun0", "default via fd00:18::fe dev c0"}) {
    EXPECT_NE(r6.find(want), std::string::npos) << want << " in\n" << r6;
  }
  // The scoped default routes, for the sockets bound to c0.
  EXPECT_EQ(sh("ip -4 route show table 7411"), "default via 198.18.0.254 dev c0 proto 117 \n");
  EXPECT_NE(sh("ip -6 route show table 7411").find("default via fd00:18::fe dev c0 proto 117"), std::string::npos);
  EXPECT_NE(sh("ip -4 rule show").find("32800:\tfrom all oif c0 lookup 7411"), std::string::npos);
  EXPECT_NE(sh("ip -6 rule show").find("32800:\tfrom all oif c0 lookup 7411"), std::string::npos);
  EXPECT_EQ(net->last[platform::kAfInet], (DefRoute{platform::kAfInet, "c0", "198.18.0.254"}));
  EXPECT_EQ(net->last[platform::kAfInet6], (DefRoute{platform::kAfInet6, "c0", "fd00:18::fe"}));
  // The TUN device's routes are never taken for the physical default.
  EXPECT_FALSE(refresh(*net));

  down(net.get());
  EXPECT_EQ(sh("ip -4 route show table 7411") + sh("ip -6 route show table 7411"), "");
  tun_.reset();  // the engine closes the device: its addresses and routes go with it
  EXPECT_EQ(snapshot(), before_);
  EXPECT_TRUE(logs_.empty()) << logs_.front();
}

TEST_F(LinuxNetState, ProtectedSocketsGoOutThePhysicalInterfaceOthersEnterTheTunnel) {
  auto [net, err] = up(env_, "mvtun0", false);
  ASSERT_FALSE(err) << err.Message();
  for (const char* far : {"198.19.0.5", "fd00:19::5"}) {
    SCOPED_TRACE(far);
    Fd listener;
    {
      Inside r(*router_);
      ASSERT_TRUE(r.ok());
      listener = listenOn(SOCK_STREAM, far, 7001);
    }
    ASSERT_GE(listener.get(), 0);
    socklen_t len;
    auto dst = addr(far, 7001, len);

    // Protected: reaches the far host beyond the gateway, bytes both ways.
    Fd s(::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_FALSE(protect(*env_.backend, s.get())) << protect(*env_.backend, s.get()).Message();
    timeval tv{3, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&dst), len), 0) << std::strerror(errno);
    Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(::write(s.get(), "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(::read(peer.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // Unprotected: the half-space routes take it into the TUN device.
    Fd u(::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::sendto(u.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&dst), len), 1);
    std::string pkt;
    for (int i = 0; i < 20 && packetDst(pkt) != far; i++) pkt = readPacket(tun_.get(), 500ms);  // skip router solicitations
    EXPECT_EQ(packetDst(pkt), far);
  }
  down(net.get());
}

TEST_F(LinuxNetState, IranDirectRoutesLeaveByThePhysicalInterface) {
  auto [net, err] = up(env_, "mvtun0", true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(countLines(sh("ip -4 route show proto 117")), static_cast<int>(split::IranCount(false)));
  EXPECT_EQ(countLines(sh("ip -6 route show proto 117")), static_cast<int>(split::IranCount(true)));
  EXPECT_EQ(net->direct[platform::kAfInet].added.size(), split::IranCount(false));
  EXPECT_NE(sh("ip route get 2.57.3.1").find("via 198.18.0.254 dev c0"), std::string::npos);
  EXPECT_NE(sh("ip route get 8.8.8.8").find("dev mvtun0"), std::string::npos);

  // A datagram to a listed address arrives at the router, not in the tunnel.
  Fd listener;
  {
    Inside r(*router_);
    listener = listenOn(SOCK_DGRAM, "2.57.3.1", 7002);
  }
  ASSERT_GE(listener.get(), 0);
  socklen_t len;
  auto dst = addr("2.57.3.1", 7002, len);
  Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::sendto(u.get(), "iran", 4, 0, reinterpret_cast<sockaddr*>(&dst), len), 4);
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char buf[8] = {};
  EXPECT_EQ(::recv(listener.get(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "iran");
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "direct: " + std::to_string(split::IranCount(false)) + " Iranian routes via c0 (0 failed)",
                       "direct: " + std::to_string(split::IranCount(true)) + " Iranian routes via c0 (0 failed)"}));

  // A second batch meets every route as existing and owns none.
  Direct again = addDirect(env_, platform::kAfInet, "c0", "198.18.0.254");
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(logs_.back(), "direct: 0 Iranian routes via c0 (0 failed)");

  down(net.get());
  EXPECT_EQ(sh("ip -4 route show proto 117") + sh("ip -6 route show proto 117"), "");
  tun_.reset();
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(LinuxNetState, ScopedAndDirectRoutesFollowANewGateway) {
  auto [net, err] = up(env_, "mvtun0", true);
  ASSERT_FALSE(err) << err.Message();
  std::mutex mu;
  std::condition_variable cv;
  int hints = 0;
  NetFollower follower(*net, [&] {
    std::lock_guard lock(mu);
    hints++;
    cv.notify_all();
  });
  ASSERT_TRUE(run("ip route replace default via 198.18.1.254 dev c1"));
  auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 4s, [&] { return hints > 0; })) << "no NetworkChanged within 4 s";
  }
  // The hint comes after the routes moved (one refresh does both).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  follower.Stop();
  EXPECT_EQ(sh("ip -4 route show table 7411"), "default via 198.18.1.254 dev c1 proto 117 \n");
  EXPECT_NE(sh("ip -4 rule show").find("oif c1 lookup 7411"), std::string::npos);
  EXPECT_EQ(sh("ip -4 rule show").find("oif c0 lookup 7411"), std::string::npos);
  EXPECT_NE(sh("ip route get 2.57.3.1").find("via 198.18.1.254 dev c1"), std::string::npos);
  EXPECT_EQ(countLines(sh("ip -4 route show proto 117 via 198.18.1.254")), static_cast<int>(split::IranCount(false)));
  EXPECT_EQ(countLines(sh("ip -4 route show proto 117 via 198.18.0.254")), 0);
  // IPv6 did not change: its routes stayed.
  EXPECT_EQ(countLines(sh("ip -6 route show proto 117")), static_cast<int>(split::IranCount(true)));

  down(net.get());
  EXPECT_EQ(sh("ip -4 route show proto 117") + sh("ip -6 route show proto 117") +
                sh("ip -4 route show table 7411") + sh("ip -6 rule show | grep 7411"),
            "");
}

TEST_F(LinuxNetState, WithoutIPv6OnlyIPv4IsSetUp) {
  ASSERT_TRUE(run("ip -6 route del default"));
  {
    std::ofstream off("/proc/sys/net/ipv6/conf/all/disable_ipv6");  // this namespace's
    off << "1\n";
  }
  auto [net, err] = up(env_, "mvtun0", false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(sh("ip -4 route show").find("0.0.0.0/1 dev mvtun0"), std::string::npos);
  EXPECT_EQ(sh("ip -6 route show"), "");
  EXPECT_EQ(net->scoped, (std::vector<DefRoute>{{platform::kAfInet, "c0", "198.18.0.254"}}));
  down(net.get());
  EXPECT_EQ(sh("ip -4 route show table 7411"), "");
}

TEST_F(LinuxNetState, NetTypeFromSysfs) {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("mvsys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "class/net/c0");
  auto backend = std::make_shared<platform::LinuxNet>(runner_, root.string());
  auto write = [&](const char* file, const char* text) { std::ofstream(root / "class/net/c0" / file) << text; };
  write("type", "1\n");
  EXPECT_EQ(netType(*backend), "ethernet");
  std::filesystem::create_directories(root / "class/net/c0/wireless");
  EXPECT_EQ(netType(*backend), "wifi");
  std::filesystem::remove(root / "class/net/c0/wireless");
  write("type", "512\n");  // ppp
  EXPECT_EQ(netType(*backend), "other");
  ASSERT_TRUE(run("ip route del default") && run("ip -6 route del default"));
  EXPECT_EQ(netType(*backend), "none");
  EXPECT_EQ(protect(*backend, 0).Message(), "no default route");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirvak::helper
