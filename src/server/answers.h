#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirvak::server {

// Answers to the reserved "mirvak:" requests, as the operator configures them. The answers
// file is one JSON object whose members are request names ("account", "place", "referrals",
// "claim", "emergency", "version", "register") and an optional "place_choice" (the answer to a
// place request with a body, i.e. the client choosing a place; without it the answer is
// {"Current":name,"Home":home} for the chosen name, where home is the "home" member, the
// account's home place, or the chosen name itself without one); a string member is answered
// as its bytes, any other JSON value as its compact encoding. "register_code" and
// "emergency_code" (integers 5 to 9) make the server refuse those requests with that reset
// code instead of answering.
struct Answers {
  std::map<std::string, std::string> byName;
  std::string home;                 // the home place of a place choice; empty: the chosen one
  std::uint64_t registerCode = 0;   // 0: answer normally
  std::uint64_t emergencyCode = 0;  // 0: answer normally
};

// Reads an answers file. Fails with "answers %s: <reason>" naming the file.
base::Result<Answers> LoadAnswers(const std::string& path);
// Parses the text of an answers file; fails with a clear message.
base::Result<Answers> ParseAnswers(std::string_view text);

// The outcome of one request: an answer to write, or a reset code.
struct RequestOutcome {
  bool reset = false;
  std::uint64_t code = 0;
  std::string answer;
};

// Reset code for a request name the server does not serve.
inline constexpr std::uint64_t kResetUnknownRequest = 1;

// Answer decides what the request `name` with `body` gets. "logs" is not handled here (the
// log intake reads its own framing).
RequestOutcome Answer(const Answers& answers, std::string_view name, std::string_view body);

}  // namespace mirvak::server
