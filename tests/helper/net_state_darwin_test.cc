// The network state on darwin's backend: every command through the recording runner,
// argument by argument, and the route dump and routing socket through a DarwinSys of the
// test's own that serves dumps built from darwin's layouts (see
// tests/platform/route_msg_test.cc) and records every message written.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "helper/direct.h"
#include "helper/net_state.h"
#include "platform/darwin_net.h"
#include "platform/fake_command_runner.h"
#include "split/split.h"

namespace mirvak::helper {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::vector<std::string>>;
using platform::kAfInet;
using platform::kAfInet6;

// ---- dumps in darwin's layout ----

void le16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t rd32(const Bytes& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}

// One RTM_GET message: a default route through interface `index`, with a gateway socket
// address (`gw`, already in darwin's layout) and a zero-length netmask.
Bytes defaultRoute(std::uint16_t index, std::uint32_t flags, const Bytes& dst, const Bytes& gw) {
  Bytes m(92, 0);
  m[2] = 5;
  m[3] = 4;
  le16(m, 4, index);
  le32(m, 8, flags);
  le32(m, 12, 0x7);
  for (const Bytes* a : {&dst, &gw}) m.insert(m.end(), a->begin(), a->end());
  m.insert(m.end(), 4, 0);
  le16(m, 0, static_cast<std::uint16_t>(m.size()));
  return m;
}
Bytes sin(const char* a) {
  Bytes b(16, 0);
  b[0] = 16;
  b[1] = 2;
  ::inet_pton(AF_INET, a, b.data() + 4);
  return b;
}
Bytes sin6(const char* a) {
  Bytes b(28, 0);
  b[0] = 28;
  b[1] = 30;
  ::inet_pton(AF_INET6, a, b.data() + 8);
  return b;
}
Bytes sdl(std::uint16_t index) {
  Bytes b(20, 0);
  b[0] = 20;
  b[1] = 18;
  le16(b, 2, index);
  return b;
}
Bytes v4Via(std::uint16_t index, const char* gw) { return defaultRoute(index, 0x803, sin("0.0.0.0"), sin(gw)); }
Bytes v6Via(std::uint16_t index, const char* gw) { return defaultRoute(index, 0x803, sin6("::"), sin6(gw)); }

// ---- the system calls ----

class FakeSys final : public platform::DarwinSys {
 public:
  std::mutex mu;
  std::map<int, Bytes> dumps;  // by darwin family (2, 30); absent: the dump fails
  std::map<unsigned, std::string> ifs = {{4, "en0"}, {5, "en1"}, {6, "ppp0"}};
  int openErr = 0;
  std::function<int(const Bytes&)> writeResult;  // errno of a message; none: success
  std::vector<Bytes> written;
  int opened = 0, closed = 0;
  struct Opt {
    int fd, level, option;
    std::uint32_t value;
    bool operator==(const Opt&) const = default;
  };
  std::vector<Opt> opts;
  std::map<int, int> optErr;  // errno by option

  base::Result<Bytes> RouteDump(int family) override {
    std::lock_guard lock(mu);
    auto it = dumps.find(family);
    if (it == dumps.end()) return base::Error::New("route dump: operation not permitted");
    return it->second;
  }
  unsigned IfNameToIndex(const std::string& name) override {
    std::lock_guard lock(mu);
    for (const auto& [i, n] : ifs) {
      if (n == name) return i;
    }
    return 0;
  }
  std::optional<std::string> IfIndexToName(unsigned index) override {
    std::lock_guard lock(mu);
    auto it = ifs.find(index);
    if (it == ifs.end()) return std::nullopt;
    return it->second;
  }
  int Pid() override { return 4242; }
  base::Result<int> OpenRouteSocket() override {
    std::lock_guard lock(mu);
    if (openErr) return base::Error::New("socket: " + std::string(std::strerror(openErr)));
    opened++;
    return 77;
  }
  int WriteRouteSocket(int sock, std::span<const std::uint8_t> msg) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(sock, 77);
    written.emplace_back(msg.begin(), msg.end());
    return writeResult ? writeResult(written.back()) : 0;
  }
  void CloseRouteSocket(int sock) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(sock, 77);
    closed++;
  }
  int SetSockOptU32(int fd, int level, int option, std::uint32_t value) override {
    std::lock_guard lock(mu);
    opts.push_back({fd, level, option, value});
    auto it = optErr.find(option);
    return it == optErr.end() ? 0 : it->second;
  }
};

