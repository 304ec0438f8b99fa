#pragma once

// The engine: the running client. Start builds one from a client config and options; from
// then on it keeps exactly one multipath session with the server alive (connecting,
// reconnecting at once after a lost session, backing off with growing random waits after
// failed attempts), asks the server for the chosen place, takes config updates and
// network-change hints without restarting, and carries the server requests (requests.h).
//
// Threads: each engine owns one Asio loop run by one thread of its own. The session, its
// paths and every task of the engine live on that loop. The public operations below are
// thread-safe: they post their work to the loop and wait for it (they never run a network
// operation on the caller's thread, and none of them may be called from the loop's own
// callbacks, which could wait on themselves). After Stop the loop is gone and the
// operations answer at once from the state that Stop left.
//
// This header keeps Asio out: the loop side lives in engine_loop.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "core/config.h"
#include "core/requests.h"
#include "transport/dialers.h"

namespace mirvak::tun {
class Device;
}
namespace mirvak::telemetry {
class Collector;
}

namespace mirvak::core {

// Errors that callers tell apart.
inline const base::Error kNoSession = base::Error::New("no session");
inline const base::Error kNewKey =
    base::Error::New("config: new server or client key; reconnect");

// The fields of one recorded event (name to value), as the telemetry collector takes them.
using EventFields = std::map<std::string, base::json::Value>;
// Records one event ("start", "connect_fail", "session_up", ...). Called on the engine's
// loop (and on the thread of Start and Stop); must be thread-safe and must not call back
// into the engine.
using EventFunc = std::function<void(std::string_view name, const EventFields& fields)>;

// The timers of the engine, which tests may shorten. The defaults are the real values.
struct Timing {
  // Back-off after n failed attempts in a row: b = unit × 2^min(n, 5), at most 15 units; the
  // wait is b/2 plus a uniform random part of [0, b).
  base::Duration BackoffUnit = std::chrono::seconds(1);
  // How long Dial waits for a session.
  base::Duration SessionWait = std::chrono::seconds(10);
  // Bound of the place request.
  base::Duration PlaceTimeout = std::chrono::seconds(10);
  // Bound of each server request.
  base::Duration RequestTimeout = std::chrono::seconds(20);
  // The statistics task's wait: StatsEvery plus a whole number of seconds below StatsSpread.
  base::Duration StatsEvery = std::chrono::seconds(45);
  base::Duration StatsSpread = std::chrono::seconds(30);
  // The upload task's wait, likewise, and its delay after a new session or a report.
  base::Duration UploadEvery = std::chrono::seconds(120);
  base::Duration UploadSpread = std::chrono::seconds(120);
  base::Duration UploadSettle = std::chrono::seconds(3);
};

// The argument of Start.
struct Options {
  core::Config Config;     // server keys, client key, endpoints, transports, decoy settings
  std::string Transports;  // comma-separated transport names; used instead of the config's
  std::string DataDir;     // data directory (crash file, telemetry segments); empty: none
  std::string LogPub;      // the log public key when the config has none
  bool IranDirect = false;  // destinations in the Iranian list are dialled directly
  std::optional<transport::Fake> Fake;  // replaces the config's FakeSNI and FakeTTL
  std::string Model;     // device model, sent with device registration
  std::string Platform;  // platform name, sent with device registration
  std::string Place;     // the chosen place; empty: the server's default
  base::LogFunc Logf;    // diagnostic log; absent: discarded
  // Where events go besides the collector; absent: only the collector records them.
  EventFunc OnEvent;
  // The telemetry collector to record into (not owned; it outlives the engine). Absent: with
  // a DataDir the engine opens its own there (the config's log key, else LogPub) and enables
  // it; "logs off: %v" is logged when that fails.
  telemetry::Collector* Logs = nullptr;
  Timing timing;
};

// One path of the current session in a status report.
struct PathStatus {
  std::string Transport;  // "t": the path's label
  std::int64_t RTT = 0;   // "rtt": smoothed round-trip time, whole milliseconds
};

// The answer of Engine::Status.
struct Status {
  std::string State;   // "state": "connecting", "on", "reconnecting" or "off"
  std::int64_t Since = 0;  // "since": last state change, ms since the Unix epoch
  std::string Name;    // "name": the config's Name
  std::vector<PathStatus> Paths;  // "paths": null when empty
  std::uint64_t Up = 0;    // "up": bytes sent by the current session
  std::uint64_t Down = 0;  // "down": bytes received
  std::string Err;     // "err": omitted when empty
};

// The JSON object of a status: {"state","since","name","paths","up","down"[,"err"]}, paths as
// [{"t","rtt"}] or null.
base::json::Value StatusJSON(const Status& s);

class EnginePeer;

// Thread-safe (see the top of this file).
class Engine {
 public:
  // Builds and starts an engine; every error is returned before anything is started: a
  // dial-list error, "config: server key: %v", "config: client key: %v" or an error of the
  // key-pair derivation.
  static base::Result<std::unique_ptr<Engine>> Start(Options options);
  // Stops the engine if it runs.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends the engine: closes the session (saying "bye"), waits until its tasks have ended
  // and ends the loop's thread. Safe to call more than once and from several threads.
  void Stop();

