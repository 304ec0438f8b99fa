#pragma once

// The operating system's side of the daemon's network control: the physical default route,
// the tunnel interface's addresses and routes, the interface-scoped default routes that
// protected sockets use, the direct routes of the Iranian list, binding sockets to an
// interface and the kind of network. The helper's network state (helper/net_state.h) holds
// the rules of when to do what; a backend only does it. One backend per system: darwin
// (darwin_net.h) and linux (linux_net.h); SystemNet() is this system's.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/command.h"
#include "platform/default_route.h"
#include "split/split.h"

namespace mirvak::platform {

// The kernel's refusals that the direct routes tell apart: a route that already exists
// (errno EEXIST) and one that is not there (errno ESRCH). Their texts are the system's.
inline const base::Error kFileExists = base::Error::New("file exists");
inline const base::Error kNoSuchProcess = base::Error::New("no such process");

// An errno value as an error: kFileExists, kNoSuchProcess, or the system's text.
base::Error ErrnoError(int err);

// What adding a scoped default route did.
enum class AddOutcome {
  kCreated,  // this call created the route: the caller owns it
  kExists,   // the route was already there: not owned, never deleted
  kFailed,   // any other failure (the error says why)
};

// Implementations are thread-safe: protect calls RealDefault and BindToInterface from the
// engine's dialling tasks while the watch task refreshes the routes.
class NetBackend {
 public:
  virtual ~NetBackend() = default;

  // `realDefault`: the physical default route of `af` (kAfInet or kAfInet6), read afresh
  // from the kernel; routes through tunnel devices and the daemon's own scoped routes never
  // count. Nothing when there is none or the table cannot be read.
  virtual std::optional<DefRoute> RealDefault(int af) = 0;

  // Interfaces by name and by index: 0 / nothing when there is no such interface.
  virtual unsigned IfIndex(const std::string& name) = 0;
  virtual std::optional<std::string> IfName(unsigned index) = 0;

  // The commands that give the TUN interface `name` its fixed addresses and the four
  // half-space routes, in the order they must run (each through `run`).
  virtual std::vector<std::vector<std::string>> TunnelCommands(const std::string& name) = 0;

  // `add` of a scoped default route: a default route through `r` that only sockets bound to
  // r.ifname use. `err` is set with kFailed.
  virtual AddOutcome AddScoped(const DefRoute& r, base::Error& err) = 0;
  // `del` of a scoped default route that AddScoped created.
  virtual base::Error DelScoped(const DefRoute& r) = 0;

  // The direct routes: one route per prefix through `via` (added with `add`, deleted
  // otherwise), all in one batch. The error is set when no route could be tried (for
  // instance no routing socket: "socket: ..."); otherwise results[i] is the outcome of
  // prefixes[i] (no error, kFileExists, kNoSuchProcess or another refusal).
  virtual base::Error WriteDirect(bool add, const DefRoute& via,
                                  std::span<const split::Prefix> prefixes,
                                  std::vector<base::Error>& results) = 0;

  // Binds socket `fd` to the interface `index` for both families. Fails with
  // "bind to interface %d: %v".
  virtual base::Error BindToInterface(int fd, unsigned index) = 0;

  // The kind of network of interface `ifname`: "wifi", "ethernet" or "other".
  virtual std::string InterfaceType(const std::string& ifname) = 0;
};

// This system's backend, running its commands through `runner`.
std::unique_ptr<NetBackend> MakeSystemNet(std::shared_ptr<CommandRunner> runner);

// The process's one backend of this system (with real processes), for RealDefault,
// DefaultIface and Protect of default_route.h.
NetBackend& SystemNet();

}  // namespace mirvak::platform
