#include "server/answers.h"

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/files.h"

namespace mirvak::server {

namespace {

base::Error readCode(const base::json::Value& v, std::string_view key, std::uint64_t& out) {
  if (!v.is_number_unsigned() && !v.is_number_integer()) {
    return base::Error::New(std::string(key) + " must be an integer from 5 to 9");
  }
  std::int64_t code = v.get<std::int64_t>();
  if (code != 0 && (code < 5 || code > 9)) {
    return base::Error::New(std::string(key) + " must be an integer from 5 to 9");
  }
  out = static_cast<std::uint64_t>(code);
  return {};
}

}  // namespace

base::Result<Answers> ParseAnswers(std::string_view text) {
  base::Result<base::json::Value> doc = base::json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::Error::New("want a JSON object");
  Answers out;
  for (const auto& [key, value] : doc->items()) {
    if (key == "register_code") {
      if (base::Error e = readCode(value, key, out.registerCode)) return e;
    } else if (key == "emergency_code") {
      if (base::Error e = readCode(value, key, out.emergencyCode)) return e;
    } else if (key == "home") {
      if (!value.is_string()) return base::Error::New("home must be a string");
      out.home = value.get<std::string>();
    } else if (value.is_string()) {
      out.byName[key] = value.get<std::string>();
    } else {
      out.byName[key] = base::json::Encode(value);
    }
  }
  return out;
}

base::Result<Answers> LoadAnswers(const std::string& path) {
  base::Result<std::string> text = platform::ReadFile(path);
  if (!text) return base::Error::New("answers " + path + ": cannot read: " + text.error().Message());
  base::Result<Answers> a = ParseAnswers(*text);
  if (!a) return base::Error::Wrap("answers " + path + ": " + a.error().Message(), a.error());
  return a;
}

RequestOutcome Answer(const Answers& answers, std::string_view name, std::string_view body) {
  RequestOutcome out;
  std::uint64_t refusal = 0;
  if (name == "register") refusal = answers.registerCode;
  if (name == "emergency") refusal = answers.emergencyCode;
  if (refusal != 0) {
    out.reset = true;
    out.code = refusal;
    return out;
  }
  std::string key(name);
  if (name == "place" && !body.empty()) key = "place_choice";
  auto it = answers.byName.find(key);
  if (it != answers.byName.end()) {
    out.answer = it->second;
    return out;
  }
  // A place choice needs no configured answer: the chosen place is the current one, and the
  // home place is the configured one (the chosen place without it), so nothing is refused
  // because of it. A client outside its home place refuses IPv6 destinations.
  // Anything else the operator did not set up is refused, so the client sees a clear reset
  // rather than an empty answer.
  if (key == "place_choice") {
    const std::string chosen = base::json::EncodeString(body);
    const std::string home =
        answers.home.empty() ? chosen : base::json::EncodeString(answers.home);
    out.answer = "{\"Current\":" + chosen + ",\"Home\":" + home + "}";
    return out;
  }
  out.reset = true;
  out.code = kResetUnknownRequest;
  return out;
}

}  // namespace mirvak::server