// A written route message, read back from darwin's layout.
struct Msg {
  int type, seq;
  std::uint32_t flags;
  std::string dst;  // CIDR
  Bytes gateway;    // the gateway socket address
};

Msg decode(const Bytes& m) {
  Msg d{m[3], static_cast<int>(rd32(m, 20)), rd32(m, 8), "", {}};
  EXPECT_EQ(m[2], 5);
  EXPECT_EQ(rd32(m, 16), 4242u);
  EXPECT_EQ(rd32(m, 12), 7u);
  EXPECT_EQ(m[0] | m[1] << 8, static_cast<int>(m.size()));
  std::size_t at = 92;
  bool v6 = m[at + 1] == 30;
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, m.data() + at + (v6 ? 8 : 4), buf, sizeof buf);
  at += m[at];
  d.gateway.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + m[at]));
  at += (m[at] + 3u) & ~3u;
  int bits = 0;
  for (std::size_t i = at + (v6 ? 8 : 4); i < at + m[at]; i++) bits += __builtin_popcount(m[i]);
  d.dst = std::string(buf) + "/" + std::to_string(bits);
  return d;
}

class DarwinNetState : public ::testing::Test {
 protected:
  void SetUp() override {
    sys = std::make_shared<FakeSys>();
    runner = std::make_shared<platform::FakeCommandRunner>();
    env.backend = std::make_shared<platform::DarwinNet>(runner, sys);
    env.runner = runner;
    env.logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    sys->dumps[2] = v4Via(4, "192.168.1.1");
    sys->dumps[30] = {};
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(logMu);
    return std::exchange(logs, {});
  }
  Args takeArgs() {
    Args a = runner->Args();
    runner->ClearCalls();
    return a;
  }
  std::vector<Msg> takeWritten() {
    std::lock_guard lock(sys->mu);
    std::vector<Msg> out;
    for (const auto& m : sys->written) out.push_back(decode(m));
    sys->written.clear();
    return out;
  }

  std::shared_ptr<FakeSys> sys;
  std::shared_ptr<platform::FakeCommandRunner> runner;
  NetEnv env;
  std::mutex logMu;
  std::vector<std::string> logs;
};

