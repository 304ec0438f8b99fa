#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <type_traits>
#include <unordered_map>

#include "base/codec.h"
#include "crypto/packet.h"
#include "server/echo_mux.h"
#include "server/resolver.h"
#include "server/log_line.h"
#include "server/read_hold.h"
#include "server/streams.h"
#include "session_net/crypto_worker.h"
#include "session_net/driver.h"
#include "transport/protect.h"
#include "transport/socket.h"
#include "transport/udp_batch.h"

namespace mirvak::server {

namespace {
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string shortID(const SessionID& id) { return base::HexEncode(base::ByteView(id.data(), 4)); }

// A listen address: "host:port" with an IP address as host, or ":port" for every address
// (IPv6 and IPv4 on one socket where the system has IPv6, else IPv4). any is set for the
// latter.
struct listenAddr {
  asio::ip::address addr;
  std::uint16_t port = 0;
  bool any = false;
};

base::Result<listenAddr> parseListen(const std::string& text) {
  listenAddr out;
  if (!text.empty() && text.front() == ':') {
    auto hp = SplitHostPort("0.0.0.0" + text);
    if (!hp) return base::Error::New("address " + text + ": bad port");
    out.addr = asio::ip::address_v6::any();
    out.port = hp->port;
    out.any = true;
    return out;
  }
  auto hp = SplitHostPort(text);
  if (!hp) return hp.error();
  asio::error_code ec;
  out.addr = asio::ip::make_address(hp->host, ec);
  if (ec) return base::Error::New("address " + text + ": host must be an IP address");
  out.port = hp->port;
  return out;
}

// Opens and binds a socket (or acceptor) for a listen address; for ":port" the IPv6 any
// address takes IPv4 too, and a system without IPv6 gets the IPv4 one.
template <typename Socket, typename Endpoint>
asio::error_code bindListen(Socket& sock, const listenAddr& la) {
  asio::error_code ec;
  Endpoint ep(la.addr, la.port);
  sock.open(ep.protocol(), ec);
  if (ec && la.any) {
    ep = Endpoint(asio::ip::address_v4::any(), la.port);
    sock.open(ep.protocol(), ec);
  }
  if (!ec && ep.address().is_v6() && la.any) sock.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (!ec) sock.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) sock.bind(ep, ec);
  return ec;
}

// Whether an address is IPv6 proper (not an IPv4 client on a dual-stack socket).
bool isV6(const asio::ip::address& a) { return a.is_v6() && !a.to_v6().is_v4_mapped(); }

SourceKey sourceOf(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return SourceOf(b);
  }
  const auto b = a.to_v6().to_bytes();
  return SourceOf(b);
}

// How often a repeated message 1 is answered again on its flow: a client repeats it a few
// times within its handshake time when the reply is lost.
constexpr int kMaxReplyRepeats = 6;

// The local address a datagram was sent to, on a socket bound to every address: answers must
// leave from it, or a client's connected socket drops them. Kept as the control message that
// names it as the source of a reply (IP_PKTINFO or IPV6_PKTINFO).
struct localAddr {
  int level = 0;
  int type = 0;
  std::uint8_t data[sizeof(in6_pktinfo)] = {};
  std::size_t size = 0;  // 0: none (the socket's own address serves)
};

// Room for one packet-info control message of either family.
constexpr std::size_t kCtrlSize = CMSG_SPACE(sizeof(in6_pktinfo));

// The destination address of a received datagram, from its control messages.
localAddr localOf(msghdr& m) {
  localAddr out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // Any interface that routes to the client, unless the address needs its own.
      if (!IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) pi.ipi6_ifindex = 0;
      out.level = IPPROTO_IPV6;
      out.type = IPV6_PKTINFO;
      out.size = sizeof pi;
      std::memcpy(out.data, &pi, sizeof pi);
      return out;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // Send from the address the datagram was sent to, by whichever interface routes it.
      pi.ipi_spec_dst = pi.ipi_addr;
      pi.ipi_ifindex = 0;
      pi.ipi_addr = in_addr{};
      out.level = IPPROTO_IP;
      out.type = IP_PKTINFO;
      out.size = sizeof pi;
      std::memcpy(out.data, &pi, sizeof pi);
      return out;
    }
  }
  return out;
}

// Writes the control message that makes `src` the source of a datagram; returns its length
// (0 when the socket's own address serves).
std::size_t putSource(const localAddr& src, std::uint8_t* buf) {
  if (src.size == 0) return 0;
  std::memset(buf, 0, kCtrlSize);
  msghdr m{};
  m.msg_control = buf;
  m.msg_controllen = CMSG_SPACE(src.size);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = src.level;
  c->cmsg_type = src.type;
  c->cmsg_len = CMSG_LEN(src.size);
  std::memcpy(CMSG_DATA(c), src.data, src.size);
  return CMSG_SPACE(src.size);
}

// A stream connection whose first packet was read already (to prove a join): the first
// ReadPacket gives that packet back, later ones read the connection.
class primedConn final : public transport::Conn {
 public:
  explicit primedConn(std::unique_ptr<transport::Conn> c) : c_(std::move(c)) {}
  void prime(base::ByteView packet) {
    first_.assign(packet.begin(), packet.end());
    primed_ = true;
  }
  base::Error Close() override { return c_->Close(); }
  transport::Kind Kind() const override { return c_->Kind(); }
  std::size_t MaxPacketSize() const override { return c_->MaxPacketSize(); }
  transport::Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) override {
    if (primed_) {
      primed_ = false;
      if (first_.size() > buf.size()) {
        co_return base::Error::New("packet of " + std::to_string(first_.size()) +
                                   " bytes exceeds buffer of " + std::to_string(buf.size()));
      }
      std::copy(first_.begin(), first_.end(), buf.begin());
      const std::size_t n = first_.size();
      first_ = {};
      co_return n;
    }
    co_return co_await c_->ReadPacket(buf);
  }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint deadline) override { return c_->SetDeadline(deadline); }
  transport::Task<base::Error> WritePacket(base::ByteView packet) override {
    co_return co_await c_->WritePacket(packet);
  }
  transport::Task<transport::BatchResult> WritePackets(
      std::span<const base::ByteView> packets) override {
    co_return co_await c_->WritePackets(packets);
  }

 private:
  std::unique_ptr<transport::Conn> c_;
  base::Bytes first_;
  bool primed_ = false;
};
}  // namespace

// A join answered but not yet proven by a packet: its connection is held here, outside the
// session, so that it neither counts against the session's paths nor displaces one.
struct Server::PendingJoin {
  SessionID id{};
  std::unique_ptr<transport::Conn> conn;
  std::shared_ptr<crypto::Keys> keys;  // the keys the path will use
  std::string label;
  std::string remote;
  bool startRecv = true;
  bool done = false;  // dropped, or made a path
  base::TimePoint created{};
};

