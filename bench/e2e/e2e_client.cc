// mirvak-e2e-client: the programs of the end-to-end loopback benchmark (loopback.sh).
//
//   sink [-listen 127.0.0.1:0]
//       A TCP sink: prints "sink HOST:PORT", then for each connection checks every byte
//       against the benchmark's pattern, and after the sender's end answers with 9 bytes:
//       the byte count (8, big-endian) and 1 when every byte matched, else 0.
//   plain -sink ADDR [-bytes N] [-seconds S] [-sink-pid PID]
//       Moves N bytes over one plain TCP connection to the sink (with -seconds, stops
//       writing after S seconds if that comes first; tunnel takes it too).
//   tunnel -server-key-file K [-udp ADDR] [-tcp ADDR]
//          [-reality ADDR -sni NAME -reality-pub KEY -short-id HEX] -sink ADDR [-bytes N]
//          [-server-pid PID] [-sink-pid PID] [-trace 1] [-udp-offload true|false]
//       Connects to the server with ClientMulti over every transport given (at least one;
//       several make one multipath session: the first dial opens it, the others join),
//       opens one stream to the sink and moves N bytes through it. -trace 1 prints the
//       sender's view of every path once a second to stderr (the columns of mirvak-sim's
//       trace: rate offered, packets lost, smoothed RTT, window, in flight, pacing rate,
//       controller state and the policing detector's state). -udp-offload false turns the
//       kernel's UDP segmentation and receive offload off.
//
// plain and tunnel print one line of key=value pairs: the bytes moved, the seconds from the
// first byte written to the sink's verdict, the rate, and the CPU seconds that this
// process, the server and the sink spent meanwhile (getrusage, /proc/PID/stat). The
// verdict proves that every byte arrived in order and unchanged. tunnel adds the session's
// packets sent and lost, the mean smoothed RTT over the transfer (sampled every 100 ms,
// smallest among the paths as the session reports it) and the paths' minimum RTT.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/rand.h"
#include "session/bbr.h"
#include "session/path.h"
#include "session/session.h"
#include "base/time.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/dial.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/stream_io.h"
#include "transport/dialers.h"
#include "transport/udp_batch.h"

namespace mirvak::session {

// Read access to the session's paths and to the controller's policing detector, for the
// per-second trace.
class SessionPeer {
 public:
  static std::vector<const path*> Paths(const Session& s) {
    std::vector<const path*> out;
    for (const auto& p : s.paths_) out.push_back(p.get());
    return out;
  }
};

class bbrPeer {
 public:
  static bool Candidate(const bbr& b) { return b.policedBw_ > 0 && b.policedHold_ == 0; }
  static double PolicedBw(const bbr& b) { return b.policedBw_; }
  static bool Off(const bbr& b) { return b.round_ < b.policeOff_; }
};

}  // namespace mirvak::session

namespace mirvak::e2e {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 256 * 1024;
// The pattern repeats with this period: not a power of two, so that data delivered at a
// wrong offset (a lost, repeated or misplaced packet) never matches by accident.
constexpr std::size_t kPeriod = (1u << 20) + 4093;

// The pattern twice over, so that any window of up to kPeriod bytes is one contiguous
// slice: the byte at stream offset i is pattern()[i % kPeriod].
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(2 * kPeriod);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kPeriod; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v[i] = static_cast<std::uint8_t>(x >> 32);
    }
    std::memcpy(v.data() + kPeriod, v.data(), kPeriod);
    return v;
  }();
  return p;
}

const std::uint8_t* patternAt(std::uint64_t off) {
  return pattern().data() + static_cast<std::size_t>(off % kPeriod);
}

double cpuSelf() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of another process; -1 when it cannot be read.
double cpuOf(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string sink, udp, tcp, serverKeyFile;
  std::string reality, sni, realityPub, shortID;
  std::uint64_t bytes = 1ull << 30;
  double seconds = 0;  // > 0: stop writing after this long (or at `bytes`, whichever first)
  int serverPid = 0, sinkPid = 0;
  bool trace = false;
};

bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 2; i < argc; i++) {
    const std::string_view k = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", argv[i]);
      return false;
    }
    const std::string v = argv[++i];
    try {
      if (k == "-listen") {
        f.listen = v;
      } else if (k == "-sink") {
        f.sink = v;
      } else if (k == "-udp") {
        f.udp = v;
      } else if (k == "-tcp") {
        f.tcp = v;
      } else if (k == "-reality") {
        f.reality = v;
      } else if (k == "-sni") {
        f.sni = v;
      } else if (k == "-reality-pub") {
        f.realityPub = v;
      } else if (k == "-short-id") {
        f.shortID = v;
      } else if (k == "-server-key-file") {
        f.serverKeyFile = v;
      } else if (k == "-bytes") {
        f.bytes = std::stoull(v);
      } else if (k == "-seconds") {
        f.seconds = std::stod(v);
      } else if (k == "-server-pid") {
        f.serverPid = std::stoi(v);
      } else if (k == "-sink-pid") {
        f.sinkPid = std::stoi(v);
      } else if (k == "-trace") {
        f.trace = std::stoi(v) != 0;
      } else if (k == "-udp-offload") {
        if (v != "true" && v != "false") throw std::invalid_argument(v);
        transport::SetUDPOffload({v == "true", v == "true"});
      } else {
        std::fprintf(stderr, "unknown flag %s\n", argv[i - 1]);
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "flag %s: bad value %s\n", argv[i - 1], v.c_str());
      return false;
    }
  }
  return true;
}

bool splitHostPort(const std::string& s, tcp::endpoint& out) {
  const std::size_t c = s.rfind(':');
  if (c == std::string::npos) return false;
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(s.substr(0, c), ec);
  if (ec) return false;
  try {
    out = tcp::endpoint(a, static_cast<unsigned short>(std::stoi(s.substr(c + 1))));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// ---- sink ----

asio::awaitable<void> serveSink(tcp::socket sock) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t off = 0;
  bool ok = true;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;  // the end of the sender's data (or a failure: the verdict tells)
    if (ok) {
      // Compare in pieces that never cross the end of the doubled pattern.
      std::size_t done = 0;
      while (done < n) {
        const std::size_t piece = std::min<std::size_t>(n - done, kPeriod);
        if (std::memcmp(buf.data() + done, patternAt(off + done), piece) != 0) ok = false;
        done += piece;
      }
    }
    off += n;
  }
  std::array<std::uint8_t, 9> verdict{};
  for (int i = 0; i < 8; i++) verdict[i] = static_cast<std::uint8_t>(off >> (56 - 8 * i));
  verdict[8] = ok ? 1 : 0;
  co_await asio::async_write(sock, asio::buffer(verdict), kTuple);
  asio::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the sender to close, so that the verdict is not cut off by a reset.
  (void)co_await sock.async_read_some(asio::buffer(buf), kTuple);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    asio::error_code ignored;
    sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    asio::co_spawn(acc.get_executor(), serveSink(std::move(sock)), asio::detached);
  }
}