const Args kTunnel = {
    {"ifconfig", "utun5", "inet", "10.111.0.2", "10.111.0.1", "netmask", "255.255.255.0", "up"},
    {"ifconfig", "utun5", "inet6", "fd52:6550:6174::2", "prefixlen", "64"},
    {"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "add", "-inet6", "::/1", "-interface", "utun5"},
    {"route", "-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun5"},
};
const std::vector<std::string> kAddScopedEn0 = {"route", "-q", "-n", "add", "-inet", "default",
                                                "192.168.1.1", "-ifscope", "en0"};
const std::vector<std::string> kDelScopedEn0 = {"route", "-q", "-n", "delete", "-inet", "default",
                                                "-ifscope", "en0"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(DarwinNetState, UpAddsTheScopedRouteBeforeTheTunnelCommandsAndDownDeletesIt) {
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(net);
  EXPECT_EQ(takeArgs(), concat({{kAddScopedEn0}, kTunnel}));
  EXPECT_EQ(net->iface, "utun5");
  EXPECT_EQ(net->scoped, (std::vector<DefRoute>{{kAfInet, "en0", "192.168.1.1"}}));
  // No IPv6 default route: an empty entry, and no IPv6 scoped route.
  EXPECT_EQ(net->last, (std::map<int, DefRoute>{{kAfInet, {kAfInet, "en0", "192.168.1.1"}},
                                                {kAfInet6, DefRoute{}}}));
  EXPECT_TRUE(net->direct.empty());
  EXPECT_EQ(sys->opened, 0);  // no direct routes without iranDirect

  down(net.get());
  EXPECT_EQ(takeArgs(), Args{kDelScopedEn0});
  EXPECT_TRUE(net->scoped.empty());
  // After down, a late refresh (a watch tick racing the stop) makes nothing again.
  sys->dumps[30] = v6Via(4, "fe80:4::1");
  EXPECT_FALSE(refresh(*net));
  EXPECT_TRUE(takeArgs().empty());
  EXPECT_TRUE(takeLogs().empty());
  down(net.get());  // twice is harmless
  EXPECT_TRUE(takeArgs().empty());
  down(nullptr);
}

TEST_F(DarwinNetState, ExistingScopedRouteIsNeitherLoggedNorDeleted) {
  runner->Reply(kAddScopedEn0, "route: writing to routing socket: File exists\n"
                "add net default: gateway 192.168.1.1: File exists\n",
                base::Error::New("exit status 1"));
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(net->scoped.empty());
  down(net.get());
  EXPECT_EQ(takeArgs(), concat({{kAddScopedEn0}, kTunnel}));  // no delete
  EXPECT_TRUE(takeLogs().empty());
}

TEST_F(DarwinNetState, OtherAddFailureIsLoggedAndNotOwned) {
  runner->Reply(kAddScopedEn0, "route: bad address: en0\n", base::Error::New("exit status 68"));
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(net->scoped.empty());
  EXPECT_EQ(takeLogs(), std::vector<std::string>{
                            "route -q -n add -inet default 192.168.1.1 -ifscope en0: exit status 68: "
                            "route: bad address: en0"});
  runner->Reply(kDelScopedEn0, "not in table\n", base::Error::New("exit status 1"));
  // del's failure is logged alone: seen through refresh when the route moves away.
  net->scoped = {{kAfInet, "en0", "192.168.1.1"}};
  sys->dumps[2] = {};
  EXPECT_TRUE(refresh(*net));
  EXPECT_EQ(takeLogs(), std::vector<std::string>{
                            "route -q -n delete -inet default -ifscope en0: exit status 1: not in table"});
}

TEST_F(DarwinNetState, FailureMidwayIsReturnedAndDownUndoesThePartDone) {
  runner->Reply(kTunnel[1], "ifconfig: ioctl (SIOCAIFADDR): File exists\n", base::Error::New("exit status 1"));
  auto dns = std::make_shared<platform::NetworksetupDns>(runner);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mvnet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  env.dns = dns;
  env.savedDnsPath = (dir / "dns-saved.json").string();
  sys->dumps[30] = v6Via(4, "fe80:4::1");

  auto [net, err] = up(env, "utun5", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ifconfig utun5 inet6 fd52:6550:6174::2 prefixlen 64: exit status 1: "
                           "ifconfig: ioctl (SIOCAIFADDR): File exists");
  ASSERT_TRUE(net);
  EXPECT_FALSE(net->dns);
  const std::vector<std::string> addV6 = {"route", "-q", "-n", "add", "-inet6", "default",
                                          "fe80::1%en0", "-ifscope", "en0"};
  // Stopped at the failing command: no route of the tunnel, no DNS change.
  EXPECT_EQ(takeArgs(), (Args{kAddScopedEn0, addV6, kTunnel[0], kTunnel[1]}));
  auto added = takeWritten();
  EXPECT_EQ(added.size(), split::IranCount(false) + split::IranCount(true));

  down(net.get());
  EXPECT_EQ(takeArgs(), (Args{kDelScopedEn0,
                              {"route", "-q", "-n", "delete", "-inet6", "default", "-ifscope", "en0"}}));
  auto deleted = takeWritten();
  ASSERT_EQ(deleted.size(), added.size());
  for (std::size_t i = 0; i < deleted.size(); i++) {
    EXPECT_EQ(deleted[i].type, 2);
    EXPECT_EQ(deleted[i].dst, added[i].dst);
    EXPECT_EQ(deleted[i].gateway, added[i].gateway);
  }
  EXPECT_FALSE(std::filesystem::exists(env.savedDnsPath));
  std::filesystem::remove_all(dir);
}

TEST_F(DarwinNetState, DnsOverrideComesLastAndIsRestoredFirst) {
  runner->Reply({"networksetup", "-listallnetworkservices"},
                "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mvnet-dns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  env.dns = std::make_shared<platform::NetworksetupDns>(runner);
  env.savedDnsPath = (dir / "dns-saved.json").string();
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(net->dns);
  EXPECT_EQ(takeArgs(), concat({{kAddScopedEn0}, kTunnel,
                                {{"networksetup", "-listallnetworkservices"},
                                 {"networksetup", "-getdnsservers", "Wi-Fi"},
                                 {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"},
                                 {"dscacheutil", "-flushcache"},
                                 {"killall", "-HUP", "mDNSResponder"}}}));
  down(net.get());
  EXPECT_EQ(takeArgs(), (Args{{"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
                              {"dscacheutil", "-flushcache"},
                              {"killall", "-HUP", "mDNSResponder"},
                              kDelScopedEn0}));
  std::filesystem::remove_all(dir);
}

TEST_F(DarwinNetState, RefreshFollowsTheDefaultRoutes) {
  sys->dumps[30] = {};
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err);
  takeArgs();

  struct Step {
    const char* name;
    std::function<void()> change;
    bool changed;
    Args commands;
  };
  const std::vector<Step> steps = {
      {"v6_default_comes_up", [&] { sys->dumps[30] = v6Via(4, "fe80:4::1"); }, true,
       {{"route", "-q", "-n", "add", "-inet6", "default", "fe80::1%en0", "-ifscope", "en0"}}},
      {"nothing_changes", [] {}, false, {}},
      {"v4_moves_to_en1", [&] { sys->dumps[2] = v4Via(5, "10.1.0.1"); }, true,
       {kDelScopedEn0, {"route", "-q", "-n", "add", "-inet", "default", "10.1.0.1", "-ifscope", "en1"}}},
      {"v4_point_to_point", [&] { sys->dumps[2] = defaultRoute(6, 0x1, sin("0.0.0.0"), sdl(6)); }, true,
       {{"route", "-q", "-n", "delete", "-inet", "default", "-ifscope", "en1"},
        {"route", "-q", "-n", "add", "-inet", "default", "-interface", "ppp0", "-ifscope", "ppp0"}}},
      {"v4_gone", [&] { sys->dumps[2] = {}; }, true,
       {{"route", "-q", "-n", "delete", "-inet", "default", "-ifscope", "ppp0"}}},
      {"dump_fails_counts_as_none", [&] { sys->dumps.erase(2); }, false, {}},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(refresh(*net), s.changed) << s.name;
    EXPECT_EQ(takeArgs(), s.commands) << s.name;
  }
  EXPECT_EQ(net->scoped, (std::vector<DefRoute>{{kAfInet6, "en0", "fe80::1%en0"}}));
  EXPECT_EQ(net->last[kAfInet], DefRoute{});
  EXPECT_TRUE(takeLogs().empty());
}

TEST_F(DarwinNetState, DirectRoutesForEveryPrefixThroughTheGateway) {
  sys->dumps[30] = v6Via(4, "fe80:4::1");
  auto [net, err] = up(env, "utun5", true);
  ASSERT_FALSE(err);
  auto msgs = takeWritten();
  auto v4 = split::Iran(false);
  auto v6 = split::Iran(true);
  ASSERT_EQ(msgs.size(), v4.size() + v6.size());
  for (std::size_t i = 0; i < msgs.size(); i++) {
    bool isV6 = i >= v4.size();
    std::size_t k = isV6 ? i - v4.size() : i;
    const Msg& m = msgs[i];
    ASSERT_EQ(m.type, 1);
    ASSERT_EQ(m.seq, static_cast<int>(k + 1));  // each batch numbers from 1
    ASSERT_EQ(m.flags, 0x803u);
    ASSERT_EQ(m.dst, (isV6 ? v6[k] : v4[k]).String());
    if (isV6) {
      ASSERT_EQ(m.gateway.size(), 28u);
      EXPECT_EQ(Bytes(m.gateway.begin() + 8, m.gateway.begin() + 12), (Bytes{0xfe, 0x80, 0x00, 0x04}));
    } else {
      ASSERT_EQ(m.gateway, sin("192.168.1.1"));
    }
  }
  EXPECT_EQ(sys->opened, 2);
  EXPECT_EQ(sys->closed, 2);
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{
                            "direct: " + std::to_string(v4.size()) + " Iranian routes via en0 (0 failed)",
                            "direct: " + std::to_string(v6.size()) + " Iranian routes via en0 (0 failed)"}));
  EXPECT_EQ(net->direct[kAfInet].added, v4);
  EXPECT_EQ(net->direct[kAfInet].via, (DefRoute{kAfInet, "en0", "192.168.1.1"}));

  // The gateway changes: the old routes go (through the old gateway) before new ones come.
  sys->dumps[2] = v4Via(4, "192.168.1.254");
  EXPECT_TRUE(refresh(*net));
  msgs = takeWritten();
  ASSERT_EQ(msgs.size(), 2 * v4.size());
  EXPECT_EQ(msgs.front().type, 2);
  EXPECT_EQ(msgs.front().gateway, sin("192.168.1.1"));
  EXPECT_EQ(msgs[v4.size()].type, 1);
  EXPECT_EQ(msgs[v4.size()].seq, 1);
  EXPECT_EQ(msgs.back().gateway, sin("192.168.1.254"));
  takeLogs();

  down(net.get());
  msgs = takeWritten();
  EXPECT_EQ(msgs.size(), v4.size() + v6.size());
  for (const Msg& m : msgs) ASSERT_EQ(m.type, 2);
  EXPECT_TRUE(net->direct.empty());
}

TEST_F(DarwinNetState, DirectRouteOutcomes) {
  auto v4 = split::Iran(false);
  const std::string n = std::to_string(v4.size());

  // Without a gateway (a point-to-point link): flags 0x801 and a link-level gateway.
  Direct ptp = addDirect(env, kAfInet, "ppp0", "");
  auto msgs = takeWritten();
  ASSERT_EQ(msgs.size(), v4.size());
  EXPECT_EQ(msgs[0].flags, 0x801u);
  EXPECT_EQ(msgs[0].gateway[1], 18);
  EXPECT_EQ(msgs[0].gateway[2], 6);  // ppp0's index
  takeLogs();

  // Added twice: every route exists, none is owned, nothing fails.
  sys->writeResult = [](const Bytes&) { return EEXIST; };
  Direct again = addDirect(env, kAfInet, "en0", "192.168.1.1");
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(takeLogs(), std::vector<std::string>{"direct: 0 Iranian routes via en0 (0 failed)"});

  // Every second route refused: the first refusal logged, all counted, the rest owned.
  sys->writeResult = [](const Bytes& m) { return rd32(m, 20) % 2 == 0 ? ENETUNREACH : 0; };
  takeWritten();
  Direct half = addDirect(env, kAfInet, "en0", "192.168.1.1");
  EXPECT_EQ(takeWritten().size(), v4.size());
  std::size_t owned = (v4.size() + 1) / 2;
  EXPECT_EQ(half.added.size(), owned);
  EXPECT_EQ(half.added[1], v4[2]);
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{
                            "direct route " + v4[1].String() +
                                " via {af:2 ifname:en0 gateway:192.168.1.1}: network is unreachable",
                            "direct: " + std::to_string(owned) + " Iranian routes via en0 (" +
                                std::to_string(v4.size() - owned) + " failed)"}));

  // Deleting after the system flushed them: "no such process" for each, nothing logged.
  sys->writeResult = [](const Bytes&) { return ESRCH; };
  del(env, half);
  EXPECT_TRUE(half.added.empty());
  EXPECT_TRUE(takeLogs().empty());
  EXPECT_EQ(takeWritten().size(), owned);

  // Other refusals of a delete are each logged.
  ptp.added.resize(2);
  sys->writeResult = [](const Bytes&) { return EPERM; };
  del(env, ptp);
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{
                            "delete direct route " + v4[0].String() + ": operation not permitted",
                            "delete direct route " + v4[1].String() + ": operation not permitted"}));
  EXPECT_EQ(takeWritten().size(), 2u);

  // No routing socket: one line, an empty record; a delete keeps the record for later.
  sys->writeResult = nullptr;
  sys->openErr = EACCES;
  Direct none = addDirect(env, kAfInet, "en0", "192.168.1.1");
  EXPECT_TRUE(none.added.empty());
  EXPECT_EQ(none.via, (DefRoute{kAfInet, "en0", "192.168.1.1"}));
  Direct keep{{kAfInet, "en0", "192.168.1.1"}, {v4[0]}};
  del(env, keep);
  EXPECT_EQ(keep.added.size(), 1u);
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{"direct routes: socket: Permission denied",
                                                  "direct routes: socket: Permission denied"}));
  // An empty record needs no socket at all.
  Direct empty;
  del(env, empty);
  EXPECT_TRUE(takeLogs().empty());
  EXPECT_TRUE(takeWritten().empty());
}

