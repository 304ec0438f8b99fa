#pragma once

// Telemetry events: a kind (a snake_case name such as "session_up") and a map of fields.

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace mirvak::telemetry {

// One event's fields: name to value. A value is any JSON value; the scrubber keeps only
// booleans, numbers, texts, lists of numbers and texts, and maps from text to numbers.
using Value = base::json::Value;
using Fields = std::map<std::string, Value>;

// Where events go. The collector implements it; the engine and the daemon hold a pointer to
// one (not owned). Implementations are thread-safe and never fail: an event that cannot be
// kept is dropped.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Event(std::string_view kind, const Fields& fields) = 0;
};

}  // namespace mirvak::telemetry
