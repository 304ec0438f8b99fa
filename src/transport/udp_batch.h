#pragma once

// Batched UDP I/O on a socket descriptor, shared by the client's UDP connections and the
// server's UDP listener.
//
// Sending: UDPBatchSender hands many datagrams to the kernel per system call (sendmmsg). On
// Linux with segmentation offload (UDP_SEGMENT), consecutive datagrams of one size to one
// peer leave as one super-datagram that the kernel or the device cuts into the datagrams
// (at most kMaxSegments of them and kMaxSuperBytes in all; the last may be shorter). When
// the kernel or the path refuses a super-datagram (EIO: the device cannot checksum it;
// EINVAL or EMSGSIZE: a segment larger than the path's MTU), the sender turns segmentation
// off for the socket and sends the same datagrams again one by one: nothing is lost.
//
// Receiving: UDPBatchReceiver reads up to kRecvBatch messages per system call (recvmmsg).
// With receive offload (UDP_GRO) a message may hold several datagrams of one flow glued
// together; the kernel tells their size in a control message and the receiver cuts them
// apart again, so callers only ever see datagrams.
//
// Elsewhere (macOS) both are thin loops over sendmsg and recvmsg, without offload.
//
// Not thread-safe: each object is used by one thread (the loop of its socket), and only
// between two suspension points of the coroutine that calls it.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace mirvak::transport {

// Which offloads new UDP packet sockets ask the kernel for. Both are on by default; a
// socket uses what the kernel grants.
struct UDPOffload {
  bool segmentation = true;  // UDP_SEGMENT on sends
  bool coalescing = true;    // UDP_GRO on receives
};

// The process-wide choice for sockets made from now on (the client's UDP dials, NewUDPConn,
// the server's listeners). Set once at start-up, before any socket is made, like Protect;
// tests set it to force the plain path.
void SetUDPOffload(UDPOffload offload);
UDPOffload CurrentUDPOffload();

// Asks the kernel for the offloads in `want` on the socket and returns what it has: receive
// coalescing on only if the option was accepted; segmentation only if the kernel knows it.
// Without Linux offload support both are off.
UDPOffload EnableUDPOffload(int fd, UDPOffload want);

// Where datagrams go: the peer's address (none for a connected socket) and control
// messages to add to each send (the source address of a reply, for instance), as whole
// messages of CMSG_SPACE length each; more than 100 bytes of them leave the datagrams
// unjoined. Both views must stay valid during Send.
struct UDPPeer {
  const sockaddr* addr = nullptr;
  socklen_t addrLen = 0;
  base::ByteView control;
};

// One datagram of a batch to several peers.
struct UDPDatagram {
  base::ByteView data;
  const UDPPeer* peer = nullptr;  // not owned
};

// Outcome of a Send: how many datagrams, from the front, the kernel took, and why the rest
// were not sent: 0 (all were), EAGAIN (the socket buffer is full: wait until writable and
// send the rest), or the errno with which datagram `sent` itself was refused.
struct UDPSendResult {
  std::size_t sent = 0;
  int error = 0;
};

class UDPBatchSender {
 public:
  // Datagrams per super-datagram at most (the kernel's limit).
  static constexpr std::size_t kMaxSegments = 64;
  // Payload bytes of a super-datagram at most: below what one IPv4 or IPv6 UDP datagram
  // may carry.
  static constexpr std::size_t kMaxSuperBytes = 65000;
  // Messages per sendmmsg call.
  static constexpr std::size_t kBatch = 64;

  // segmentation: whether to build super-datagrams (what EnableUDPOffload granted).
  explicit UDPBatchSender(bool segmentation);
  ~UDPBatchSender();
  UDPBatchSender(const UDPBatchSender&) = delete;
  UDPBatchSender& operator=(const UDPBatchSender&) = delete;

  // Sends the datagrams in order to one peer (a connected socket's peer when peer.addr is
  // null), as few calls as the kernel allows, without blocking.
  UDPSendResult Send(int fd, std::span<const base::ByteView> datagrams, const UDPPeer& peer);
  // The same for a batch to several peers: only neighbours to the same peer are joined.
  UDPSendResult Send(int fd, std::span<const UDPDatagram> datagrams);

  // Whether super-datagrams are still built (false after the kernel refused one).
  bool Segmentation() const { return segmentation_; }
  // System calls made and super-datagrams the kernel took, since construction.
  std::uint64_t Calls() const { return calls_; }
  std::uint64_t SuperDatagrams() const { return supers_; }

 private:
  struct Scratch;
  template <typename At>
  UDPSendResult send(int fd, std::size_t count, const At& at);

  bool segmentation_;
  std::uint64_t calls_ = 0;
  std::uint64_t supers_ = 0;
  std::unique_ptr<Scratch> s_;
};

class UDPBatchReceiver {
 public:
  // Messages per recvmmsg call.
  static constexpr std::size_t kRecvBatch = 64;

  // coalescing: whether the socket has receive offload on (then each message buffer has
  // room for the largest coalesced message). Either way a datagram longer than readSize is
  // handed out cut to readSize.
  UDPBatchReceiver(bool coalescing, std::size_t readSize);
  ~UDPBatchReceiver();
  UDPBatchReceiver(const UDPBatchReceiver&) = delete;
  UDPBatchReceiver& operator=(const UDPBatchReceiver&) = delete;

  // Reads what has arrived, without blocking, and replaces the previous contents. Returns
  // the number of datagrams (at least 1), or -errno (-EAGAIN when nothing is there).
  int Receive(int fd);

  // The datagrams of the last Receive, in arrival order. Views stay valid until the next
  // Receive.
  std::size_t Datagrams() const { return grams_.size(); }
  base::MutableByteView Datagram(std::size_t i) const { return grams_[i].data; }
  // The message a datagram came in, and the messages' headers (sender address in msg_name
  // and msg_namelen, control messages such as IP_PKTINFO).
  std::size_t MessageOf(std::size_t i) const { return grams_[i].msg; }
  std::size_t Messages() const { return messages_; }
  const msghdr& Header(std::size_t msg) const;

  // Messages that held more than one datagram, since construction.
  std::uint64_t Coalesced() const { return coalesced_; }

 private:
  struct Scratch;
  struct gram {
    base::MutableByteView data;
    std::size_t msg = 0;
  };

  std::size_t slotSize_;
  std::size_t readSize_;
  bool coalescing_;
  std::size_t messages_ = 0;
  std::uint64_t coalesced_ = 0;
  std::vector<gram> grams_;
  std::unique_ptr<Scratch> s_;
};

}  // namespace mirvak::transport
