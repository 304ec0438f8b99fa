#include "helper/daemon.h"

#include <cstdlib>

#include "helper/helper.h"
#include "helper/net_state.h"
#include "platform/files.h"
#include "transport/protect.h"

namespace mirvak::helper {

Options DefaultOptions(int uid, const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v ? v : "";
  };
  Options o;
  o.uid = uid;
  if (auto v = env("MIRVAK_HELPER_SOCKET"); !v.empty()) o.socketPath = v;
  if (auto v = env("MIRVAK_DATA_DIR"); !v.empty()) o.dataDir = v;
#if !defined(__APPLE__)
  if (auto v = env("MIRVAK_RESOLV_CONF"); !v.empty()) {
    o.resolvConf = v;  // a scratch or packaged file: no system cache to flush
  } else {
    o.resolverFlush = platform::ResolvConfDns::SystemFlushCommands();
  }
#endif
  return o;
}

std::shared_ptr<platform::DnsServices> MakeDnsServices(const Options& opts) {
  std::shared_ptr<platform::CommandRunner> runner =
      opts.runner ? opts.runner : std::make_shared<platform::ProcessRunner>();
#if defined(__APPLE__)
  return std::make_shared<platform::NetworksetupDns>(std::move(runner));
#else
  return std::make_shared<platform::ResolvConfDns>(opts.resolvConf, std::move(runner),
                                                   opts.resolverFlush);
#endif
}

Daemon::Daemon(Options opts) : opts_(std::move(opts)) {
  if (!opts_.logf) opts_.logf = [](std::string_view line) { base::LogLine(line); };
}

Daemon::~Daemon() { Stop(); }

base::Error Daemon::Start() {
  // 1. The data directory.
  if (base::Error err = platform::MakeDirAll(opts_.dataDir, 0700)) return err;

  // 2. DNS settings that a run which died with the override in force left behind.
  auto dns = MakeDnsServices(opts_);
  platform::restoreSavedDNS(*dns, opts_.dataDir + "/" + platform::kSavedDNSFile, opts_.logf);

  // 3. The one `helper` record. The telemetry collector (OpenLogs on the data directory
  // with the built-in log key) is opened here once it exists; until then `logs` is absent,
  // which is also what a failed open gives.
  helper_ = std::make_unique<Helper>(HelperDeps{opts_.dataDir, dns, opts_.logf});

  // 4. Every socket the transports open from now on is bound to the physical interface of
  // the real default route, so the engine's own traffic never enters the tunnel.
  transport::Protect = [](int fd) { return protect(platform::SystemNet(), fd); };

  // 5. The control socket.
  ControlSocketOptions so;
  so.socketPath = opts_.socketPath;
  so.uid = opts_.uid;
  so.deadline = opts_.deadline;
  so.maxLineBytes = opts_.maxLineBytes;
  so.maxConnections = opts_.maxConnections;
  so.maxPendingBytes = opts_.maxPendingBytes;
  so.logf = opts_.logf;
  server_ = std::make_unique<ControlSocket>(so, *helper_);
  return server_->Listen();
}

base::Error Daemon::Run() {
  if (!server_) return base::Error::New("daemon not started");
  return server_->Run();
}

void Daemon::Stop() {
  if (server_) server_->Stop();
}

}  // namespace mirvak::helper
