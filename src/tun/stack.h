#pragma once

// The user-space TCP/IP stack under the TUN device, sans-I/O. It answers every TCP SYN and
// every UDP datagram as if it were the addressed host, terminates TCP (RFC 9293, passive
// side) and hands each connection or flow to a handler. It takes IP packets and the current
// time in and gives IP packets (a bounded output queue) and the next deadline out; it never
// reads a clock, sleeps or touches a socket.
//
// Driving the stack (everything on one thread, the loop that owns it):
//
//   IpStack s(cfg, hooks);                 // hooks.OnTcp / OnUdp decide on new flows
//   // a batch of packets was read from the device:
//   for (auto& p : batch) s.Input(p, now);
//   s.Flush();                             // ACKs, data, handler callbacks: once per batch
//   // drain the output queue into the device (each packet keeps kHeadroom bytes in front):
//   while (const OutPacket* p = s.Front()) { dev.Write(p->bytes()); s.Pop(); }
//   s.Flush();                             // connections blocked on a full queue go on
//   // arm one timer at s.NextDeadline(); when it fires:
//   s.OnTimer(now);                        // timers, then Flush
//   // hooks.Wake is called when calls made outside Input (a handler's Write, CloseWrite)
//   // put packets into the queue or moved the deadline earlier: drain and re-arm then.
//
// TCP connections: hooks.OnTcp sees each new connection in SYN-RECEIVED with its four-tuple;
// returning true accepts it (the SYN-ACK goes out) and gives the handler a TcpConn that it
// owns until it calls TcpConn::Close; false refuses it with a reset. At most
// Config::maxPendingSyn connections wait in SYN-RECEIVED; further SYNs are dropped.
// A TcpConn reads into and writes from caller buffers and reports readiness through
// TcpEvents (deferred to Flush, so a callback never runs inside the stack's own work; a
// call made from outside the stack, Reset included, flushes before it returns, so its
// handler may see its own events then: clear them with SetEvents(nullptr) first when that
// matters).
//
// UDP flows: hooks.OnUdp sees the first datagram of a new (source, destination) pair, already
// queued in the new UdpFlow; returning true keeps the flow (owned by the handler until
// UdpFlow::Close), false answers with ICMP (or ICMPv6) port unreachable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "tun/addr.h"
#include "tun/packet.h"
#include "tun/reassembly.h"
#include "tun/ring.h"
#include "tun/seq.h"

