#include "helper/helper.h"

#include <optional>
#include <string>

#include "base/codec.h"
#include "base/strconv.h"
#include "mirvak/build_settings.h"
#include "token/token.h"

namespace mirvak::helper {

namespace {

const base::Error kNotConnected = base::Error::New("not connected");

std::string_view textOf(const base::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::optional<std::string> CompactJSON(std::string_view text) {
  if (!base::json::Parse(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;  // between tokens
    } else if (c == '"') {
      inString = true;
    }
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in some readers of JSON.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

Helper::Helper(HelperDeps deps) : deps_(std::move(deps)) {
  if (!deps_.openTun) deps_.openTun = [](std::string_view name, int mtu) { return tun::Open(name, mtu, true); };
}

Helper::~Helper() {
  stop("daemon exit");
  std::vector<Watcher> ws;
  {
    std::lock_guard lock(watchMu_);
    closing_ = true;
    ws.swap(watchers_);
  }
  for (auto& w : ws) w.sig->Wake();
  for (auto& w : ws) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::shared_ptr<core::Engine> Helper::currentEngine() {
  std::lock_guard lock(mu_);
  return engine_;
}

base::Error Helper::Do(const Request& req, Answer& answer) {
  // Names are matched exactly, with case: "Status" is not "status".
  const std::string& op = req.Op;
  if (op == "start") return start(req);
  if (op == "stop") {
    stop("user");
    return {};
  }
  if (op == "status") return status(answer);
  if (op == "update") return update(req);
  if (op == "set_place") {
    if (auto e = currentEngine()) e->SetPlace(req.Place);
    return {};
  }
  if (op == "register") return registerDevice(req, answer);
  if (op == "places") return jsonRequest(op, answer, [](core::Engine& e) { return e.Places(); });
  if (op == "account") return jsonRequest(op, answer, [](core::Engine& e) { return e.Account(); });
  if (op == "emergency") {
    return jsonRequest(op, answer, [](core::Engine& e) { return e.Emergency(); });
  }
  if (op == "referrals") {
    return jsonRequest(op, answer, [](core::Engine& e) { return e.Referrals(); });
  }
  if (op == "claim") {
    const std::int64_t id = req.ID;
    return jsonRequest(op, answer, [id](core::Engine& e) { return e.ClaimReferral(id); });
  }
  if (op == "latest") {
    auto e = currentEngine();
    if (!e) return kNotConnected;
    auto body = e->LatestVersion(req.App);
    if (!body) return body.error();
    // An empty or unreadable answer is dropped without an error.
    if (auto v = CompactJSON(textOf(*body))) answer.raw["latest"] = std::move(*v);
    return {};
  }
  if (op == "report") {
    if (auto e = currentEngine()) {
      e->Report(req.Note);
    } else if (deps_.logs) {
      deps_.logs->Event("report", telemetry::Fields{{"note", req.Note}});
    }
    return {};
  }
  if (op == "event") {
    if (deps_.logs) {
      telemetry::Fields f;
      if (!req.Text.empty()) f["state"] = req.Text;
      deps_.logs->Event(req.Kind, f);
    }
    return {};
  }
  if (op == "info") {
    telemetry::Fields info{{"app", req.App}, {"os", req.OS}, {"model", req.Model}};
    info["net"] = deps_.net ? netType(*deps_.net) : std::string("none");
    std::lock_guard lock(mu_);
    info_ = info;
    if (deps_.logs) deps_.logs->SetInfo(info_);
    return {};
  }
  if (op == "logging") {
    if (deps_.logs) deps_.logs->SetEnabled(req.On);
    return {};
  }
  if (op == "id") {
    if (deps_.logs) answer["id"] = deps_.logs->InstallID();
    return {};
  }
  if (op == "reset_id") {
    if (deps_.logs) answer["id"] = deps_.logs->ResetID();
    return {};
  }
  return base::Error::New("unknown op " + base::Quote(op));
}

base::json::Value OffStatus() {
  base::json::Value s = base::json::Value::object();
  s["state"] = "off";
  s["since"] = 0;
  s["name"] = "";
  s["paths"] = nullptr;
  s["up"] = 0;
  s["down"] = 0;
  return s;
}

base::Error Helper::status(Answer& answer) {
  std::shared_ptr<core::Engine> engine;
  bool kill = false;
  {
    std::lock_guard lock(mu_);
    engine = engine_;
    kill = kill_;
  }
  answer["status"] = engine ? core::StatusJSON(engine->Status()) : OffStatus();
  answer["v"] = std::string(build::kVersion);
  answer["kill"] = kill;
  return {};
}

base::Error Helper::start(const Request& req) {
  // 1. The config; a bad one leaves a running tunnel as it is.
  auto config = core::ParseConfig(req.URI);
  if (!config) return config.error();
  // 2. The current tunnel goes first.
  stop("restart");
  // 3. Held to the end: a second start waits and then replaces this one's tunnel.
  std::lock_guard lock(mu_);
  if (!deps_.net) return base::Error::New("no network backend");
  // 4. The device description for telemetry, with the network's type now.
  if (deps_.logs) {
    info_["net"] = netType(*deps_.net);
    deps_.logs->SetInfo(info_);
  }
  // 5. The engine's options. Iranian destinations leave the tunnel by routes, not by the
  // engine.
  core::Options o;
  o.Config = *config;
  o.Transports = req.Transports;
  o.DataDir = deps_.dataDir;
  o.LogPub = deps_.logPub;
  o.IranDirect = false;
  o.Model = req.Device;
  o.Platform = req.Device.empty() ? "" : "mac";
  o.Place = req.Place;
  o.Logf = deps_.logf;
  o.timing = deps_.engineTiming;
  o.Logs = deps_.logs;
  // The watch task wakes on the engine's events (a session or path up or down, a failed
  // attempt) instead of asking the engine's state on a timer.
  auto sig = std::make_shared<WakeSignal>();
  o.OnEvent = [sig](std::string_view, const core::EventFields&) { sig->Wake(); };
  // 6. The engine.
  auto started = core::Engine::Start(std::move(o));
  if (!started) return started.error();
  std::shared_ptr<core::Engine> engine(std::move(*started));
  // 7. The TUN device. From here to the end of `up` the machine's network changes: after
  // a stop still undoing its tunnel (it holds the lock through `down`).
  std::unique_lock netLock(netMu_);
  auto dev = deps_.openTun("utun", 1500);
  if (!dev) {
    engine->Stop();
    return dev.error();
  }
  const std::string name = dev->name;
  // 8. The packet stack on it (the engine owns the device from here on).
  if (base::Error err = engine->ServeTUN(std::move(dev->device), 1500)) {
    engine->Stop();
    return err;
  }
  // 9. Addresses, routes, DNS.
  NetEnv env{deps_.net, deps_.runner, deps_.dns,
             deps_.dataDir + "/" + platform::kSavedDNSFile, deps_.logf};
  UpResult up = helper::up(std::move(env), name, req.IranDirect);
  if (up.err) {
    engine->Stop();
    down(up.net.get());
    return up.err;
  }
  netLock.unlock();
  // 10. The tunnel is current; its watch task follows it.
  engine_ = engine;
  net_ = std::move(up.net);
  kill_ = req.Kill;
  watchSig_ = sig;
  const std::uint64_t run = ++run_;
  {
    std::lock_guard wl(watchMu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      it->thread.join();  // already past its last step
      it = watchers_.erase(it);
    }
    if (!closing_) {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      watchers_.push_back(Watcher{std::thread([this, run, ended, sig] {
                                    watch(run, sig);
                                    ended->store(true);
                                  }),
                                  ended, sig});
    }
  }
  // 11.
  base::LogTo(deps_.logf, "up on {} over {}", name, config->Transports);
  return {};
}

void Helper::stop(std::string_view reason) {
  std::shared_ptr<core::Engine> engine;
  std::shared_ptr<NetState> net;
  std::shared_ptr<WakeSignal> sig;
  std::unique_lock netLock(netMu_, std::defer_lock);
  {
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
    net = std::move(net_);
    sig = std::move(watchSig_);
    run_++;
    // Taken before `mu` is let go: a start that takes `mu` next waits until this stop has
    // undone everything (its TUN device, routes and DNS).
    if (engine) netLock.lock();
  }
  if (sig) sig->Wake();  // the old watch task ends at once
  if (!engine) return;
  // Outside `mu`: the engine's Stop (it closes the TUN device), then `down` of the network
  // state.
  engine->Stop();
  down(net.get());
  netLock.unlock();
  base::LogTo(deps_.logf, "down ({})", reason);
}

void Helper::watch(std::uint64_t run, const std::shared_ptr<WakeSignal>& sig) {
  // The kernel's notices of route changes; without them the routes are looked at every
  // watchEvery, as without the wake signal the engine's state is.
  const std::unique_ptr<RouteWatch> routes = RouteWatch::Open();
  const bool poll = !routes || !sig->ok();
  // The routes are looked at first, then after the kernel's notices, at most once per
  // watchEvery: a refresh whose own route changes fail and are taken back raises notices
  // itself, and must not turn into a loop.
  bool lookDue = true;
  std::optional<std::chrono::steady_clock::time_point> lastLook;
  // When the session was first seen missing; meaningful while sessionMissing.
  std::chrono::steady_clock::time_point downSince{};
  bool sessionMissing = false;
  for (;;) {
    {
      std::lock_guard wl(watchMu_);
      if (closing_) return;
    }
    std::shared_ptr<core::Engine> engine;
    std::shared_ptr<NetState> net;
    bool kill = false;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || !engine_) return;  // stopped or replaced
      engine = engine_;
      net = net_;
      kill = kill_;
    }
    // The routes follow the physical network. A stop may have taken this state meanwhile:
    // its `down` ran first (the refresh then changes nothing) or waits for this refresh.
    bool changed = false;
    auto now = std::chrono::steady_clock::now();
    if (poll) lookDue = true;
    if (net && lookDue && (!lastLook || now - *lastLook >= deps_.watchEvery)) {
      std::lock_guard nl(netMu_);
      changed = refresh(*net);
      lastLook = now;
      lookDue = false;
    }
    if (changed) engine->NetworkChanged();
    now = std::chrono::steady_clock::now();
    if (engine->Status().State == "on") {
      sessionMissing = false;
    } else if (!sessionMissing) {
      sessionMissing = true;
      downSince = now;
    }
    if (!kill && sessionMissing && now - downSince > deps_.killOffAfter) {
      if (deps_.logs) deps_.logs->Event("kill_switch_off_stop", {});
      {
        std::lock_guard lock(mu_);
        if (run_ != run) return;
      }
      stop("no session for 30 s, kill switch off");
      return;
    }
    // Asleep until the engine reports an event, the kernel a route change, a stop wakes it,
    // or (kill switch off, no session) the 30 seconds have passed.
    std::optional<std::chrono::milliseconds> timeout;
    auto until = [&](std::chrono::steady_clock::time_point at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now) + std::chrono::milliseconds(1);
      if (!timeout || left < *timeout) timeout = left;
    };
    if (poll) timeout = deps_.watchEvery;
    if (lookDue && lastLook) until(*lastLook + deps_.watchEvery);
    if (!kill && sessionMissing) until(downSince + deps_.killOffAfter);
    const WakeSignal::Woken w = sig->Wait(routes ? routes->fd() : -1, timeout);
    if (w.routes) {
      routes->Drain();
      lookDue = true;
    }
  }
}

base::Error Helper::update(const Request& req) {
  auto config = core::ParseConfig(req.URI);
  if (!config) return config.error();
  // The engine's own verdict on the update is not passed on.
  if (auto e = currentEngine()) (void)e->UpdateConfig(*config);
  return {};
}

base::Error Helper::jsonRequest(
    const std::string& op, Answer& answer,
    const std::function<base::Result<base::Bytes>(core::Engine&)>& ask) {
  auto e = currentEngine();
  if (!e) return kNotConnected;
  auto body = ask(*e);
  if (!body) return body.error();
  auto v = CompactJSON(textOf(*body));
  if (!v) return base::Error::New("bad " + op + " answer");
  answer.raw[op] = std::move(*v);
  return {};
}

base::Error Helper::registerDevice(const Request& req, Answer& answer) {
  auto config = core::ParseConfig(req.URI);
  if (!config) return config.error();
  auto e = currentEngine();
  if (!e) return kNotConnected;
  if (req.Replace.empty() && !e->WantsRegister(*config)) return {};
  core::DevicesFull full;
  auto token = e->RegisterReplacing(req.Replace, *config, &full);
  if (!token) {
    if (base::Is(token.error(), core::kDevicesFull)) {
      base::json::Value list = base::json::Value::array();
      for (const core::Device& d : full.Devices) {
        list.push_back(base::json::Value{{"key", d.Key}, {"model", d.Model},
                                         {"platform", d.Platform}, {"last", d.Last}});
      }
      answer["devices"] = std::move(list);
    }
    return token.error();
  }
  // The token goes in as the `token` command takes it: a version-1 config without an
  // operator key gets the built-in one first.
  core::Config c = *config;
  if (c.V == 1 && c.Operator.empty()) c.Operator = base::Base64URLEncode(token::BuiltInOperatorKey());
  auto next = c.ImportToken(*token);
  if (!next) return next.error();
  (void)e->UpdateConfig(*next);
  answer["uri"] = next->URI();
  return {};
}

std::string EncodeAnswer(const Answer& answer) {
  // Written member by member rather than through a copy into one object: a member may hold
  // a deeply nested value (a server's answer), whose copy would recurse as deep as it nests.
  std::string line = "{";
  auto member = [&line](const std::string& k) {
    if (line.size() > 1) line += ',';
    line += base::json::EncodeString(k);
    line += ':';
  };
  // The two sorted maps merged in order of their names.
  auto v = answer.begin();
  auto r = answer.raw.begin();
  while (v != answer.end() || r != answer.raw.end()) {
    if (r == answer.raw.end() || (v != answer.end() && v->first < r->first)) {
      member(v->first);
      line += base::json::Encode(v->second);
      ++v;
    } else {
      member(r->first);
      line += r->second;
      ++r;
    }
  }
  line += "}\n";
  return line;
}

std::string AnswerLine(Helper& helper, std::string_view line) {
  Answer answer;
  auto req = DecodeRequest(line);
  if (!req) {
    answer["err"] = req.error().Message();
    return EncodeAnswer(answer);
  }
  if (base::Error err = helper.Do(*req, answer)) answer["err"] = err.Message();
  return EncodeAnswer(answer);
}

}  // namespace mirvak::helper
