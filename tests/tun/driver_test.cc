// The device adapter and the driver on a real TUN device. Each test process moves into a
// network namespace of its own (unshare), so the device, its address and its route exist
// only there; the kernel's own sockets in that namespace are the peers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tun_device.h"
#include "tun/device.h"
#include "tun/driver.h"
#include "tun/packet.h"
#include "pair_device.h"
#include "stack_harness.h"

namespace mirvak::tun {
namespace {

using testing::MakeUdp;
using testing::V4;

// A counter of the kernel's TCP in this namespace (TcpExt of /proc/net/netstat).
std::uint64_t tcpExt(const std::string& name) {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, val;
    while (n >> key && v >> val) {
      if (key == name) return std::stoull(val);
    }
  }
  ADD_FAILURE() << "no TcpExt counter " << name;
  return 0;
}

// Collects a UDP flow's datagrams as text.
class UdpSink final : public UdpEvents {
 public:
  void OnReadable(UdpFlow& f) override {
    std::uint8_t b[2048];
    while (auto n = f.Recv(b)) {
      got.emplace_back(reinterpret_cast<char*>(b), std::min(*n, sizeof b));
      if (onDatagram) onDatagram(f, got.back());
    }
  }
  std::vector<std::string> got;
  std::function<void(UdpFlow&, const std::string&)> onDatagram;
};

using testing::PairDevice;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "unshare";
    // The namespace's own /sys/class/net, as `ip netns exec` gives its programs (the
    // device's NAPI switch is there).
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    umount2("/sys", MNT_DETACH);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    // No IPv6 chatter (router solicitations) on the new device.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
  }
  // Brings the device up with a route for 198.51.100.0/24 into it.
  void route(const std::string& dev) {
    ASSERT_EQ(std::system(("ip link set lo up && ip addr replace 198.18.0.1/32 dev lo && ip link set " +
                           dev + " up && ip route replace 198.51.100.0/24 dev " + dev)
                              .c_str()),
              0);
  }
  // A UDP datagram from the namespace to 198.51.100.7:port.
  static void sendUdp(std::uint16_t port, const std::string& data) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
    sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
  }
  void runFor(asio::io_context& io, std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
};

TEST_F(DriverTest, AdapterHandsOutOneBatchPacketByPacket) {
  auto opened = Open("", 1500, false);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->name.rfind("tun", 0), 0u);
  route(opened->name);
  auto* adapter = static_cast<Adapter*>(opened->device.get());
  for (const char* d : {"one", "two", "three"}) sendUdp(9, d);
  usleep(100000);
  std::uint8_t buf[1600];
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto r = adapter->Read(buf);
    ASSERT_TRUE(r);
    ASSERT_GT(*r, 28u);
    got.emplace_back(reinterpret_cast<char*>(buf) + 28, *r - 28);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(adapter->batchReads(), 1u);  // one device read for the batch of three
  // Nothing more waits.
  auto none = adapter->Read(buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // A buffer smaller than the packet takes its first bytes.
  sendUdp(9, "a longer datagram");
  usleep(50000);
  auto cut = adapter->Read({buf, 10});
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, 10u);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_FALSE(adapter->Close());
}

// The Linux device's batch write (one system call for many packets, where the kernel
// allows it): the kernel receives every packet of a batch in the batch's order, across the
// batch's 64-packet chunks, and a packet it refuses is lost alone.
TEST_F(DriverTest, BatchWriteKeepsOrderAndLosesARefusedPacketAlone) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "with offloads" : "without offloads");
    auto dev = platform::CreateTUN(offload ? "mtw1" : "mtw0", 1500, offload, true);
    ASSERT_TRUE(dev) << dev.error().Message();
    route((*dev)->Name());
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9100);
    inet_pton(AF_INET, "198.18.0.1", &at.sin_addr);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int big = 1 << 22;
    setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const std::size_t head = platform::kTunHeadroom;
    const int count = 150;  // three chunks of the ring
    const int refused = 70;  // no IP version the kernel knows: EINVAL
    std::vector<base::Bytes> bufs;
    std::vector<base::MutableByteView> views;
    std::vector<std::string> want;
    for (int i = 0; i < count; i++) {
      const std::string text = "packet " + std::to_string(i);
      base::Bytes ip = MakeUdp(V4(198, 51, 100, 7), 5000, V4(198, 18, 0, 1), 9100, text);
      if (i == refused) ip[0] = 0x15;
      else want.push_back(text);
      base::Bytes b(head + ip.size(), 0);  // a zero virtio-net header: a plain packet
      std::memcpy(b.data() + head, ip.data(), ip.size());
      bufs.push_back(std::move(b));
    }
    for (auto& b : bufs) views.emplace_back(b.data(), b.size());
    auto r = (*dev)->Write(views, head);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, static_cast<std::size_t>(count));

    std::vector<std::string> got;
    timeval tv{2, 0};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[2048];
    while (got.size() < want.size()) {
      const ssize_t n = recv(u, b, sizeof b, 0);
      if (n <= 0) break;
      got.emplace_back(b, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, want);
    close(u);
    EXPECT_FALSE((*dev)->Close());
    // A closed device refuses the batch as a whole.
    EXPECT_FALSE((*dev)->Write(views, head));
  }
}

