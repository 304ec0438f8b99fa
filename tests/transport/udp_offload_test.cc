// UDP batches with segmentation and receive offload: over loopback and over a veth pair
// between two namespaces of the test's own, with offload on, off by setting, and refused by
// the kernel (segments larger than the path's MTU: the kernel refuses the super-datagram and
// the datagrams go out singly, fragmented).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "test_util.h"
#include "transport/udp_batch.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace mirvak::transport {
namespace {

using testing::Pattern;
using testing::RunTask;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Where the two ends of a test live.
enum class Path { kLoopback, kVeth, kVethSmallMTU };

std::string pathName(Path p) {
  switch (p) {
    case Path::kLoopback: return "loopback";
    case Path::kVeth: return "veth";
    case Path::kVethSmallMTU: return "veth_mtu_1280";
  }
  return "?";
}

// Two namespaces joined by a veth pair (10.203.0.1 and 10.203.0.2), or, for loopback, a
// single namespace with lo up where both ends use 127.0.0.1. Sockets are made inside with
// In(); they stay in their namespace when the thread goes back.
class Lab {
 public:
  explicit Lab(Path path) {
    static std::atomic<int> seq{0};
    const std::string tag = "uo" + std::to_string(::getpid()) + "x" + std::to_string(seq++);
    a_ = tag + "a";
    b_ = tag + "b";
    ok_ = sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 &&
          sh("ip -n " + a_ + " link set lo up") == 0 && sh("ip -n " + b_ + " link set lo up") == 0;
    if (ok_ && path != Path::kLoopback) {
      ok_ = sh("ip link add " + tag + "p type veth peer name " + tag + "q") == 0 &&
            sh("ip link set " + tag + "p netns " + a_) == 0 &&
            sh("ip link set " + tag + "q netns " + b_) == 0 &&
            sh("ip -n " + a_ + " addr add 10.203.0.1/24 dev " + tag + "p") == 0 &&
            sh("ip -n " + b_ + " addr add 10.203.0.2/24 dev " + tag + "q") == 0 &&
            sh("ip -n " + a_ + " link set " + tag + "p up") == 0 &&
            sh("ip -n " + b_ + " link set " + tag + "q up") == 0;
      if (ok_ && path == Path::kVethSmallMTU) {
        ok_ = sh("ip -n " + a_ + " link set " + tag + "p mtu 1280") == 0 &&
              sh("ip -n " + b_ + " link set " + tag + "q mtu 1280") == 0;
      }
    }
    if (path == Path::kLoopback) b_ = a_;
    ipA_ = path == Path::kLoopback ? "127.0.0.1" : "10.203.0.1";
    ipB_ = path == Path::kLoopback ? "127.0.0.1" : "10.203.0.2";
    created_ = {tag + "a", tag + "b"};
  }
  ~Lab() {
    for (const auto& n : created_) sh("ip netns del " + n);
  }
  bool ok() const { return ok_; }

  // Runs f with the thread in namespace A or B.
  void InA(const std::function<void()>& f) const { in(a_, f); }
  void InB(const std::function<void()>& f) const { in(b_, f); }
  asio::ip::udp::endpoint EndA() const { return {asio::ip::make_address(ipA_), 0}; }
  asio::ip::udp::endpoint EndB() const { return {asio::ip::make_address(ipB_), 0}; }

 private:
  static void in(const std::string& ns, const std::function<void()>& f) {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(there, 0);
    ASSERT_EQ(::setns(there, CLONE_NEWNET), 0);
    f();
    ASSERT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(there);
    ::close(self);
  }

