// mirvak-tunfwd -server HOST:PORT -pub KEY [-name NAME] [-mtu N] [-v] [-no-offload]
//
// A TUN device served by the stack and the forwarders, whose every connection, flow and
// ping becomes a stream of one session (over UDP) to mirvak-server: the client's data path
// without the daemon, for benchmarks and manual tests. Prints the device's name, then
// "ready" once the session is up; -v prints the session's statistics every second on
// standard error. On Linux the device asks for checksum and TCP segmentation offloads
// (64 KiB segments both ways) unless -no-offload is given. Runs until SIGINT or SIGTERM.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/rand.h"
#include "base/spin.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "transport/dialers.h"
#include "tun/device.h"
#include "tun/tunnel.h"

namespace {

using namespace mirvak;
using namespace std::chrono_literals;

[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "mirvak-tunfwd: %s\n", why);
  std::fprintf(stderr, "usage: mirvak-tunfwd -server HOST:PORT -pub KEY [-name NAME] [-mtu N] [-v] "
               "[-no-offload]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string server, pub, name;
  int mtu = 1500;
  bool verbose = false;
  bool offload = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("flag needs an argument: " + a).c_str());
      return argv[++i];
    };
    if (a == "-server") {
      server = value();
    } else if (a == "-pub") {
      pub = value();
    } else if (a == "-name") {
      name = value();
    } else if (a == "-mtu") {
      mtu = std::atoi(value().c_str());
      if (mtu < 1280 || mtu > 65535) usage("-mtu: a number from 1280 to 65535");
    } else if (a == "-v") {
      verbose = true;
    } else if (a == "-no-offload") {
      offload = false;
    } else {
      usage(("unknown argument: " + a).c_str());
    }
  }
  if (server.empty() || pub.empty()) usage("-server and -pub are required");
  auto serverPub = crypto::DecodeKey(pub);
  if (!serverPub) usage("-pub: not a key");

  auto opened = tun::Open(name, mtu, offload);
  if (!opened) {
    std::fprintf(stderr, "mirvak-tunfwd: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", opened->name.c_str());
  std::fflush(stdout);

  asio::io_context io;
  std::shared_ptr<session::Driver> driver;
  std::shared_ptr<tun::Tunnel> tunnel;
  int status = 0;
  auto stop = [&] {
    if (tunnel) (void)tunnel->Close();
    if (driver) (void)driver->Close();
    io.stop();
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<session::Dial> dials;
        dials.push_back({std::make_shared<transport::UDP>(server), "udp"});
        base::Bytes priv(32);
        base::SecureRandom(priv);
        auto kp = crypto::KeyPairFromPrivate(priv);
        session::Context ctx = session::Context::Background(io.get_executor()).WithTimeout(10s);
        auto d = co_await session::ClientMulti(ctx, dials, *serverPub, *kp, {});
        if (!d) {
          std::fprintf(stderr, "mirvak-tunfwd: %s\n", d.error().Message().c_str());
          status = 1;
          stop();
          co_return;
        }
        driver = *d;
        tun::TunnelConfig cfg;
        cfg.MTU = mtu;
        cfg.Dial = [&](std::string dest)
            -> asio::awaitable<base::Result<std::shared_ptr<session::Stream>>> {
          co_return driver->OpenStream(dest);
        };
        cfg.Logf = [](std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
        auto t = tun::Tunnel::Start(io.get_executor(), std::move(opened->device), cfg);
        if (!t) {
          std::fprintf(stderr, "mirvak-tunfwd: %s\n", t.error().Message().c_str());
          status = 1;
          stop();
          co_return;
        }
        tunnel = *t;
        std::printf("ready\n");
        std::fflush(stdout);
        asio::steady_timer tick(io);
        while (verbose && !tunnel->closed()) {
          tick.expires_after(1s);
          co_await tick.async_wait(asio::use_awaitable);
          auto s = driver->Stats();
          std::fprintf(stderr, "connections %zu flows %zu streams %d\n",
                       tunnel->liveConnections(), tunnel->liveFlows(), driver->NumStreams());
          (void)s;
        }
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { stop(); });
  base::ReplySpin spin;  // polls for due echo replies instead of sleeping
  asio::steady_timer spinWake(io);
  spin.wakeAt = [&spinWake](base::TimePoint t) {
    spinWake.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(t));
    spinWake.async_wait([](const std::error_code&) {});
  };
  base::RunWithSpin(io, spin, [] {});
  return status;
}