TEST_F(DriverTest, StackServesTcpUdpAndPingsThroughTheDevice) {
  for (int mode = 0; mode < 4; mode++) {
    // Offloads or not; device reads and writes on threads of their own or on the loop.
    const bool offload = mode & 1;
    const bool threads = mode & 2;
    SCOPED_TRACE(std::string(offload ? "with offloads" : "without offloads") +
                 (threads ? ", I/O threads" : ", I/O on the loop"));
    auto opened = Open("mtt" + std::to_string(mode), 1500, offload);
    ASSERT_TRUE(opened) << opened.error().Message();
    route(opened->name);
    asio::io_context io;
    std::vector<Tuple> tcp, udp;
    std::vector<std::uint8_t> pingTypes;
    int otherIpv4 = 0;
    Config cfg;  // MTU 0: 1500
    cfg.ioThreads = threads;
    cfg.OnTcp = [&](TcpConn& c) {
      tcp.push_back(c.tuple());
      return false;  // refused: the client sees a reset
    };
    cfg.OnUdp = [&](UdpFlow& f) {
      udp.push_back(f.tuple());
      return false;  // refused: port unreachable
    };
    cfg.PingHandle = [&](base::ByteView p) {
      IpPacket ip;
      if (ParseIp(p, ip) == Drop::kNone && ip.protocol == kProtoIcmp && !ip.transport.empty() &&
          ip.transport[0] == 8) {
        pingTypes.push_back(ip.transport[0]);
        return true;
      }
      otherIpv4++;
      return false;
    };
    const bool segmentation = opened->device->Segmentation();
    auto started = Stack::Start(io.get_executor(), std::move(opened->device), cfg);
    ASSERT_TRUE(started) << started.error().Message();
    std::shared_ptr<Stack> stack = std::move(*started);
    EXPECT_EQ(stack->readBufferSize(), segmentation ? 65535u : 1564u);
    EXPECT_EQ(segmentation, offload);  // this kernel takes the offloads

    // TCP: connect to any address and port; the refusal comes back as a reset.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    runFor(io, std::chrono::milliseconds(200));
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].dst.String(), "198.51.100.7:443");
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, ECONNREFUSED);
    close(s);

    // UDP: refused, answered as a closed port (a connected socket sees the error).
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    to.sin_port = htons(5353);
    connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to);
    send(u, "q", 1, 0);
    runFor(io, std::chrono::milliseconds(200));
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].dst.String(), "198.51.100.7:5353");
    char b[16];
    EXPECT_EQ(recv(u, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(u);

    // An echo request goes to the ping hook and never reaches the stack.
    const auto inBefore = stack->core().counters().packetsIn;
    EXPECT_EQ(std::system("ping -c 1 -W 1 198.51.100.7 >/dev/null 2>&1 &"), 0);
    runFor(io, std::chrono::milliseconds(300));
    EXPECT_EQ(pingTypes.size(), 1u);
    EXPECT_EQ(stack->core().counters().packetsIn, inBefore);
    EXPECT_EQ(stack->counters().pings, 1u);

    // Close twice: both succeed, the tasks end and the loop runs dry.
    EXPECT_FALSE(stack->Close());
    EXPECT_FALSE(stack->Close());
    EXPECT_TRUE(stack->closed());
    io.restart();
    const auto handlers = io.run_for(std::chrono::seconds(2));
    (void)handlers;
    EXPECT_TRUE(io.stopped());  // nothing left: read, write and timer tasks have ended
    EXPECT_EQ(stack.use_count(), 1);
  }
}

