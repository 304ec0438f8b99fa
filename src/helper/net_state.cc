#include "helper/net_state.h"

namespace mirvak::helper {

namespace {

constexpr int kFamilies[] = {platform::kAfInet, platform::kAfInet6};

}  // namespace

std::optional<DefRoute> realDefault(const NetEnv& env, int af) { return env.backend->RealDefault(af); }

bool add(const NetEnv& env, const DefRoute& r) {
  base::Error err;
  switch (env.backend->AddScoped(r, err)) {
    case platform::AddOutcome::kCreated:
      return true;
    case platform::AddOutcome::kExists:
      return false;  // not ours: never deleted
    case platform::AddOutcome::kFailed:
      break;
  }
  base::LogTo(env.logf, "{}", err.Message());
  return false;
}

void del(const NetEnv& env, const DefRoute& r) {
  if (base::Error err = env.backend->DelScoped(r)) base::LogTo(env.logf, "{}", err.Message());
}

bool refresh(NetState& st) {
  std::lock_guard lock(st.mu);
  if (st.downed) return false;
  bool changed = false;
  std::vector<DefRoute> retained;
  for (int af : kFamilies) {
    auto found = realDefault(st.env, af);
    DefRoute cur = found ? *found : DefRoute{};
    if (auto it = st.last.find(af); it != st.last.end() && it->second != cur) changed = true;
    st.last[af] = cur;

    const DefRoute* old = nullptr;
    for (const auto& s : st.scoped) {
      if (s.af == af) old = &s;
    }
    if (old && found && *old == cur) {
      retained.push_back(*old);
      continue;
    }
    if (old) del(st.env, *old);
    if (found && add(st.env, cur)) retained.push_back(cur);
  }
  st.scoped = std::move(retained);

  if (st.iranDirect) {
    for (int af : kFamilies) {
      auto found = realDefault(st.env, af);
      auto it = st.direct.find(af);
      if (it != st.direct.end() && found && it->second.via == *found) continue;
      if (it != st.direct.end()) {
        del(st.env, it->second);
        st.direct.erase(it);
      }
      if (found) st.direct[af] = addDirect(st.env, af, found->ifname, found->gateway);
    }
  }
  return changed;
}

UpResult up(NetEnv env, const std::string& name, bool iranDirect) {
  UpResult res{std::make_unique<NetState>(std::move(env)), {}};
  NetState& st = *res.net;
  st.iface = name;
  st.iranDirect = iranDirect;
  (void)refresh(st);
  for (const auto& args : st.env.backend->TunnelCommands(name)) {
    if ((res.err = platform::Run(*st.env.runner, args))) return res;
  }
  if (st.env.dns) {
    if ((res.err = platform::setDNS(*st.env.dns, st.env.savedDnsPath, st.env.logf))) return res;
    st.dns = true;
  }
  return res;
}

void down(NetState* st) {
  if (!st) return;
  if (st->dns && st->env.dns) {
    platform::restoreSavedDNS(*st->env.dns, st->env.savedDnsPath, st->env.logf);
    st->dns = false;
  }
  std::lock_guard lock(st->mu);
  for (const auto& r : st->scoped) del(st->env, r);
  st->scoped.clear();
  for (auto& [af, d] : st->direct) del(st->env, d);
  st->direct.clear();
  st->downed = true;
}

base::Result<unsigned> defaultIface(platform::NetBackend& net) { return platform::DefaultIface(net); }

base::Error protect(platform::NetBackend& net, int fd) { return platform::Protect(net, fd); }

std::string netType(platform::NetBackend& net) {
  auto idx = defaultIface(net);
  if (!idx) return "none";
  auto name = net.IfName(*idx);
  if (!name) return "other";
  return net.InterfaceType(*name);
}

NetFollower::NetFollower(NetState& st, std::function<void()> networkChanged,
                         std::chrono::milliseconds interval)
    : st_(st), changed_(std::move(networkChanged)), interval_(interval) {
  thread_ = std::thread([this] { loop(); });
}

NetFollower::~NetFollower() { Stop(); }

void NetFollower::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NetFollower::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
    lock.unlock();
    bool changed = refresh(st_);
    if (changed && changed_) changed_();
    lock.lock();
  }
}

}  // namespace mirvak::helper
