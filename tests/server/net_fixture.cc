/*
 * Runs a server, its clients and the local destinations on one io_context, so they make progress
 * just while a helper such as RunTask or RunUntil drives the loop. Connect and Handshake run one
 * task to its end. Talk, TalkExpect and TalkAll spawn detached talk coroutines and wait until each
 * has filled its shared result slot. TCPPeer and UDPEcho start their own loops when constructed
 * and share an alive flag with them, because a coroutine can resume after its peer object is gone.
 */
#include "net_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>

#include "flow/frame.h"
#include "session_net/context.h"
#include "session_net/stream_io.h"
#include "transport/dialers.h"

namespace mirvak::server::testing {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system pick a free port, which the fixture reads back from the server's address
// lists. The logs vector is captured by pointer, so it must outlive the server.
Options LoopbackOptions(std::vector<std::string>* logs) {
  Options o;
  o.key = session::testing::ServerKeys();
  o.udp = {"127.0.0.1:0"};
  o.tcp = {"127.0.0.1:0"};
  if (logs) o.Logf = [logs](std::string_view l) { logs->emplace_back(l); };
  return o;
}

crypto::KeyPair OtherClientKeys() {
  base::Bytes priv(32);
  // Gives the bytes 200, 199 and so on down to 169.
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(200 - i);
  return *crypto::KeyPairFromPrivate(priv);
}

ServerFixture::ServerFixture(Options opts) { Start(std::move(opts)); }

void ServerFixture::Start(Options opts) {
  // The callback captures this, so the fixture must stay at one address while the server lives. A
  // Logf set by the caller is kept, and logs then stays empty.
  if (!opts.Logf) opts.Logf = [this](std::string_view l) { logs.emplace_back(l); };
  auto s = Server::New(io.get_executor(), std::move(opts));
  if (!s) {
    ADD_FAILURE() << "server: " << s.error().Message();
    // srv stays null here, so a test must not go on to use the address helpers or dials.
    return;
  }
  srv = *s;
}

ServerFixture::~ServerFixture() {
  if (srv) srv->Close();
  if (::testing::Test::HasFailure() || std::getenv("MIRVAK_TEST_LOG")) {
    for (const std::string& l : logs) std::fprintf(stderr, "server: %s\n", l.c_str());
  }
  // Members are destroyed in reverse order, logs first. Running the loop now lets the closing work
  // finish while logs, which the server's callback writes to, still exists.
  RunFor(io, 50ms);
}

session::Dial ServerFixture::udpDial(int race) const {
  return {std::make_shared<transport::UDP>(udpAddr(), "", race), "udp"};
}

session::Dial ServerFixture::tcpDial() const {
  return {std::make_shared<transport::TCP>(tcpAddr()), "tcp"};
}

std::shared_ptr<session::Driver> ServerFixture::Connect(std::vector<session::Dial> dials,
                                                        session::Config cfg,
                                                        const crypto::KeyPair* clientKeys) {
  crypto::KeyPair ck = clientKeys ? *clientKeys : session::testing::ClientKeys();
  auto ctx = session::Context::Background(io.get_executor());
  auto r =
      RunTask(io, session::ClientMulti(ctx, std::move(dials), srv->options().key.Public, ck, cfg));
  // Two layers are checked: the outer one is empty when the task did not finish in time, the inner
  // one holds the error when the session was refused or failed.
  if (!r) {
    ADD_FAILURE() << "ClientMulti did not finish";
    return nullptr;
  }
  if (!*r) {
    ADD_FAILURE() << "ClientMulti: " << r->error().Message();
    return nullptr;
  }
  return **r;
}

// Failures come back as an error and are not recorded as test failures, so a test can also expect
// a handshake to be refused.
base::Result<session::handshakeResult> ServerFixture::Handshake(const session::Dial& dial,
                                                                const session::hello& ch,
                                                                const crypto::KeyPair* clientKeys) {
  crypto::KeyPair ck = clientKeys ? *clientKeys : session::testing::ClientKeys();
  auto ctx = session::Context::Background(io.get_executor());
  session::Config cfg = session::withDefaults({});
  cfg.HandshakeTimeout = 5s;
  auto r = RunTask(
      io, session::clientHandshake(ctx, *dial.Dialer, srv->options().key.Public, ck, ch, cfg));
  if (!r) return base::Error::New("handshake did not finish");
  return std::move(*r);
}

namespace {

// The parameters are taken by value because the coroutine is detached and can outlive its caller.
// Filling out is the last step, as it is the signal the waiting side polls for. An expect of 0
// means half-close after writing and read to the end.
asio::awaitable<void> talk(std::shared_ptr<session::Driver> d, std::string dest, base::Bytes data,
                           std::size_t expect, std::shared_ptr<std::optional<Exchange>> out) {
  Exchange ex;
  auto st = d->OpenStream(dest);
  if (!st) {
    ex.err = st.error().Message();
    out->emplace(std::move(ex));
    co_return;
  }
  auto io = std::make_shared<session::StreamIO>(d->executor(), *st);
  // Both lambdas capture nothing and take what they need as arguments, which live in the coroutine
  // frame; ex can be passed by reference because talk awaits both.
  auto writer = [](std::shared_ptr<session::StreamIO> s, base::Bytes b,
                   bool half) -> asio::awaitable<void> {
    // Write errors are dropped here; the reader reports how the stream ended.
    if (!b.empty()) (void)co_await s->Write(b);
    if (half) (void)s->CloseWrite();
  };
  auto reader = [](std::shared_ptr<session::StreamIO> s, std::size_t want,
                   Exchange& res) -> asio::awaitable<void> {
    base::Bytes buf(65536);
    for (;;) {
      // Checked between reads, so got can exceed want: with want 100 and one read of 150 bytes,
      // all 150 are kept.
      if (want != 0 && res.got.size() >= want) co_return;
      base::Result<std::size_t> r = co_await s->Read(buf);
      if (!r) {
        // A normal end leaves err empty; a reset fills in its code as well.
        if (!base::Is(r.error(), session::kEOF)) res.err = r.error().Message();
        if (auto ri = s->stream().ResetInfo()) res.reset = ri->Code;
        co_return;
      }
      res.got.insert(res.got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  };
  // Reading must run alongside writing: with a large echoed payload, nobody would drain the
  // replies and the stream could stall on a full window.
  co_await (writer(io, std::move(data), expect == 0) && reader(io, expect, ex));
  (void)io->Close();
  out->emplace(std::move(ex));
}

}  // namespace

Exchange ServerFixture::Talk(const std::shared_ptr<session::Driver>& d, const std::string& dest,
                             const base::Bytes& data, base::Duration limit) {
  return TalkExpect(d, dest, data, 0, limit);
}

Exchange ServerFixture::TalkExpect(const std::shared_ptr<session::Driver>& d,
                                   const std::string& dest, const base::Bytes& data,
                                   std::size_t expect, base::Duration limit, bool failOnTimeout) {
  // The slot is shared so that a talk still running after the time limit writes into live memory,
  // not into this frame.
  auto out = std::make_shared<std::optional<Exchange>>();
  asio::co_spawn(io, talk(d, dest, data, expect, out), asio::detached);
  if (!RunUntil(
          io, [&] { return out->has_value(); }, limit)) {
    if (failOnTimeout) ADD_FAILURE() << "stream to " << dest << " did not end in time";
    return Exchange{{}, std::nullopt, "timed out"};
  }
  return std::move(**out);
}

std::vector<Exchange> ServerFixture::TalkAll(
    const std::shared_ptr<session::Driver>& d,
    const std::vector<std::pair<std::string, base::Bytes>>& talks, base::Duration limit) {
  std::vector<std::shared_ptr<std::optional<Exchange>>> outs;
  for (const auto& [dest, data] : talks) {
    outs.push_back(std::make_shared<std::optional<Exchange>>());
    asio::co_spawn(io, talk(d, dest, data, 0, outs.back()), asio::detached);
  }
  const bool done = RunUntil(
      io,
      [&] {
        // Waits for the slowest talk; the limit covers all of them together.
        for (auto& o : outs) {
          if (!o->has_value()) return false;
        }
        return true;
      },
      limit);
  if (!done) ADD_FAILURE() << "streams did not end in time";
  std::vector<Exchange> res;
  // An unfinished talk leaves an empty Exchange in its place, so results still line up with talks.
  // The failure recorded above is what tells it from a stream that ended with no data.
  for (auto& o : outs) res.push_back(o->has_value() ? std::move(**o) : Exchange{});
  return res;
}

// ---- TCPPeer ----

TCPPeer::TCPPeer(asio::io_context& io, Behaviour b, base::Bytes banner)
    : acc_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      b_(b),
      banner_(std::move(banner)) {
  // The acceptor is already bound and listening here, so port() is valid at once and early
  // connections wait in the backlog.
  asio::co_spawn(io, acceptLoop(), asio::detached);
}

TCPPeer::~TCPPeer() {
  *alive_ = false;
  asio::error_code ec;
  // Closing cancels the pending accept, but its coroutine resumes later, when this object may be
  // gone; hence the flag set first.
  acc_.close(ec);
}

std::uint16_t TCPPeer::port() const { return acc_.local_endpoint().port(); }
std::string TCPPeer::addr() const { return "127.0.0.1:" + std::to_string(port()); }

asio::awaitable<void> TCPPeer::acceptLoop() {
  // Its own reference keeps the flag readable after the peer is destroyed; it is tested before
  // members are touched again.
  auto alive = alive_;
  for (;;) {
    auto [ec, s] = co_await acc_.async_accept(session::kAsTuple);
    if (ec || !*alive) co_return;
    accepted++;
    asio::co_spawn(acc_.get_executor(), serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> TCPPeer::serve(tcp::socket s) {
  auto alive = alive_;
  asio::error_code ec;
  if (b_ == Behaviour::kBanner) {
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(banner_), session::kAsTuple);
    (void)n;
    if (wec) co_return;
    // Ends the sending side alone; the loop below goes on reading what the client sends.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  base::Bytes got;
  base::Bytes buf(65536);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), session::kAsTuple);
    // End of stream and errors both leave the loop, so the bytes received up to then are recorded
    // either way.
    if (rec) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (b_ == Behaviour::kEcho) {
      auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), session::kAsTuple);
      (void)m;
      if (wec) break;
    }
  }
  // An accepted socket is not closed by the destructor, so this point can be reached after it;
  // received must not be touched then.
  if (!*alive) co_return;
  if (b_ == Behaviour::kEcho) s.shutdown(tcp::socket::shutdown_send, ec);
  received.push_back(std::move(got));
}

// ---- UDPEcho ----

UDPEcho::UDPEcho(asio::io_context& io)
    : sock_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  asio::co_spawn(io, loop(), asio::detached);
}

