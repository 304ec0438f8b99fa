/*
 * Runs a loopback server for session tests, with the loop runners, echo and socket pairs that go
 * with it. udpLoop and tcpLoop take in clients, and a client's first packet goes to answer, which
 * builds the reply and picks the Driver that the connection then joins as a path. UDP clients
 * share one socket, so udpLoop sorts packets by sender into flows, and a FlowConn reads from its
 * flow's queue. The server makes progress only while the test runs the io_context, and its state
 * has no locks, so one thread must run that loop. Close clears a shared flag that the loops read
 * when they wake.
 */
#include "session_net/net_harness.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/rand.h"
#include "crypto/handshake.h"
#include "crypto/packet.h"
#include "session_net/context.h"
#include "session_net/stream_io.h"
#include "transport/protect.h"
#include "transport/socket.h"

namespace mirvak::session::testing {

using namespace asio::experimental::awaitable_operators;

// Tests pred between handlers, so pred may read state that the handlers change without any
// locking. The limit is real time, and a handler that blocks can overrun it.
bool RunUntil(asio::io_context& io, const std::function<bool()>& pred, base::Duration limit) {
  const base::TimePoint guard = base::Now() + limit;
  while (!pred() && base::Now() < guard) {
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running anything posted since.
    io.restart();
    // The 10 ms cap brings control back to pred and the guard even when no handler becomes ready.
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so a condition met by the last handler before the limit still counts.
  return pred();
}

void RunFor(asio::io_context& io, base::Duration d) {
  RunUntil(
      io, [] { return false; }, d);
}

namespace {

// Derives a key that is the same in every run: seed 11 gives private bytes 11, 18, 25 and so on,
// wrapping modulo 256.
crypto::KeyPair fixedPair(std::uint8_t seed) {
  base::Bytes priv(32);
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(seed + i * 7);
  return *crypto::KeyPairFromPrivate(priv);
}

// Echoes one chunk at a time: nothing more is read until the last chunk is written, so a slow
// reader at the client holds back its own sending. The executor and stream are taken by value
// because the coroutine outlives the call that spawned it.
asio::awaitable<void> echoLoop(asio::any_io_executor ex, std::shared_ptr<Stream> st) {
  StreamIO io(ex, st);
  base::Bytes buf(32768);
  for (;;) {
    base::Result<std::size_t> r = co_await io.Read(buf);
    if (!r) {
      // kEOF is the client's normal half-close and is answered with one in return, which lets the
      // client read the rest of the echo. Any other error closes the stream both ways.
      if (base::Is(r.error(), kEOF)) {
        (void)io.CloseWrite();
      } else {
        (void)io.Close();
      }
      co_return;
    }
    WriteResult w = co_await io.Write(base::ByteView(buf.data(), *r));
    if (w.err) {
      (void)io.Close();
      co_return;
    }
  }
}

}  // namespace

crypto::KeyPair ServerKeys() { return fixedPair(11); }
crypto::KeyPair ClientKeys() { return fixedPair(99); }

void ServeEcho(asio::any_io_executor ex, std::shared_ptr<Stream> st) {
  asio::co_spawn(ex, echoLoop(ex, std::move(st)), asio::detached);
}

// Arguments are taken by value so that they live in the coroutine frame across suspensions. The
// stream is closed on both outcomes once it has been opened.
asio::awaitable<base::Result<base::Bytes>> RoundTrip(std::shared_ptr<Driver> d, std::string dest,
                                                     base::Bytes data) {
  base::Result<std::shared_ptr<Stream>> st = d->OpenStream(dest);
  if (!st) co_return st.error();
  auto io = std::make_shared<StreamIO>(d->executor(), *st);
  // The lambdas capture nothing and take their state as parameters: a coroutine frame keeps its
  // parameters, but not the captures of a lambda object that may be gone.
  auto writer = [](std::shared_ptr<StreamIO> s, base::Bytes b) -> asio::awaitable<base::Error> {
    WriteResult w = co_await s->Write(b);
    if (w.err) co_return w.err;
    // The half-close is what lets the echo side finish, and so what brings the reader its kEOF.
    co_return s->CloseWrite();
  };
  auto reader = [](std::shared_ptr<StreamIO> s) -> asio::awaitable<base::Result<base::Bytes>> {
    base::Bytes out;
    base::Bytes buf(65536);
    for (;;) {
      base::Result<std::size_t> r = co_await s->Read(buf);
      if (!r) {
        if (base::Is(r.error(), kEOF)) co_return out;
        co_return r.error();
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  };
  // Writing and reading must overlap: with data larger than the windows, a writer that ran alone
  // would wait for an echo nobody reads. Both report errors as values, so the operator waits for
  // both to finish.
  auto [werr, got] = co_await (writer(io, std::move(data)) && reader(io));
  (void)io->Close();
  // A write error takes precedence, and the bytes read so far are then dropped.
  if (werr) co_return werr;
  co_return got;
}

// Port 0 lets the system pick free ports. Both sockets must be bound before either connects, since
// each needs the other's port; once connected, each receives only from its peer.
ConnPair UDPPair(asio::io_context& io) {
  using asio::ip::udp;
  udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  return {transport::NewUDPConn(std::move(a)), transport::NewUDPConn(std::move(b))};
}

// The blocking connect completes against the listen backlog before accept is called, so one thread
// can do both without running the loop. The acceptor closes on return, leaving just the pair.
ConnPair TCPPair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  return {transport::NewTCPConn(transport::WrapTCPSocket(std::move(a))),
          transport::NewTCPConn(transport::WrapTCPSocket(std::move(b)))};
}

RawTCPPair TCPPairRawFar(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  return {transport::NewTCPConn(transport::WrapTCPSocket(std::move(a))),
          transport::WrapTCPSocket(std::move(b))};
}

// ---- Responder ----

// The state a demultiplexed UDP flow shares between the responder and its Conn.
struct Responder::Flow {
  // The queue and the context use the loop's executor; cancelling the context is how either side
  // ends the flow.
  explicit Flow(const asio::any_io_executor& ex) : q(ex), closed(Context::Background(ex)) {}
  int index = 0;
  std::size_t log = 0;  // index in udpLog
  base::Bytes msg1;
  base::Bytes reply;  // empty until answered
  // Set once an answer has named a Driver. Until then later packets are logged at most, not
  // queued.
  bool attached = false;
  Queue<base::Bytes> q;
  Context closed;
};

// Makes one client's flow look like a connection of its own: reads come from the queue that
// udpLoop fills, writes go straight to the shared socket. Closing or destroying it cancels just
// this flow and leaves the socket open for the others.
class Responder::FlowConn final : public transport::Conn {
 public:
  FlowConn(std::shared_ptr<asio::ip::udp::socket> sock, asio::ip::udp::endpoint ep,
           std::shared_ptr<Flow> f)
      : sock_(std::move(sock)), ep_(ep), f_(std::move(f)) {}
  ~FlowConn() override { f_->closed.Cancel(); }

  base::Error Close() override {
    if (f_->closed.Done()) return transport::kClosed;
    f_->closed.Cancel();
    return {};
  }
  transport::Kind Kind() const override { return transport::Kind::kDatagram; }
  std::size_t MaxPacketSize() const override { return transport::kMaxUDPPacket; }
  transport::Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) override {
    // A local reference keeps the queue and the context alive while the read is suspended, even if
    // the FlowConn is destroyed meanwhile.
    std::shared_ptr<Flow> f = f_;
    std::optional<std::optional<base::Bytes>> p = co_await UntilDone(f->q.Pop(), f->closed);
    // Either layer may be empty, the wait's or the queue's, and both are reported as closed.
    if (!p || !*p) co_return transport::kClosed;
    // A packet longer than the buffer is cut and its tail lost: 1500 bytes read into 1200 return
    // 1200.
    const std::size_t n = std::min(buf.size(), (*p)->size());
    std::copy_n((*p)->begin(), n, buf.begin());
    co_return n;
  }
  std::string RemoteAddr() const override {
    return transport::JoinHostPort(ep_.address(), ep_.port());
  }
  // Accepts any deadline without applying it, so a read ends with a packet or with the flow's end.
  base::Error SetDeadline(base::TimePoint) override { return {}; }
  transport::Task<base::Error> WritePacket(base::ByteView packet) override {
    if (f_->closed.Done()) co_return transport::kClosed;
    auto sock = sock_;
    auto [ec, n] =
        co_await sock->async_send_to(asio::buffer(packet.data(), packet.size()), ep_, kAsTuple);
    (void)n;
    if (ec) co_return base::Error::New(ec.message());
    co_return base::Error{};
  }
  // Stops at the first failure; sent counts the packets before it, so a failure on the third of
  // five gives 2.
  transport::Task<transport::BatchResult> WritePackets(
      std::span<const base::ByteView> packets) override {
    transport::BatchResult r;
    for (const base::ByteView& p : packets) {
      base::Error e = co_await WritePacket(p);
      if (e) {
        r.err = e;
        co_return r;
      }
      r.sent++;
    }
    co_return r;
  }

 private:
  std::shared_ptr<asio::ip::udp::socket> sock_;
  asio::ip::udp::endpoint ep_;
  std::shared_ptr<Flow> f_;
};

Responder::Responder(asio::io_context& io, Options opt)
    : io_(io),
      opt_(std::move(opt)),
      keys_(ServerKeys()),
      udp_(std::make_shared<asio::ip::udp::socket>(
          io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))),
      tcp_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  auto ex = io_.get_executor();
  // Replaces any OnStream the test supplied. The executor is captured by value, so the callback
  // does not depend on this object.
  opt_.cfg.OnStream = [ex](std::shared_ptr<Stream> st) { ServeEcho(ex, std::move(st)); };
  // Spawning only queues the loops; they start listening for packets when the test runs the
  // io_context.
  asio::co_spawn(io_, udpLoop(alive_), asio::detached);
  asio::co_spawn(io_, tcpLoop(alive_), asio::detached);
}

