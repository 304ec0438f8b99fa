#include "session_net/keeper.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <set>
#include <typeinfo>

#include "base/codec.h"
#include "base/log.h"
#include "base/strconv.h"
#include "session_net/driver.h"
#include "transport/dialers.h"

namespace mirvak::session {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

using joinQueue = Queue<base::Result<handshakeResult>>;

asio::awaitable<void> joinAttempt(std::shared_ptr<transport::Dialer> dialer, crypto::Key serverPub,
                                  crypto::KeyPair staticKeys, hello jh, Config cfg,
                                  std::shared_ptr<joinQueue> q) {
  // No outer deadline: the attempt is bounded by cfg.HandshakeTimeout (the join's time-out).
  const Context ctx = Context::Background(co_await asio::this_coro::executor);
  q->Push(co_await clientHandshake(ctx, *dialer, serverPub, staticKeys, jh, cfg));
}

// Collects the results still outstanding after a join returned and closes their connections.
asio::awaitable<void> drainJoin(std::shared_ptr<joinQueue> q, int count) {
  for (int i = 0; i < count; i++) {
    std::optional<base::Result<handshakeResult>> r = co_await q->Pop();
    if (r && *r) (void)(*r)->conn->Close();
  }
}

}  // namespace

std::string dialKey(const transport::Dialer& dialer, std::string_view label) {
  if (const auto* u = dynamic_cast<const transport::UDP*>(&dialer)) {
    return fmt::format("{}|udp|{{\"Addr\":{},\"Local\":{},\"Race\":{}}}", base::Quote(label),
                       base::Quote(u->Addr), base::Quote(u->Local), u->Race);
  }
  if (const auto* t = dynamic_cast<const transport::TCP*>(&dialer)) {
    return fmt::format("{}|tcp|{{\"Addr\":{},\"Local\":{}}}", base::Quote(label),
                       base::Quote(t->Addr), base::Quote(t->Local));
  }
  if (const auto* r = dynamic_cast<const transport::Reality*>(&dialer)) {
    std::string fake = "null";
    if (r->Fake)
      fake = fmt::format("{{\"SNI\":{},\"TTL\":{}}}", base::Quote(r->Fake->SNI), r->Fake->TTL);
    return fmt::format(
        "{}|reality|{{\"Addr\":{},\"ServerName\":{},\"PublicKey\":\"{}\",\"ShortID\":\"{}\","
        "\"Local\":{},\"Fake\":{}}}",
        base::Quote(label), base::Quote(r->Addr), base::Quote(r->ServerName),
        base::HexEncode(r->PublicKey),
        base::HexEncode(base::ByteView(r->ShortID.data(), r->ShortID.size())),
        base::Quote(r->Local), fake);
  }
  // A dialer of another type: its identity.
  return fmt::format("{}|{}|@{}", base::Quote(label), typeid(dialer).name(),
                     static_cast<const void*>(&dialer));
}

base::Duration rejoinTimeout(base::Duration handshakeTimeout, std::optional<base::Duration> srtt) {
  base::Duration t = 5s;
  if (srtt && *srtt > base::Duration(0))
    t = std::min<base::Duration>(std::max<base::Duration>(4 * *srtt + 1s, 2s), 5s);
  return std::min(handshakeTimeout, t);
}

base::Duration joinBackoff(int failures) {
  if (failures <= 6) return 1s;
  const int shift = std::min(failures - 6, 10);
  return std::min<base::Duration>(base::Duration(1s) * (std::int64_t{1} << shift), 20s);
}

void kickJoins(Driver& d) {
  clientState* cs = d.client();
  if (cs == nullptr) return;
  cs->kicks++;
  Context old = cs->kick;
  cs->kick = Context::Background(d.executor());
  old.Cancel();
}

void startKeeper(Driver& d, std::shared_ptr<transport::Dialer> dialer, std::string label,
                 int pathID) {
  clientState* cs = d.client();
  if (cs == nullptr || !dialer) return;
  std::string key = dialKey(*dialer, label);
  if (cs->keepers.count(key) != 0) return;
  // A child of the session's end: the keeper's waits end with the session as well.
  Context stop = d.DoneContext().WithCancel();
  cs->keepers.emplace(std::move(key), stop);
  asio::co_spawn(d.executor(),
                 keep(d.shared_from_this(), std::move(dialer), std::move(label), pathID, stop),
                 asio::detached);
}

asio::awaitable<void> keep(std::shared_ptr<Driver> d, std::shared_ptr<transport::Dialer> dialer,
                           std::string label, int pathID, Context stop) {
  for (;;) {
    std::optional<base::Duration> srtt;
    if (pathID >= 0) {
      const Context gone = d->pathGone(pathID);
      co_await (stop.Wait() || gone.Wait());
      if (d->Done()) co_return;
      if (stop.Done()) {
        asio::co_spawn(d->executor(), retire(d, pathID), asio::detached);
        co_return;
      }
      srtt = d->pathRTT(pathID);
    }
    if (d->Done() || stop.Done()) co_return;
    clientState* cs = d->client();
    const Config& cfg = d->core().config();
    hello jh;
    jh.window = cfg.StreamWindow;
    jh.mode = kModeJoin;
    jh.id = cs->id;
    jh.secret = cs->secret;
    jh.pathKeys = !cfg.SharedPathKeys;
    const base::Duration t = rejoinTimeout(cfg.HandshakeTimeout, srtt);
    base::Result<handshakeResult> r = co_await join(d, dialer, label, t, stop, jh);
    if (!r) co_return;
    if (r->sh.mode != kModeJoin) {
      (void)r->conn->Close();
      d->closeWithError(kUnknownSession);
      co_return;
    }
    std::shared_ptr<crypto::Keys> keys = r->sh.pathKeys ? r->keys : cs->keys;
    pathID = d->AddPath(std::move(r->conn), std::move(keys), label, /*joined=*/true);
    if (pathID < 0) co_return;
  }
}

