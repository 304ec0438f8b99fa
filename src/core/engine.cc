#include "core/engine.h"

#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include <fmt/format.h>

#include "base/rand.h"
#include "core/engine_loop.h"
#include "session_net/handshake.h"
#include "session_net/stream_io.h"
#include "split/split.h"
#include "transport/protect.h"

namespace mirvak::core {

using namespace asio::experimental::awaitable_operators;
using base::Duration;
using base::Error;
using base::Result;
using session::Context;

namespace {

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t wholeMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Writes the place name, ends the sending side and reads the answer to its end.
asio::awaitable<Result<base::Bytes>> placeTalk(session::StreamIO& io, std::string place) {
  co_return co_await exchangeOn(
      io, base::ByteView(reinterpret_cast<const std::uint8_t*>(place.data()), place.size()),
      kAnswerLimitLarge, /*writeErrors=*/true);
}

}  // namespace

Duration backoffBase(int failures, Duration unit) {
  const int exp = std::min(failures, 5);
  return std::min<Duration>(unit * (std::int64_t{1} << exp), unit * 15);
}

Duration backoffWait(int failures, Duration unit, double u) {
  const Duration b = backoffBase(failures, unit);
  return b / 2 + Duration(static_cast<Duration::rep>(static_cast<double>(b.count()) * u));
}

base::json::Value StatusJSON(const Status& s) {
  base::json::Value v = base::json::Value::object();
  v["state"] = s.State;
  v["since"] = s.Since;
  v["name"] = s.Name;
  if (s.Paths.empty()) {
    v["paths"] = nullptr;
  } else {
    base::json::Value paths = base::json::Value::array();
    for (const PathStatus& p : s.Paths) {
      base::json::Value e = base::json::Value::object();
      e["t"] = p.Transport;
      e["rtt"] = p.RTT;
      paths.push_back(std::move(e));
    }
    v["paths"] = std::move(paths);
  }
  v["up"] = s.Up;
  v["down"] = s.Down;
  base::json::PutOmitEmpty(v, "err", s.Err);
  return v;
}

// ---- Loop ----

Engine::Loop::Loop() = default;

Engine::Loop::~Loop() { OPENSSL_cleanse(staticKeys.Private.data(), staticKeys.Private.size()); }

void Engine::Loop::taskStarted() {
  std::lock_guard lock(taskMu);
  tasks++;
}

void Engine::Loop::taskEnded() {
  std::lock_guard lock(taskMu);
  tasks--;
  taskCv.notify_all();
}

void Engine::Loop::runLoop() {
  // While an echo reply is due the loop polls instead of sleeping (base/spin.h).
  base::RunWithSpin(*io, spin, [this] { wakeups.fetch_add(1, std::memory_order_relaxed); });
}

void Engine::Loop::event(std::string_view name, EventFields fields) const {
  if (logs) logs->Event(name, fields);
  if (o.OnEvent) o.OnEvent(name, fields);
}

void Engine::Loop::setState(std::string_view s) {
  state = std::string(s);
  sinceMs = wallMs();
}

asio::awaitable<void> Engine::Loop::keep() {
  struct counted {
    Loop* l;
    ~counted() { l->taskEnded(); }
  } guard{this};
  int failures = 0;
  for (;;) {
    const base::TimePoint start = base::Now();
    const Context attempt = life.WithCancel();
    const std::vector<session::Dial> list = dials;
    const std::uint64_t v = dialV;
    abort = attempt;
    Result<std::shared_ptr<session::Driver>> r =
        co_await session::ClientMulti(attempt, list, spub, staticKeys, scfg);
    // Cancelled before it returned: an update abandoned it (or the engine is stopping).
    const bool aborted = attempt.Done();
    attempt.Cancel();
    if (life.Done()) {
      if (r) (void)(*r)->Close();
      co_return;
    }
    if (!r) {
      if (aborted) continue;
      err = r.error().Message();
      failures++;
      event("connect_fail", {{"ms", wholeMs(base::Now() - start)}, {"err", err}, {"count", failures}});
      const Duration wait = backoffWait(failures, o.timing.BackoffUnit, base::RandomUnit());
      co_await (session::SleepFor(wait) || redial->Wait() || life.Wait());
      if (life.Done()) co_return;
      continue;
    }

    std::shared_ptr<session::Driver> s = std::move(*r);
    std::erase_if(made, [](const std::weak_ptr<session::Driver>& w) { return w.expired(); });
    made.push_back(s);
    co_await sendPlace(s);
    if (life.Done()) {
      (void)s->Close();
      co_return;
    }
    setSession(s, v);
    event("session_up", {{"ms", wholeMs(base::Now() - start)}, {"paths", s->NumPaths()}});
    kickUpload();
    const base::TimePoint upAt = base::Now();
    co_await (s->Wait() || life.Wait());
    if (life.Done()) {
      (void)s->Close();
      co_return;
    }
    EventFields down{{"dur_s", std::chrono::duration_cast<std::chrono::seconds>(base::Now() - upAt).count()}};
    if (s->Err()) down["err"] = s->Err().Message();
    event("session_down", std::move(down));
    lost(s);
    failures = 0;
  }
}

asio::awaitable<void> Engine::Loop::sendPlace(std::shared_ptr<session::Driver> s) {
  const std::string place = o.Place;
  noV6 = false;
  if (place.empty()) co_return;
  Result<std::shared_ptr<session::Stream>> st = s->OpenStream(kDestPlace);
  if (!st) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  session::StreamIO sio(ex, *st);
  const Context bound = life.WithTimeout(o.timing.PlaceTimeout);
  std::optional<Result<base::Bytes>> r = co_await session::UntilDone(placeTalk(sio, place), bound);
  if (!r) sio.Reset(0);
  (void)sio.Close();
  if (!r || !*r) co_return;
  const std::string text(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
  Result<base::json::Value> doc = base::json::Parse(text);
  if (!doc) co_return;
  Result<base::json::ObjectReader> rd = base::json::ObjectReader::From(*doc, "core.placeAnswer");
  if (!rd || !doc->is_object()) co_return;
  std::string current, home;
  if (rd->String("Current", current) || rd->String("Home", home)) co_return;
  // Outside the home place, IPv6 destinations are refused.
  noV6 = current != home;
}

void Engine::Loop::setSession(const std::shared_ptr<session::Driver>& s, std::uint64_t v) {
  cur = s;
  setState("on");
  err.clear();
  ready.Cancel();
  if (dialV != v) {
    if (Error e = s->SetDials(dials)) base::LogTo(o.Logf, "engine: new dials: {}", e.Message());
  }
}

void Engine::Loop::lost(const std::shared_ptr<session::Driver>& s) {
  if (cur != s) return;
  cur.reset();
  ready = Context::Background(io->get_executor());
  setState("reconnecting");
  if (s->Err()) err = s->Err().Message();
}

void Engine::Loop::onPath(std::string_view label, bool up, const Error& e) {
  if (up) {
    event("path_up", {{"transport", std::string(label)}});
    return;
  }
  EventFields f{{"transport", std::string(label)}};
  if (e) f["err"] = e.Message();
  event("path_down", std::move(f));
}

core::Status Engine::Loop::status() {
  core::Status st;
  st.State = state;
  st.Since = sinceMs;
  st.Name = o.Config.Name;
  st.Err = err;
  if (cur) {
    const session::Stats stats = cur->Stats();
    st.Up = stats.BytesSent;
    st.Down = stats.BytesRecv;
    for (const session::PathStats& p : stats.Paths) {
      st.Paths.push_back(PathStatus{p.Label, p.SmoothedRTT.count() / 1000000});
    }
    if (st.State == "on" && st.Paths.empty()) st.State = "reconnecting";
  }
  return st;
}

Error Engine::Loop::updateConfig(const core::Config& config) {
  if (config.ServerPub != o.Config.ServerPub || config.Key != o.Config.Key) return kNewKey;
  core::Config c = config;
  if (o.Fake) {
    c.FakeSNI = o.Fake->SNI;
    c.FakeTTL = o.Fake->TTL;
  }
  Result<std::vector<session::Dial>> list = c.dials(o.Transports.empty() ? c.Transports : o.Transports);
  if (!list) return list.error();
  o.Config = std::move(c);
  dials = std::move(*list);
  dialV++;
  if (cur) {
    if (Error e = cur->SetDials(dials)) base::LogTo(o.Logf, "engine: new dials: {}", e.Message());
  } else {
    abort.Cancel();
  }
  if (redial) redial->Ring();
  event("config_update", {{"serial", o.Config.Serial()}, {"dials", dials.size()}});
  return {};
}

void Engine::Loop::networkChanged() {
  if (redial) redial->Ring();
  if (cur) cur->Kick();
}

Error Engine::Loop::serveTUN(std::unique_ptr<tun::Device> device, int mtu) {
  if (!device) return Error::New("tun: no device");
  if (!io || life.Done()) {
    (void)device->Close();
    return session::kSessionClosed;
  }
  if (tun) {
    (void)device->Close();
    return Error::New("tun: already serving");
  }
  tun::TunnelConfig cfg;
  cfg.MTU = mtu;
  cfg.Logf = o.Logf;
  cfg.Dial = [this](std::string dest) { return Dial(std::move(dest)); };
  cfg.Direct = [this](base::ByteView addr, std::uint16_t port) {
    return direct(addr, port, o.IranDirect);
  };
  cfg.DialDirect = [](std::string network, std::string address) {
    return transport::DialDirect(std::move(network), std::move(address));
  };
  cfg.NoIPv6 = [this] { return noV6.load(); };
  Result<std::shared_ptr<tun::Tunnel>> st =
      tun::Tunnel::Start(io->get_executor(), std::move(device), cfg);
  if (!st) return st.error();
  tun = std::move(*st);
  return {};
}

void Engine::Loop::setPlace(std::string_view place) {
  if (place == o.Place) return;
  o.Place = std::string(place);
  if (cur) (void)cur->Close();
}

void Engine::Loop::stopOnLoop() {
  life.Cancel();
  setState("off");
  // The packet stack closes first, then the session (its goodbye drains meanwhile).
  if (tun) (void)tun->Close();
  tun.reset();
  if (cur) (void)cur->Close();
  cur.reset();
}

asio::awaitable<void> Engine::Loop::drain() {
  const base::TimePoint until = base::Now() + kStopGrace;
  for (;;) {
    bool busy = requests.load() > 0;
    for (const auto& w : made) busy = busy || !w.expired();
    if (!busy) drainedInTime = true;
    if (!busy || base::Now() >= until) break;
    co_await session::SleepFor(std::chrono::milliseconds(10));
  }
  closing = true;
  io->stop();
}

asio::awaitable<Result<std::shared_ptr<session::Driver>>> Engine::Loop::session(Duration wait) {
  for (;;) {
    if (cur && !cur->Done()) co_return cur;
    if (life.Done()) co_return session::kSessionClosed;
    if (wait <= Duration(0)) co_return kNoSession;
    const Context rd = ready;
    const Context lf = life;
    co_await (lf.Wait() || rd.Wait() || session::SleepFor(wait));
    if (lf.Done()) co_return session::kSessionClosed;
    if (!rd.Done()) co_return kNoSession;
    wait = Duration(0);
  }
}

asio::awaitable<Result<std::shared_ptr<session::Stream>>> Engine::Loop::Dial(std::string dest) {
  Result<std::shared_ptr<session::Driver>> s = co_await session(o.timing.SessionWait);
  if (!s) {
    openFail++;
    co_return s.error();
  }
  Result<std::shared_ptr<session::Stream>> st = (*s)->OpenStream(dest);
  if (!st) {
    openFail++;
    co_return st.error();
  }
  co_return std::move(*st);
}

bool Engine::Loop::direct(base::ByteView addr, std::uint16_t port, bool iranDirect) {
  if (port >= 5228 && port <= 5230) return true;
  if (!iranDirect) return false;
  if (addr.size() == 4) {
    return split::ContainsV4(std::uint32_t{addr[0]} << 24 | std::uint32_t{addr[1]} << 16 |
                             std::uint32_t{addr[2]} << 8 | std::uint32_t{addr[3]});
  }
  if (addr.size() == 16) return split::ContainsV6(std::span<const std::uint8_t, 16>(addr.data(), 16));
  return false;
}

// ---- Engine ----

Engine::Engine(std::shared_ptr<Loop> l) : l_(std::move(l)) {}

Engine::~Engine() { Stop(); }

Result<std::unique_ptr<Engine>> Engine::Start(Options options) {
  auto l = std::make_shared<Loop>();
  if (!options.Logf) options.Logf = [](std::string_view) {};
  core::Config c = options.Config;
  if (options.Fake) {
    c.FakeSNI = options.Fake->SNI;
    c.FakeTTL = options.Fake->TTL;
  }
  l->transportsUsed = options.Transports.empty() ? c.Transports : options.Transports;
  Result<std::vector<session::Dial>> list = c.dials(l->transportsUsed);
  if (!list) return list.error();

  Result<crypto::Key> spub = crypto::DecodeKey(c.ServerPub);
  if (!spub) return Error::Wrap("config: server key: " + spub.error().Message(), spub.error());
  Result<crypto::Key> key = crypto::DecodeKey(c.Key);
  if (!key) return Error::Wrap("config: client key: " + key.error().Message(), key.error());
  Result<crypto::KeyPair> pair = crypto::KeyPairFromPrivate(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!pair) return pair.error();

  options.Config = std::move(c);
  l->o = std::move(options);
  l->staticKeys = *pair;
  OPENSSL_cleanse(pair->Private.data(), pair->Private.size());
  l->spub = *spub;
  l->dials = std::move(*list);
  l->scfg.Logf = l->o.Logf;
  std::weak_ptr<Loop> weak = l;
  l->scfg.OnPath = [weak](std::string_view label, bool up, const Error& e) {
    if (auto self = weak.lock()) self->onPath(label, up, e);
  };

  l->io = std::make_unique<asio::io_context>(1);
  l->work.emplace(l->io->get_executor());
  const asio::any_io_executor ex = l->io->get_executor();
  l->life = Context::Background(ex);
  l->ready = Context::Background(ex);
  l->redial = std::make_unique<session::Bell>(ex);
  l->spinWake = std::make_unique<asio::steady_timer>(ex);
  l->spin.wakeAt = [w = l->spinWake.get()](base::TimePoint t) {
    w->expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(t));
    w->async_wait([](const std::error_code&) {});  // its firing wakes the loop to poll
  };
  l->setState("connecting");
  l->openLogs();

  l->event("start", {{"transports", l->transportsUsed}});
  l->taskStarted();
  asio::co_spawn(*l->io, [l]() { return l->keep(); }, asio::detached);
  l->startTelemetry();
  l->thread = std::thread([l] { l->runLoop(); });
  return std::unique_ptr<Engine>(new Engine(std::move(l)));
}

void Engine::Loop::finish() {
  {
    std::unique_lock lock(taskMu);
    taskCv.wait(lock, [&] { return tasks == 0; });
  }
  asio::post(*io, [this] { asio::co_spawn(*io, drain(), asio::detached); });
  work.reset();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(gate);
  alive = false;
  // The loop's objects go before the loop; whatever the loop still held (a handshake
  // attempt lingering after the race, say) is destroyed with it.
  cur.reset();
  tun.reset();
  made.clear();
  redial.reset();
  spin.wakeAt = nullptr;
  spinWake.reset();
  life = Context();
  ready = Context();
  abort = Context();
  dials.clear();
  io.reset();
}

void Engine::Stop() {
  std::lock_guard lock(l_->stopMu);
  if (l_->stopped) return;
  l_->stopped = true;
  l_->event("stop");
  l_->stopUploads();
  std::shared_ptr<Loop> l = l_;
  l->call([l] { l->stopOnLoop(); });
  l->finish();
}

core::Status Engine::Status() {
  std::shared_ptr<Loop> l = l_;
  return l->call([l] { return l->status(); });
}

Error Engine::UpdateConfig(const core::Config& config) {
  std::shared_ptr<Loop> l = l_;
  return l->call([l, config] { return l->updateConfig(config); });
}

void Engine::NetworkChanged() {
  std::shared_ptr<Loop> l = l_;
  l->call([l] { l->networkChanged(); });
}

void Engine::SetPlace(std::string_view place) {
  std::shared_ptr<Loop> l = l_;
  l->call([l, p = std::string(place)] { l->setPlace(p); });
}

Error Engine::ServeTUN(std::unique_ptr<tun::Device> device, int mtu) {
  std::shared_ptr<Loop> l = l_;
  // The device travels to the loop in a shared holder: the call may run there or, after
  // Stop, here.
  auto dev = std::make_shared<std::unique_ptr<tun::Device>>(std::move(device));
  return l->call([l, dev, mtu] { return l->serveTUN(std::move(*dev), mtu); });
}

}  // namespace mirvak::core