Responder::~Responder() { Close(); }

std::string Responder::udpAddr() const {
  auto ep = udp_->local_endpoint();
  return transport::JoinHostPort(ep.address(), ep.port());
}

std::string Responder::tcpAddr() const {
  auto ep = tcp_.local_endpoint();
  return transport::JoinHostPort(ep.address(), ep.port());
}

void Responder::Close() {
  // The destructor calls this too, so a second call must do nothing. The flag falls before the
  // sockets close because closing wakes the loops with an error, which they would otherwise skip
  // and retry.
  if (!*alive_) return;
  *alive_ = false;
  for (auto& e : sessions) (void)e.d->Close();
  for (auto& [ep, f] : flows_) f->closed.Cancel();
  std::error_code ec;
  udp_->close(ec);
  tcp_.close(ec);
}

// Checks the handshake and hello, chooses the reply's mode, then creates a session, finds the one
// to join, or does neither. In the last case the reply has no Driver, which callers treat as a
// refusal.
std::optional<Responder::Answer> Responder::answer(base::ByteView msg1) {
  base::Result<crypto::ServerHandshake> hs = crypto::ServerHandshake::Accept(keys_, msg1);
  if (!hs) return std::nullopt;
  base::Result<hello> ch = parseHello(hs->Payload(), /*server=*/false);
  if (!ch) return std::nullopt;
  hello sh;
  sh.window = withDefaults(opt_.cfg).StreamWindow;
  Entry* joinTo = nullptr;
  bool create = false;
  if (ch->mode == kModeNew) {
    if (opt_.refuseNew) {
      // Answering a new-session hello with the join mode is the refusal; create stays false, so no
      // session is made.
      sh.mode = kModeJoin;
    } else {
      sh.mode = kModeNew;
      base::SecureRandom(sh.id);
      base::SecureRandom(sh.secret);
      create = true;
    }
  } else {
    if (opt_.ignoreJoins) return std::nullopt;
    for (auto& e : sessions) {
      // Both id and secret must match, and a session that has ended cannot be joined.
      if (e.id == ch->id && e.secret == ch->secret && !e.d->Done()) joinTo = &e;
    }
    if (joinTo == nullptr || opt_.forgetJoins) {
      sh.mode = kModeNew;  // "new session": this server does not know the one asked for
      base::SecureRandom(sh.id);
      base::SecureRandom(sh.secret);
      joinTo = nullptr;
    } else {
      sh.mode = kModeJoin;
      sh.pathKeys = ch->pathKeys;
    }
  }
  base::Bytes shb = encode(sh, /*server=*/true);
  // Overwritten after encoding but before Respond, so the handshake carries the altered version as
  // part of its payload.
  shb[1] = opt_.version;
  base::Result<crypto::ServerHandshake::Reply> rep = hs->Respond(shb);
  if (!rep) return std::nullopt;
  Answer a;
  a.reply = std::move(rep->message);
  auto keys = std::make_shared<crypto::Keys>(std::move(rep->keys));
  if (create) {
    auto core = Session::newSession(keys, /*isClient=*/false, ch->window, opt_.cfg, base::Now());
    auto d = Driver::New(io_.get_executor(), std::move(core));
    sessions.push_back(Entry{sh.id, sh.secret, keys, d});
    newSessions++;
    // The list is shared so that the waiting coroutine can still record the error after the
    // Responder is gone.
    auto ended = ended_;
    asio::co_spawn(
        io_,
        [d, ended]() -> asio::awaitable<void> {
          co_await d->Wait();
          ended->push_back(d->Err().Message());
        },
        asio::detached);
    a.keys = keys;
    a.d = d;
    a.session = static_cast<int>(sessions.size()) - 1;
  } else if (joinTo != nullptr) {
    joins++;
    // With pathKeys the new path uses the keys of this handshake; otherwise it shares those the
    // session was created with.
    a.keys = sh.pathKeys ? keys : joinTo->keys;
    a.d = joinTo->d;
    a.joined = true;
  }
  return a;
}