int runSink(const Flags& f) {
  tcp::endpoint ep;
  if (!splitHostPort(f.listen, ep)) {
    std::fprintf(stderr, "-listen %s: want IP:PORT\n", f.listen.c_str());
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acc(io, ep);
  std::printf("sink %s:%u\n", acc.local_endpoint().address().to_string().c_str(),
              acc.local_endpoint().port());
  std::fflush(stdout);
  pattern();
  asio::co_spawn(io, acceptLoop(acc), asio::detached);
  io.run();
  return 0;
}

// ---- senders ----

struct Outcome {
  std::uint64_t written = 0;
  std::uint64_t received = 0;  // the sink's count
  bool verified = false;
  double seconds = 0;
  double cpu = 0, server = -1, sink = -1;  // CPU seconds over the transfer
  std::string err;
  // tunnel only: the session's counters over the transfer and its RTTs.
  bool session = false;
  std::uint64_t packetsSent = 0, packetsLost = 0;
  double srttMs = 0, minRTTMs = 0;  // mean smoothed RTT while moving data; smallest min RTT
};

struct Clock {
  base::TimePoint start;
  double cpu0 = 0, server0 = 0, sink0 = 0;
};

// Takes the time and CPU figures when the sink's verdict has arrived.
void stopClock(const Flags& f, const Clock& c, Outcome& o) {
  o.seconds = std::chrono::duration<double>(base::Now() - c.start).count();
  o.cpu = cpuSelf() - c.cpu0;
  if (f.serverPid > 0) o.server = cpuOf(f.serverPid) - c.server0;
  if (f.sinkPid > 0) o.sink = cpuOf(f.sinkPid) - c.sink0;
}

void printResult(std::string_view mode, const Outcome& o) {
  const double gbit = o.seconds > 0 ? static_cast<double>(o.written) * 8 / o.seconds / 1e9 : 0;
  std::printf(
      "result mode=%.*s bytes=%llu received=%llu verified=%d seconds=%.3f gbit=%.3f "
      "client_cpu=%.3f server_cpu=%.3f sink_cpu=%.3f",
      static_cast<int>(mode.size()), mode.data(), static_cast<unsigned long long>(o.written),
      static_cast<unsigned long long>(o.received), o.verified ? 1 : 0, o.seconds, gbit, o.cpu,
      o.server, o.sink);
  if (o.session) {
    std::printf(" packets_sent=%llu packets_lost=%llu srtt_ms=%.2f min_rtt_ms=%.2f",
                static_cast<unsigned long long>(o.packetsSent),
                static_cast<unsigned long long>(o.packetsLost), o.srttMs, o.minRTTMs);
  }
  std::printf("%s%s\n", o.err.empty() ? "" : " error=", o.err.c_str());
  std::fflush(stdout);
}

// Whether the sender is to stop writing: -seconds has passed since the clock started.
bool timeUp(const Flags& f, const Clock& c) {
  return f.seconds > 0 && std::chrono::duration<double>(base::Now() - c.start).count() >= f.seconds;
}

Clock startClock(const Flags& f) {
  Clock c;
  c.cpu0 = cpuSelf();
  c.server0 = f.serverPid > 0 ? cpuOf(f.serverPid) : 0;
  c.sink0 = f.sinkPid > 0 ? cpuOf(f.sinkPid) : 0;
  c.start = base::Now();
  return c;
}

bool readVerdict(const std::uint8_t* v, std::size_t n, Outcome& o) {
  if (n != 9) return false;
  std::uint64_t count = 0;
  for (int i = 0; i < 8; i++) count = (count << 8) | v[i];
  o.received = count;
  o.verified = v[8] == 1 && count == o.written;
  return true;
}

asio::awaitable<void> plainTransfer(const Flags& f, tcp::endpoint sinkEP, Outcome& o, Clock& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(sinkEP, kTuple);
  if (cec) {
    o.err = "connect: " + cec.message();
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  c = startClock(f);
  while (o.written < f.bytes && !timeUp(f, c)) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, f.bytes - o.written));
    auto [ec, w] = co_await asio::async_write(sock, asio::buffer(patternAt(o.written), n), kTuple);
    o.written += w;
    if (ec) {
      o.err = "write: " + ec.message();
      co_return;
    }
  }
  sock.shutdown(tcp::socket::shutdown_send);
  std::array<std::uint8_t, 9> v{};
  auto [rec, n] = co_await asio::async_read(sock, asio::buffer(v), kTuple);
  stopClock(f, c, o);
  if (!readVerdict(v.data(), n, o)) o.err = "no verdict from the sink";
}

int runPlain(const Flags& f) {
  tcp::endpoint ep;
  if (!splitHostPort(f.sink, ep)) {
    std::fprintf(stderr, "-sink %s: want IP:PORT\n", f.sink.c_str());
    return 2;
  }
  pattern();
  asio::io_context io(1);
  Outcome o;
  Clock c;
  asio::co_spawn(io, plainTransfer(f, ep, o, c), asio::detached);
  io.run();
  printResult("tcp-plain", o);
  return o.verified ? 0 : 1;
}