// Echoes what it reads, straight from the receive buffer into the send buffer; half-closes
// after the peer's FIN once everything went back.
class EchoHandler final : public TcpEvents {
 public:
  void OnReadable(TcpConn& c) override { pump(c); }
  void OnWritable(TcpConn& c) override { pump(c); }
  void pump(TcpConn& c) {
    for (;;) {
      auto v = c.ReadableViews();
      if (v[0].empty()) {
        if (c.Read({}).status == Io::kEof && !closed) {
          closed = true;
          c.CloseWrite();
        }
        return;
      }
      IoResult w = c.Write(v[0]);
      if (w.status != Io::kOk || w.n == 0) return;
      c.Consume(w.n);
    }
  }
  bool closed = false;
};

// The receive work behind the device's writes runs in a kernel thread (threaded NAPI) when
// asked for and the kernel and the namespace's /sys allow it; otherwise the device is the
// plain one.
TEST_F(DriverTest, ReceiveThreadWhereTheKernelAllowsIt) {
  struct Case {
    const char* name;
    bool ask;
    bool hideSys;  // /sys shows nothing of the device: the switch cannot be reached
    bool want;
  };
  const Case cases[] = {
      {"asked for", true, false, true},
      {"not asked for", false, false, false},
      {"asked for, no /sys to switch it", true, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hideSys) {
      ASSERT_EQ(mount("none", "/sys", "tmpfs", 0, nullptr), 0);
    }
    const std::string name = "mtr" + std::to_string(i++);
    auto opened = Open(name, 1500, false, c.ask);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->name, name);
    EXPECT_EQ(opened->device->ReceiveThread(), c.want);
    if (c.hideSys) {
      ASSERT_EQ(umount2("/sys", MNT_DETACH), 0);
    }
    std::ifstream f("/sys/class/net/" + name + "/threaded");
    std::string v;
    ASSERT_TRUE(std::getline(f, v));
    EXPECT_EQ(v, c.want ? "1" : "0");
    EXPECT_FALSE(opened->device->Close());
  }
}