asio::awaitable<void> Responder::udpLoop(std::shared_ptr<bool> alive) {
  base::Bytes buf(transport::kUDPReadSize);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto sock = udp_;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kAsTuple);
    if (!*alive) co_return;
    if (ec) continue;
    // Copied because buf is overwritten by the next receive.
    base::Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    auto it = flows_.find(from);
    if (it == flows_.end()) {
      auto f = std::make_shared<Flow>(io_.get_executor());
      f->index = flowCount_++;
      f->msg1 = pkt;
      // Taken before the new entry is appended, so it is that entry's index. An index stays valid
      // as udpLog grows, where a reference would not.
      f->log = udpLog.size();
      flows_.emplace(from, f);
      udpFlows.push_back(base::Now());
      udpLog.emplace_back();
      udpLog.back().copies.push_back(base::Now());
      if (opt_.silent) continue;
      // Answered in a coroutine of its own, so a delayed reply does not hold up packets from other
      // flows.
      asio::co_spawn(io_, respondUDP(alive, from, f), asio::detached);
      continue;
    }
    std::shared_ptr<Flow> f = it->second;
    if (pkt == f->msg1) {
      udpLog[f->log].copies.push_back(base::Now());
      // A retransmitted message 1: the same answer again, once there is one.
      if (!f->reply.empty())
        (void)co_await sock->async_send_to(asio::buffer(f->reply), from, kAsTuple);
      continue;
    }
    if (udpLog[f->log].after.size() < kKeptPackets) udpLog[f->log].after.push_back(pkt);
    if (f->attached) f->q.Push(std::move(pkt));
  }
}