double millis(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* stateName(session::bbrState s) {
  switch (s) {
    case session::bbrState::startup:
      return "startup";
    case session::bbrState::drain:
      return "drain";
    case session::bbrState::probeBw:
      return "probe_bw";
  }
  return "?";
}

// The policing detector in a few characters: "-" nothing found, "cand R" a candidate rate,
// "hold R" the rate capped at R Mbit/s, "off" switched off.
std::string policerText(const session::congestionControl* cc) {
  const auto* b = dynamic_cast<const session::bbr*>(cc);
  if (b == nullptr) return "?";
  char buf[32];
  if (b->heldRate() > 0) {
    std::snprintf(buf, sizeof buf, "hold %.2f", b->heldRate() * 8 / 1e6);
  } else if (session::bbrPeer::Off(*b)) {
    return "off";
  } else if (session::bbrPeer::Candidate(*b)) {
    std::snprintf(buf, sizeof buf, "cand %.2f", session::bbrPeer::PolicedBw(*b) * 8 / 1e6);
  } else {
    return "-";
  }
  return buf;
}

// What the sampler gathers while the transfer runs.
struct Samples {
  bool stop = false;
  double srttSum = 0;
  int srttCount = 0;
  double minRTTMs = 0;
};

// Every 100 ms while data moves: the session's smoothed RTT (for the mean) and the paths'
// minimum RTT; with trace, once a second a session line and one line per path on stderr.
asio::awaitable<void> sampleSession(std::shared_ptr<session::Driver> drv, bool trace,
                                    std::shared_ptr<Samples> out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  const base::TimePoint start = base::Now();
  session::Stats last = drv->Stats();
  std::map<int, std::uint64_t> lastPath;
  if (trace) {
    std::fprintf(stderr,
                 "trace  t/s  sent_mbit  pkts  lost  loss%% | path     pkts/s  rtt/ms  min/ms  "
                 "cwnd/kB  infl/kB  pace  bbr      policer\n");
  }
  for (int tick = 1; !out->stop && !drv->Done(); tick++) {
    t.expires_after(std::chrono::milliseconds(100));
    (void)co_await t.async_wait(kTuple);
    if (out->stop || drv->Done()) break;
    const session::Stats s = drv->Stats();
    if (s.SmoothedRTT > base::Duration{0}) {
      out->srttSum += millis(s.SmoothedRTT);
      out->srttCount++;
    }
    for (const session::path* p : session::SessionPeer::Paths(drv->core())) {
      const double m = millis(p->cc->baseRTT());
      if (m > 0 && (out->minRTTMs == 0 || m < out->minRTTMs)) out->minRTTMs = m;
    }
    if (!trace || tick % 10 != 0) continue;
    const std::uint64_t sent = s.PacketsSent - last.PacketsSent;
    const std::uint64_t lost = s.PacketsLost - last.PacketsLost;
    std::fprintf(stderr, "trace %4.0f %10.2f %5llu %5llu %6.2f\n",
                 std::chrono::duration<double>(base::Now() - start).count(),
                 static_cast<double>(s.BytesSent - last.BytesSent) * 8 / 1e6,
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost),
                 sent > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0);
    for (const session::path* p : session::SessionPeer::Paths(drv->core())) {
      std::uint64_t pkts = 0;
      for (const session::PathStats& ps : s.Paths) {
        if (ps.ID == p->id) pkts = ps.PacketsSent;
      }
      const auto* b = dynamic_cast<const session::bbr*>(p->cc.get());
      std::fprintf(stderr,
                   "trace                                  | %-8s %6llu %7.1f %7.1f %8.1f %8.1f "
                   "%5.1f %-8s %s\n",
                   p->label.c_str(), static_cast<unsigned long long>(pkts - lastPath[p->id]),
                   millis(p->rtt.smoothed), millis(p->cc->baseRTT()),
                   static_cast<double>(p->cc->window()) / 1e3,
                   static_cast<double>(p->inFlight) / 1e3, p->cc->pacingRate() * 8 / 1e6,
                   b != nullptr ? stateName(b->state()) : "?", policerText(p->cc.get()).c_str());
      lastPath[p->id] = pkts;
    }
    last = s;
  }
}

