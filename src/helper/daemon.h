#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "helper/control_socket.h"
#include "platform/command.h"
#include "platform/dns.h"
#include "platform/net_backend.h"
#include "telemetry/collector.h"

namespace mirvak::helper {

class Helper;

// Paths of the installed daemon.
#if defined(__APPLE__)
inline constexpr const char* kDefaultSocketPath = "/var/run/ir.mirvak.helper.sock";
inline constexpr const char* kDefaultDataDir = "/Library/Application Support/Mirvak";
#else
inline constexpr const char* kDefaultSocketPath = "/run/ir.mirvak.helper.sock";
inline constexpr const char* kDefaultDataDir = "/var/lib/mirvak";
#endif
// linux: the resolver configuration whose nameserver lines are the DNS settings.
inline constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";

// Everything the daemon is set by. Serve fills it from the defaults and the environment;
// tests construct it directly.
struct Options {
  int uid = -1;                       // the permitted user besides root
  std::string socketPath = kDefaultSocketPath;
  std::string dataDir = kDefaultDataDir;
  base::Duration deadline = kConnDeadline;  // per control connection
  std::size_t maxLineBytes = kMaxLineBytes;
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxPendingBytes = kMaxPendingBytes;
  // linux: the resolver file, and the commands that flush the system's resolver cache
  // (empty when the file is not the system's).
  std::string resolvConf = kDefaultResolvConf;
  std::vector<std::vector<std::string>> resolverFlush;
  // Runs the system commands; the real processes when unset.
  std::shared_ptr<platform::CommandRunner> runner;
  // The network backend of the tunnels' network state; this system's when unset.
  std::shared_ptr<platform::NetBackend> net;
  // The process log; when unset, lines go to base::LogLine.
  base::LogFunc logf;
};

// The options of the installed daemon for `uid`, with the environment's overrides:
// MIRVAK_HELPER_SOCKET (socket path), MIRVAK_DATA_DIR (data directory) and, on linux,
// MIRVAK_RESOLV_CONF (resolver file; the system's cache is then left alone). `getenv` is
// std::getenv unless a test passes its own.
Options DefaultOptions(int uid, const std::function<const char*(const char*)>& getenv = {});

// The DNS services of this system for `opts`: networksetup on darwin, the resolver file on
// linux.
std::shared_ptr<platform::DnsServices> MakeDnsServices(const Options& opts);

// Checks that `dir` is a real directory (not a link) owned by this process's user and not
// writable by group or others; the error says which rule it breaks.
base::Error checkOwnDirectory(const std::string& dir);

// The daemon: its one `helper` record and its control socket.
// Thread rule: Start and Run on one thread; Stop from any thread.
class Daemon {
 public:
  explicit Daemon(Options opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The start-up up to a listening socket, in this order: the data directory (with its
  // missing parents, mode 0700); the restore of DNS settings left by an earlier run; the
  // `helper` record; the protect hook of the transports; the control socket. Fails with
  // the message of the fatal line ("mkdir <path>: <reason>", or the socket's errors).
  base::Error Start();
  // Serves connections until Stop; see ControlSocket::Run.
  base::Error Run();
  void Stop();

  // Valid after a successful Start.
  Helper& helper() { return *helper_; }
  const Options& options() const { return opts_; }

 private:
  Options opts_;
  std::unique_ptr<telemetry::Collector> logs_;  // before helper_, which points at it
  std::unique_ptr<Helper> helper_;
  std::unique_ptr<ControlSocket> server_;
};

}  // namespace mirvak::helper