  core::Status Status();

  // Replaces the config in place when the server and client keys are unchanged: the
  // session follows the new dial list without reconnecting (an attempt in progress starts
  // over with it). Fails with kNewKey ("config: new server or client key; reconnect") or a
  // dial-list error, and then changes nothing.
  base::Error UpdateConfig(const core::Config& config);

  // A hint that the machine's network changed: a back-off wait ends at once, failed paths
  // are redialled and every path probed.
  void NetworkChanged();

  // Chooses a place; a change reconnects the session so that the next place request
  // carries the new name.
  void SetPlace(std::string_view place);

  // Starts the packet stack on an open TUN device (the engine owns the device from here on;
  // Stop closes the stack, and with it the device, before the session). Every TCP
  // connection, UDP flow and ping becomes a stream of the session (Dial), or a direct
  // connection for the direct predicate's destinations; IPv6 is refused while outside the
  // home place. Fails with "tun: already serving" for a second device, with "session
  // closed" after Stop, or with the stack's error.
  base::Error ServeTUN(std::unique_ptr<tun::Device> device, int mtu);

  // Records the user's problem report (the event "report" with "note") and asks for a log
  // upload in 3 seconds, when a session is up then.
  void Report(std::string_view note);

  // ---- Server requests (requests.cc) ----
  // Each waits up to 10 s for a session, then up to 20 s for the answer; "no session",
  // "session closed" after Stop, or the stream's reset error otherwise.

  // "mirvak:version" with the app version as body (remembered for registrations).
  base::Result<base::Bytes> LatestVersion(std::string_view app);
  base::Result<base::Bytes> Account();
  base::Result<base::Bytes> Places();
  base::Result<base::Bytes> Referrals();
  base::Result<base::Bytes> ClaimReferral(std::int64_t id);
  // Refusals come back as kNoVolume, kExpired, kLoggedOut, kEmergencyUsed or kOldKey.
  base::Result<base::Bytes> Emergency();
  // The general request: body written, answer read up to `limit` bytes.
  base::Result<base::Bytes> ask(std::string_view dest, base::ByteView body,
                                std::size_t limit = kAnswerLimitLarge);
  // Registers this device and returns the token text. A full account fails with an error
  // that Is kDevicesFull, and `full` (when given) gets the devices; the refusal codes 5 to 9
  // give their fixed errors; a config with another client key fails with kNewKey.
  base::Result<std::string> RegisterReplacing(std::string_view replace,
                                              const core::Config& config,
                                              DevicesFull* full = nullptr);
  // Whether the helper should register this config now (it reads and clears the session's
  // not-listed flag).
  bool WantsRegister(const core::Config& config);
  // Whether the config's client key is this engine's.
  bool sameKey(const core::Config& config) const;

  struct Loop;

 private:
  friend class EnginePeer;
  explicit Engine(std::shared_ptr<Loop> l);
  std::shared_ptr<Loop> l_;
};

}  // namespace mirvak::core
