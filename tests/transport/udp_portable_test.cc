// The batched UDP I/O of systems without sendmmsg and offloads (macOS), built here from the
// same source with MIRVAK_UDP_PORTABLE: one sendmsg or recvmsg per datagram, over loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "transport/udp_batch.h"

namespace mirvak::transport {
namespace {

// Byte i is (i * 7 + seed) % 253, so pattern(3, 1) is 1, 8, 15. Different seeds below 253 give a
// different first byte, which makes swapped datagrams of equal length compare unequal; with n = 0
// the seed has no effect.
base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 253);
  return b;
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
struct Sock {
  // The port is left at zero for bind, so addr names no usable destination until getsockname
  // overwrites it with the chosen port.
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sock() { ::close(fd); }
  // The result points into this object's addr, so the Sock must stay alive and in place while the
  // peer is used.
  UDPPeer peer() const {
    return UDPPeer{reinterpret_cast<const sockaddr*>(&addr), sizeof addr, {}};
  }
  // Blocks until a datagram is queued, so a lost one hangs the test. An error and an empty
  // datagram both come back as empty bytes.
  base::Bytes recv() const {
    base::Bytes b(4096);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  int fd = -1;
  sockaddr_in addr{};
};

TEST(UDPPortable, NoOffloadAndOneCallPerDatagramToEachPeer) {
  Sock tx, p, q;
  EXPECT_FALSE(EnableUDPOffload(tx.fd, {true, true}).segmentation);
  EXPECT_FALSE(EnableUDPOffload(p.fd, {true, true}).coalescing);
  const UDPPeer toP = p.peer(), toQ = q.peer();
  std::vector<base::Bytes> data;
  std::vector<const UDPPeer*> who;
  for (int i = 0; i < 40; i++) {
    // Packets 3, 10, 17, 24, 31 and 38 are empty. With the split below, 24 datagrams go to p and
    // 16 to q, and each peer gets three of the empty ones.
    data.push_back(pattern(i % 7 == 3 ? 0 : 1350, static_cast<std::uint8_t>(i)));
    who.push_back(i % 5 < 3 ? &toP : &toQ);
  }
  std::vector<UDPDatagram> batch;
  for (std::size_t i = 0; i < data.size(); i++) batch.push_back({data[i], who[i]});
  // Segmentation is requested here on purpose: the portable sender must still make 40 calls for 40
  // datagrams and build no super-datagram.
  UDPBatchSender s(/*segmentation=*/true);
  const UDPSendResult r = s.Send(tx.fd, batch);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(r.sent, batch.size());
  EXPECT_EQ(s.Calls(), batch.size());
  EXPECT_EQ(s.SuperDatagrams(), 0u);
  // Each socket queues its own datagrams in batch order, so reading from the socket that who[i]
  // names checks order per peer as well as content.
  for (std::size_t i = 0; i < data.size(); i++) {
    EXPECT_EQ((who[i] == &toP ? p : q).recv(), data[i]) << "datagram " << i;
  }
}

TEST(UDPPortable, ReceiverHandsOutOneDatagramPerCallWithItsSender) {
  Sock tx, rx;
  UDPBatchReceiver r(/*coalescing=*/false, 2048);
  // The descriptor itself is a blocking one, yet an empty queue must give -EAGAIN at once.
  EXPECT_EQ(r.Receive(rx.fd), -EAGAIN);
  const std::vector<base::Bytes> sent = {pattern(100, 1), pattern(0, 2), pattern(3000, 3),
                                         pattern(2048, 4)};
  for (const auto& d : sent) {
    ASSERT_EQ(::sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&rx.addr),
                       sizeof rx.addr),
              static_cast<ssize_t>(d.size()));
  }
  for (const auto& d : sent) {
    // The result counts datagrams, not bytes: it is 1 for the empty datagram too, and stays 1
    // while others are still queued.
    ASSERT_EQ(r.Receive(rx.fd), 1);
    ASSERT_EQ(r.Messages(), 1u);
    const base::MutableByteView got = r.Datagram(0);
    // A datagram longer than the read size arrives cut to it.
    const std::size_t want = std::min<std::size_t>(d.size(), 2048);
    ASSERT_EQ(got.size(), want);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin()));
    const msghdr& h = r.Header(r.MessageOf(0));
    ASSERT_EQ(h.msg_namelen, sizeof(sockaddr_in));
    const auto* from = static_cast<const sockaddr_in*>(h.msg_name);
    EXPECT_EQ(from->sin_port, tx.addr.sin_port);
  }
  // The 952 bytes cut from the 3000-byte datagram are gone; they do not turn up as a further
  // datagram.
  EXPECT_EQ(r.Receive(rx.fd), -EAGAIN);
}

}  // namespace
}  // namespace mirvak::transport
