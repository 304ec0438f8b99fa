#include "telemetry/scrub.h"

#include <re2/re2.h>

#include <array>
#include <map>

namespace mirvak::telemetry {
namespace {

// The field table: every name that survives Clean, and whether it carries free text.
struct FieldRule {
  std::string_view name;
  bool fullText;
};
constexpr std::array<FieldRule, 28> kFieldTable = {{
    {"t", false},          {"k", false},       {"app", false},       {"os", false},
    {"model", false},      {"op", false},      {"net", false},       {"transport", false},
    {"transports", false}, {"paths", false},   {"path_rtt", false},  {"ms", false},
    {"rtt_ms", false},     {"dur_s", false},   {"count", false},     {"state", false},
    {"sent", false},       {"lost", false},    {"resumes", false},   {"kb_up", false},
    {"kb_down", false},    {"streams", false}, {"open_fail", false}, {"heap_mb", false},
    {"goroutines", false}, {"err", true},      {"stack", true},      {"note", true},
}};

const FieldRule* findField(std::string_view name) {
  for (const FieldRule& r : kFieldTable) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The four expressions, compiled once. Latin-1 mode matches byte by byte: every class here
// is ASCII, so the matches are those of a UTF-8 matcher, and invalid UTF-8 needs no care.
// RE2's default is leftmost-first matching with ASCII \b and \d.
struct Expressions {
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  // IPv4 addresses.
  RE2 ipv4{R"(\b\d{1,3}(\.\d{1,3}){3}\b)", options()};
  // IPv6-like tokens: two to seven colons between groups of up to four hex digits.
  RE2 ipv6{R"(\b[0-9a-fA-F]{0,4}(:[0-9a-fA-F]{0,4}){2,7}\b)", options()};
  // Host names.
  RE2 host{R"(\b([a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}\b)", options()};
  // Names in stack traces that look like host names but are code: source files of the
  // client library and its apps (Go, Kotlin, Swift), and the top-level namespaces of their
  // packages and libraries.
  RE2 code{R"(\.(go|kt|swift)$|^(mirvak|golang|gvisor|runtime|github|google|android|androidx|)"
           R"(kotlin|swift|sync|net|internal|os|io|ir\.))",
           options()};
};

const Expressions& expressions() {
  static const Expressions e;
  return e;
}

// Replaces every non-overlapping match of re in s, left to right, by what repl appends for
// it. The same iteration as a leftmost-first ReplaceAll: an empty match right after a match
// is not replaced, and the search always moves on by at least one byte.
template <typename Repl>
std::string replaceAll(const RE2& re, std::string_view s, Repl repl) {
  std::string out;
  const re2::StringPiece text(s.data(), s.size());
  std::size_t last = 0, pos = 0;
  bool matched = false;
  re2::StringPiece m;
  while (pos <= s.size()) {
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t a0 = static_cast<std::size_t>(m.data() - s.data());
    const std::size_t a1 = a0 + m.size();
    if (!matched) out.reserve(s.size() + 16);
    matched = true;
    out.append(s.substr(last, a0 - last));
    if (a1 > last || a0 == 0) repl(out, std::string_view(m.data(), m.size()));
    last = a1;
    pos = pos + 1 > a1 ? pos + 1 : a1;
  }
  if (!matched) return std::string(s);
  out.append(s.substr(last));
  return out;
}

bool hasHexDigit(std::string_view s) {
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  }
  return false;
}

bool isNumber(const Value& v) {
  return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float();
}

}  // namespace

std::string Scrub(std::string_view text) {
  const Expressions& e = expressions();
  // Addresses and host names hold a dot or two colons: most labels hold neither.
  const bool dots = text.find('.') != std::string_view::npos;
  std::string s(text);
  if (dots) {
    s = replaceAll(e.ipv4, s, [](std::string& out, std::string_view) { out.append("[ip]"); });
  }
  if (const std::size_t colon = s.find(':');
      colon != std::string::npos && s.find(':', colon + 1) != std::string::npos) {
    s = replaceAll(e.ipv6, s, [](std::string& out, std::string_view m) {
      std::size_t colons = 0;
      for (char c : m) colons += c == ':';
      out.append(colons >= 2 && hasHexDigit(m) ? std::string_view("[ip]") : m);
    });
  }
  if (dots) {
    s = replaceAll(e.host, s, [&e](std::string& out, std::string_view m) {
      const bool isCode = RE2::PartialMatch(re2::StringPiece(m.data(), m.size()), e.code);
      out.append(isCode ? m : std::string_view("[host]"));
    });
  }
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

std::string cleanLabel(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at != std::string_view::npos) text = text.substr(0, at);
  if (text.size() > kMaxLabel) text = text.substr(0, kMaxLabel);
  return Scrub(text);
}

bool KnownField(std::string_view name) { return findField(name) != nullptr; }

bool FullTextField(std::string_view name) {
  const FieldRule* r = findField(name);
  return r != nullptr && r->fullText;
}

Fields Clean(const Fields& in) {
  Fields out;
  for (const auto& [name, v] : in) {
    const FieldRule* rule = findField(name);
    if (rule == nullptr || v.is_null()) continue;
    if (v.is_boolean() || isNumber(v)) {
      out.emplace(name, v);
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      out.emplace(name, rule->fullText ? Scrub(s) : cleanLabel(s));
    } else if (v.is_array()) {
      Value list = Value::array();
      for (const Value& el : v) {
        if (isNumber(el)) {
          list.push_back(el);
        } else if (el.is_string()) {
          list.push_back(cleanLabel(el.get_ref<const std::string&>()));
        }
      }
      out.emplace(name, std::move(list));
    } else if (v.is_object()) {
      // Keys are scrubbed too; two keys that scrub alike keep the later one's value.
      std::map<std::string, Value> entries;
      for (const auto& [key, el] : v.items()) {
        if (isNumber(el)) entries[cleanLabel(key)] = el;
      }
      out.emplace(name, base::json::SortedObject(entries));
    }
    // Anything else (binary values) is dropped.
  }
  return out;
}

}  // namespace mirvak::telemetry