  std::string a_, b_, ipA_, ipB_;
  std::vector<std::string> created_;
  bool ok_ = false;
};

// A socket bound in a namespace, with large buffers so that nothing of a test's burst is
// dropped at the receiver.
asio::ip::udp::socket boundSocket(asio::io_context& io, const asio::ip::udp::endpoint& at) {
  asio::ip::udp::socket s(io, at);
  const int size = 16 << 20;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return s;
}

// The datagrams of the tests: runs of one size longer than a super-datagram may be (in
// segments and in bytes), runs ended by a shorter one, single odd sizes, empty datagrams,
// and a run of exactly 64.
std::vector<base::Bytes> mixedDatagrams() {
  std::vector<base::Bytes> out;
  std::uint8_t seed = 0;
  auto add = [&](std::size_t size, int count) {
    for (int i = 0; i < count; i++) out.push_back(Pattern(size, seed++));
  };
  add(1350, 100);  // over 64 segments and over 64 KiB
  add(1000, 20);
  add(37, 1);      // the short last segment of the run before
  add(0, 2);
  add(500, 64);
  add(500, 3);
  for (std::size_t s : {1u, 1350u, 2u, 999u, 1349u, 1350u, 1350u, 700u, 1350u}) add(s, 1);
  add(1350, 47);
  add(1349, 1);
  add(1200, 5);
  add(0, 1);
  add(1200, 5);
  add(1350, 200);
  return out;
}

struct Case {
  Path path;
  bool offload;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return pathName(info.param.path) + (info.param.offload ? "_offload" : "_plain");
}

class UDPOffloadTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<Lab>(GetParam().path);
    ASSERT_TRUE(lab_->ok()) << "could not build the namespaces";
    SetUDPOffload({GetParam().offload, GetParam().offload});
  }
  void TearDown() override { SetUDPOffload({}); }

  // Whether the sender is expected to build super-datagrams of full-size datagrams.
  bool segments() const {
    return GetParam().offload && GetParam().path != Path::kVethSmallMTU;
  }

  asio::io_context io_;
  std::unique_ptr<Lab> lab_;
};

// Sends the datagrams from a to b in batches of mixed lengths (as a driver hands them
// over) and reads each batch back; every datagram must arrive whole, once, in order.
void sendAndCompare(asio::io_context& io, Conn& a, Conn& b,
                    const std::vector<base::Bytes>& grams) {
  std::size_t at = 0, round = 0;
  const std::size_t lengths[] = {16, 200, 1, 64, 333, 7};
  while (at < grams.size()) {
    const std::size_t n = std::min(lengths[round++ % 6], grams.size() - at);
    const std::vector<base::ByteView> views(grams.begin() + static_cast<std::ptrdiff_t>(at),
                                            grams.begin() + static_cast<std::ptrdiff_t>(at + n));
    BatchResult r = RunTask(io, a.WritePackets(views));
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.sent, n);
    for (std::size_t i = 0; i < n; i++) {
      base::Bytes buf(kUDPReadSize);
      auto got = RunTask(io, b.ReadPacket(buf));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      buf.resize(*got);
      ASSERT_EQ(buf, grams[at + i]) << "datagram " << at + i;
    }
    at += n;
  }
}

TEST_P(UDPOffloadTest, MixedSizesArriveWholeAndInOrderBothWays) {
  std::optional<asio::ip::udp::socket> sa, sb;
  lab_->InA([&] { sa.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] { sb.emplace(boundSocket(io_, lab_->EndB())); });
  sa->connect(sb->local_endpoint());
  sb->connect(sa->local_endpoint());
  auto a = NewUDPConn(std::move(*sa));
  auto b = NewUDPConn(std::move(*sb));
  const auto grams = mixedDatagrams();
  sendAndCompare(io_, *a, *b, grams);
  sendAndCompare(io_, *b, *a, grams);
  // Offload as chosen; refused by the kernel where the device cannot checksum.
  EXPECT_EQ(OffloadOf(*a)->segmentation, segments());
  EXPECT_EQ(OffloadOf(*b)->segmentation, segments());
  EXPECT_EQ(OffloadOf(*a)->coalescing, GetParam().offload);
}

TEST_P(UDPOffloadTest, ALongDatagramIsCutToTheReadSize) {
  // With or without coalescing, a datagram over kUDPReadSize is handed out cut to it, and
  // the datagrams around it are whole.
  std::optional<asio::ip::udp::socket> sa, sb;
  lab_->InA([&] { sa.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] { sb.emplace(boundSocket(io_, lab_->EndB())); });
  sb->connect(sa->local_endpoint());
  const auto to = sb->local_endpoint();
  auto b = NewUDPConn(std::move(*sb));
  const std::vector<base::Bytes> sent = {Pattern(1350, 1), Pattern(3000, 2), Pattern(1350, 3),
                                         Pattern(kUDPReadSize, 4), Pattern(kUDPReadSize + 1, 5)};
  for (const auto& d : sent) sa->send_to(asio::buffer(d), to);
  for (const auto& d : sent) {
    base::Bytes buf(4096);
    auto got = RunTask(io_, b->ReadPacket(buf));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    buf.resize(*got);
    EXPECT_EQ(buf, base::Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(d.size(), kUDPReadSize))));
  }
}