UDPEcho::~UDPEcho() {
  *alive_ = false;
  asio::error_code ec;
  sock_.close(ec);
}

std::uint16_t UDPEcho::port() const { return sock_.local_endpoint().port(); }
std::string UDPEcho::addr() const { return "127.0.0.1:" + std::to_string(port()); }

asio::awaitable<void> UDPEcho::loop() {
  auto alive = alive_;
  // Larger than any UDP payload, so no datagram is cut.
  base::Bytes buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, session::kAsTuple);
    if (!*alive) co_return;
    if (ec) {
      // Other receive errors, such as one caused by an earlier reply to a closed port, must not
      // end the echo.
      if (ec == asio::error::operation_aborted || !sock_.is_open()) co_return;
      continue;
    }
    datagrams++;
    auto [sec, m] =
        co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, session::kAsTuple);
    (void)sec;
    (void)m;
  }
}

base::Bytes Frames(const std::vector<base::Bytes>& datagrams) {
  base::Bytes out;
  for (const base::Bytes& d : datagrams) {
    // AppendFrame returns an error when it refuses a datagram; the test is failed and the rest are
    // still framed.
    if (flow::AppendFrame(out, d)) ADD_FAILURE() << "datagram too large";
  }
  return out;
}

std::optional<std::vector<base::Bytes>> Unframe(const base::Bytes& stream) {
  flow::FrameReader r;
  r.Feed(stream);
  std::vector<base::Bytes> out;
  while (auto f = r.Next()) out.emplace_back(f->begin(), f->end());
  // Bytes left over after the last whole frame mean the stream was cut inside one, so the frames
  // already read are discarded too.
  if (r.Partial()) return std::nullopt;
  return out;
}

}  // namespace mirvak::server::testing
