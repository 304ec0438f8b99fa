#include "session_net/handshake.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>

#include "base/rand.h"
#include "crypto/handshake.h"
#include "crypto/packet.h"
#include "session_net/driver.h"
#include "session_net/keeper.h"
#include "transport/dialers.h"
#include "wire/frame.h"

namespace mirvak::session {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// How long the goodbye of an unused handshake may take to be written.
constexpr base::Duration kUnusedWriteTimeout = 1s;
constexpr std::size_t kStreamReplySize = transport::kMaxFramedPacket + 1;

// err as it is, but wrapping ctx's error when ctx has ended, so that a failure caused by the
// end of the context is told by ContextEnded while its text stays the operation's own.
base::Error withCause(const base::Error& err, const Context& ctx) {
  if (!ctx.Done() || ContextEnded(err)) return err;
  return base::Error::Wrap(err.Message(), ctx.Err());
}

base::Error wrapCtx(std::string_view prefix, const Context& ctx) {
  return base::Wrapf(prefix, ctx.Err());
}

// One result of a race attempt, or of one dial in ClientMulti.
struct numbered {
  std::size_t n = 0;
  base::Result<handshakeResult> r;
};
using resultQueue = Queue<numbered>;

asio::awaitable<void> runAttempt(Context ctx, std::shared_ptr<const transport::Dialer> dialer,
                                 crypto::Key serverPub, crypto::KeyPair staticKeys, hello ch,
                                 Config cfg, std::shared_ptr<resultQueue> q, std::size_t n) {
  base::Result<handshakeResult> r =
      co_await clientHandshake(ctx, *dialer, serverPub, staticKeys, ch, cfg);
  q->Push(numbered{n, std::move(r)});
}

// Takes `count` outstanding results and disposes of every connection among them: a join's
// is closed, a new session's is told that it is not used.
asio::awaitable<void> drainResults(std::shared_ptr<resultQueue> q, std::size_t count, bool join) {
  for (std::size_t i = 0; i < count; i++) {
    std::optional<numbered> r = co_await q->Pop();
    if (!r || !r->r) continue;
    handshakeResult& h = *r->r;
    if (join) {
      (void)h.conn->Close();
    } else {
      co_await closeUnused(std::move(h.conn), *h.keys);
    }
  }
}

asio::awaitable<void> cancelAfter(Context ctx, base::Duration d) {
  if (d > base::Duration(0)) co_await SleepFor(d);
  ctx.Cancel();
}

asio::awaitable<void> runRace(Context ctx, std::shared_ptr<const transport::Dialer> dialer,
                              crypto::Key serverPub, crypto::KeyPair staticKeys, hello ch,
                              Config cfg, std::shared_ptr<resultQueue> q, std::size_t n) {
  base::Result<handshakeResult> r =
      co_await raceHandshake(ctx, std::move(dialer), serverPub, staticKeys, ch, cfg);
  q->Push(numbered{n, std::move(r)});
}

// Ends own kRaceLinger after ctx ends, unless own has ended by then.
asio::awaitable<void> lingerAfter(Context ctx, Context own) {
  co_await (ctx.Wait() || own.Wait());
  if (own.Done()) co_return;
  co_await (SleepFor(kRaceLinger) || own.Wait());
  own.Cancel();
}

// A single new-session handshake that ctx may cut off. Once message 1 is out, the server has
// made a session for it: cut off then, the handshake gets kRaceLinger to complete so that the
// server is told the session is unused (a closed connection alone would leave it waiting for
// the client to come back). Completed after ctx ended, it fails with ctx's error.
asio::awaitable<base::Result<handshakeResult>> lingeringHandshake(
    Context ctx, std::shared_ptr<const transport::Dialer> dialer, crypto::Key serverPub,
    crypto::KeyPair staticKeys, hello ch, Config cfg) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Context own = ctx.WithoutCancel();
  if (ctx.Deadline() != base::TimePoint{}) own = own.WithDeadline(ctx.Deadline() + kRaceLinger);
  asio::co_spawn(ex, lingerAfter(ctx, own), asio::detached);
  base::Result<handshakeResult> r =
      co_await clientHandshake(own, *dialer, serverPub, staticKeys, ch, cfg);
  const bool cutOff = ctx.Done();
  own.Cancel();
  if (!cutOff) co_return r;
  if (r) co_await closeUnused(std::move(r->conn), *r->keys);
  co_return ctx.Err();
}

}  // namespace