TEST_P(UDPOffloadTest, ARefusalReportedByThePeerEndsTheBatch) {
  // The peer's port is closed: its ICMP refusal shows on the next send, also when that
  // send is a super-datagram, and is not lost.
  std::optional<asio::ip::udp::socket> sa;
  asio::ip::udp::endpoint gone;
  lab_->InA([&] { sa.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] {
    asio::ip::udp::socket s(io_, lab_->EndB());
    gone = s.local_endpoint();
  });
  sa->connect(gone);
  const int fd = sa->native_handle();
  auto a = NewUDPConn(std::move(*sa));
  ASSERT_FALSE(RunTask(io_, a->WritePacket(Pattern(100))));
  // Waits for the refusal to come back (a pending socket error shows as POLLERR without
  // being taken), however loaded the machine is.
  pollfd p{fd, 0, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no refusal came back";
  ASSERT_TRUE(p.revents & POLLERR);
  std::vector<base::Bytes> grams(10, Pattern(1350, 1));
  const std::vector<base::ByteView> views(grams.begin(), grams.end());
  BatchResult r = RunTask(io_, a->WritePackets(views));
  EXPECT_EQ(r.sent, 0u);
  ASSERT_TRUE(r.err);
  const std::string tail = ": connection refused";
  const std::string& msg = r.err.Message();
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

TEST_P(UDPOffloadTest, AFirewallDropOnThisHostLosesDatagramsNotTheConnection) {
  // A rule of the sending host that drops the datagrams (the send then fails with EPERM)
  // loses them as the network would: the writes report no error, and once the rule is
  // gone the same connection carries every datagram again.
  std::optional<asio::ip::udp::socket> sa, sb;
  lab_->InA([&] { sa.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] { sb.emplace(boundSocket(io_, lab_->EndB())); });
  sa->connect(sb->local_endpoint());
  sb->connect(sa->local_endpoint());
  const std::string port = std::to_string(sb->local_endpoint().port());
  const std::string table = "fwdrop" + std::to_string(::getpid());
  auto a = NewUDPConn(std::move(*sa));
  auto b = NewUDPConn(std::move(*sb));
  int added = -1;
  lab_->InA([&] {
    added = sh("nft add table inet " + table + " && nft add chain inet " + table +
               " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
               " out udp dport " + port + " drop");
  });
  ASSERT_EQ(added, 0) << "could not add the nft rule";
  const auto grams = mixedDatagrams();
  const std::vector<base::ByteView> views(grams.begin(), grams.end());
  BatchResult r = RunTask(io_, a->WritePackets(views));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.sent, grams.size());
  base::Error one = RunTask(io_, a->WritePacket(Pattern(100, 9)));
  EXPECT_FALSE(one) << one.Message();
  // Nothing got through.
  ASSERT_FALSE(b->SetDeadline(base::Now() + std::chrono::milliseconds(200)));
  base::Bytes buf(kUDPReadSize);
  auto got = RunTask(io_, b->ReadPacket(buf));
  EXPECT_FALSE(got.ok()) << "a dropped datagram arrived";
  ASSERT_FALSE(b->SetDeadline({}));
  lab_->InA([&] { EXPECT_EQ(sh("nft delete table inet " + table), 0); });
  sendAndCompare(io_, *a, *b, grams);
}

// What a receiver with coalescing on sees, read by the test's own code: each message with
// its segment size (0: a lone datagram).
struct Message {
  base::Bytes data;
  int segment = 0;
};

std::vector<Message> readCoalesced(int fd, std::size_t datagrams) {
  std::vector<Message> out;
  std::size_t seen = 0;
  while (seen < datagrams) {
    Message m;
    m.data.resize(65536);
    iovec v{m.data.data(), m.data.size()};
    alignas(cmsghdr) std::uint8_t ctrl[64];
    msghdr h{};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    const ssize_t n = ::recvmsg(fd, &h, 0);
    if (n < 0) break;
    m.data.resize(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        std::memcpy(&m.segment, CMSG_DATA(c), sizeof m.segment);
      }
    }
    seen += m.segment > 0 ? (m.data.size() + static_cast<std::size_t>(m.segment) - 1) /
                                static_cast<std::size_t>(m.segment)
                          : 1;
    out.push_back(std::move(m));
  }
  return out;
}

