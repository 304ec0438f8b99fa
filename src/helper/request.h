#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirvak::helper {

// `request`: one request line of the control socket. Every member is optional; an absent
// one keeps its zero value. Which operation reads which member is in helper.h.
struct Request {
  std::string Op;          // "op": the operation's name, matched exactly
  std::string URI;         // "uri": a client config URI
  std::string Transports;  // "transports": comma-separated transports overriding the config's
  bool Kill = false;       // "kill": kill switch wanted
  bool IranDirect = false; // "iran_direct": route Iranian addresses outside the tunnel
  bool On = false;         // "on": telemetry recording on or off
  std::string Note;        // "note": the user's problem report
  std::string Kind;        // "kind": the name of a telemetry event
  std::string Text;        // "text": the state text of that event
  std::string App;         // "app": the app's version
  std::string OS;          // "os": the operating system's version
  std::string Model;       // "model": the machine's model
  std::string Device;      // "device": the device description sent with registration
  std::string Replace;     // "replace": key of a registered device to replace
  std::int64_t ID = 0;     // "id": the referral to claim
  std::string Place;       // "place": a server place
};

// Decodes one request line (a JSON object; white space around it, the final newline
// included, is allowed) with the standard rules: member names match without regard to
// case, unknown members are ignored, a member of the wrong type or anything but one JSON
// object (or null) fails with the decoder's message. Pure; thread-safe.
base::Result<Request> DecodeRequest(std::string_view line);

}  // namespace mirvak::helper