// One live session: its driver and what joins are checked against.
struct Server::sessionEntry {
  SessionID id{};
  // Until a packet authenticates on the session it holds a half-open place of source.
  bool confirmed = false;
  bool holdsPlace = false;
  SourceKey source{};
  int firstPath = -1;
  base::TimePoint created{};
  JoinSecret secret{};
  crypto::Key clientKey{};
  std::shared_ptr<crypto::Keys> keys;
  std::shared_ptr<session::Driver> driver;
  bool notListed = false;
  std::deque<std::shared_ptr<PendingJoin>> pending;  // oldest first
  ~sessionEntry() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

// ---- UDP ----

// One socket for every client flow. Datagrams are told apart by the sender's address: a known
// address goes to its session path (Driver::Deliver), an unknown one must bring a message 1.
class Server::udpListener : public std::enable_shared_from_this<udpListener> {
 public:
  udpListener(Server& s, udp::socket sock)
      : srv_(&s), ex_(sock.get_executor()), hold_(ex_) {
    asio::error_code ec;
    local_ = sock.local_endpoint(ec);
    proto_ = local_.protocol();
    // The loop's reactor does not watch the socket all the time (see waitSocket): the
    // listener owns the descriptor itself.
    fd_ = sock.release(ec);
    if (ec) fd_ = -1;
  }
  ~udpListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  struct peer;
  // The server-side Conn of one client flow: writes go out of the shared socket to the
  // client's address; reads are fed by the listener, so ReadPacket is never used.
  class peerConn final : public transport::Conn {
   public:
    peerConn(std::shared_ptr<udpListener> l, udp::endpoint to, const localAddr& src)
        : l_(std::move(l)), to_(to), src_(src) {}
    base::Error Close() override {
      if (closed_) return transport::kClosed;
      closed_ = true;
      l_->forget(to_, this);
      return {};
    }
    transport::Kind Kind() const override { return transport::Kind::kDatagram; }
    std::size_t MaxPacketSize() const override { return transport::kMaxUDPPacket; }
    transport::Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView) override {
      co_return transport::kClosed;
    }
    std::string RemoteAddr() const override {
      return transport::JoinHostPort(to_.address(), to_.port());
    }
    base::Error SetDeadline(base::TimePoint) override { return {}; }
    transport::Task<base::Error> WritePacket(base::ByteView packet) override {
      base::ByteView one[1] = {packet};
      transport::BatchResult r = co_await WritePackets(one);
      co_return r.err;
    }
    transport::Task<transport::BatchResult> WritePackets(
        std::span<const base::ByteView> packets) override {
      if (closed_) co_return transport::BatchResult{0, transport::kClosed};
      // Until the client has shown that it is at this address, the session's packets (its
      // first probe, a goodbye) are not sent there: the source may be forged.
      if (!l_->proven(to_, this)) co_return transport::BatchResult{packets.size(), {}};
      co_return co_await l_->sendTo(to_, src_, packets);
    }

   private:
    std::shared_ptr<udpListener> l_;
    udp::endpoint to_;
    localAddr src_;
    bool closed_ = false;
  };

  struct peer {
    std::weak_ptr<session::Driver> driver;
    int pathID = -1;
    peerConn* conn = nullptr;  // not owned: the driver owns it
    base::Bytes message1;      // to recognise a repeated message 1 (our reply was lost)
    base::Bytes reply;
    int repeats = 0;                       // times the reply was sent again
    std::shared_ptr<PendingJoin> pending;  // a join not yet proven (driver is unset then)
    // The first path of a new session, until a packet opens with keys: only that proves
    // that the client (and not a replay of its message 1) is at this address.
    std::shared_ptr<crypto::Keys> keys;
    SessionID session{};
    bool fresh = false;       // the first path of a new session
    bool confirmed = false;   // a packet authenticated on this flow
    bool holdsPlace = false;  // a pending join holds a half-open place of `source`
    SourceKey source{};
    base::TimePoint created{};
  };

  struct endpointHash {
    std::size_t operator()(const udp::endpoint& e) const {
      std::size_t h = std::hash<unsigned short>()(e.port());
      if (e.address().is_v4()) return h ^ std::hash<unsigned>()(e.address().to_v4().to_uint());
      auto b = e.address().to_v6().to_bytes();
      std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
      return h ^ std::hash<std::string_view>()(v);
    }
  };

  void start() {
    if (fd_ < 0) return;
    const int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    offload_ = transport::EnableUDPOffload(fd_, transport::CurrentUDPOffload());
    tx_ = std::make_unique<transport::UDPBatchSender>(offload_.segmentation);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Bound to every address: learn which one each datagram was sent to, so that the answers
    // leave from it (the system would pick a source of its own otherwise).
    if (local_.address().is_unspecified()) {
      int on = 1;
      const bool v6 = local_.address().is_v6();
      pktinfo_ = ::setsockopt(fd_, v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                              v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on, sizeof on) == 0;
    }
    asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
  }

  // Stops listening and lets go of the server: the sessions' connections may outlive it
  // while their last packets drain, and must not reach back into it then.
  void close() {
    for (udp::socket* w : waits_) {
      asio::error_code ec;
      w->cancel(ec);
    }
    hold_.cancel();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    srv_ = nullptr;
  }
  bool open() const { return fd_ >= 0; }

  // Client flows with a live connection.
  std::size_t peers() const { return peers_.size(); }
  std::uint64_t reads() const { return reads_; }
  std::uint64_t datagrams() const { return datagrams_; }

  std::string addr() const { return transport::JoinHostPort(local_.address(), local_.port()); }

  void forget(const udp::endpoint& to, peerConn* c) {
    auto it = peers_.find(to);
    if (it == peers_.end() || it->second.conn != c) return;
    if (it->second.holdsPlace && srv_) srv_->releaseHalfOpen(it->second.source);
    peers_.erase(it);
  }

  // Whether the session may send on the flow to `to`: not to the first path of a new session
  // before a packet has authenticated there.
  bool proven(const udp::endpoint& to, const peerConn* c) const {
    auto it = peers_.find(to);
    if (it == peers_.end() || it->second.conn != c) return true;
    return it->second.confirmed || !it->second.fresh;
  }