asio::awaitable<void> traceLoop(std::shared_ptr<session::Driver> drv) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int sec = 1; !drv->Done(); sec++) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(kTuple);
    const session::Stats s = drv->Stats();
    const session::DriverStats& d = drv->IOStats();
    std::fprintf(stderr,
                 "trace %d: srtt %.1f ms window %lld in-flight %lld pace %.2f Mbit/s sent %llu "
                 "lost %llu arms %llu batches %llu\n",
                 sec, std::chrono::duration<double, std::milli>(s.SmoothedRTT).count(),
                 static_cast<long long>(s.Window),
                 static_cast<long long>(s.Paths.empty() ? 0 : s.Paths[0].InFlight),
                 s.PacingRate * 8 / 1e6, static_cast<unsigned long long>(s.PacketsSent),
                 static_cast<unsigned long long>(s.PacketsLost),
                 static_cast<unsigned long long>(d.TimerArms),
                 static_cast<unsigned long long>(d.Batches));
  }
}

asio::awaitable<void> tunnelTransfer(asio::io_context& ioc, const Flags& f,
                                     std::vector<session::Dial> dials,
                                     const crypto::Key& serverPub, Outcome& o, Clock& c) {
  auto ex = co_await asio::this_coro::executor;
  // The session's goodbye gets a moment to go out; then the loop ends, whatever is left.
  struct stopLater {
    asio::io_context& ioc;
    ~stopLater() {
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(300));
      t->async_wait([t, &c = ioc](const asio::error_code&) { c.stop(); });
    }
  } stop{ioc};
  base::Result<crypto::KeyPair> me = crypto::GenerateKeyPair(base::SecureRandom);
  if (!me) {
    o.err = me.error().Message();
    co_return;
  }
  session::Context ctx = session::Context::Background(ex);
  session::Config cfg;
  const int wantPaths = static_cast<int>(dials.size());
  base::Result<std::shared_ptr<session::Driver>> d =
      co_await session::ClientMulti(ctx, std::move(dials), serverPub, *me, cfg);
  if (!d) {
    o.err = "connect: " + d.error().Message();
    co_return;
  }
  std::shared_ptr<session::Driver> drv = *d;
  base::Result<std::shared_ptr<session::Stream>> st = drv->OpenStream(f.sink);
  if (!st) {
    o.err = "open: " + st.error().Message();
    (void)drv->Close();
    co_return;
  }
  session::StreamIO io(ex, *st);
  if (wantPaths > 1) {
    // The joins run beside the first path; the transfer starts once every path is up, so
    // that the figures are those of all the paths together.
    asio::steady_timer wait(ex);
    for (int i = 0; i < 100 && drv->NumPaths() < wantPaths; i++) {
      wait.expires_after(std::chrono::milliseconds(50));
      (void)co_await wait.async_wait(kTuple);
    }
    if (drv->NumPaths() < wantPaths) {
      std::fprintf(stderr, "only %d of %d paths joined; moving data anyway\n", drv->NumPaths(),
                   wantPaths);
    }
  }
  const session::Stats before = drv->Stats();
  auto samples = std::make_shared<Samples>();
  asio::co_spawn(ex, sampleSession(drv, f.trace, samples), asio::detached);
  c = startClock(f);
  // MIRVAK_E2E_TRACE set: one line of the session's state per second on stderr.
  if (std::getenv("MIRVAK_E2E_TRACE") != nullptr) {
    asio::co_spawn(ex, traceLoop(drv), asio::detached);
  }
  while (o.written < f.bytes && !timeUp(f, c)) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, f.bytes - o.written));
    session::WriteResult w = co_await io.Write(base::ByteView(patternAt(o.written), n));
    o.written += w.n;
    if (w.err) {
      o.err = "write: " + w.err.Message();
      break;
    }
  }
  if (o.err.empty()) {
    (void)io.CloseWrite();
    std::array<std::uint8_t, 16> v{};
    std::size_t got = 0;
    for (;;) {
      base::Result<std::size_t> r =
          co_await io.Read(base::MutableByteView(v.data() + got, v.size() - got));
      if (!r) break;  // the end of the stream (or its error)
      got += *r;
      if (got == v.size()) break;
    }
    stopClock(f, c, o);
    if (!readVerdict(v.data(), got, o)) o.err = "no verdict from the sink";
  }
  samples->stop = true;
  const session::Stats s = drv->Stats();
  o.session = true;
  o.packetsSent = s.PacketsSent - before.PacketsSent;
  o.packetsLost = s.PacketsLost - before.PacketsLost;
  o.srttMs = samples->srttCount > 0 ? samples->srttSum / samples->srttCount : millis(s.SmoothedRTT);
  o.minRTTMs = samples->minRTTMs;
  std::fprintf(stderr, "session: packets sent %llu recv %llu lost %llu, srtt %.3f ms\n",
               static_cast<unsigned long long>(s.PacketsSent),
               static_cast<unsigned long long>(s.PacketsRecv),
               static_cast<unsigned long long>(s.PacketsLost),
               std::chrono::duration<double, std::milli>(s.SmoothedRTT).count());
  const session::DriverStats& ds = drv->IOStats();
  std::fprintf(stderr, "driver: timer_arms=%llu services=%llu batches=%llu packets_written=%llu\n",
               static_cast<unsigned long long>(ds.TimerArms),
               static_cast<unsigned long long>(ds.Services),
               static_cast<unsigned long long>(ds.Batches),
               static_cast<unsigned long long>(ds.PacketsWritten));
  (void)io.Close();
  (void)drv->Close();
}