namespace mirvak::tun {

class IpStack;
class TcpConn;
class UdpFlow;

// Bytes kept free in front of every output packet, for a per-packet header that a device
// adds (the 4-byte utun family, a virtio-net header) without copying.
inline constexpr std::size_t kHeadroom = 16;

struct StackConfig {
  std::size_t mtu = 1500;
  // Receive and send buffer limits: a connection starts at the default and auto-tuning
  // raises it toward the maximum; memory is allocated as bytes arrive, from the minimum up.
  std::size_t bufMin = 4096;
  std::size_t bufDefault = 262144;
  std::size_t bufMax = 4194304;
  bool sack = true;
  // Segmentation offload: TCP segments of up to 64 KiB go out with a partial checksum
  // (OutPacket::gsoSize tells the device to cut them at the MSS); see Input's `trusted`.
  bool segmentation = false;
  std::size_t maxPendingSyn = 1024;
  std::size_t outputQueue = 1024;
  // Datagram bytes a UDP flow holds for its reader; more are dropped.
  std::size_t udpQueueBytes = 262144;
  base::Duration initialRto = std::chrono::seconds(1);
  base::Duration minRto = std::chrono::milliseconds(200);
  base::Duration maxRto = std::chrono::seconds(60);
  base::Duration delayedAck = std::chrono::milliseconds(40);
  base::Duration timeWait = std::chrono::seconds(2);
  base::Duration keepIdle = std::chrono::hours(2);
  base::Duration keepInterval = std::chrono::seconds(75);
  int keepProbes = 9;
  // Retransmissions of one segment before the connection is given up and reset.
  int maxRetransmits = 15;
  int maxSynAckRetransmits = 5;
  // Key of the initial-sequence-number hash (RFC 6528) and of the table hash; all zero
  // means a random key.
  std::array<std::uint8_t, 16> secret{};
};

// What happens to a connection, for its handler. Called from Flush (or OnTimer), never from
// inside the stack's processing: a handler may call any TcpConn or IpStack function.
class TcpEvents {
 public:
  virtual ~TcpEvents() = default;
  // Bytes, the end of the stream or a reset can be read.
  virtual void OnReadable(TcpConn& c) = 0;
  // Send space freed, or the connection failed (a write then reports it).
  virtual void OnWritable(TcpConn& c) = 0;
};

class UdpEvents {
 public:
  virtual ~UdpEvents() = default;
  // At least one datagram waits.
  virtual void OnReadable(UdpFlow& f) = 0;
};

struct StackHooks {
  // A new TCP connection (after its SYN): true accepts, false refuses with a reset.
  std::function<bool(TcpConn&)> OnTcp;
  // The first datagram of a new UDP flow: true keeps it, false answers port unreachable.
  std::function<bool(UdpFlow&)> OnUdp;
  // Output or an earlier deadline appeared outside Input/OnTimer (see the sketch above).
  std::function<void()> Wake;
};

// The outcome of a read or write on a connection.
enum class Io : std::uint8_t {
  kOk,          // n bytes moved
  kWouldBlock,  // nothing now; readiness will be signalled
  kEof,         // read: the peer finished sending and every byte was read
  kReset,       // the connection was reset (by the peer, a time-out or Reset)
  kClosed,      // write after CloseWrite
};

struct IoResult {
  std::size_t n = 0;
  Io status = Io::kOk;
};

enum class TcpState : std::uint8_t {
  kSynReceived,
  kEstablished,
  kCloseWait,
  kLastAck,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kClosed,
};

// One TCP connection, owned by the stack; the handler's pointer stays valid until it calls
// Close. Lives on the stack's thread. Calls use the time of the latest Input or OnTimer.
class TcpConn {
 public:
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  const Tuple& tuple() const { return tuple_; }
  TcpState state() const { return state_; }

  // Sets (or clears with nullptr) the receiver of readiness events; not owned.
  void SetEvents(TcpEvents* e) { events_ = e; }

  // Reads in-order bytes into buf. kOk with n > 0; kWouldBlock when none wait; kEof after
  // the peer's FIN once all bytes are read; kReset after a reset.
  IoResult Read(base::MutableByteView buf);
  // Copies as much of data into the send buffer as fits. kOk with n (possibly less than
  // data.size()); kWouldBlock when the buffer is full; kClosed after CloseWrite; kReset.
  IoResult Write(base::ByteView data);
  // Reading and writing in place, for a splice that moves bytes between this connection
  // and a socket or stream without a buffer of its own. ReadableViews: the bytes waiting
  // to be read, as up to two views into the receive buffer; Consume(n) then takes the
  // first n of them as a Read of n bytes would. WritableViews: up to `want` bytes (at most
  // Writable()) of free send-buffer space; Commit(n) then sends the first n bytes written
  // there as a Write of them would (kOk, kClosed, kReset). The views are valid until the
  // next call on this connection or the stack.
  std::array<base::ByteView, 2> ReadableViews();
  void Consume(std::size_t n);
  std::array<base::MutableByteView, 2> WritableViews(std::size_t want);
  IoResult Commit(std::size_t n);
  // Bytes waiting to be read, and free send-buffer space. OnWritable follows once space
  // frees after a Write that was refused or cut short, or a Writable() that returned 0.
  std::size_t Readable() const { return rcvBuf_.size(); }
  std::size_t Writable() const;
  // Ends the sending direction: a FIN follows the buffered bytes. Idempotent.
  void CloseWrite();
  // Aborts: a reset goes to the peer, buffers are dropped, both directions end.
  void Reset();
  // Gives the connection back to the stack; the pointer is invalid afterwards. An open
  // connection is closed as close(2) would: with unread bytes it is reset, otherwise its
  // send direction ends with a FIN after the buffered bytes.
  void Close();

  // Counters for tests and statistics.
  std::uint64_t retransmits() const { return retransmits_; }
  std::size_t recvLimit() const { return rcvLimit_; }
  std::size_t sendLimit() const { return sndLimit_; }
  std::uint32_t cwnd() const { return cwnd_; }
  // The peer's window (scaled) and the bytes sent and not yet acknowledged.
  std::uint32_t sendWindow() const { return sndWnd_; }
  std::uint32_t inFlight() const { return flight(); }
  base::Duration srtt() const { return srtt_; }