base::Duration jitter(const Config& cfg, base::Duration d) {
  const double u = cfg.Rand ? cfg.Rand() : base::RandomUnit();
  return base::Duration(
      static_cast<base::Duration::rep>(static_cast<double>(d.count()) * (0.6 + 0.8 * u)));
}

asio::awaitable<base::Result<base::Bytes>> exchange(Context ctx, transport::Conn& conn,
                                                    base::ByteView message1, const Config& cfg,
                                                    const std::function<bool(base::ByteView)>& valid) {
  if (conn.Kind() == transport::Kind::kStream) {
    // The stream carries message 1 reliably: it is written once.
    base::Bytes buf(kStreamReplySize);
    (void)conn.SetDeadline(ctx.Deadline());
    std::optional<base::Error> w = co_await UntilDone(conn.WritePacket(message1), ctx);
    if (!w) co_return ctx.Err();
    if (*w) co_return withCause(*w, ctx);
    std::optional<base::Result<std::size_t>> r = co_await UntilDone(conn.ReadPacket(buf), ctx);
    if (!r) co_return ctx.Err();
    if (!*r) co_return withCause(r->error(), ctx);
    buf.resize(**r);
    co_return buf;
  }

  base::Bytes buf(transport::kUDPReadSize);
  base::Duration interval = kFirstRetransmit;
  for (;;) {
    if (ctx.Done()) co_return wrapCtx("handshake: no reply", ctx);
    const base::TimePoint until =
        base::MinTime(base::Now() + jitter(cfg, interval), ctx.Deadline());
    (void)conn.SetDeadline(until);
    std::optional<base::Error> w = co_await UntilDone(conn.WritePacket(message1), ctx);
    if (!w || *w) {
      if (ctx.Done()) co_return wrapCtx("handshake: no reply", ctx);
      co_return *w;
    }
    std::optional<base::Result<std::size_t>> r = co_await UntilDone(conn.ReadPacket(buf), ctx);
    // A datagram that is not the reply is dropped; reading goes on until this round's
    // deadline, then message 1 goes out again.
    while (r && *r && valid && !valid(base::ByteView(buf.data(), **r))) {
      r = co_await UntilDone(conn.ReadPacket(buf), ctx);
    }
    if (r && *r) {
      buf.resize(**r);
      co_return buf;
    }
    // A read that fails at once (an ICMP refusal on a connected socket, say) must not turn
    // the retransmissions into a busy loop: wait out this round's interval first.
    if (r && !base::Is(r->error(), transport::kTimeout) && !ctx.Done()) {
      (void)co_await UntilDone(SleepUntil(until), ctx);
    }
    interval *= 2;
    if (ctx.Done()) co_return wrapCtx("handshake", ctx);
  }
}