TEST_F(DriverTest, BytesCrossTheDeviceBothWaysByteExact) {
  for (int mode = 0; mode < 8; mode++) {
    const bool offload = mode & 1;
    const bool threads = mode & 2;
    const bool rxThread = mode & 4;
    SCOPED_TRACE(std::string(offload ? "with offloads" : "without offloads") +
                 (threads ? ", I/O threads" : ", I/O on the loop") +
                 (rxThread ? ", kernel receive thread" : ""));
    auto opened = Open("mte" + std::to_string(mode), 1500, offload, rxThread);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->device->ReceiveThread(), rxThread);
    route(opened->name);
    asio::io_context io;
    EchoHandler echo;
    std::vector<TcpConn*> conns;
    Config cfg;
    cfg.ioThreads = threads;
    cfg.OnTcp = [&](TcpConn& c) {
      c.SetEvents(&echo);
      conns.push_back(&c);
      return true;
    };
    auto started = Stack::Start(io.get_executor(), std::move(opened->device), cfg);
    ASSERT_TRUE(started) << started.error().Message();
    std::shared_ptr<Stack> stack = std::move(*started);
    // The device neither drops nor reorders, so the kernel's receiver must see every segment
    // in order, whichever of the loop and the writer thread wrote it.
    const std::uint64_t ofo0 = tcpExt("TCPOFOQueue");

    // A kernel client sends 8 MiB of a pattern, half-closes and reads the echo to its end.
    const std::size_t total = 8 << 20;
    std::string sent(total, '\0');
    for (std::size_t i = 0; i < total; i++) sent[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    std::string got;
    std::atomic<bool> done{false};
    std::thread client([&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      inet_pton(AF_INET, "198.51.100.9", &to.sin_addr);
      timeval tv{10, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::thread reader([&] {
          char b[65536];
          for (;;) {
            const ssize_t n = recv(s, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<std::size_t>(n));
          }
        });
        std::size_t off = 0;
        while (off < total) {
          const ssize_t n = send(s, sent.data() + off, std::min<std::size_t>(total - off, 1 << 16), 0);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        shutdown(s, SHUT_WR);
        reader.join();
      }
      close(s);
      done = true;
    });
    for (int i = 0; i < 300 && !done; i++) runFor(io, std::chrono::milliseconds(100));
    client.join();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the echo differs from what was sent";
    EXPECT_EQ(tcpExt("TCPOFOQueue"), ofo0) << "segments reached the kernel out of order";
    if (threads) {
      // Both wrote: the loop while the writer held nothing, the writer the rest.
      EXPECT_GT(stack->counters().directWrites, 0u);
      EXPECT_GT(stack->counters().writerPackets, 0u);
    }
    conns[0]->Close();
    EXPECT_FALSE(stack->Close());
  }
}

// Light traffic is read by the loop itself; a burst is handed to the reader thread, which
// gives reading back once the device is quiet. Every datagram enters the stack in the order
// the device gave it, across both hand-overs.
TEST_F(DriverTest, LoopReadsLightTrafficTheReaderABurstInOrder) {
  auto opened = Open("mtl0", 1500, false);
  ASSERT_TRUE(opened) << opened.error().Message();
  route(opened->name);
  asio::io_context io;
  UdpSink sink;
  Config cfg;
  cfg.OnUdp = [&](UdpFlow& f) {
    f.SetEvents(&sink);
    sink.OnReadable(f);  // the first datagram is the handler's to take here
    return true;
  };
  auto started = Stack::Start(io.get_executor(), std::move(opened->device), cfg);
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<Stack> stack = std::move(*started);
  // One socket: every datagram is of one flow.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int next = 0;
  std::vector<std::string> want;
  auto sendSome = [&](int n) {
    for (int i = 0; i < n; i++, next++) {
      want.push_back("datagram " + std::to_string(next));
      ASSERT_EQ(send(u, want.back().data(), want.back().size(), 0),
                static_cast<ssize_t>(want.back().size()));
    }
  };

  for (int i = 0; i < 3; i++) {
    sendSome(1);
    runFor(io, std::chrono::milliseconds(30));
  }
  const DriverCounters light = stack->counters();
  EXPECT_EQ(light.loopReads, 3u);
  EXPECT_EQ(light.readerTurns, 0u);
  EXPECT_EQ(light.batches, 0u);  // nothing came through the reader thread

  sendSome(300);  // queued in the device before the loop runs again
  runFor(io, std::chrono::milliseconds(300));
  const DriverCounters burst = stack->counters();
  EXPECT_EQ(burst.readerTurns, 1u);
  EXPECT_GT(burst.batches, 0u);
  EXPECT_GT(burst.loopReads, light.loopReads);  // the first ones, before the hand-over
  EXPECT_LT(burst.loopReads, light.loopReads + 300);

  // Quiet for longer than the reader waits: the next datagram is the loop's again.
  runFor(io, std::chrono::milliseconds(100));
  sendSome(1);
  runFor(io, std::chrono::milliseconds(50));
  const DriverCounters after = stack->counters();
  EXPECT_EQ(after.loopReads, burst.loopReads + 1);
  EXPECT_EQ(after.batches, burst.batches);
  EXPECT_EQ(after.readerTurns, 1u);

  EXPECT_EQ(stack->core().counters().udpDrops, 0u);
  EXPECT_EQ(sink.got, want);
  close(u);
  EXPECT_FALSE(stack->Close());
  io.restart();
  io.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(io.stopped());
}

// Output toward a device that fills up: a packet the loop cannot write goes to the writer
// with everything behind it, the writer waits for room, and the program's side receives
// every packet once, in the order the stack sent them.
class PairTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    filler_ = dup(fds[0]);  // writes into the device's direction, to fill it
    Config cfg;
    cfg.OnUdp = [this](UdpFlow& f) {
      f.SetEvents(&sink_);
      sink_.OnReadable(f);  // the first datagram is the handler's to take here
      return true;
    };
    // Each request "burst N" is answered with N numbered datagrams at once.
    sink_.onDatagram = [this](UdpFlow& f, const std::string& d) {
      const int n = std::stoi(d.substr(6));
      for (int i = 0; i < n; i++) {
        EXPECT_FALSE(f.Send(base::AsBytes("answer " + std::to_string(sent_++))));
      }
    };
    auto started = Stack::Start(io_.get_executor(), std::make_unique<PairDevice>(fds[0]), cfg);
    ASSERT_TRUE(started) << started.error().Message();
    stack_ = std::move(*started);
  }
  void TearDown() override {
    if (stack_) (void)stack_->Close();
    if (peer_ >= 0) close(peer_);
    if (filler_ >= 0) close(filler_);
  }
  void request(int n) {
    const base::Bytes p = MakeUdp(V4(10, 0, 0, 1), 5000, V4(192, 0, 2, 1), 7,
                                  "burst " + std::to_string(n));
    ASSERT_EQ(send(peer_, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // Fills the device's direction until it takes no more; returns how many it took.
  int fill() {
    int n = 0;
    while (send(filler_, "fill", 4, MSG_DONTWAIT) == 4) n++;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
  // Reads what the device has written so far: answers' texts into out in the order read;
  // fill datagrams are counted.
  void drainPeer(std::vector<std::string>& out, int& fills) {
    std::uint8_t b[2048];
    for (;;) {
      const ssize_t n = recv(peer_, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) return;
      if (n == 4 && std::memcmp(b, "fill", 4) == 0) {
        fills++;
        continue;
      }
      IpPacket ip;
      UdpDatagram ud;
      EXPECT_EQ(ParseIp({b, static_cast<std::size_t>(n)}, ip), Drop::kNone);
      EXPECT_EQ(ParseUdp(ip, ud), Drop::kNone);
      out.emplace_back(reinterpret_cast<const char*>(ud.data.data()), ud.data.size());
    }
  }
  // Reads what the device wrote (running the loop between reads) until `answers` answers
  // came or 5 s passed.
  std::vector<std::string> readAnswers(int answers, int& fills) {
    std::vector<std::string> out;
    for (int round = 0; round < 500 && static_cast<int>(out.size()) < answers; round++) {
      runFor(io_, std::chrono::milliseconds(10));  // first: the request is read and answered
      drainPeer(out, fills);
    }
    return out;
  }
  static std::vector<std::string> answers(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; i++) v.push_back("answer " + std::to_string(i));
    return v;
  }

  asio::io_context io_;
  UdpSink sink_;
  std::shared_ptr<Stack> stack_;
  int peer_ = -1, filler_ = -1;
  int sent_ = 0;
};

TEST_F(PairTest, FullDeviceHandsTheRestToTheWriterInOrder) {
  struct Case {
    const char* name;
    bool fullFirst;  // the device is full when the answers come
    int n;
    bool loopWrites;  // the loop writes them all itself (light, and the device takes them)
  };
  const Case cases[] = {
      {"a few, written by the loop", false, 3, true},
      {"a few, the device full: the writer waits for room", true, 3, false},
      {"a burst, handed to the writer", false, 40, false},
      {"a burst, the device full", true, 40, false},
      {"a few again, by the loop", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverCounters before = stack_->counters();
    const int filled = c.fullFirst ? fill() : 0;
    if (c.fullFirst) {
      ASSERT_GT(filled, 0);
    }
    const int from = sent_;
    request(c.n);
    int fills = 0;
    std::vector<std::string> got = readAnswers(c.n, fills);
    EXPECT_EQ(got, answers(from, from + c.n));
    EXPECT_EQ(fills, filled);
    runFor(io_, std::chrono::milliseconds(20));  // written packets back to the pool
    const DriverCounters after = stack_->counters();
    const std::uint64_t direct = after.directWrites - before.directWrites;
    const std::uint64_t handed = after.writerPackets - before.writerPackets;
    EXPECT_EQ(direct, c.loopWrites ? static_cast<std::uint64_t>(c.n) : 0u);
    EXPECT_EQ(handed, c.loopWrites ? 0u : static_cast<std::uint64_t>(c.n));
    if (c.fullFirst) {
      EXPECT_GT(after.deviceFull, before.deviceFull);
    }
  }
  EXPECT_EQ(stack_->core().counters().outputDrops, 0u);
}

// Close while the writer still holds packets for a device that takes none: Close returns,
// every task ends, and what reached the device is a prefix of the answers in order.
TEST_F(PairTest, CloseWithPacketsPendingForAFullDevice) {
  const int filled = fill();
  ASSERT_GT(filled, 0);
  request(30);
  runFor(io_, std::chrono::milliseconds(50));
  EXPECT_EQ(stack_->counters().writerPackets, 30u);
  EXPECT_GT(stack_->counters().deviceFull, 0u);
  EXPECT_FALSE(stack_->Close());
  EXPECT_FALSE(stack_->Close());
  io_.restart();
  io_.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io_.stopped());
  EXPECT_EQ(stack_.use_count(), 1);
  int fills = 0;
  std::vector<std::string> got;
  drainPeer(got, fills);
  EXPECT_EQ(fills, filled);
  EXPECT_LE(got.size(), 30u);
  EXPECT_EQ(got, answers(0, static_cast<int>(got.size())));
}

}  // namespace
}  // namespace mirvak::tun