 private:
  friend class IpStack;
  friend class TcpConnPeer;

  TcpConn(IpStack& stack, const Tuple& t, const TcpSegment& syn, std::uint32_t iss,
          base::TimePoint now);

  // A FIN-WAIT-2 connection that its handler has closed waits this long for the peer's FIN.
  static constexpr base::Duration kOrphanFinWait = std::chrono::seconds(60);

  // After the reader took n bytes: auto-tuning and a window update.
  void readDone(std::size_t n);
  // Input of one segment after the connection was found.
  void onSegment(const TcpSegment& seg, base::TimePoint now);
  // False when the segment is to be dropped.
  bool onAck(const TcpSegment& seg, base::TimePoint now);
  void onData(const TcpSegment& seg, base::TimePoint now);
  void onFin(base::TimePoint now);
  void onTimer(base::TimePoint now);
  // Sends what the windows allow (data, FIN) and a pending ACK.
  void output(base::TimePoint now);
  // Sends data (and the FIN) from seq: the data bytes sent (fewer when options took
  // room; the FIN then waits), or -1 when the output queue is full.
  long sendData(std::uint32_t seq, std::size_t len, bool fin, base::TimePoint now);
  // Builds one segment into the output queue: the data bytes it holds, or kSendFailed
  // when the queue is full.
  static constexpr std::size_t kSendFailed = SIZE_MAX;
  std::size_t sendSegment(std::uint32_t seq, std::uint8_t flags, std::size_t dataOff,
                          std::size_t len, bool synOptions);
  // With segmentation: appends a data segment to this connection's segment at the tail of
  // the output queue when it continues it (one device write then carries both); false when
  // it does not or cannot (then a packet of its own goes out).
  bool joinTail(std::uint32_t seq, std::uint8_t flags, std::size_t dataOff, std::size_t len);
  void sendRstAt(std::uint32_t seq);
  // Ends the connection with a reset: the handler sees kReset.
  void abort(bool sendReset);
  // Leaves the table; the object goes when the handler has closed it too.
  void finish();
  void enterTimeWait(base::TimePoint now);
  void restartTimeWait(base::TimePoint now);
  void updateRtt(base::Duration sample);
  base::Duration rtoFromEstimate() const;
  base::Duration probeTimeout(std::uint32_t inFlight) const;  // bytes out, this send's included
  void armRto(base::TimePoint now);
  void rearm();
  std::uint16_t windowField();
  std::uint32_t flight() const { return sndMax_ - sndUna_; }
  // Sequence number just past the last byte written (where our FIN goes).
  std::uint32_t dataEnd() const { return bufSeq_ + static_cast<std::uint32_t>(sndBuf_.size()); }
  std::size_t bufferedUnsent(std::uint32_t from) const;
  std::uint64_t pipe() const;
  bool canSendData() const;
  void markDirty();
  void notifyRead() { wantRead_ = true; markDirty(); }
  void notifyWrite() { wantWrite_ = true; markDirty(); }

  IpStack& stack_;
  Tuple tuple_;
  std::uint64_t serial_;  // unique in the stack: marks its queued segments
  TcpState state_ = TcpState::kSynReceived;
  TcpEvents* events_ = nullptr;  // not owned
  bool handlerHolds_ = false;    // accepted and not yet Close()d
  bool inTable_ = true;
  bool dirty_ = false;           // on the stack's dirty list
  bool wantRead_ = false;        // readable event due
  bool wantWrite_ = false;       // writable event due
  mutable bool writeBlocked_ = false;  // a write was refused or cut: signal space
  std::size_t viewOffered_ = 0;  // the room the latest WritableViews gave
  bool viewFilled_ = false;      // the caller committed all of it: the ring may grow
  bool reset_ = false;           // ended by a reset
  bool ackNow_ = false;
  bool closeWrite_ = false;      // FIN queued after the buffered bytes
  bool finSent_ = false;
  bool finRecv_ = false;
  bool finPending_ = false;      // an out-of-order FIN at finSeq_
  bool outputBlocked_ = false;   // the output queue was full
  bool probing_ = false;         // a zero-window probe is outstanding
  bool inRecovery_ = false;
  bool forceRtx_ = false;        // one retransmission due regardless of the pipe
  bool rttPending_ = false;
  bool wsOk_ = false;
  bool sackOk_ = false;
  bool pendingCounted_ = false;  // counted among the pending SYNs
  bool hasRtt_ = false;          // a round-trip sample was taken