TEST_F(DarwinNetState, ProtectBindsToTheDefaultInterface) {
  platform::NetBackend& net = *env.backend;
  sys->dumps[2] = {};
  EXPECT_EQ(protect(net, 9).Message(), "no default route");
  EXPECT_EQ(defaultIface(net).error().Message(), "no default route");
  EXPECT_TRUE(sys->opts.empty());

  // Only IPv6 has a default route: its interface.
  sys->dumps[30] = v6Via(5, "fe80:5::1");
  EXPECT_FALSE(protect(net, 9));
  sys->dumps[2] = v4Via(4, "192.168.1.1");
  EXPECT_FALSE(protect(net, 10));
  EXPECT_EQ(sys->opts, (std::vector<FakeSys::Opt>{{9, 0, 25, 5}, {9, 41, 125, 5}, {10, 0, 25, 4}, {10, 41, 125, 4}}));

  sys->optErr[25] = EINVAL;  // an IPv6 socket: IP_BOUND_IF refused, IPV6_BOUND_IF enough
  EXPECT_FALSE(protect(net, 11));
  sys->optErr[125] = ENOPROTOOPT;
  EXPECT_EQ(protect(net, 12).Message(), "bind to interface 4: invalid argument");

  // A utun default route (another VPN's) is never the physical one.
  sys->ifs[12] = "utun2";
  sys->dumps[2] = v4Via(12, "10.8.0.1");
  sys->dumps[30] = {};
  EXPECT_EQ(protect(net, 13).Message(), "no default route");
}