  // Sends packets to one client, as few system calls as the socket allows (sendmmsg, with
  // runs of same-size packets joined into super-datagrams where the kernel segments them).
  // A full socket buffer waits for room.
  transport::Task<transport::BatchResult> sendTo(const udp::endpoint& to, const localAddr& src,
                                                 std::span<const base::ByteView> packets) {
    auto self = shared_from_this();
    alignas(cmsghdr) std::uint8_t ctrl[kCtrlSize];
    const std::size_t ctrlLen = putSource(src, ctrl);
    const transport::UDPPeer dest{to.data(), static_cast<socklen_t>(to.size()),
                                  base::ByteView(ctrl, ctrlLen)};
    std::size_t sent = 0;
    while (sent < packets.size()) {
      if (fd_ < 0 || !tx_) co_return transport::BatchResult{sent, transport::kClosed};
      const transport::UDPSendResult r = tx_->Send(fd_, packets.subspan(sent), dest);
      sent += r.sent;
      if (r.error == 0) break;
      if (r.error == EAGAIN) {
        const std::error_code ec = co_await waitSocket(udp::socket::wait_write);
        if (ec || fd_ < 0) co_return transport::BatchResult{sent, transport::kClosed};
        continue;
      }
      // A datagram the network refuses (too big, unreachable) is lost, as it would be on the
      // way: the session's loss recovery deals with it.
      sent++;
    }
    co_return transport::BatchResult{sent, {}};
  }

