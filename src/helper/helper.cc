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

// The server's answer as a JSON value, or "bad <op> answer" when it is not JSON.
base::Result<base::json::Value> jsonAnswer(const std::string& op, const base::Bytes& body) {
  auto v = base::json::Parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v) return base::Error::New("bad " + op + " answer");
  return std::move(*v);
}

}  // namespace

Helper::Helper(HelperDeps deps) : deps_(std::move(deps)) {
  if (!deps_.openTun) deps_.openTun = [](std::string_view name, int mtu) { return tun::Open(name, mtu); };
}

Helper::~Helper() {
  stop("daemon exit");
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(watchMu_);
    closing_ = true;
    ws.swap(watchers_);
  }
  watchCv_.notify_all();
  for (auto& t : ws) {
    if (t.joinable()) t.join();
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
    if (auto v = jsonAnswer(op, *body); v && !body->empty()) answer["latest"] = std::move(*v);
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
  // 6. The engine.
  auto started = core::Engine::Start(std::move(o));
  if (!started) return started.error();
  std::shared_ptr<core::Engine> engine(std::move(*started));
  // 7. The TUN device.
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
  // 10. The tunnel is current; its watch task follows it.
  engine_ = engine;
  net_ = std::move(up.net);
  kill_ = req.Kill;
  const std::uint64_t run = ++run_;
  {
    std::lock_guard wl(watchMu_);
    if (!closing_) watchers_.emplace_back([this, run] { watch(run); });
  }
  // 11.
  base::LogTo(deps_.logf, "up on {} over {}", name, config->Transports);
  return {};
}

void Helper::stop(std::string_view reason) {
  std::shared_ptr<core::Engine> engine;
  std::unique_ptr<NetState> net;
  {
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
    net = std::move(net_);
    run_++;
  }
  watchCv_.notify_all();  // the old watch task ends at once
  if (!engine) return;
  // Outside the lock: the engine's Stop, then `down` of the network state.
  engine->Stop();
  down(net.get());
  base::LogTo(deps_.logf, "down ({})", reason);
}

void Helper::watch(std::uint64_t run) {
  // When the session was last seen missing; unset (zero) while it is up.
  std::chrono::steady_clock::time_point downSince{};
  bool sessionMissing = false;
  for (;;) {
    {
      std::unique_lock wl(watchMu_);
      watchCv_.wait_for(wl, deps_.watchEvery, [&] { return closing_; });
      if (closing_) return;
    }
    std::shared_ptr<core::Engine> engine;
    NetState* net = nullptr;
    bool kill = false;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || !engine_) return;  // stopped or replaced
      engine = engine_;
      net = net_.get();
      kill = kill_;
    }
    // The state stays valid while this generation is current: `stop` takes it only after
    // raising the generation, and `down` may run beside a refresh (the state's own lock).
    if (net != nullptr && refresh(*net)) engine->NetworkChanged();
    const auto now = std::chrono::steady_clock::now();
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
  auto v = jsonAnswer(op, *body);
  if (!v) return v.error();
  answer[op] = std::move(*v);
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
  for (const auto& [k, v] : answer) {
    if (line.size() > 1) line += ',';
    line += base::json::EncodeString(k);
    line += ':';
    line += base::json::Encode(v);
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
