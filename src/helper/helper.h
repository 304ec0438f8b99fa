#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "core/engine.h"
#include "helper/net_state.h"
#include "helper/request.h"
#include "helper/route_watch.h"
#include "platform/command.h"
#include "platform/dns.h"
#include "platform/net_backend.h"
#include "telemetry/collector.h"
#include "tun/device.h"

namespace mirvak::helper {

// The answer object of one request: member name to JSON value. A std::map keeps the
// members in sorted order of their names, the order in which they are written.
struct Answer : std::map<std::string, base::json::Value> {
  // Members whose value is JSON text written as it stands (the server's answers, compacted
  // by CompactJSON), sorted in among the others; a name is in one map or the other.
  std::map<std::string, std::string> raw;
};

// The server's answer as the member value it becomes: the valid JSON text `text` with the
// white space between its tokens removed and "<", ">", "&", U+2028 and U+2029 written as
// \u escapes, every other byte kept as the server wrote it (member order, number forms,
// escapes). nullopt when `text` is not one valid JSON value (the empty text included).
std::optional<std::string> CompactJSON(std::string_view text);

// Opens the TUN device of a tunnel (name pattern and MTU); tun::Open on a real system.
using OpenTunFunc = std::function<base::Result<tun::Opened>(std::string_view name, int mtu)>;

// What the daemon's one `helper` record works with, fixed at start-up.
struct HelperDeps {
  std::string dataDir;                          // the data directory
  std::shared_ptr<platform::DnsServices> dns;   // the machine's DNS services
  base::LogFunc logf;                           // the process log
  // The network backend and command runner of the tunnel's network state; without a
  // backend `start` fails with "no network backend" (tests of the other operations).
  std::shared_ptr<platform::NetBackend> net;
  std::shared_ptr<platform::CommandRunner> runner;
  OpenTunFunc openTun;                          // empty: tun::Open
  telemetry::Collector* logs = nullptr;         // the collector, or none; not owned
  std::string logPub;                           // the built-in log key (text)
  // The watch task's period where it cannot wait on the kernel's route notices, and the
  // time without a session after which a tunnel with the kill switch off is taken down
  // (tests shorten them).
  std::chrono::milliseconds watchEvery{2000};
  std::chrono::milliseconds killOffAfter{30000};
  core::Timing engineTiming;                    // the engine's timers (tests shorten them)
};

// `helper`: the daemon's state shared by every control connection, and `do`, which serves
// one decoded request. Thread-safe: any number of connections call Do at once. `mu` orders
// the operations that touch the tunnel: `start` holds it throughout (so a second start waits
// and then replaces the first one's tunnel); the server requests and `stop`'s undoing run
// outside it, so a request that waits on the network never holds up another connection.
// Changes to the machine's network (the TUN interface, routes, DNS) are serialised by a lock
// of their own, `netMu`: `stop` takes it before it lets go of `mu` and holds it through the
// engine's Stop and `down`, and `start` holds it from opening the TUN device through `up`,
// so a start that follows a stop still undoing cannot have its routes or DNS undone under
// it. Order: `mu` before `netMu`, never the other way round.
class Helper {
 public:
  explicit Helper(HelperDeps deps);
  // Takes a running tunnel down ("daemon exit") and waits for its watch task.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // `do`: serves `req`, putting its members into `answer`. A failure is returned (the
  // caller puts its message into "err"); members set before the failure stay.
  base::Error Do(const Request& req, Answer& answer);

  const HelperDeps& deps() const { return deps_; }

 private:
  base::Error start(const Request& req);
  base::Error status(Answer& answer);
  base::Error update(const Request& req);
  base::Error registerDevice(const Request& req, Answer& answer);
  // The server requests that answer with JSON: `ask` runs on the engine outside `mu`.
  base::Error jsonRequest(const std::string& op, Answer& answer,
                          const std::function<base::Result<base::Bytes>(core::Engine&)>& ask);
  // `stop`: takes the running tunnel down, logging "down (<reason>)"; nothing happens
  // when none is up.
  void stop(std::string_view reason);
  // The watch task of tunnel generation `run`, woken by `sig`.
  void watch(std::uint64_t run, const std::shared_ptr<WakeSignal>& sig);
  std::shared_ptr<core::Engine> currentEngine();

  HelperDeps deps_;

  // Serialises changes to the machine's network; taken after mu_ when both are held.
  std::mutex netMu_;

  std::mutex mu_;  // guards the members below
  std::shared_ptr<core::Engine> engine_;  // the running engine; none when down
  // Its network state; shared with the watch task, whose refresh of a state that `down`
  // has undone changes nothing.
  std::shared_ptr<NetState> net_;
  bool kill_ = false;                // kill switch of the last successful start
  telemetry::Fields info_;           // device description for telemetry
  std::uint64_t run_ = 0;            // tunnel generation: raised by every start and stop
  std::shared_ptr<WakeSignal> watchSig_;  // wakes the current generation's watch task

  // The watch tasks' threads; each ends once its generation is gone, and the ended ones
  // are joined at the next start (a daemon that starts tunnels all day keeps one or two).
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<WakeSignal> sig;
  };
  std::mutex watchMu_;
  std::vector<Watcher> watchers_;
  bool closing_ = false;
};

// The status of a daemon without a tunnel: state "off" and every other member zero or
// empty, members in the record's order (state, since, name, paths, up, down; err omitted
// when empty).
base::json::Value OffStatus();

// `handle` without the socket: decodes one request line, calls Do and returns the answer
// line: a JSON object with its members in sorted order and exactly one final newline. A
// line that does not decode is answered with only "err" (the decoder's message) and Do is
// not called. Thread-safe.
std::string AnswerLine(Helper& helper, std::string_view line);

// Encodes an answer object as one line (sorted members, standard escapes, one newline).
std::string EncodeAnswer(const Answer& answer);

}  // namespace mirvak::helper