 private:
  // Waits until the socket is readable or writable. The loop's reactor watches the socket
  // only for the wait, through a duplicate descriptor: a standing registration would wake
  // the loop for every datagram that arrives, also while the reader holds its reads back.
  // Registering reports a readiness that is already there, so nothing is missed between
  // the read that found the socket empty and the wait.
  transport::Task<std::error_code> waitSocket(udp::socket::wait_type w) {
    auto self = shared_from_this();
    if (fd_ < 0) co_return asio::error::bad_descriptor;
    const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) co_return std::error_code(errno, std::system_category());
    udp::socket s(ex_);
    asio::error_code ec;
    s.assign(proto_, dup, ec);
    if (ec) {
      ::close(dup);
      co_return ec;
    }
    waits_.insert(&s);
    std::error_code out;
    if (w == udp::socket::wait_read) {
      out = co_await transport::WaitReadable(s);
    } else {
      auto [wec] = co_await s.async_wait(w, kTuple);
      out = wec;
    }
    waits_.erase(&s);
    s.close(ec);
    co_return out;
  }

  // Reads the socket while it is open. Idle, it waits until the socket is readable; while a
  // batch keeps arriving it waits the hold that ReadHold gives instead and reads what came
  // meanwhile in one go (see read_hold.h).
  //
  // The datagrams of established flows are opened off the loop: while a read's datagrams
  // are sorted, each job of kJobPackets of them goes to the open worker (when the read
  // brought enough, see session::kOffloadBytes), and the opened packets then reach their
  // sessions in the order they arrived, the first while the worker opens the next.
  // Handshakes, joins and a flow's first packets are routed at once.
  static asio::awaitable<void> readLoop(std::shared_ptr<udpListener> self) {
    transport::UDPBatchReceiver rx(self->offload_.coalescing, transport::kUDPReadSize);
    session::Bell opened(self->ex_);
    // After the receiver: a job still with the worker is taken back before its buffers go.
    std::vector<std::unique_ptr<session::openBatch>> jobs;
    const bool offload = session::CryptoOffload() != session::Offload::kOff;
    const bool offloadAll = session::CryptoOffload() == session::Offload::kAll;
    base::Duration hold = base::Duration::zero();
    for (;;) {
      if (hold > base::Duration::zero()) {
        self->hold_.expires_after(hold);
        auto [ec] = co_await self->hold_.async_wait(kTuple);
        if (!self->open()) co_return;
        (void)ec;  // cancelled by close (handled above) or expired
      } else {
        const std::error_code ec = co_await self->waitSocket(udp::socket::wait_read);
        if (ec == asio::error::operation_aborted || !self->open()) co_return;
        // Any other error was the socket's own (and is cleared by reading it): read on.
      }
      // Drain what is there, a bounded number of rounds at a time so that other work on the
      // loop (the sessions' writers) gets its turn.
      self->batch_.Begin(base::Now());
      bool full = false;
      for (int round = 0; round < 8; round++) {
        full = false;
        if (rx.Receive(self->fd_) <= 0) break;
        self->reads_++;
        self->datagrams_ += rx.Datagrams();
        std::size_t msg = rx.Messages();
        udp::endpoint ep;
        localAddr local;
        // Jobs filled so far; a full one goes to the worker at once, if it is large enough.
        std::size_t used = 0;
        for (std::size_t i = 0; i < rx.Datagrams(); i++) {
          if (rx.MessageOf(i) != msg) {
            // The datagrams of one message share its sender and destination address.
            msg = rx.MessageOf(i);
            msghdr& h = const_cast<msghdr&>(rx.Header(msg));
            std::memcpy(ep.data(), h.msg_name, h.msg_namelen);
            ep.resize(h.msg_namelen);
            local = self->pktinfo_ ? localOf(h) : localAddr{};
          }
          if (offload) {
            if (used == 0 || jobs[used - 1]->n == session::kJobPackets) {
              if (used == jobs.size()) {
                jobs.push_back(std::make_unique<session::openBatch>());
                jobs.back()->ex = self->ex_;
                jobs.back()->bell = &opened;
              }
              used++;
              jobs[used - 1]->handed = false;
            }
            session::openBatch& ob = *jobs[used - 1];
            if (self->collect(ep, rx.Datagram(i), ob)) {
              if (ob.n == session::kJobPackets && ob.bytes >= session::kOffloadBytes &&
                  !offloadAll) {
                ob.handed = true;
                session::CryptoWorker::Opener().Submit(&ob);
              }
              continue;
            }
          }
          self->onDatagram(ep, local, rx.Datagram(i));
          if (!self->open()) break;
        }
        // What was not handed over (a read's last, partial job; everything of a light
        // flow's reads) is opened here, meanwhile the worker opens the rest.
        for (std::size_t j = 0; j < used; j++) {
          session::openBatch& ob = *jobs[j];
          if (ob.handed || ob.n == 0) continue;
          if (offloadAll) {
            ob.handed = true;
            session::CryptoWorker::Opener().Submit(&ob);
          } else {
            ob.OpenAll(crypto::Lane::kLoop);
          }
        }
        // Every job of this read reaches its sessions before the next read reuses the
        // buffers (and before the reader sleeps).
        for (std::size_t j = 0; j < used; j++) co_await self->finishOpen(*jobs[j]);
        if (!self->open()) co_return;
        full = rx.Messages() == transport::UDPBatchReceiver::kRecvBatch;
        if (!full) break;
      }
      hold = self->batch_.End(full);
    }
  }

  // A datagram of a confirmed flow whose path is live goes into ob, to be opened with the
  // path's keys and then delivered; false for any other (route handles it).
  bool collect(const udp::endpoint& from, base::MutableByteView pkt, session::openBatch& ob) {
    auto it = peers_.find(from);
    if (it == peers_.end()) return false;
    peer& p = it->second;
    if (!p.confirmed || p.pending) return false;
    std::shared_ptr<session::Driver> d = p.driver.lock();
    if (!d || !d->pathLive(p.pathID)) return false;
    std::shared_ptr<crypto::Keys> keys = d->PathKeys(p.pathID);
    if (!keys) return false;
    batch_.Datagram(d->pathRTT(p.pathID));
    session::openBatch::item& item = ob.Add();
    item.driver = std::move(d);
    item.pathID = p.pathID;
    item.keys = std::move(keys);
    item.packet = pkt;
    ob.bytes += pkt.size();
    return true;
  }

  // Hands the opened packets to their sessions, in order, and empties the batch.
  void deliverOpened(session::openBatch& ob) {
    for (std::size_t i = 0; i < ob.n && open(); i++) {
      session::openBatch::item& it = ob.items[i];
      it.driver->DeliverOpened(it.pathID, it.ok ? &it.opened : nullptr, it.packet.size());
    }
    ob.Clear();
  }

  // Waits until the worker has opened ob, then delivers it.
  asio::awaitable<void> finishOpen(session::openBatch& ob) {
    auto self = shared_from_this();
    if (!ob.SpinWhileRunning(session::kLoopSpin)) {
      while (!ob.Done()) co_await ob.bell->Wait();
    }
    deliverOpened(ob);
  }


  // Routes one datagram and tells the read hold which path it fed.
  void onDatagram(const udp::endpoint& from, const localAddr& local, base::MutableByteView pkt) {
    std::optional<base::Duration> rtt;
    route(from, local, pkt, rtt);
    batch_.Datagram(rtt);
  }

  // rtt: set to the smoothed RTT of the path that the datagram was delivered to, when it was
  // delivered to an established path that has one.
  void route(const udp::endpoint& from, const localAddr& local, base::MutableByteView pkt,
             std::optional<base::Duration>& rtt) {
    if (!srv_) return;
    Server& srv = *srv_;
    auto it = peers_.find(from);
    if (it != peers_.end()) {
      peer& p = it->second;
      if (!p.confirmed && !p.message1.empty() && pkt.size() == p.message1.size() &&
          std::equal(pkt.begin(), pkt.end(), p.message1.begin())) {
        // Our reply was lost and the client repeats itself: the same answer again, a few
        // times at most (a client's retransmissions within its handshake time).
        if (p.repeats >= kMaxReplyRepeats) return;
        p.repeats++;
        asio::co_spawn(ex_, resend(shared_from_this(), from, local, p.reply),
                       asio::detached);
        return;
      }
      if (p.pending) {
        // A join becomes a path with its first packet that proves it; others are dropped.
        std::shared_ptr<PendingJoin> pj = p.pending;
        if (!srv.joinProves(*pj, pkt)) return;
        Attached a = srv.completeJoin(pj);
        auto again = peers_.find(from);
        if (a.pathID < 0 || again == peers_.end()) return;
        peer& q = again->second;
        q.pending.reset();
        q.driver = a.driver;
        q.pathID = a.pathID;
        q.confirmed = true;
        q.message1 = {};
        q.reply = {};
        if (q.holdsPlace) {
          q.holdsPlace = false;
          srv.releaseHalfOpen(q.source);
        }
        a.driver->Deliver(a.pathID, pkt);
        return;
      }
      auto d = p.driver.lock();
      if (!d || !d->pathLive(p.pathID)) return;
      if (!p.confirmed) {
        // Only a packet sealed with this handshake's keys confirms the flow; anything else
        // (junk after a replayed message 1, say) is noise.
        if (!p.keys) return;
        base::Bytes copy(pkt.begin(), pkt.end());
        if (!p.keys->Open(copy)) return;
        p.confirmed = true;
        p.message1 = {};
        p.reply = {};
        p.keys.reset();
        const SessionID id = p.session;
        srv.confirmed(id);
        // Confirming may have ended things: look again.
        auto again = peers_.find(from);
        if (again == peers_.end() || d->Done()) return;
        d->Deliver(again->second.pathID, pkt);
        return;
      }
      rtt = d->pathRTT(p.pathID);
      d->Deliver(p.pathID, pkt);
      return;
    }
    // A new flow must start with a handshake.
    const SourceKey src = sourceOf(from.address());
    if (!LooksLikeMessage1(pkt.size()) || !srv.halfOpenAvailable(src) ||
        peers_.size() >= static_cast<std::size_t>(srv.opts_.maxSessions) * 2) {
      srv.countDropped();
      return;
    }
    auto out = srv.handshake(pkt, src, "udp " + transport::JoinHostPort(from.address(), from.port()));
    if (!out) return;  // counted as dropped by handshake()
    base::Bytes reply = out->reply;
    base::Bytes msg1(pkt.begin(), pkt.end());
    auto conn = std::make_unique<peerConn>(shared_from_this(), from, local);
    peerConn* raw = conn.get();
    // The entry exists before the path so that the first packets of the session find it.
    peer& p = peers_[from];
    p.conn = raw;
    p.created = base::Now();
    p.source = src;
    if (out->kind == HandshakeKind::kNew) {
      p.fresh = true;
      p.keys = out->keys;
      p.session = out->id;
    } else if (out->kind == HandshakeKind::kJoin) {
      p.holdsPlace = true;
      srv.acquireHalfOpen(src);
    }
    Attached a = srv.attach(*out, std::move(conn), isV6(from.address()) ? "udp6" : "udp",
                            /*startRecv=*/false, src);
    auto again = peers_.find(from);
    if ((a.pathID < 0 && !a.pending) || again == peers_.end() || again->second.conn != raw) {
      // No session took the path (an unknown join, or the session is gone): reply all the
      // same, so that the client learns it, and keep no state.
      if (again != peers_.end() && again->second.conn == raw) forget(from, raw);
    } else {
      again->second.driver = a.driver;
      again->second.pathID = a.pathID;
      again->second.pending = a.pending;
      again->second.message1 = std::move(msg1);
      again->second.reply = reply;
    }
    asio::co_spawn(ex_, resend(shared_from_this(), from, local, std::move(reply)),
                   asio::detached);
  }

  static asio::awaitable<void> resend(std::shared_ptr<udpListener> self, udp::endpoint to,
                                      localAddr src, base::Bytes packet) {
    base::ByteView one[1] = {packet};
    (void)co_await self->sendTo(to, src, one);
  }

  Server* srv_;  // null once closed
  asio::any_io_executor ex_;
  int fd_ = -1;  // the socket, owned; -1 once closed
  udp::endpoint local_;
  udp proto_ = udp::v4();
  std::set<udp::socket*> waits_;  // the registrations of waitSocket in progress
  bool pktinfo_ = false;  // datagrams come with the local address they were sent to
  transport::UDPOffload offload_{false, false};       // what the kernel granted the socket
  std::unique_ptr<transport::UDPBatchSender> tx_;  // shared by every client flow
  asio::steady_timer hold_;  // the read hold's timer
  ReadHold batch_;            // what the batch being read asks of the next read
  std::uint64_t reads_ = 0;      // reads that returned datagrams
  std::uint64_t datagrams_ = 0;  // datagrams they returned
  std::unordered_map<udp::endpoint, peer, endpointHash> peers_;
};

