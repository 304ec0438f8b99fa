#pragma once

// The network state of one tunnel: what the daemon set up so that the machine's traffic
// enters the TUN interface and the engine's own traffic stays out of it, and the follower
// that keeps it right when the physical network changes.
//
// How the helper's operations use it:
//   auto [net, err] = up(env, tunName, iranDirect);     // start, after the TUN device opened
//   if (err) { down(net.get()); fail with err; }
//   NetFollower follower(*net, [&] { engine.NetworkChanged(); });  // the watch task's refresh
//   ...
//   follower.Stop(); down(net.get());                    // stop, after the engine stopped
//
// `up` gives the TUN interface fixed addresses (10.111.0.2 peer 10.111.0.1/24,
// fd52:6550:6174::2/64) and two half-space routes per family, which win over the physical
// default route without deleting it; it keeps an interface-scoped default route on the
// physical interface for the sockets that `protect` binds there, and with iranDirect the
// direct routes of the Iranian list. The TUN interface's addresses and routes go away with
// the device; `down` removes the rest, and only what this state created.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "helper/direct.h"
#include "platform/command.h"
#include "platform/default_route.h"
#include "platform/dns.h"
#include "platform/net_backend.h"

namespace mirvak::helper {

// What the network state works with; fixed for the daemon's life.
struct NetEnv {
  std::shared_ptr<platform::NetBackend> backend;   // this system's (or a test's)
  std::shared_ptr<platform::CommandRunner> runner;  // runs the TUN interface's commands
  std::shared_ptr<platform::DnsServices> dns;       // null: no DNS override
  std::string savedDnsPath;                         // the saved DNS settings' file
  base::LogFunc logf;                               // the process log
};

using platform::DefRoute;

// `netState`: what was set up for one tunnel. Made by `up`; `refresh` and `down` may run at
// once from different threads (the follower and a stop), serialized by `mu`.
struct NetState {
  explicit NetState(NetEnv e) : env(std::move(e)) {}

  const NetEnv env;
  std::string iface;       // the TUN interface's name
  bool dns = false;        // the DNS override is in force and must be undone
  bool iranDirect = false;  // keep direct routes for the Iranian list

  std::mutex mu;  // guards the members below
  std::vector<DefRoute> scoped;   // scoped default routes this state added, at most one per family
  std::map<int, DefRoute> last;   // the physical default route last seen per family
  std::map<int, Direct> direct;   // the direct routes made per family
  bool downed = false;            // after `down`: refresh changes nothing any more
};

// The result of `up`: the state (also on failure, so that `down` can undo the part done)
// and the error.
struct UpResult {
  std::unique_ptr<NetState> net;
  base::Error err;
};

// `up`: makes the state of TUN interface `name`, refreshes it once (the physical default
// routes are recorded, the scoped and direct routes made before the tunnel's routes exist),
// runs the backend's TunnelCommands in order through `run`, stopping at the first failure
// and returning its error, and then sets the DNS override (its error is returned too).
// Blocks; call it before the state is shared.
UpResult up(NetEnv env, const std::string& name, bool iranDirect);

// `down`: restores the DNS settings when the override is in force, then, under `mu`,
// deletes the scoped default routes and the direct routes that the state created. The TUN
// interface's addresses and half-space routes are left to vanish with the device. Does
// nothing for a null state; a later `refresh` does nothing. Any thread.
void down(NetState* st);

// `refresh`: looks at the physical default route of each family (IPv4, then IPv6), moves
// the scoped default routes and (with iranDirect) the direct routes to follow it, and
// returns true when a default route differs from the one seen at the last look (the first
// look never counts). Any thread; holds `mu` while it changes routes.
bool refresh(NetState& st);

// `add`: adds a scoped default route; true when this call created it. "Already there" is
// false and silent (the route is not ours); any other failure is logged and false.
bool add(const NetEnv& env, const DefRoute& r);
// `del`: deletes a scoped default route; a failure is logged.
void del(const NetEnv& env, const DefRoute& r);

// `realDefault`: the physical default route of `af`, or nothing (see NetBackend).
std::optional<DefRoute> realDefault(const NetEnv& env, int af);

// `defaultIface`: the index of the physical default route's interface, IPv4 first, then
// IPv6; "no default route" without one. Thread-safe.
base::Result<unsigned> defaultIface(platform::NetBackend& net);

// `protect`: binds socket `fd` to the physical default route's interface (the transports'
// Protect hook). Fails with "no default route" or "bind to interface %d: %v". Reads the
// routing table on every call; thread-safe.
base::Error protect(platform::NetBackend& net, int fd);

// `netType`: "wifi", "ethernet" or "other" for the physical default route's interface,
// "none" without a default route. Thread-safe.
std::string netType(platform::NetBackend& net);

// The interval of the follower.
inline constexpr std::chrono::milliseconds kRefreshInterval{2000};

// The follower of one network state: every `interval` it calls `refresh`, and when that
// reports a change it calls `networkChanged` (the engine's NetworkChanged), on its own
// thread. Stop (or the destructor) ends it and waits for a refresh in progress.
class NetFollower {
 public:
  NetFollower(NetState& st, std::function<void()> networkChanged,
              std::chrono::milliseconds interval = kRefreshInterval);
  ~NetFollower();
  NetFollower(const NetFollower&) = delete;
  NetFollower& operator=(const NetFollower&) = delete;

  // Ends the follower; any thread but its own (do not call it from networkChanged).
  void Stop();

 private:
  void loop();

  NetState& st_;  // not owned; outlives the follower
  std::function<void()> changed_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mirvak::helper
