// Fuzz target for the telemetry scrubber. The input drives a generator that builds texts of
// arbitrary filler with IPv4 addresses, IPv6 addresses and host names set in between (each
// between separators that no address or host name can contain), and an event's fields made
// of such texts (free text, labels, lists, maps with such keys). After Scrub, cleanLabel and
// Clean, none of the addresses or host names may stand anywhere in the output as a word of
// its own. The raw input also goes through Scrub and cleanLabel as it is.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/scrub.h"

namespace {

using mirvak::telemetry::Fields;
using mirvak::telemetry::Value;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }
  std::string_view bytes(std::size_t len) {
    if (len > n_) len = n_;
    std::string_view s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Characters that are in no address or host name, and that JSON writes as they are.
constexpr std::string_view kSeparators = " ,;()'=|!?/*";
// Characters an address or host name can be made of: a token touching one of these is part
// of a longer word.
bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == ':' || c == '-' || c == '_';
}

std::string ipv4(Input& in) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    if (i > 0) s += '.';
    s += std::to_string(in.byte());
  }
  return s;
}

std::string hexGroup(Input& in) {
  static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
  const std::uint8_t b = in.byte();
  std::string g;
  for (int i = 0; i <= (b & 3); i++) g += kHex[(in.byte() & 15) + ((b & 4) ? 16 : 0)];
  return g;
}

// A full address of eight groups, or a compressed one with groups on both sides of "::".
std::string ipv6(Input& in) {
  const std::uint8_t shape = in.byte();
  std::string s;
  if ((shape & 7) == 0) {
    for (int i = 0; i < 8; i++) s += (i > 0 ? ":" : "") + hexGroup(in);
    return s;
  }
  const int head = 1 + (shape >> 3) % 3;
  const int tail = 1 + (shape >> 5) % (7 - head);
  for (int i = 0; i < head; i++) s += (i > 0 ? ":" : "") + hexGroup(in);
  s += ":";
  for (int i = 0; i < tail; i++) s += ":" + hexGroup(in);
  return s;
}

// A host name that is not a code name: it begins with 'h' or 'x' (no code prefix does) and
// its last label begins with 'x' (so it is no source-file suffix).
std::string host(Input& in) {
  static constexpr std::string_view kLabel = "abcdefghijklmnopqrstuvwxyz0123456789-";
  const int labels = 1 + in.byte() % 4;
  std::string s = (in.byte() & 1) ? "h" : "x";
  for (int l = 0; l < labels; l++) {
    const int len = in.byte() % 10;
    for (int i = 0; i < len; i++) s += kLabel[in.byte() % kLabel.size()];
    if (s.back() == '-') s.back() = 'a';
    s += '.';
    if (l + 1 < labels) s += kLabel[in.byte() % 26];
  }
  s += 'x';
  const int tld = 1 + in.byte() % 5;
  for (int i = 0; i < tld; i++) s += static_cast<char>('a' + in.byte() % 26);
  return s;
}

struct Text {
  std::string text;
  std::vector<std::string> tokens;
};

Text text(Input& in, std::size_t maxParts) {
  Text t;
  const std::size_t parts = in.byte() % (maxParts + 1);
  for (std::size_t i = 0; i < parts && !in.empty(); i++) {
    const std::uint8_t kind = in.byte();
    if (kind % 4 == 0) {
      t.text += in.bytes(in.byte() % 32);
      continue;
    }
    std::string token = kind % 4 == 1 ? ipv4(in) : kind % 4 == 2 ? ipv6(in) : host(in);
    t.text += kSeparators[in.byte() % kSeparators.size()];
    t.text += token;
    t.text += kSeparators[in.byte() % kSeparators.size()];
    t.tokens.push_back(std::move(token));
  }
  return t;
}

// Whether token stands in s as a word of its own. An occurrence that touches the end of a
// text cut to its limit is not counted: the cut may have taken the rest of a longer word.
bool stands(std::string_view s, std::string_view token, bool cutAtLimit) {
  for (std::size_t at = s.find(token); at != std::string_view::npos; at = s.find(token, at + 1)) {
    const std::size_t end = at + token.size();
    if (at > 0 && tokenChar(s[at - 1])) continue;
    if (end < s.size() && tokenChar(s[end])) continue;
    if (end == s.size() && cutAtLimit) continue;
    return true;
  }
  return false;
}

void check(std::string_view out, const std::vector<std::string>& tokens) {
  const bool cut = out.size() >= mirvak::telemetry::kMaxText;
  for (const std::string& tok : tokens) {
    if (stands(out, tok, cut)) std::abort();
  }
}

// Every text in a cleaned value: strings, list elements and map keys.
void checkValue(const Value& v, const std::vector<std::string>& tokens) {
  if (v.is_string()) check(v.get_ref<const std::string&>(), tokens);
  if (v.is_array()) {
    for (const Value& el : v) checkValue(el, tokens);
  }
  if (v.is_object()) {
    for (const auto& [k, el] : v.items()) {
      check(k, tokens);
      checkValue(el, tokens);
    }
  }
}

constexpr std::string_view kNames[] = {"err",        "stack", "note",     "state", "op",   "net",
                                       "transports", "paths", "path_rtt", "model", "host", "k"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (mirvak::telemetry::Scrub(raw).size() > mirvak::telemetry::kMaxText) std::abort();
  (void)mirvak::telemetry::cleanLabel(raw);

  Input in(data, size);
  Text free = text(in, 12);
  check(mirvak::telemetry::Scrub(free.text), free.tokens);
  Text label = text(in, 3);
  check(mirvak::telemetry::cleanLabel(label.text), label.tokens);

  Fields fields;
  std::vector<std::string> tokens;
  while (!in.empty() && fields.size() < 8) {
    const std::string name(kNames[in.byte() % std::size(kNames)]);
    const std::uint8_t shape = in.byte() % 4;
    Text t = text(in, 6);
    tokens.insert(tokens.end(), t.tokens.begin(), t.tokens.end());
    if (shape == 0) {
      fields[name] = t.text;
    } else if (shape == 1) {
      Text u = text(in, 3);
      tokens.insert(tokens.end(), u.tokens.begin(), u.tokens.end());
      fields[name] = Value::array({t.text, in.byte(), u.text, true});
    } else {
      Text u = text(in, 3);
      tokens.insert(tokens.end(), u.tokens.begin(), u.tokens.end());
      fields[name] =
          Value::object({{t.text, in.byte()}, {u.text, shape == 2 ? Value(u.text) : Value(1.5)}});
    }
  }
  for (const auto& [name, v] : mirvak::telemetry::Clean(fields)) checkValue(v, tokens);
  return 0;
}