// ---- TCP ----

class Server::tcpListener : public std::enable_shared_from_this<tcpListener> {
 public:
  // With a gate, every connection passes the camouflaged transport's door first and its
  // paths are labelled "reality"; else they are plain framed TCP.
  tcpListener(Server& s, tcp::acceptor acc, std::shared_ptr<RealityGate> gate = nullptr)
      : srv_(&s), acc_(std::move(acc)), gate_(std::move(gate)), kind_(gate_ ? "reality" : "tcp") {}

  void start() {
    asio::co_spawn(acc_.get_executor(), acceptLoop(shared_from_this()), asio::detached);
  }
  // Stops accepting, ends the handshakes still waiting for their first packet, and lets go
  // of the server.
  void close() {
    asio::error_code ec;
    acc_.close(ec);
    srv_ = nullptr;
    auto pending = std::move(pending_);
    for (transport::Conn* c : pending) (void)c->Close();
  }
  std::string addr() const {
    asio::error_code ec;
    auto ep = acc_.local_endpoint(ec);
    return transport::JoinHostPort(ep.address(), ep.port());
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcpListener> self) {
    asio::steady_timer backoff(self->acc_.get_executor());
    while (self->acc_.is_open()) {
      auto [ec, sock] = co_await self->acc_.async_accept(kTuple);
      if (ec) {
        if (!self->acc_.is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little rather than spin.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      if (!self->srv_) co_return;
      asio::error_code rec;
      const auto remote = sock.remote_endpoint(rec);
      if (rec || !self->srv_->halfOpenAvailable(sourceOf(remote.address())) ||
          self->srv_->closed()) {
        self->srv_->countDropped();
        asio::error_code ignored;
        sock.close(ignored);
        continue;
      }
      // Linux hands a listener's controller to its connections; set it on each one as well,
      // so no system's way of inheriting decides it.
      if (!self->srv_->opts_.tcpCongestion.empty()) {
        (void)SetTCPCongestion(sock.native_handle(), self->srv_->opts_.tcpCongestion);
      }
      asio::co_spawn(self->acc_.get_executor(), serveConn(self, std::move(sock)), asio::detached);
    }
  }

  // The server is looked up again after every wait: Close may have let go of it.
  static asio::awaitable<void> serveConn(std::shared_ptr<tcpListener> self, tcp::socket sock) {
    if (!self->srv_) co_return;
    bool v6 = false;
    SourceKey src{};
    std::string place = "tcp";
    {
      asio::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      v6 = !ec && isV6(ep.address());
      if (!ec) {
        src = sourceOf(ep.address());
        place = "tcp " + transport::JoinHostPort(ep.address(), ep.port());
      }
      sock.set_option(tcp::no_delay(true), ec);
    }
    const std::string label = v6 ? self->kind_ + "6" : self->kind_;
    std::unique_ptr<transport::NetConn> stream;
    if (self->gate_) {
      // The camouflage gate holds a half-open place of its source while it reads the hello.
      self->srv_->acquireHalfOpen(src);
      stream = co_await self->gate_->Accept(std::move(sock));
      if (!self->srv_) co_return;
      self->srv_->releaseHalfOpen(src);
      if (!stream) co_return;  // spliced to the real site, or failed
      if (self->srv_->closed()) {
        (void)stream->Close();
        co_return;
      }
    } else {
      stream = transport::WrapTCPSocket(std::move(sock));
    }
    std::unique_ptr<transport::Conn> conn = transport::NewTCPConn(std::move(stream));
    // A connection that holds a place without a message 1 is closed after helloTimeout.
    self->srv_->acquireHalfOpen(src);
    (void)conn->SetDeadline(base::Now() + self->srv_->opts_.helloTimeout);
    self->pending_.insert(conn.get());
    base::Bytes buf(kMaxMessage1 + 1);
    auto n = co_await conn->ReadPacket(buf);
    self->pending_.erase(conn.get());
    Server* srv = self->srv_;
    if (!srv || srv->closed()) {
      (void)conn->Close();
      co_return;
    }
    srv->releaseHalfOpen(src);
    if (!n || !LooksLikeMessage1(*n)) {
      srv->countDropped();
      (void)conn->Close();
      co_return;
    }
    auto out = srv->handshake(base::ByteView(buf.data(), *n), src, place);
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    self->pending_.insert(conn.get());
    base::Error werr = co_await conn->WritePacket(out->reply);
    self->pending_.erase(conn.get());
    srv = self->srv_;
    if (werr || !srv || srv->closed()) {
      (void)conn->Close();
      co_return;
    }
    (void)conn->SetDeadline(base::TimePoint{});
    if (out->kind == HandshakeKind::kUnknownJoin) {
      // The client closes on this answer; give it a moment to read it.
      co_return;  // conn is closed when it goes out of scope
    }
    if (out->kind == HandshakeKind::kJoin) {
      co_await serveJoin(self, std::move(conn), *out, label, src);
      co_return;
    }
    (void)srv->attach(*out, std::move(conn), label, /*startRecv=*/true, src);
  }

  // A joining connection: its first packet must prove the join, or the connection goes.
  static asio::awaitable<void> serveJoin(std::shared_ptr<tcpListener> self,
                                         std::unique_ptr<transport::Conn> conn,
                                         HandshakeOutcome& out, std::string label,
                                         SourceKey src) {
    Server* srv = self->srv_;
    auto primed = std::make_unique<primedConn>(std::move(conn));
    primedConn* pc = primed.get();
    Attached a = srv->attach(out, std::move(primed), label, /*startRecv=*/true, src);
    std::shared_ptr<PendingJoin> pj = a.pending;
    if (!pj) co_return;
    (void)pc->SetDeadline(pj->created + srv->opts_.confirmTimeout);
    base::Bytes buf(transport::kMaxFramedPacket + 1);
    auto n = co_await pc->ReadPacket(buf);
    srv = self->srv_;
    if (pj->done) co_return;
    if (!srv || srv->closed() || !n || !srv->joinProves(*pj, base::ByteView(buf.data(), *n))) {
      if (srv) {
        srv->dropPending(pj);
      } else {
        (void)pc->Close();
      }
      co_return;
    }
    pc->prime(base::ByteView(buf.data(), *n));
    (void)pc->SetDeadline(base::TimePoint{});
    (void)srv->completeJoin(pj);
  }

  Server* srv_;  // null once closed
  tcp::acceptor acc_;
  std::shared_ptr<RealityGate> gate_;
  std::string kind_;
  // Connections whose handshake is in progress (owned by their coroutines).
  std::set<transport::Conn*> pending_;
};

// ---- Server ----

Server::Server(asio::any_io_executor ex, Options opts)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      // Inserts are bounded by the handshake rate, so the cache holds every ephemeral
      // answered within its window.
      replays_(opts_.replayWindow,
               static_cast<std::size_t>(
                   std::max(1.0, opts_.handshakeRate) *
                       std::chrono::duration<double>(opts_.replayWindow).count() +
                   opts_.handshakeRate / 10 + 16)),
      budget_(opts_.budget),
      shares_(opts_.handshakeRatePerSource, opts_.maxHalfOpenPerSource) {
  // Lines may carry a peer's text (a CLOSE reason, say): one line stays one short line.
  if (opts_.Logf) {
    base::LogFunc raw = std::move(opts_.Logf);
    opts_.Logf = [raw](std::string_view line) { raw(SafeLogLine(line)); };
  }
  tokens_ = std::max(1.0, opts_.handshakeRate / 10);
  tokensAt_ = base::Now();
  // One policy for every stream, owned by the streams that use it, so that a stream still
  // being served after the server has gone finds it intact.
  auto policy = std::make_shared<StreamPolicy>();
  policy->answers = opts_.answers;
  policy->rewrites = opts_.rewrites;
  policy->allowPrivate = opts_.allowPrivate;
  policy->logsDir = opts_.logsDir;
  policy->connectTimeout = opts_.connectTimeout;
  policy->flowIdle = opts_.flowIdle;
  policy->Logf = opts_.Logf;
  policy->echo = std::make_shared<EchoMux>(ex_);
  policy->resolveTimeout = opts_.resolveTimeout;
  if (auto r = Resolver::New(ex_)) {
    policy->resolver = *r;
  } else {
    base::LogTo(opts_.Logf, "{}; names are looked up one at a time", r.error().Message());
  }
  if (!opts_.logsDir.empty()) {
    policy->files = std::make_shared<asio::thread_pool>(1);
    policy->quota = std::make_shared<UploadQuota>(opts_.logsQuotaBytes, opts_.logsQuotaFiles);
  }
  policy_ = std::move(policy);
}

Server::~Server() { Close(); }

int SetTCPCongestion(int fd, const std::string& name) {
#ifdef TCP_CONGESTION
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return errno;
  }
  return 0;
#else
  (void)fd;
  (void)name;
  return ENOPROTOOPT;
#endif
}

std::string TCPCongestion(int fd) {
#ifdef TCP_CONGESTION
  char buf[64] = {};
  socklen_t len = sizeof buf - 1;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, buf, &len) != 0) return {};
  return std::string(buf, ::strnlen(buf, len));