asio::awaitable<base::Result<handshakeResult>> join(std::shared_ptr<Driver> d,
                                                    std::shared_ptr<transport::Dialer> dialer,
                                                    std::string label, base::Duration timeout,
                                                    Context stop, hello jh) {
  const asio::any_io_executor ex = d->executor();
  clientState* cs = d->client();
  Config cfg = d->core().config();
  cfg.HandshakeTimeout = timeout;
  auto q = std::make_shared<joinQueue>(ex);
  int inFlight = 0;
  auto startAttempt = [&] {
    inFlight++;
    asio::co_spawn(ex, joinAttempt(dialer, cs->serverPub, cs->staticKeys, jh, cfg, q),
                   asio::detached);
  };
  auto finish = [&] {
    if (inFlight > 0) asio::co_spawn(ex, drainJoin(q, inFlight), asio::detached);
  };

  startAttempt();
  asio::steady_timer timer(ex);
  timer.expires_after(jitter(cfg, 1s));
  int failures = 0;
  std::uint64_t noted = cs->kicks;
  for (;;) {
    if (cs->kicks != noted) {
      // A kick: try again at once and start the back-off over.
      noted = cs->kicks;
      if (inFlight < kJoinAttempts) startAttempt();
      timer.expires_after(jitter(cfg, 1s));
      failures = 0;
    }
    const Context kick = cs->kick;
    auto ev = co_await (stop.Wait() || kick.Wait() || timer.async_wait(kAsTuple) || q->Pop());
    switch (ev.index()) {
      case 0:
        finish();
        co_return d->Done() ? kSessionClosed : kEndpointDropped;
      case 1:
        continue;
      case 2:
        timer.expires_after(jitter(cfg, joinBackoff(failures)));
        if (inFlight < kJoinAttempts) startAttempt();
        continue;
      default:
        break;
    }
    std::optional<base::Result<handshakeResult>>& got = std::get<3>(ev);
    if (!got) continue;
    inFlight--;
    if (!*got) {
      base::LogTo(cfg.Logf, "path {}: {}", label, got->error().Message());
      failures++;
      continue;
    }
    finish();
    co_return std::move(*got);
  }
}

asio::awaitable<void> retire(std::shared_ptr<Driver> d, int pathID) {
  for (;;) {
    if (d->Done() || !d->pathLive(pathID)) co_return;
    if (d->NumPaths() > 1) {
      d->core().removePath(pathID, kEndpointDropped, base::Now());
      co_return;
    }
    const std::optional<bool> slept = co_await UntilDone(SleepFor(kRetireCheck), d->DoneContext());
    if (!slept) co_return;
  }
}

namespace {
asio::awaitable<bool> untilDetached(Driver& d) {
  co_await d.detachBell().Wait();
  co_return true;
}
}  // namespace

asio::awaitable<void> watch(std::shared_ptr<Driver> d) {
  for (;;) {
    if (d->Done()) co_return;
    if (d->detachedAt() == base::TimePoint{}) {
      // While a path lives there is nothing to watch: sleep until the last one goes, so that
      // an idle attached session costs no wake-ups.
      if (!co_await UntilDone(untilDetached(*d), d->DoneContext())) co_return;
      continue;
    }
    const std::optional<bool> slept =
        co_await UntilDone(SleepFor(kWatchInterval), d->DoneContext());
    if (!slept) co_return;
    if (d->Done()) co_return;
    const base::TimePoint at = d->detachedAt();
    if (at != base::TimePoint{} && base::Now() - at > d->core().config().ResumeTimeout) {
      d->closeWithError(kResumeTimeout);
      co_return;
    }
  }
}

void startWatch(Driver& d) {
  asio::co_spawn(d.executor(), watch(d.shared_from_this()), asio::detached);
}

base::Error Driver::SetDials(const std::vector<Dial>& dials) {
  if (!client_ || !core_->isClient()) return kNotClient;
  std::set<std::string> keys;
  for (const Dial& dl : dials) {
    if (dl.Dialer) keys.insert(dialKey(*dl.Dialer, dl.Label));
  }
  if (keys.empty()) return kNoDials;
  for (auto it = client_->keepers.begin(); it != client_->keepers.end();) {
    if (keys.count(it->first) == 0) {
      it->second.Cancel();
      it = client_->keepers.erase(it);
    } else {
      ++it;
    }
  }
  for (const Dial& dl : dials) startKeeper(*this, dl.Dialer, dl.Label, -1);
  return {};
}

void Driver::Kick() {
  kickJoins(*this);
  core_->Kick();
}

}  // namespace mirvak::session
