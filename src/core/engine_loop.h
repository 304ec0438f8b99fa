#pragma once

// The loop side of the engine: its state and tasks on the engine's own Asio loop. Used by
// engine.cc and requests.cc (and by the engine's tests through EnginePeer); nothing else
// includes it, so the rest of the program stays free of Asio headers.
//
// Every member below the "loop state" line lives on the loop: it is read and written only
// by code running on the loop's thread, or, once the loop has ended, by the public
// operations under `gate` (the loop's objects are gone by then).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/spin.h"
#include "core/engine.h"
#include "crypto/key.h"
#include "session_net/context.h"
#include "session_net/dial.h"
#include "session_net/driver.h"
#include "session_net/stream_io.h"
#include "session/session.h"
#include "session/stream.h"
#include "telemetry/collector.h"
#include "telemetry/uploader.h"
#include "tun/tunnel.h"

namespace mirvak::core {

// How long Stop lets the goodbyes of the closed session drain, and the requests still
// running end, before the loop is ended regardless.
inline constexpr base::Duration kStopGrace = std::chrono::milliseconds(1500);

// The outcome of one request stream: the answer, or the error that ended it together with
// the reset that caused it (if one did).
struct requestResult {
  base::Result<base::Bytes> answer = base::Bytes{};
  std::optional<session::ResetError> reset;
};

// The back-off base after n failed attempts in a row: unit × 2^min(n, 5), at most 15 units.
base::Duration backoffBase(int failures, base::Duration unit);
// The wait itself: base/2 + u × base, u uniform in [0, 1).
base::Duration backoffWait(int failures, base::Duration unit, double u);

// One request's conversation on an open stream: writes body (unless empty; a write error
// ends it when writeErrors), ends the sending side and reads until the stream ends or
// `limit` bytes have come. A read error is the result.
asio::awaitable<base::Result<base::Bytes>> exchangeOn(session::StreamIO& io, base::ByteView body,
                                                      std::size_t limit, bool writeErrors);

struct Engine::Loop : std::enable_shared_from_this<Loop> {
  Loop();
  ~Loop();

  // ---- Cross-thread plumbing ----

  // Runs fn on the loop and returns its result; when the loop has ended (or ends before fn
  // ran) fn runs on the calling thread under `gate`.
  template <typename F>
  auto call(F fn) -> std::invoke_result_t<F&>;
  // Runs the coroutine that make() returns on the loop and waits for its value; onDead when
  // the loop has ended (or ends before the coroutine finished).
  template <typename T, typename Make>
  T await(Make make, T onDead);

  void runLoop();
  // Ends the loop (Stop's work after the tasks ended); idempotent.
  void finish();

  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex gate;
  bool alive = true;  // the loop runs (guarded by gate)
  std::mutex stopMu;  // held for the whole of Stop
  bool stopped = false;

  // Tasks counted for Stop (the keeper) and requests in flight.
  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;
  std::atomic<int> requests{0};
  void taskStarted();
  void taskEnded();

  // Set once before the loop starts.
  Options o;
  crypto::KeyPair staticKeys;
  crypto::Key spub{};
  session::Config scfg;
  std::string transportsUsed;

  // Telemetry (telemetry.cc), set once in Start: the collector (the options' or ownLogs),
  // and the upload task's thread when there is a collector.
  std::unique_ptr<telemetry::Collector> ownLogs;
  telemetry::Collector* logs = nullptr;
  std::unique_ptr<telemetry::Uploader> uploader;

  std::atomic<std::uint64_t> openFail{0};
  std::atomic<bool> noV6{false};
  std::atomic<std::uint64_t> wakeups{0};  // handlers the loop has run
  base::ReplySpin spin;  // the loop thread's polling for due replies (runLoop)
  std::unique_ptr<asio::steady_timer> spinWake;  // wakes the loop where a spin starts later

  // ---- loop state ----
  session::Context life;   // the engine's lifetime
  session::Context ready;  // ends when a session becomes current
  session::Context abort;  // the attempt in progress (or the last one)
  std::unique_ptr<session::Bell> redial;
  std::vector<session::Dial> dials;
  std::uint64_t dialV = 0;
  std::shared_ptr<session::Driver> cur;
  std::shared_ptr<tun::Tunnel> tun;  // the packet stack while a TUN device is served
  std::string state = "connecting";
  std::int64_t sinceMs = 0;
  std::string err;
  std::string app;
  bool closing = false;  // the drain has ended the loop
  bool drainedInTime = false;  // ... with every session gone and every request over
  // Every session made, so that Stop can let their goodbyes drain.
  std::vector<std::weak_ptr<session::Driver>> made;