#else
  (void)fd;
  return {};
#endif
}

// Sets the configured controller on a listener; when the system refuses it, says so once and
// keeps the system's for every connection.
void Server::applyCongestion(tcp::acceptor& acc) {
  if (opts_.tcpCongestion.empty()) return;
  if (int err = SetTCPCongestion(acc.native_handle(), opts_.tcpCongestion)) {
    base::LogTo(opts_.Logf, "tcp congestion {}: {}; keeping the system's", opts_.tcpCongestion,
                std::strerror(err));
    opts_.tcpCongestion.clear();
  }
}

base::Result<std::shared_ptr<Server>> Server::New(asio::any_io_executor ex, Options opts) {
  std::shared_ptr<Server> s(new Server(ex, std::move(opts)));
  for (const std::string& a : s->opts_.udp) {
    auto hp = parseListen(a);
    if (!hp) return base::Error::New("listen udp " + a + ": " + hp.error().Message());
    udp::socket sock(ex);
    asio::error_code ec = bindListen<udp::socket, udp::endpoint>(sock, *hp);
    if (ec) return base::Error::New("listen udp " + a + ": " + ec.message());
    auto l = std::make_shared<udpListener>(*s, std::move(sock));
    s->udp_.push_back(l);
  }
  for (const std::string& a : s->opts_.tcp) {
    auto hp = parseListen(a);
    if (!hp) return base::Error::New("listen tcp " + a + ": " + hp.error().Message());
    tcp::acceptor acc(ex);
    asio::error_code ec = bindListen<tcp::acceptor, tcp::endpoint>(acc, *hp);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error::New("listen tcp " + a + ": " + ec.message());
    s->applyCongestion(acc);
    s->tcp_.push_back(std::make_shared<tcpListener>(*s, std::move(acc)));
  }
  if (!s->opts_.reality.listen.empty()) {
    auto gate = std::make_shared<RealityGate>(s->opts_.reality, s->opts_.Logf);
    for (const std::string& a : s->opts_.reality.listen) {
      auto hp = parseListen(a);
      if (!hp) return base::Error::New("listen reality " + a + ": " + hp.error().Message());
      tcp::acceptor acc(ex);
      asio::error_code ec = bindListen<tcp::acceptor, tcp::endpoint>(acc, *hp);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return base::Error::New("listen reality " + a + ": " + ec.message());
      s->applyCongestion(acc);
      s->reality_.push_back(std::make_shared<tcpListener>(*s, std::move(acc), gate));
    }
  }
  for (auto& l : s->udp_) {
    l->start();
    base::LogTo(s->opts_.Logf, "listening on udp {}", l->addr());
  }
  for (auto& l : s->tcp_) {
    l->start();
    base::LogTo(s->opts_.Logf, "listening on tcp {}", l->addr());
  }
  for (auto& l : s->reality_) {
    l->start();
    base::LogTo(s->opts_.Logf, "listening on reality {}", l->addr());
  }
  return s;
}