asio::awaitable<void> Responder::respondUDP(std::shared_ptr<bool> alive,
                                            asio::ip::udp::endpoint from, std::shared_ptr<Flow> f) {
  base::Duration d{0};
  // The two delays add up and count differently: if a TCP connection came first, the first UDP
  // flow has index 1 here but 0 for udpReplyDelay.
  if (opt_.replyDelay) d += opt_.replyDelay(f->index);
  if (opt_.udpReplyDelay) d += opt_.udpReplyDelay(static_cast<int>(f->log));
  if (d > base::Duration(0)) {
    co_await SleepFor(d);
    if (!*alive) co_return;
  }
  std::optional<Answer> a = answer(f->msg1);
  if (!a) co_return;
  // Stored before the send suspends, so a repeated message 1 arriving meanwhile gets this same
  // reply instead of a second handshake.
  f->reply = a->reply;
  udpLog[f->log].session = a->session;
  // Packets that follow the answer (a client's first packets, or its CLOSE "unused") wait
  // in the flow's queue until the path reads them.
  f->attached = a->d != nullptr;
  auto sock = udp_;
  (void)co_await sock->async_send_to(asio::buffer(f->reply), from, kAsTuple);
  if (!*alive || !a->d) co_return;
  a->d->AddPath(std::make_unique<FlowConn>(udp_, from, f), a->keys, "udp", a->joined);
}

asio::awaitable<void> Responder::tcpLoop(std::shared_ptr<bool> alive) {
  for (;;) {
    auto [ec, sock] = co_await tcp_.async_accept(kAsTuple);
    if (!*alive) co_return;
    if (ec) continue;
    asio::co_spawn(io_, tcpConn(alive, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Responder::tcpConn(std::shared_ptr<bool> alive, asio::ip::tcp::socket sock) {
  std::unique_ptr<transport::Conn> conn =
      transport::NewTCPConn(transport::WrapTCPSocket(std::move(sock)));
  const int index = flowCount_++;
  base::Bytes buf(transport::kMaxFramedPacket + 1);
  base::Result<std::size_t> r = co_await conn->ReadPacket(buf);
  if (!*alive || !r) co_return;
  // Stays empty when silent, so a silent server and a declined handshake share the counting loop
  // below.
  std::optional<Answer> a;
  if (!opt_.silent) {
    if (opt_.replyDelay) {
      const base::Duration d = opt_.replyDelay(index);
      if (d > base::Duration(0)) co_await SleepFor(d);
      if (!*alive) co_return;
    }
    a = answer(base::ByteView(buf.data(), *r));
  }
  if (!a) {
    // Unanswered: count what else the client sends until it gives up.
    tcpMessages++;
    for (;;) {
      base::Result<std::size_t> more = co_await conn->ReadPacket(buf);
      if (!*alive || !more) co_return;
      tcpMessages++;
    }
  }
  const base::Error werr = co_await conn->WritePacket(a->reply);
  if (werr) co_return;
  if (!*alive || !a->d) {
    // Refusals: leave the connection to the client, which closes it.
    for (;;) {
      base::Result<std::size_t> more = co_await conn->ReadPacket(buf);
      if (!*alive || !more) co_return;
    }
  }
  // This coroutine has read nothing beyond message 1, so the path receives all that follows;
  // ownership of the connection passes to the Driver.
  a->d->AddPath(std::move(conn), a->keys, "tcp", a->joined);
}

}  // namespace mirvak::session::testing