  // ---- Loop operations ----
  void event(std::string_view name, EventFields fields = {}) const;
  void setState(std::string_view s);
  asio::awaitable<void> keep();
  asio::awaitable<void> sendPlace(std::shared_ptr<session::Driver> s);
  void setSession(const std::shared_ptr<session::Driver>& s, std::uint64_t v);
  void lost(const std::shared_ptr<session::Driver>& s);
  void onPath(std::string_view label, bool up, const base::Error& err);
  void stopOnLoop();
  core::Status status();
  base::Error updateConfig(const core::Config& config);
  void networkChanged();
  base::Error serveTUN(std::unique_ptr<tun::Device> device, int mtu);
  void setPlace(std::string_view place);
  asio::awaitable<void> drain();

  // ---- Telemetry (telemetry.cc) ----
  // Start: the collector (the options' or one opened in DataDir).
  void openLogs();
  // Start: crash capture (a "crash" event for the previous run's report), the statistics
  // task and the upload task.
  void startTelemetry();
  // Stop, while the loop still runs: ends the upload task (an upload in flight is cut).
  void stopUploads();
  // Asks the upload task for an upload soon; never blocks.
  void kickUpload();
  // The statistics task: a "stats" event every StatsEvery plus up to StatsSpread.
  asio::awaitable<void> statsLoop();

  // session(wait): the current session, waiting up to `wait` for one.
  asio::awaitable<base::Result<std::shared_ptr<session::Driver>>> session(base::Duration wait);
  // A stream to dest on the current session (waiting up to SessionWait for one).
  asio::awaitable<base::Result<std::shared_ptr<session::Stream>>> Dial(std::string dest);
  // The direct predicate of the packet stack: ports 5228 to 5230 whatever the address,
  // else (with iranDirect) an address of 4 or 16 bytes in the embedded Iranian list.
  static bool direct(base::ByteView addr, std::uint16_t port, bool iranDirect);

  // requests.cc: one request stream. writeErrors: a write error ends the request.
  asio::awaitable<requestResult> request(std::string dest, base::Bytes body, std::size_t limit,
                                         bool writeErrors);
  asio::awaitable<base::Result<std::string>> registerReplacing(std::string replace,
                                                               core::Config config,
                                                               DevicesFull* full);
  bool wantsRegister(const core::Config& config);
};

// The coroutine of await: make() gives the awaitable (its arguments copied into its own
// frame, so no lambda capture is referenced across a suspension).
template <typename T, typename Make>
asio::awaitable<void> awaitInto(std::shared_ptr<std::promise<T>> p, Make make,
                                std::shared_ptr<Engine::Loop> l) {
  struct done {
    Engine::Loop* l;
    ~done() { l->requests--; }
  } d{l.get()};
  p->set_value(co_await make());
}

template <typename F>
auto Engine::Loop::call(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::unique_lock lock(gate);
  // On the loop itself (a callback of the loop's own): waiting would never end.
  if (!alive || io->get_executor().running_in_this_thread()) return fn();
  auto p = std::make_shared<std::promise<R>>();
  std::future<R> fut = p->get_future();
  asio::post(*io, [p, fn]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  lock.unlock();
  try {
    return fut.get();
  } catch (const std::future_error&) {
    // The loop ended before the work ran: the state is final now.
    std::lock_guard again(gate);
    return fn();
  }
}

template <typename T, typename Make>
T Engine::Loop::await(Make make, T onDead) {
  std::unique_lock lock(gate);
  // The loop's own callbacks must not wait on the loop: they get the closed answer.
  if (!alive || io->get_executor().running_in_this_thread()) return onDead;
  auto p = std::make_shared<std::promise<T>>();
  std::future<T> fut = p->get_future();
  requests++;
  asio::co_spawn(*io, awaitInto<T>(p, std::move(make), shared_from_this()), asio::detached);
  lock.unlock();
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return onDead;
  }
}

}  // namespace mirvak::core