std::vector<std::string> Server::UDPAddrs() const {
  std::vector<std::string> out;
  for (auto& l : udp_) out.push_back(l->addr());
  return out;
}

std::vector<std::string> Server::RealityAddrs() const {
  std::vector<std::string> out;
  for (auto& l : reality_) out.push_back(l->addr());
  return out;
}

std::vector<std::string> Server::TCPAddrs() const {
  std::vector<std::string> out;
  for (auto& l : tcp_) out.push_back(l->addr());
  return out;
}

void Server::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& l : tcp_) l->close();
  for (auto& l : reality_) l->close();
  auto all = sessions_;
  for (auto& [id, e] : all) (void)e->driver->Close();
  // The goodbyes of UDP sessions leave through the listeners' sockets: close those only
  // once every session's connection is gone, or after the drain time at most (new
  // handshakes are refused meanwhile). A server being destroyed closes them at once.
  std::shared_ptr<Server> self = weak_from_this().lock();
  if (!self) {
    for (auto& l : udp_) l->close();
    return;
  }
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Server> srv) -> asio::awaitable<void> {
        asio::steady_timer t(srv->ex_);
        const base::TimePoint until = base::Now() + session::kDrainTimeout;
        auto idle = [&] {
          for (auto& l : srv->udp_) {
            if (l->peers() > 0) return false;
          }
          return true;
        };
        while (!idle() && base::Now() < until) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(kTuple);
        }
        for (auto& l : srv->udp_) l->close();
      }(std::move(self)),
      asio::detached);
}

ServerStats Server::Stats() const {
  ServerStats s = stats_;
  s.sessions = sessions_.size();
  for (const auto& [id, e] : sessions_) s.pendingJoins += e->pending.size();
  for (const auto& l : udp_) {
    s.udpReads += l->reads();
    s.udpDatagrams += l->datagrams();
  }
  return s;
}

bool Server::takeToken(base::TimePoint now) {
  double burst = std::max(1.0, opts_.handshakeRate / 10);
  double dt = std::chrono::duration<double>(now - tokensAt_).count();
  tokensAt_ = now;
  tokens_ = std::min(burst, tokens_ + dt * opts_.handshakeRate);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool Server::knownSession(const SessionID& id, const JoinSecret& secret,
                          const crypto::Key& client) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->driver->Done()) return false;
  const sessionEntry& e = *it->second;
  // The secret proves the join; the client key must also be the one that made the session.
  bool ok = SecretEqual(secret, e.secret);
  ok &= SecretEqual(client, e.clientKey);
  return ok;
}

base::Result<HandshakeOutcome> Server::handshake(base::ByteView message1, const SourceKey& src,
                                                 const std::string& place) {
  if (closed_) {
    stats_.dropped++;
    return kOverLimit;
  }
  const base::TimePoint now = base::Now();
  if (replays_.Replayed(message1, place, now)) {
    stats_.dropped++;
    stats_.replays++;
    return kReplayed;
  }
  if (!shares_.TakeToken(src, now) || !takeToken(now)) {
    stats_.dropped++;
    return kOverLimit;
  }
  std::uint64_t window =
      opts_.session.StreamWindow ? opts_.session.StreamWindow : session::kDefaultStreamWindow;
  auto out = Respond(opts_.key, message1, window,
                     [this](const SessionID& id, const JoinSecret& sec, const crypto::Key& c) {
                       return knownSession(id, sec, c);
                     });
  if (!out) {
    stats_.dropped++;
    return out.error();
  }
  if (out->kind == HandshakeKind::kNew &&
      sessions_.size() >= static_cast<std::size_t>(opts_.maxSessions)) {
    stats_.dropped++;
    return kOverLimit;
  }
  // A key that is not listed gets a few sessions to learn it, not a share of the server.
  if (out->kind == HandshakeKind::kNew && opts_.notListed.count(out->clientKey) > 0) {
    auto live = liveByKey_.find(out->clientKey);
    if (live != liveByKey_.end() && live->second >= opts_.maxNotListedSessions) {
      stats_.dropped++;
      return kOverLimit;
    }
  }
  replays_.Add(message1, place, now);
  stats_.handshakes++;
  return out;
}