  // Send side (RFC 9293 3.3.1 names).
  std::uint32_t iss_;
  std::uint32_t sndUna_;
  std::uint32_t sndNxt_;
  std::uint32_t sndMax_;
  std::uint32_t sndWl1_ = 0;
  std::uint32_t sndWl2_ = 0;
  std::uint32_t sndWnd_ = 0;
  std::uint32_t maxSndWnd_ = 0;
  std::uint8_t sndShift_ = 0;
  std::uint32_t mss_;     // segment size toward the peer
  std::uint32_t segMax_;  // largest segment handed to the device (mss_, or up to 64 KiB)
  std::uint32_t ourMss_;  // what we announce
  std::uint32_t bufSeq_;  // sequence number of sndBuf_'s first byte
  ByteRing sndBuf_;       // written and not yet acknowledged
  std::size_t sndLimit_;

  // Congestion control (RFC 5681, 6582, 6675).
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = 0x7fffffff;
  std::uint32_t caBytes_ = 0;
  std::uint32_t recover_ = 0;
  std::uint32_t rtxNext_ = 0;  // next hole byte to retransmit in recovery
  std::uint32_t rtxEnd_ = 0;   // end of the range deemed lost (without SACK)
  std::uint32_t roundMark_ = 0;  // SND.MAX when this round of retransmissions began
  int dupAcks_ = 0;
  SeqRanges sacked_;

  // Round-trip time and retransmission (RFC 6298).
  base::Duration srtt_{};
  base::Duration rttvar_{};
  base::Duration rto_;
  std::uint32_t rttSeq_ = 0;
  base::TimePoint rttStart_{};
  int backoff_ = 0;
  int persistBackoff_ = 0;
  int keepSent_ = 0;
  int tlpCount_ = 0;
  std::uint64_t retransmits_ = 0;

  // Receive side.
  std::uint32_t irs_;
  std::uint32_t rcvNxt_;
  std::uint32_t rcvAdv_;  // right edge of the window last advertised
  std::uint32_t finSeq_ = 0;
  std::uint8_t rcvShift_ = 0;
  ByteRing rcvBuf_;
  std::size_t rcvLimit_;
  SeqRanges ooo_;
  std::uint32_t lastOooLeft_ = 0;  // start of the block that changed last, first in SACK
  std::uint32_t unacked_ = 0;      // bytes received since the last ACK sent
  base::TimePoint tuneStart_{};
  std::size_t tuneBytes_ = 0;

  // Timers: one deadline each, the earliest in the stack's heap.
  base::TimePoint rtxAt_{};
  base::TimePoint tlpAt_{};  // tail loss probe
  base::TimePoint delackAt_{};
  base::TimePoint persistAt_{};
  base::TimePoint keepAt_{};
  base::TimePoint waitAt_{};  // TIME-WAIT, or the SYN-ACK's own retransmission
  base::TimePoint lastRecv_{};
  base::TimePoint deadline_{};
  std::size_t heapIndex_ = SIZE_MAX;
};

// One UDP flow (a source and destination pair), owned by the stack; the handler's pointer
// stays valid until it calls Close. Lives on the stack's thread.
class UdpFlow {
 public:
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const Tuple& tuple() const { return tuple_; }
  void SetEvents(UdpEvents* e) { events_ = e; }
  // The next datagram into buf (cut to buf's size): its full length, or nothing when none
  // waits.
  std::optional<std::size_t> Recv(base::MutableByteView buf);
  // Sends one datagram from the flow's destination back to its source: one packet, or IP
  // fragments when it is larger than one packet of the MTU. Fails with "udp: datagram too
  // large" beyond what IP carries (65,507 bytes of payload over IPv4, 65,527 over IPv6),
  // "udp: queue full" when the output queue cannot take all of its packets, "udp: flow
  // closed" after Close.
  base::Error Send(base::ByteView payload);
  // Forgets the flow; the pointer is invalid afterwards. A later datagram of the same pair
  // makes a new flow.
  void Close();

