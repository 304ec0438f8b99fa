#include "helper/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "helper/helper.h"
#include "helper/net_state.h"
#include "mirvak/build_settings.h"
#include "platform/files.h"
#include "platform/net_backend.h"
#include "telemetry/collector.h"
#include "platform/sys_error.h"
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

base::Error checkOwnDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::PathError("lstat", dir, errno);
  const std::string what = "data directory " + dir + ": ";
  if (S_ISLNK(st.st_mode)) return base::Error::New(what + "is a symbolic link; refusing to use it");
  if (!S_ISDIR(st.st_mode)) return base::Error::New(what + "not a directory");
  if (st.st_uid != ::geteuid()) {
    return base::Error::New(what + "owned by uid " + std::to_string(st.st_uid) +
                            ", not by the daemon's user; refusing to use it");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Error::New(fmt::format("{}writable by group or others (mode {:04o}); refusing to use it",
                                        what, st.st_mode & 07777));
  }
  return {};
}

Daemon::Daemon(Options opts) : opts_(std::move(opts)) {
  if (!opts_.logf) opts_.logf = [](std::string_view line) { base::LogLine(line); };
}

Daemon::~Daemon() { Stop(); }

base::Error Daemon::Start() {
  // 1. The data directory: made 0700 when missing; otherwise it must be a real directory of
  // the daemon's own user that nobody else may write, since the daemon writes files there
  // as root and later reads them back (the saved DNS settings).
  if (base::Error err = platform::MakeDirAll(opts_.dataDir, 0700)) return err;
  if (base::Error err = checkOwnDirectory(opts_.dataDir)) return err;

  // 2. DNS settings that a run which died with the override in force left behind.
  auto dns = MakeDnsServices(opts_);
  platform::restoreSavedDNS(*dns, opts_.dataDir + "/" + platform::kSavedDNSFile, opts_.logf);

  // 3. The telemetry collector on the data directory with the built-in log key (absent
  // when it cannot be opened), and the one `helper` record.
  if (auto logs = telemetry::OpenLogs(opts_.dataDir, "", build::kLogPub)) {
    logs_ = std::move(*logs);
  } else {
    base::LogTo(opts_.logf, "logs: {}", logs.error().Message());
  }
  std::shared_ptr<platform::CommandRunner> runner =
      opts_.runner ? opts_.runner : std::make_shared<platform::ProcessRunner>();
  HelperDeps deps{opts_.dataDir, dns, opts_.logf};
  deps.net = opts_.net ? opts_.net : std::shared_ptr<platform::NetBackend>(platform::MakeSystemNet(runner));
  deps.runner = runner;
  deps.logs = logs_.get();
  deps.logPub = std::string(build::kLogPub);
  helper_ = std::make_unique<Helper>(std::move(deps));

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