TEST_F(DarwinNetState, NetType) {
  const std::vector<std::string> list = {"networksetup", "-listallhardwareports"};
  const char* ports =
      "\nHardware Port: Ethernet\nDevice: en1\nEthernet Address: 00:00:00:00:00:01\n\n"
      "Hardware Port: Wi-Fi\nDevice: en0\nEthernet Address: 00:00:00:00:00:02\n\n"
      "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\n";
  struct Case {
    const char* name;
    Bytes dump;
    const char* output;
    bool fails;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"wifi", v4Via(4, "192.168.1.1"), ports, false, "wifi"},
           {"ethernet", v4Via(5, "10.0.0.1"), ports, false, "ethernet"},
           {"not_listed", v4Via(6, "10.0.0.1"), ports, false, "other"},
           {"networksetup_fails", v4Via(4, "192.168.1.1"), ports, true, "other"},
           {"device_line_must_match_exactly", v4Via(4, "192.168.1.1"),
            "Hardware Port: Wi-Fi\nDevice: en00\n", false, "other"},
           {"no_default_route", {}, ports, false, "none"},
       }) {
    sys->dumps[2] = c.dump;
    runner->Reply(list, c.output, c.fails ? base::Error::New("exit status 1") : base::Error{});
    EXPECT_EQ(netType(*env.backend), c.want) << c.name;
  }
}

TEST_F(DarwinNetState, FollowerRefreshesAndTellsTheEngine) {
  auto [net, err] = up(env, "utun5", false);
  ASSERT_FALSE(err);
  std::mutex mu;
  std::condition_variable cv;
  int hints = 0;
  NetFollower follower(*net, [&] {
    std::lock_guard lock(mu);
    hints++;
    cv.notify_all();
  }, std::chrono::milliseconds(20));
  {
    std::lock_guard lock(sys->mu);
    sys->dumps[2] = v4Via(5, "10.1.0.1");
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return hints > 0; }));
  lock.unlock();
  follower.Stop();
  std::lock_guard g(net->mu);
  EXPECT_EQ(net->scoped, (std::vector<DefRoute>{{kAfInet, "en1", "10.1.0.1"}}));
}

}  // namespace
}  // namespace mirvak::helper