Server::Attached Server::attach(HandshakeOutcome& out, std::unique_ptr<transport::Conn> conn,
                                const std::string& label, bool startRecv, const SourceKey& src) {
  Attached a;
  std::string remote = conn->RemoteAddr();
  if (out.kind == HandshakeKind::kUnknownJoin) {
    (void)conn->Close();
    return a;
  }
  if (out.kind == HandshakeKind::kJoin) {
    auto it = sessions_.find(out.id);
    if (it == sessions_.end() || it->second->driver->Done()) {
      (void)conn->Close();
      return a;
    }
    auto& e = *it->second;
    auto pj = std::make_shared<PendingJoin>();
    pj->id = out.id;
    pj->conn = std::move(conn);
    pj->keys = out.pathKeys ? out.keys : e.keys;
    pj->label = label;
    pj->remote = remote;
    pj->startRecv = startRecv;
    pj->created = base::Now();
    e.pending.push_back(pj);
    a.pending = pj;
    // Dropping a UDP join erases its flow from the listener, which a caller may be looking
    // at: the caller finds its own flow again afterwards.
    while (e.pending.size() > kMaxPendingJoins) {
      std::shared_ptr<PendingJoin> oldest = e.pending.front();
      dropPending(oldest);
    }
    return a;
  }

  auto e = std::make_shared<sessionEntry>();
  e->id = out.id;
  e->secret = out.secret;
  OPENSSL_cleanse(out.secret.data(), out.secret.size());
  e->clientKey = out.clientKey;
  e->keys = out.keys;
  e->notListed = opts_.notListed.count(out.clientKey) > 0;
  e->source = src;
  e->created = base::Now();
  e->holdsPlace = true;
  acquireHalfOpen(src);

  session::Config cfg = opts_.session;
  if (e->notListed) {
    // Its streams are refused but for two small requests: nothing to buffer for.
    cfg.RecvBuffer = 256 * 1024;
    cfg.SessionBuffer = 256 * 1024;
    cfg.MaxStreams = 16;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  asio::any_io_executor ex = ex_;
  bool notListed = e->notListed;
  std::shared_ptr<const StreamPolicy> cpolicy = policy_;
  // What the session's core holds: received bytes not yet read, and bytes queued to send.
  auto coreOf = std::make_shared<std::weak_ptr<session::Driver>>();
  const std::int64_t sendLimit = cfg.SessionBuffer ? cfg.SessionBuffer : session::kDefaultSessionBuffer;
  std::shared_ptr<Budget::Account> account =
      budget_.Open(out.clientKey, [coreOf, sendLimit]() -> std::int64_t {
        auto d = coreOf->lock();
        if (!d || d->Done()) return 0;
        session::Session& c = d->core();
        return c.recvHeld + std::max<std::int64_t>(0, sendLimit - c.sendBudget.free());
      });
  std::string sid = shortID(e->id);
  // The operator sees each kind of refused stream once per session.
  std::shared_ptr<RefusalLog> refusals;
  if (opts_.Logf) {
    base::LogFunc lf = opts_.Logf;
    refusals = std::make_shared<RefusalLog>(
        [lf, sid](std::string_view line) { lf("session " + sid + ": " + std::string(line)); });
  }
  cfg.OnStream = [ex, cpolicy, notListed, weak, account,
                  refusals](std::shared_ptr<session::Stream> st) {
    auto srv = weak.lock();
    if (!srv || srv->closed()) {
      st->Reset(kResetUnreachable);
      return;
    }
    asio::co_spawn(ex, ServeStream(ex, std::move(st), cpolicy, notListed, account, refusals),
                   asio::detached);
  };
  if (opts_.Logf && !cfg.Logf) {
    base::LogFunc lf = opts_.Logf;
    cfg.Logf = [lf, sid](std::string_view line) {
      lf("session " + sid + ": " + std::string(line));
    };
  }
  auto core = session::Session::newSession(out.keys, /*isClient=*/false, out.clientHello.window,
                                           cfg, base::Now());
  core->setIdentity(e->id, e->secret);
  e->driver = session::Driver::New(ex_, std::move(core));
  *coreOf = e->driver;
  a.pathID = e->driver->AddPath(std::move(conn), out.keys, label, /*joined=*/false, startRecv);
  if (a.pathID < 0) {
    releasePlace(*e);
    (void)e->driver->Close();
    return a;
  }
  e->firstPath = a.pathID;
  a.driver = e->driver;
  sessions_[e->id] = e;
  liveByKey_[e->clientKey]++;
  base::LogTo(opts_.Logf, "session {}: new from {} ({}){}", sid, remote, label,
              e->notListed ? ", key not listed" : "");
  asio::co_spawn(ex_, watch(shared_from_this(), e), asio::detached);
  return a;
}

void Server::releasePlace(sessionEntry& e) {
  if (!e.holdsPlace) return;
  e.holdsPlace = false;
  releaseHalfOpen(e.source);
}

void Server::confirmed(const SessionID& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->confirmed = true;
  releasePlace(*it->second);
}

bool Server::joinProves(const PendingJoin& pj, base::ByteView packet) {
  if (pj.done) return false;
  auto it = sessions_.find(pj.id);
  if (it == sessions_.end() || it->second->driver->Done()) return false;
  // Opened in a copy: opening works in place, and the session opens the packet again.
  base::Bytes copy(packet.begin(), packet.end());
  auto opened = pj.keys->Open(copy);
  if (!opened) return false;
  return !it->second->driver->core().receivedPN(opened->PN);
}

Server::Attached Server::completeJoin(const std::shared_ptr<PendingJoin>& pj) {
  Attached a;
  if (pj->done) return a;
  pj->done = true;
  auto it = sessions_.find(pj->id);
  if (it == sessions_.end() || it->second->driver->Done()) {
    (void)pj->conn->Close();
    return a;
  }
  sessionEntry& e = *it->second;
  std::erase(e.pending, pj);
  a.pathID =
      e.driver->AddPath(std::move(pj->conn), pj->keys, pj->label, /*joined=*/true, pj->startRecv);
  if (a.pathID >= 0) {
    a.driver = e.driver;
    stats_.joins++;
    base::LogTo(opts_.Logf, "session {}: path {} joined from {} ({})", shortID(pj->id), a.pathID,
                pj->remote, pj->label);
  }
  return a;
}

void Server::dropPending(const std::shared_ptr<PendingJoin>& pj) {
  if (pj->done) return;
  std::shared_ptr<PendingJoin> keep = pj;  // closing may release the caller's reference
  keep->done = true;
  auto it = sessions_.find(keep->id);
  if (it != sessions_.end()) std::erase(it->second->pending, keep);
  // The connection object stays until the last holder lets go: a reader may be waiting on it.
  if (keep->conn) (void)keep->conn->Close();
}

asio::awaitable<void> Server::watch(std::shared_ptr<Server> self, std::shared_ptr<sessionEntry> e) {
  asio::steady_timer t(self->ex_);
  std::string sid = shortID(e->id);
  const session::Context firstGone = e->driver->pathGone(e->firstPath);
  while (!e->driver->Done()) {
    if (!e->confirmed) {
      // Until a packet authenticates, look often, and at once when the path ends: a session
      // made by a replayed message 1 or a spare handshake must not hold its place.
      t.expires_after(std::chrono::milliseconds(100));
      co_await (t.async_wait(kTuple) || e->driver->Wait() || firstGone.Wait());
      if (e->driver->Done()) break;
      if (e->driver->Stats().PacketsRecv > 0) {
        self->confirmed(e->id);
      } else if (e->driver->NumPaths() == 0 ||
                 base::Now() - e->created >= self->opts_.confirmTimeout) {
        e->driver->closeWithError(kSilent);
        break;
      }
      continue;
    }
    t.expires_after(std::chrono::seconds(1));
    co_await (t.async_wait(kTuple) || e->driver->Wait());
    if (e->driver->Done()) break;
    // Joins that no packet proved in time are given up.
    const base::TimePoint cutoff = base::Now() - self->opts_.confirmTimeout;
    while (!e->pending.empty() && e->pending.front()->created <= cutoff) {
      std::shared_ptr<PendingJoin> stale = e->pending.front();
      self->dropPending(stale);
    }
    base::TimePoint since = e->driver->detachedAt();
    if (e->driver->NumPaths() == 0 && since != base::TimePoint{} &&
        base::Now() - since > self->opts_.resumeTimeout) {
      e->driver->closeWithError(session::kResumeTimeout);
    }
  }
  self->releasePlace(*e);
  base::LogTo(self->opts_.Logf, "session {}: ended: {}", sid, e->driver->Err().Message());
  while (!e->pending.empty()) {
    std::shared_ptr<PendingJoin> left = e->pending.front();
    self->dropPending(left);
  }
  auto it = self->sessions_.find(e->id);
  if (it != self->sessions_.end() && it->second == e) {
    self->sessions_.erase(it);
    auto live = self->liveByKey_.find(e->clientKey);
    if (live != self->liveByKey_.end() && --live->second <= 0) self->liveByKey_.erase(live);
  }
}

}  // namespace mirvak::server
