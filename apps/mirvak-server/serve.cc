// `mirvak-server serve`: the operator settings from flags and an optional config file, the
// server on one loop in this thread, and an orderly close on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/spin.h"
#include "base/strconv.h"
#include "commands.h"
#include "flags.h"
#include "mirvak/build_settings.h"
#include "server/server.h"
#include "settings.h"
#include "transport/udp_batch.h"

namespace mirvak::app {

namespace {

// How long the sessions may take to say goodbye after a signal before the process ends.
constexpr auto kCloseGrace = std::chrono::milliseconds(1500);

// Creates the logs directory (owner only) unless it exists already as a directory.
base::Error prepareLogsDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Error::New("logs dir " + dir + ": " +
                          (err == EEXIST ? std::string("not a directory") : std::strerror(err)));
}

}  // namespace

int Serve(const Args& args) {
  std::string config;
  ServeSettings f;
  std::int64_t registerCode = 0;
  std::int64_t emergencyCode = 0;
  FlagSet fs("serve");
  fs.String("config", &config, "JSON config file with the same settings (flags override it)",
            "file");
  fs.String("key-file", &f.keyFile,
            "file with the server's X25519 private key (43 characters of base64url)", "path");
  fs.List("udp", &f.udp, "UDP listen address", "host:port");
  fs.List("tcp", &f.tcp, "TCP listen address (length-framed packets)", "host:port");
  fs.String("answers", &f.answers, "JSON file with the answers to \"mirvak:\" requests", "file");
  fs.Bool("allow-private", &f.allowPrivate,
          "allow streams to loopback, private, link-local and multicast addresses");
  fs.List("rewrite", &f.rewrites, "connect streams to host:port FROM at host:port TO instead",
          "FROM=TO");
  fs.List("not-listed", &f.notListed,
          "client public key whose streams are refused with reset code 4, or a file of such keys",
          "key|file");
  fs.Int("register-code", &registerCode,
         "refuse \"mirvak:register\" with this reset code (5 to 9; 0 answers it)");
  fs.Int("emergency-code", &emergencyCode,
         "refuse \"mirvak:emergency\" with this reset code (5 to 9; 0 answers it)");
  fs.String("logs-dir", &f.logsDir, "directory that keeps uploaded log records", "dir");
  fs.Int("max-sessions", &f.maxSessions,
         "live sessions at most; further new-session handshakes go unanswered (default 4096)");
  fs.Int("handshake-rate", &f.handshakeRate,
         "handshakes answered per second at most, bursts of a tenth (default 2000)");
  fs.Int("memory-budget", &f.memoryBudgetMiB,
         "MiB that all sessions' streams may hold; new streams beyond it are reset (default 1024)");
  fs.List("reality", &f.reality, "camouflaged TLS listen address", "host:port");
  fs.String("reality-key-file", &f.realityKeyFile,
            "file with the camouflaged transport's X25519 private key", "path");
  fs.String("reality-target", &f.realityTarget,
            "the real site that every other visitor of -reality is relayed to", "host:port");
  fs.List("short-id", &f.shortIDs, "accepted short ID of the camouflaged transport",
          "hex");
  std::int64_t realitySkew = 120;
  fs.Int("reality-skew", &realitySkew,
         "accepted clock difference of camouflaged-transport clients, seconds");
  fs.String("tcp-congestion", &f.tcpCongestion,
            "TCP congestion controller of accepted TCP and -reality connections (\"\": the "
            "system's; default bbr where the system has it)",
            "name");
  fs.Bool("udp-offload", &f.udpOffload,
          "let the kernel segment sends and coalesce receives of -udp sockets where it can "
          "(default true; false sends and reads every datagram on its own)");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  if (fs.Seen("tcp-congestion") && !ValidCongestionName(f.tcpCongestion)) {
    return usageError(fs, "invalid value " + base::Quote(f.tcpCongestion) +
                              " for flag -tcp-congestion: want a controller name like bbr");
  }
  if (fs.Seen("reality-skew") && (realitySkew < 0 || realitySkew > kMaxRealitySkew)) {
    return usageError(fs, "invalid value \"" + std::to_string(realitySkew) +
                              "\" for flag -reality-skew: want 0 to " +
                              std::to_string(kMaxRealitySkew));
  }
  for (auto [name, v] :
       {std::pair{"max-sessions", f.maxSessions}, std::pair{"handshake-rate", f.handshakeRate},
        std::pair{"memory-budget", f.memoryBudgetMiB}}) {
    if (fs.Seen(name) && (v < 1 || v > kMaxLimit)) {
      return usageError(fs, "invalid value \"" + std::to_string(v) + "\" for flag -" + name +
                                ": want 1 to " + std::to_string(kMaxLimit));
    }
  }
  for (auto [name, code] :
       {std::pair{"register-code", registerCode}, std::pair{"emergency-code", emergencyCode}}) {
    if (fs.Seen(name) && (code < 0 || !ValidRefusalCode(code))) {
      fs.Fail("invalid value \"" + std::to_string(code) + "\" for flag -" + name +
              ": want 0 or a reset code from 5 to 9");
      return kExitUsage;
    }
  }

  ServeSettings s;
  if (!config.empty()) {
    base::Result<ServeSettings> c = LoadServeConfig(config);
    if (!c) base::Fatal(c.error().Message());
    s = std::move(*c);
  }
  if (fs.Seen("key-file")) s.keyFile = f.keyFile;
  if (fs.Seen("udp")) s.udp = f.udp;
  if (fs.Seen("tcp")) s.tcp = f.tcp;
  if (fs.Seen("answers")) s.answers = f.answers;
  if (fs.Seen("allow-private")) s.allowPrivate = f.allowPrivate;
  if (fs.Seen("rewrite")) s.rewrites = f.rewrites;
  if (fs.Seen("not-listed")) s.notListed = f.notListed;
  if (fs.Seen("register-code")) s.registerCode = registerCode;
  if (fs.Seen("emergency-code")) s.emergencyCode = emergencyCode;
  if (fs.Seen("logs-dir")) s.logsDir = f.logsDir;
  if (fs.Seen("max-sessions")) s.maxSessions = f.maxSessions;
  if (fs.Seen("handshake-rate")) s.handshakeRate = f.handshakeRate;
  if (fs.Seen("memory-budget")) s.memoryBudgetMiB = f.memoryBudgetMiB;
  if (fs.Seen("reality")) s.reality = f.reality;
  if (fs.Seen("reality-key-file")) s.realityKeyFile = f.realityKeyFile;
  if (fs.Seen("reality-target")) s.realityTarget = f.realityTarget;
  if (fs.Seen("short-id")) s.shortIDs = f.shortIDs;
  if (fs.Seen("reality-skew")) s.realitySkew = realitySkew;
  if (fs.Seen("tcp-congestion")) s.tcpCongestion = f.tcpCongestion;
  if (fs.Seen("udp-offload")) s.udpOffload = f.udpOffload;
  if (s.keyFile.empty()) {
    fs.Fail("-key-file is required (or key_file in the config file)");
    return kExitUsage;
  }
  if (s.udp.empty() && s.tcp.empty() && s.reality.empty()) {
    fs.Fail("at least one -udp, -tcp or -reality listen address is required");
    return kExitUsage;
  }

  base::Result<server::Options> opts =
      BuildOptions(s, [](std::string_view line) { base::LogLine(line); });
  if (!opts) base::Fatal(opts.error().Message());
  if (!opts->logsDir.empty()) {
    if (base::Error e = prepareLogsDir(opts->logsDir)) base::Fatal(e.Message());
  }
  opts->Logf = [](std::string_view line) { base::LogLine(line); };

  // A client that goes away while we write to it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every descriptor the system allows: the streams' budgets are shares of it.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Before the listeners exist: their sockets take the choice when they are made.
  transport::SetUDPOffload({s.udpOffload, s.udpOffload});
  asio::io_context io(1);
  // Installed before the addresses are printed: whoever reads them may signal at once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  base::Result<std::shared_ptr<server::Server>> srv =
      server::Server::New(io.get_executor(), std::move(*opts));
  if (!srv) base::Fatal(srv.error().Message());
  base::Logf("mirvak-server {}: serving", build::kVersion);
  // The bound addresses (with the ports chosen for port 0), one a line, for scripts.
  for (const std::string& a : (*srv)->UDPAddrs()) WriteLine(stdout, "udp " + a);
  for (const std::string& a : (*srv)->TCPAddrs()) WriteLine(stdout, "tcp " + a);
  for (const std::string& a : (*srv)->RealityAddrs()) WriteLine(stdout, "reality " + a);

  bool closing = false;
  signals.async_wait([&](const asio::error_code& ec, int sig) {
    if (ec) return;
    closing = true;
    base::Logf("signal {}: closing", sig == SIGINT ? "interrupt" : "terminated");
    (*srv)->Close();
    io.stop();
  });

  // While an echo reply is due the loop polls instead of sleeping (base/spin.h).
  base::ReplySpin spin;
  asio::steady_timer spinWake(io);
  spin.wakeAt = [&spinWake](base::TimePoint t) {
    spinWake.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(t));
    spinWake.async_wait([](const std::error_code&) {});  // its firing wakes the loop to poll
  };
  base::RunWithSpin(io, spin, [] {});
  if (closing) {
    // Let the goodbyes go out; run_for returns early once nothing is left to do.
    io.restart();
    io.run_for(kCloseGrace);
  }
  base::Logf("closed");
  return 0;
}

}  // namespace mirvak::app