 private:
  friend class IpStack;
  UdpFlow(IpStack& s, const Tuple& t) : stack_(s), tuple_(t) {}
  IpStack& stack_;
  Tuple tuple_;
  UdpEvents* events_ = nullptr;  // not owned
  ByteRing queue_;               // 2-byte length, then the datagram
  std::size_t count_ = 0;
  bool wantRead_ = false;
  bool dirty_ = false;
  bool closed_ = false;
};

// One output packet: kHeadroom free bytes, then the IP packet.
struct OutPacket {
  std::size_t len = 0;
  std::size_t cap = 0;  // bytes after the headroom
  // With segmentation: the MSS to cut this TCP segment at (0: send as it is), the IP and
  // TCP header length, and whether the TCP checksum is left partial (the pseudo-header
  // sum, for the device to finish over the segment).
  std::uint16_t gsoSize = 0;
  std::uint16_t hdrLen = 0;
  bool partialCsum = false;
  // With segmentation, a data segment (or pure ACK) without options that later data of its
  // connection may join while it waits at the tail of the queue: the connection's serial
  // number (0: none may join) and the sequence number just past the segment's data.
  std::uint64_t joinConn = 0;
  std::uint32_t joinSeq = 0;
  std::unique_ptr<std::uint8_t[]> buf;
  std::uint8_t* data() { return buf.get() + kHeadroom; }
  const std::uint8_t* data() const { return buf.get() + kHeadroom; }
  base::ByteView bytes() const { return {data(), len}; }
  // The packet with its headroom in front.
  base::MutableByteView withHeadroom() { return {buf.get(), kHeadroom + len}; }
};

struct StackCounters {
  std::uint64_t packetsIn = 0;
  std::uint64_t packetsOut = 0;
  std::uint64_t bytesIn = 0;   // IP bytes
  std::uint64_t bytesOut = 0;
  std::uint64_t outputDrops = 0;  // packets lost to a full output queue
  std::uint64_t tcpAccepted = 0;
  std::uint64_t tcpRefused = 0;
  std::uint64_t synDropped = 0;   // over the pending-SYN limit
  std::uint64_t udpDrops = 0;     // datagrams over a flow's queue
  std::uint64_t retransmits = 0;
  std::uint64_t rtoTimeouts = 0;     // retransmission timer expiries with data in flight
  std::uint64_t fastRecoveries = 0;  // recoveries entered from duplicate ACKs or SACK
  std::uint64_t tailProbes = 0;      // tail loss probes sent
  std::uint64_t segmentsJoined = 0;  // segments appended to a queued one (segmentation)
  std::array<std::uint64_t, static_cast<std::size_t>(Drop::kCount)> drops{};
};

// The stack. Lives on one thread; not copyable.
class IpStack {
 public:
  IpStack(StackConfig cfg, StackHooks hooks);
  ~IpStack();
  IpStack(const IpStack&) = delete;
  IpStack& operator=(const IpStack&) = delete;

  // One IP packet from the device. The bytes are read during the call only. `trusted`
  // skips the checksums: the kernel made the packet and left them to the device (with
  // offloads such a packet may also be a TCP segment of up to 64 KiB).
  void Input(base::ByteView packet, base::TimePoint now, bool trusted = false);
  // Sends what the inputs made due and delivers the handler callbacks.
  void Flush();
  // Runs the timers due at now, then Flush.
  void OnTimer(base::TimePoint now);
  // The earliest timer; a zero time point when none is armed.
  base::TimePoint NextDeadline() const;

  // The oldest queued output packet, or nullptr. Pop releases it to the pool.
  OutPacket* Front() { return outCount_ ? out_[outHead_].get() : nullptr; }
  void Pop();
  // Takes the oldest queued packet out of the queue (for a writer on another thread);
  // nullptr when none waits. Give it back with Recycle once it is written.
  std::unique_ptr<OutPacket> Take();
  void Recycle(std::unique_ptr<OutPacket> p);
  std::size_t OutputQueued() const { return outCount_; }

  const StackCounters& counters() const { return counters_; }
  const StackConfig& config() const { return cfg_; }
  std::size_t tcpConnections() const { return tcp_.size(); }
  std::size_t udpFlows() const { return udp_.size(); }
  const Reassembler& reassembler() const { return reasm_; }
  std::size_t pendingSyn() const { return pendingSyn_; }