asio::awaitable<base::Result<handshakeResult>> clientHandshake(Context ctx,
                                                               const transport::Dialer& dialer,
                                                               crypto::Key serverPub,
                                                               crypto::KeyPair staticKeys, hello ch,
                                                               Config cfgIn) {
  const Config cfg = withDefaults(cfgIn);
  Context hctx = ctx.WithTimeout(cfg.HandshakeTimeout);
  std::optional<base::Result<std::unique_ptr<transport::Conn>>> dialed =
      co_await UntilDone(dialer.Dial(hctx.Deadline()), hctx);
  if (!dialed) co_return hctx.Err();
  if (!*dialed) co_return withCause(dialed->error(), hctx);
  std::unique_ptr<transport::Conn> conn = std::move(**dialed);

  auto fail = [&conn](base::Error e) {
    (void)conn->Close();
    return e;
  };
  const base::Bytes chb = encode(ch, /*server=*/false, cfg.Rand);
  base::Result<crypto::ClientStart> start =
      crypto::NewClientHandshake(staticKeys.Private, staticKeys.Public, serverPub, chb);
  if (!start) co_return fail(start.error());
  // On a datagram connection every datagram that arrives is tried as the reply, each time on
  // a copy of the handshake state (a failed attempt spends the state it ran on); the first
  // that completes the handshake is the reply. A stream carries only the server's reply.
  std::optional<base::Result<crypto::ClientHandshake::Result>> fin;
  auto tryReply = [&](base::ByteView reply) {
    crypto::ClientHandshake attempt = start->hs;
    base::Result<crypto::ClientHandshake::Result> r = attempt.Finish(reply);
    if (!r) return false;
    fin.emplace(std::move(r));
    return true;
  };
  const bool datagram = conn->Kind() != transport::Kind::kStream;
  base::Result<base::Bytes> reply = co_await exchange(
      hctx, *conn, start->message, cfg,
      datagram ? std::function<bool(base::ByteView)>(tryReply) : nullptr);
  if (!reply) co_return fail(reply.error());
  if (!fin) fin.emplace(start->hs.Finish(*reply));
  if (!*fin) co_return fail(fin->error());
  base::Result<hello> sh = parseHello((*fin)->payload, /*server=*/true);
  if (!sh) co_return fail(sh.error());
  (void)conn->SetDeadline(base::TimePoint{});
  handshakeResult out;
  out.conn = std::move(conn);
  out.keys = std::make_shared<crypto::Keys>(std::move((*fin)->keys));
  out.sh = *sh;
  co_return out;
}

asio::awaitable<base::Result<handshakeResult>> raceHandshake(
    Context ctx, std::shared_ptr<const transport::Dialer> dialer, crypto::Key serverPub,
    crypto::KeyPair staticKeys, hello ch, Config cfgIn) {
  const Config cfg = withDefaults(cfgIn);
  if (!dialer) co_return kNoDialer;
  const auto* racer = dynamic_cast<const transport::Racer*>(dialer.get());
  if (racer == nullptr || racer->Flows() <= 1) {
    if (ch.mode == kModeJoin) {
      co_return co_await clientHandshake(ctx, *dialer, serverPub, staticKeys, ch, cfg);
    }
    co_return co_await lingeringHandshake(ctx, dialer, serverPub, staticKeys, ch, cfg);
  }
  const std::size_t flows = static_cast<std::size_t>(racer->Flows());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  Context raceCtx = ctx.WithTimeout(cfg.HandshakeTimeout);
  // The attempts do not end with the race: one that is about to complete when the race is
  // decided gets kRaceLinger to finish, so that its server-side session is told it is unused.
  Context attempts = ctx.WithoutCancel().WithTimeout(cfg.HandshakeTimeout);
  auto q = std::make_shared<resultQueue>(ex);
  std::map<std::size_t, Context> live;
  std::size_t started = 0, received = 0;

  auto startAttempt = [&] {
    const std::size_t id = started++;
    Context a = attempts.WithCancel();
    live.emplace(id, a);
    asio::co_spawn(ex, runAttempt(a, dialer, serverPub, staticKeys, ch, cfg, q, id),
                   asio::detached);
  };
  auto finish = [&](base::Duration linger) {
    asio::co_spawn(ex, cancelAfter(attempts, linger), asio::detached);
    asio::co_spawn(ex, drainResults(q, started - received, ch.mode == kModeJoin), asio::detached);
  };

  startAttempt();
  asio::steady_timer timer(ex);
  timer.expires_after(jitter(cfg, kRaceStartGap));
  for (;;) {
    auto ev = co_await (raceCtx.Wait() || timer.async_wait(kAsTuple) || q->Pop());
    if (ev.index() == 0) {
      finish(kRaceLinger);
      const base::Error why = raceCtx.Err();
      co_return base::Error::Wrap(
          fmt::format("handshake: no reply on {} flows: {}", started, why.Message()), why);
    }
    if (ev.index() == 1) {
      if (live.size() >= flows) {
        live.begin()->second.Cancel();
        live.erase(live.begin());
      }
      startAttempt();
      timer.expires_after(jitter(cfg, started < flows ? kRaceStartGap : kRaceReplaceGap));
      continue;
    }
    std::optional<numbered>& got = std::get<2>(ev);
    if (!got) continue;
    received++;
    if (auto it = live.find(got->n); it != live.end()) {
      it->second.Cancel();
      live.erase(it);
    }
    if (!got->r) {
      if (ContextEnded(got->r.error())) continue;
      finish(base::Duration(0));
      co_return got->r.error();
    }
    finish(kRaceLinger);
    co_return std::move(got->r);
  }
}