TEST_P(UDPOffloadTest, RunsLeaveAsSuperDatagramsWithAShortLastSegment) {
  // Ten full datagrams and a short one: one super-datagram of segment size 1350 whose last
  // segment has 200 bytes, when segmentation is on; eleven datagrams otherwise.
  std::optional<asio::ip::udp::socket> sa, sb;
  lab_->InA([&] { sa.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] { sb.emplace(boundSocket(io_, lab_->EndB())); });
  const int on = 1;
  ASSERT_EQ(::setsockopt(sb->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  sa->connect(sb->local_endpoint());
  auto a = NewUDPConn(std::move(*sa));
  std::vector<base::Bytes> grams;
  for (int i = 0; i < 10; i++) grams.push_back(Pattern(1350, static_cast<std::uint8_t>(i)));
  grams.push_back(Pattern(200, 99));
  const std::vector<base::ByteView> views(grams.begin(), grams.end());
  // Twice: the first send finds out whether the path refuses.
  for (int round = 0; round < 2; round++) {
    BatchResult r = RunTask(io_, a->WritePackets(views));
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.sent, grams.size());
    const auto msgs = readCoalesced(sb->native_handle(), grams.size());
    base::Bytes all, want;
    for (const auto& g : grams) want.insert(want.end(), g.begin(), g.end());
    for (const auto& m : msgs) all.insert(all.end(), m.data.begin(), m.data.end());
    EXPECT_EQ(all, want);
    if (segments()) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].segment, 1350);
      EXPECT_EQ(msgs[0].data.size(), 10u * 1350 + 200);
    } else {
      ASSERT_EQ(msgs.size(), grams.size());
      for (std::size_t i = 0; i < msgs.size(); i++) {
        EXPECT_EQ(msgs[i].segment, 0);
        EXPECT_EQ(msgs[i].data, grams[i]);
      }
    }
  }
}

TEST_P(UDPOffloadTest, OneBatchToSeveralPeersJoinsOnlyNeighboursToTheSamePeer) {
  // One unconnected sender, two receivers; same-size datagrams alternate between them in
  // runs, so joining across a change of peer would hand one peer the other's datagrams.
  std::optional<asio::ip::udp::socket> sender, p, q;
  lab_->InA([&] { sender.emplace(boundSocket(io_, lab_->EndA())); });
  lab_->InB([&] {
    p.emplace(boundSocket(io_, lab_->EndB()));
    q.emplace(boundSocket(io_, lab_->EndB()));
  });
  const UDPOffload got = EnableUDPOffload(sender->native_handle(), CurrentUDPOffload());
  UDPBatchSender tx(got.segmentation);
  const auto pe = p->local_endpoint(), qe = q->local_endpoint();
  const UDPPeer toP{pe.data(), static_cast<socklen_t>(pe.size()), {}};
  const UDPPeer toQ{qe.data(), static_cast<socklen_t>(qe.size()), {}};
  std::vector<base::Bytes> data;
  std::vector<const UDPPeer*> who;
  std::uint8_t seed = 0;
  for (auto [peer, count] : {std::pair{&toP, 5}, {&toQ, 5}, {&toP, 3}, {&toQ, 1}, {&toP, 70},
                             {&toQ, 2}}) {
    for (int i = 0; i < count; i++) {
      data.push_back(Pattern(1300, seed++));
      who.push_back(peer);
    }
  }
  std::vector<UDPDatagram> batch;
  for (std::size_t i = 0; i < data.size(); i++) batch.push_back({data[i], who[i]});
  UDPSendResult r = tx.Send(sender->native_handle(), batch);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.sent, batch.size());
  for (auto* rx : {&*p, &*q}) {
    const UDPPeer* peer = rx == &*p ? &toP : &toQ;
    for (std::size_t i = 0; i < data.size(); i++) {
      if (who[i] != peer) continue;
      base::Bytes buf(2048);
      rx->non_blocking(false);
      buf.resize(rx->receive(asio::buffer(buf)));
      ASSERT_EQ(buf, data[i]) << "datagram " << i;
    }
    rx->non_blocking(true);
    base::Bytes extra(2048);
    std::error_code ec;
    rx->receive(asio::buffer(extra), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a datagram too many";
  }
  if (segments()) {
    EXPECT_GT(tx.SuperDatagrams(), 0u);
  } else {
    EXPECT_EQ(tx.SuperDatagrams(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UDPOffloadTest,
                         ::testing::Values(Case{Path::kLoopback, true},
                                           Case{Path::kLoopback, false},
                                           Case{Path::kVeth, true}, Case{Path::kVeth, false},
                                           Case{Path::kVethSmallMTU, true}),
                         caseName);

}  // namespace
}  // namespace mirvak::transport