int runTunnel(const Flags& f) {
  const int transports = !f.udp.empty() + !f.tcp.empty() + !f.reality.empty();
  if (f.sink.empty() || f.serverKeyFile.empty() || transports == 0 ||
      (!f.reality.empty() && (f.sni.empty() || f.realityPub.empty()))) {
    std::fprintf(stderr,
                 "tunnel needs -server-key-file, -sink and at least one of -udp, -tcp, -reality "
                 "(with -sni, -reality-pub, -short-id)\n");
    return 2;
  }
  std::ifstream kf(f.serverKeyFile);
  std::string text;
  std::getline(kf, text);
  base::Result<crypto::Key> priv = crypto::DecodeKey(text);
  if (!priv) {
    std::fprintf(stderr, "%s: %s\n", f.serverKeyFile.c_str(), priv.error().Message().c_str());
    return 1;
  }
  base::Result<crypto::KeyPair> server = crypto::KeyPairFromPrivate(*priv);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  // One dial per transport, in the order UDP, TCP, reality: the first opens the session.
  std::vector<session::Dial> dials;
  std::string mode = "tunnel";
  if (!f.udp.empty()) {
    dials.push_back({std::make_shared<transport::UDP>(f.udp, "", 1), "udp"});
  }
  if (!f.tcp.empty()) {
    dials.push_back({std::make_shared<transport::TCP>(f.tcp), "tcp"});
  }
  if (!f.reality.empty()) {
    auto r = std::make_shared<transport::Reality>();
    r->Addr = f.reality;
    r->ServerName = f.sni;
    base::Result<crypto::Key> pub = crypto::DecodeKey(f.realityPub);
    base::Result<transport::ShortIDBytes> sid = transport::ParseShortID(f.shortID);
    if (!pub || !sid) {
      std::fprintf(stderr, "-reality-pub or -short-id: %s\n",
                   (!pub ? pub.error() : sid.error()).Message().c_str());
      return 2;
    }
    r->PublicKey.assign(pub->begin(), pub->end());
    r->ShortID = *sid;
    dials.push_back({std::move(r), "reality"});
  }
  for (std::size_t i = 0; i < dials.size(); i++) mode += (i == 0 ? "-" : "+") + dials[i].Label;
  pattern();
  asio::io_context io(1);
  Outcome o;
  Clock c;
  asio::co_spawn(io, tunnelTransfer(io, f, std::move(dials), server->Public, o, c),
                 asio::detached);
  io.run();
  printResult(mode, o);
  return o.verified ? 0 : 1;
}

}  // namespace
}  // namespace mirvak::e2e

int main(int argc, char** argv) {
  namespace e2e = mirvak::e2e;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirvak-e2e-client sink|plain|tunnel [flags]\n");
    return 2;
  }
  e2e::Flags f;
  if (!e2e::parseFlags(argc, argv, f)) return 2;
  const std::string_view cmd = argv[1];
  if (cmd == "sink") return e2e::runSink(f);
  if (cmd == "plain") return e2e::runPlain(f);
  if (cmd == "tunnel") return e2e::runTunnel(f);
  std::fprintf(stderr, "usage: mirvak-e2e-client sink|plain|tunnel [flags]\n");
  return 2;
}
