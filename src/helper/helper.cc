#include "helper/helper.h"

#include "base/strconv.h"
#include "mirvak/build_settings.h"

namespace mirvak::helper {

Helper::Helper(HelperDeps deps) : deps_(std::move(deps)) {}

base::Error Helper::Do(const Request& req, Answer& answer) {
  // Names are matched exactly, with case: "Status" is not "status".
  if (req.Op == "status") return status(answer);
  if (req.Op == "stop") {
    stop("user");
    return {};
  }
  // "start", "update", "set_place", "register", "places", "account", "emergency",
  // "referrals", "claim", "latest", "report", "event", "info", "logging", "id" and
  // "reset_id" are served here once the engine and the collector exist.
  return base::Error::New("unknown op " + base::Quote(req.Op));
}

base::json::Value OffStatus() {
  base::json::Value s = base::json::Value::object();
  s["state"] = "off";
  s["since"] = 0;
  s["name"] = "";
  s["paths"] = nullptr;
  s["up"] = 0;
  s["down"] = 0;
  return s;
}

base::Error Helper::status(Answer& answer) {
  bool kill;
  {
    std::lock_guard lock(mu_);
    kill = kill_;
    // The running engine is read here too; its Status is then taken after the lock is
    // released, and replaces the "off" one below.
  }
  answer["status"] = OffStatus();
  answer["v"] = std::string(build::kVersion);
  answer["kill"] = kill;
  return {};
}

void Helper::stop(std::string_view reason) {
  bool wasUp = false;  // an engine was taken out
  {
    std::lock_guard lock(mu_);
    // The engine and its network state are taken out here (both become none); the watch
    // task of that tunnel sees the new generation and ends.
    run_++;
  }
  if (!wasUp) return;
  // Outside the lock: the engine's Stop, then `down` of the network state.
  base::LogTo(deps_.logf, "down ({})", reason);
}

std::string EncodeAnswer(const Answer& answer) {
  // Written member by member rather than through a copy into one object: a member may hold
  // a deeply nested value (a server's answer), whose copy would recurse as deep as it nests.
  std::string line = "{";
  for (const auto& [k, v] : answer) {
    if (line.size() > 1) line += ',';
    line += base::json::EncodeString(k);
    line += ':';
    line += base::json::Encode(v);
  }
  line += "}\n";
  return line;
}

std::string AnswerLine(Helper& helper, std::string_view line) {
  Answer answer;
  auto req = DecodeRequest(line);
  if (!req) {
    answer["err"] = req.error().Message();
    return EncodeAnswer(answer);
  }
  if (base::Error err = helper.Do(*req, answer)) answer["err"] = err.Message();
  return EncodeAnswer(answer);
}

}  // namespace mirvak::helper
