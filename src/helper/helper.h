#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "helper/request.h"
#include "platform/dns.h"

namespace mirvak::helper {

// The answer object of one request: member name to JSON value. A std::map keeps the
// members in sorted order of their names, the order in which they are written.
using Answer = std::map<std::string, base::json::Value>;

// What the daemon's one `helper` record works with, fixed at start-up.
struct HelperDeps {
  std::string dataDir;                          // the data directory
  std::shared_ptr<platform::DnsServices> dns;   // the machine's DNS services
  base::LogFunc logf;                           // the process log
};

// `helper`: the daemon's state shared by every control connection, and `do`, which serves
// one decoded request. Thread-safe: any number of connections call Do at once; `mu` orders
// the operations that touch the tunnel.
//
// Operations served now: "status" and "stop"; every other op is answered with
// "unknown op %q" until the engine and the telemetry collector join.
class Helper {
 public:
  explicit Helper(HelperDeps deps);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // `do`: serves `req`, putting its members into `answer`. A failure is returned (the
  // caller puts its message into "err"); members set before the failure stay.
  base::Error Do(const Request& req, Answer& answer);

  const HelperDeps& deps() const { return deps_; }

 private:
  base::Error status(Answer& answer);
  // `stop`: takes the running tunnel down, logging "down (<reason>)"; nothing happens
  // when none is up.
  void stop(std::string_view reason);

  HelperDeps deps_;

  std::mutex mu_;  // guards the members below
  // engine_ and net_ (the running engine and its network state) and logs_ (the telemetry
  // collector) join here with the engine; until then the tunnel is always down.
  bool kill_ = false;                // kill switch of the last successful start
  base::json::Value info_ = base::json::Value::object();  // device description for telemetry
  std::uint64_t run_ = 0;            // tunnel generation: raised by every start and stop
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