  // Resets every connection and forgets every flow (handlers keep their pointers until
  // they Close them; reads and writes then report kReset).
  void Shutdown();

 private:
  friend class TcpConn;
  friend class UdpFlow;

  struct TupleHash {
    std::array<std::uint64_t, 2> key;
    std::size_t operator()(const Tuple& t) const;
  };

  void inputTcp(const IpPacket& ip, base::TimePoint now, bool trusted);
  void inputUdp(const IpPacket& ip, const UdpDatagram& u, base::ByteView packet);
  void replyRst(const IpPacket& ip, const TcpSegment& seg);
  void portUnreachable(const IpPacket& ip, base::ByteView packet);
  std::uint32_t isn(const Tuple& t, base::TimePoint now) const;

  // A packet buffer from the pool for an output packet of up to `size` bytes; nullptr when
  // the queue is full.
  OutPacket* allocOut(std::size_t size = 0);
  void pushOut(OutPacket* p);
  // The newest queued packet, or nullptr.
  OutPacket* tailOut() {
    return outCount_ ? out_[(outHead_ + outCount_ - 1) % out_.size()].get() : nullptr;
  }
  // Moves the newest queued packet into a 64 KiB buffer (when it is in a smaller one) and
  // returns it.
  OutPacket* growTail();
  // After a packet left the queue: connections that waited for room go on.
  void dequeued();
  void dropFlow(UdpFlow* f);
  // A detached connection that its handler has closed: freed at the end of the flush.
  void release(TcpConn* c);

  // Timer heap of connections keyed by TcpConn::deadline_.
  void heapSet(TcpConn* c, base::TimePoint at);
  void heapUp(std::size_t i);
  void heapDown(std::size_t i);
  void heapRemove(TcpConn* c);

  // Brackets every call a handler makes: the outermost one flushes and wakes the driver
  // when it queued output or moved the deadline.
  void enter();
  void leave();

  StackConfig cfg_;
  StackHooks hooks_;
  StackCounters counters_;
  base::TimePoint now_{};
  std::uint64_t isnKey_[2];
  std::unordered_map<Tuple, std::unique_ptr<TcpConn>, TupleHash> tcp_;
  // The connection the latest TCP segment went to (a segment of a bulk flow is most likely
  // followed by another of the same flow): compared before the table is hashed. Cleared
  // when that connection leaves the table.
  TcpConn* lastConn_ = nullptr;
  std::unordered_map<Tuple, std::unique_ptr<UdpFlow>, TupleHash> udp_;
  std::vector<std::unique_ptr<TcpConn>> detached_;  // out of the table, still held
  std::vector<std::unique_ptr<TcpConn>> graveyard_;  // freed at the end of a Flush
  std::vector<std::unique_ptr<UdpFlow>> udpDetached_;
  std::vector<std::unique_ptr<UdpFlow>> udpGraveyard_;
  std::vector<TcpConn*> dirty_;
  std::vector<UdpFlow*> udpDirty_;
  std::vector<TcpConn*> work_;
  std::vector<UdpFlow*> udpWork_;
  std::vector<TcpConn*> blocked_;  // waiting for room in the output queue
  std::vector<TcpConn*> heap_;
  std::size_t pendingSyn_ = 0;
  std::uint64_t connSerial_ = 0;  // the serial number of the latest connection
  int depth_ = 0;  // >0 while inside an entry point
  bool inFlush_ = false;
  std::size_t outBefore_ = 0;
  base::TimePoint deadlineBefore_{};

  // Output queue (a ring of pool buffers) and the pool.
  std::vector<std::unique_ptr<OutPacket>> out_;
  std::uint32_t fragIdent_ = 0;  // identification of the next fragmented UDP datagram
  Reassembler reasm_;  // UDP datagrams that the programs sent in fragments
  std::size_t outHead_ = 0;
  std::size_t outCount_ = 0;
  std::vector<std::unique_ptr<OutPacket>> pool_;       // MTU-sized buffers
  std::vector<std::unique_ptr<OutPacket>> bigPool_;    // 64 KiB buffers (segmentation)
};

}  // namespace mirvak::tun