asio::awaitable<void> closeUnused(std::unique_ptr<transport::Conn> conn, crypto::Keys& keys) {
  wire::Frame f;
  f.Type = wire::kTypeClose;
  f.Code = 0;
  f.Reason = "unused";
  base::Bytes plain;
  wire::Append(plain, f);
  base::Bytes packet;
  keys.Seal(packet, 0, plain);
  (void)conn->SetDeadline(base::Now() + kUnusedWriteTimeout);
  (void)co_await conn->WritePacket(packet);
  (void)conn->Close();
}

asio::awaitable<base::Result<std::shared_ptr<Driver>>> ClientMulti(Context ctx,
                                                                   std::vector<Dial> dials,
                                                                   crypto::Key serverPub,
                                                                   crypto::KeyPair staticKeys,
                                                                   Config cfg) {
  if (dials.empty()) co_return kNoTransports;
  cfg = withDefaults(cfg);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!ctx.valid()) ctx = Context::Background(ex);
  Context shared = ctx.WithCancel();

  hello ch;
  ch.window = cfg.StreamWindow;
  ch.mode = kModeNew;
  auto q = std::make_shared<resultQueue>(ex);
  for (std::size_t i = 0; i < dials.size(); i++) {
    asio::co_spawn(ex, runRace(shared, dials[i].Dialer, serverPub, staticKeys, ch, cfg, q, i),
                   asio::detached);
  }

  std::vector<base::Error> errs;
  std::size_t remaining = dials.size();
  while (remaining > 0) {
    std::optional<numbered> got = co_await q->Pop();
    if (!got) continue;
    remaining--;
    const Dial& d = dials[got->n];
    if (got->r && got->r->sh.mode != kModeNew) {
      (void)got->r->conn->Close();
      got->r = kRefused;
    }
    if (!got->r) {
      const base::Error& e = got->r.error();
      errs.push_back(base::Error::Wrap(fmt::format("{}: {}", d.Label, e.Message()), e));
      continue;
    }

    // The winner. Stop the other races; whatever they still complete is told it is unused.
    shared.Cancel();
    if (remaining > 0) asio::co_spawn(ex, drainResults(q, remaining, false), asio::detached);
    handshakeResult win = std::move(*got->r);
    const base::TimePoint now = base::Now();
    std::unique_ptr<Session> core =
        Session::newSession(win.keys, /*isClient=*/true, win.sh.window, cfg, now);
    core->setIdentity(win.sh.id, win.sh.secret);
    std::shared_ptr<Driver> drv = Driver::New(ex, std::move(core));
    auto cs = std::make_unique<clientState>(ex);
    cs->staticKeys = staticKeys;
    cs->serverPub = serverPub;
    cs->id = win.sh.id;
    cs->secret = win.sh.secret;
    cs->keys = win.keys;
    drv->setClient(std::move(cs));
    const int first = drv->AddPath(std::move(win.conn), win.keys, d.Label, /*joined=*/false);
    for (std::size_t i = 0; i < dials.size(); i++) {
      startKeeper(*drv, dials[i].Dialer, dials[i].Label, i == got->n ? first : -1);
    }
    startWatch(*drv);
    co_return drv;
  }
  shared.Cancel();
  co_return base::Error::Join(errs);
}

}  // namespace mirvak::session
