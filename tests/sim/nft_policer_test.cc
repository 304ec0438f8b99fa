// The simulator's policer against the real one: nftables' byte limit in a network namespace
// of the test's own. The same packets, at the same moments, go through both; the model must
// let the same packets through as the kernel's token bucket did.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/link.h"
#include "sim/simulator.h"

namespace mirvak::sim {
namespace {

constexpr int kPayload = 1000;     // UDP payload; the policer sees 1028 bytes (IPv4 + UDP)
constexpr double kRate = 2500.0 * 1024;  // nft's 2500 kbytes/second, in bytes per second
constexpr std::int64_t kBurst = 100 * 1024;

std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A namespace with loopback up and the policer on UDP port 9 of its output hook; the calling
// thread lives in it until the fixture ends.
class NftPolicer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || run("command -v nft >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root and nft";
    }
    ns_ = "msimnft" + std::to_string(getpid());
    ASSERT_EQ(run("ip netns add " + ns_), 0);
    made_ = true;
    ASSERT_EQ(run("ip -n " + ns_ + " link set lo up"), 0);
    ASSERT_EQ(run("ip netns exec " + ns_ +
                  " nft 'add table inet t; add chain inet t out { type filter hook output "
                  "priority 0; }; add rule inet t out udp dport 9 limit rate over 2500 "
                  "kbytes/second burst 100 kbytes counter drop'"),
              0);
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_) run("ip netns del " + ns_);
  }
  std::string ns_;
  bool made_ = false;
  int home_ = -1;
};

struct Offer {
  std::int64_t at;  // ns since the first
  std::uint32_t id;
};

// The ids of the offers that the model lets through with the given bucket.
std::set<std::uint32_t> modelPasses(const std::vector<Offer>& offers, std::int64_t bucket) {
  Simulator sim(1);
  DatagramLinkConfig cfg;
  cfg.policerBitsPerSecond = kRate * 8;
  cfg.policerBucketBytes = bucket;
  cfg.policerOverheadBytes = kIPv4UDPHeaderBytes;
  DatagramLink link(sim, cfg, 1);
  std::set<std::uint32_t> got;
  link.SetReceiver([&](base::Bytes b) {
    std::uint32_t id = 0;
    std::memcpy(&id, b.data(), sizeof id);
    got.insert(id);
  });
  for (const Offer& o : offers) {
    sim.At(Simulator::Start() + Duration{o.at}, [&link, id = o.id] {
      base::Bytes b(kPayload);
      std::memcpy(b.data(), &id, sizeof id);
      link.Send(std::move(b));
    });
  }
  sim.RunFor(std::chrono::seconds(10));
  return got;
}

// The largest difference, over every run of 100 consecutive ids, between how many of them
// each set holds. Where packets come at twice the rate every other one passes, and which of
// two neighbours does turns on microseconds (the kernel's clock against the one read before
// each send); how many pass in a stretch does not.
std::size_t windowDifference(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b,
                             std::uint32_t n) {
  std::size_t worst = 0;
  for (std::uint32_t from = 0; from + 100 <= n; from += 10) {
    std::size_t ca = 0, cb = 0;
    for (std::uint32_t i = from; i < from + 100; i++) {
      ca += a.count(i);
      cb += b.count(i);
    }
    worst = std::max(worst, ca > cb ? ca - cb : cb - ca);
  }
  return worst;
}

// A full bucket met by a burst far beyond it, then an offer at twice the rate, a pause that
// refills part of the bucket, and another burst. The kernel's bucket holds one second of the
// rate plus the burst: about 2.66 MB pass at once, not the 100 kbytes that the rule's
// `burst` alone would suggest.
TEST_F(NftPolicer, ModelPassesWhatTheKernelPasses) {
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  int big = 256 << 20;
  ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::vector<Offer> offers;
  std::vector<std::uint8_t> buf(kPayload, 0x5a);
  std::uint32_t id = 0;
  const std::int64_t t0 = monoNs();
  auto send = [&] {
    std::memcpy(buf.data(), &id, sizeof id);
    offers.push_back({monoNs() - t0, id});
    // A packet that the output hook drops fails the send with EPERM.
    const ssize_t n =
        sendto(tx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n != static_cast<ssize_t>(buf.size()) && !(n < 0 && errno == EPERM)) {
      ADD_FAILURE() << "sendto: " << std::strerror(errno);
    }
    id++;
  };
  auto pacedFor = [&](std::int64_t gapNs, std::int64_t lengthNs) {
    const std::int64_t from = monoNs();
    for (std::int64_t next = from; next < from + lengthNs; next += gapNs) {
      while (monoNs() < next) {
      }
      send();
    }
  };
  for (int i = 0; i < 4000; i++) send();  // the burst: 4.1 MB as fast as the loop goes
  pacedFor(200000, 300000000);            // 5 MB/s for 0.3 s: twice the rate
  usleep(400000);                         // refills about 1 MB
  for (int i = 0; i < 2000; i++) send();

  std::set<std::uint32_t> real;
  for (;;) {
    std::uint32_t got = 0;
    std::vector<std::uint8_t> in(kPayload + 16);
    const ssize_t n = recv(rx, in.data(), in.size(), MSG_DONTWAIT);
    if (n < 0) break;
    ASSERT_EQ(n, kPayload);
    std::memcpy(&got, in.data(), sizeof got);
    // Every byte of what arrived is what was sent.
    std::memcpy(buf.data(), &got, sizeof got);
    ASSERT_EQ(std::memcmp(in.data(), buf.data(), kPayload), 0);
    real.insert(got);
  }
  close(rx);
  close(tx);

  const std::set<std::uint32_t> model = modelPasses(offers, NftLimitBucketBytes(kRate, kBurst));
  const std::set<std::uint32_t> burstOnly = modelPasses(offers, kBurst);
  const auto n = static_cast<std::uint32_t>(offers.size());
  std::printf("offered %u, kernel passed %zu, model %zu (worst window %zu), burst-only bucket %zu\n",
              n, real.size(), model.size(), windowDifference(real, model, n), burstOnly.size());
  // The first burst: about 2.66 MB of 1028-byte packets pass before the first drop.
  std::uint32_t firstDrop = 0;
  while (real.count(firstDrop) != 0) firstDrop++;
  EXPECT_GT(firstDrop, 2550u);
  // The same packets pass in the burst, and as many in every stretch after it.
  for (std::uint32_t i = 0; i < 2500; i++) ASSERT_EQ(model.count(i), 1u) << i;
  EXPECT_LE(windowDifference(real, model, n), 3u);
  const auto diff = static_cast<std::int64_t>(real.size()) - static_cast<std::int64_t>(model.size());
  EXPECT_LE(std::abs(diff), 10);
  // A bucket of the burst alone passes far too little.
  EXPECT_LT(burstOnly.size() + 2000, real.size());
}

}  // namespace
}  // namespace mirvak::sim
