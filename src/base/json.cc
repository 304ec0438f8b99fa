#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/strconv.h"

namespace mirvak::base::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;
// Objects up to this many members find repeated names by scanning.
constexpr std::size_t kLinearMembers = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// Go's quoteChar: the byte as a rune (so 0xe9 is 'é'), quoted like %q but in single quotes.
std::string quoteChar(std::uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A reader that checks the syntax as Go's scanner does, with its error
// texts, while it builds the value.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Iterative, with an explicit stack of open containers, so deep nesting cannot exhaust
  // the thread's stack.
  Error Run(Value& root) {
    std::vector<open> stack;
    Value* slot = &root;  // where the next value goes
    for (;;) {
      // A value into *slot.
      skipSpace();
      if (atEnd()) return eof();
      const char c = peek();
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return syntax("exceeded max depth");
        pos_++;
        *slot = c == '{' ? Value::object() : Value::array();
        stack.push_back(open{slot, c == '{', {}});
        skipSpace();
        if (atEnd()) return eof();
        if (peek() == (c == '{' ? '}' : ']')) {
          pos_++;
          stack.pop_back();
        } else {
          if (c == '{') {
            if (Error e = member(stack.back(), slot)) return e;
          } else {
            slot = element(stack.back());
          }
          continue;
        }
      } else if (Error e = scalar(*slot)) {
        return e;
      }
      // After a value: close containers or move to their next member.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (!atEnd()) return syntax("after top-level value");
          return {};
        }
        open& top = stack.back();
        skipSpace();
        if (atEnd()) return eof();
        if (peek() == (top.object ? '}' : ']')) {
          pos_++;
          if (top.object) finishObject(top);
          stack.pop_back();
          continue;
        }
        if (peek() != ',') {
          return syntax(top.object ? "after object key:value pair" : "after array element");
        }
        pos_++;
        if (top.object) {
          skipSpace();
          if (atEnd()) return eof();
          if (Error e = member(top, slot)) return e;
        } else {
          slot = element(top);
        }
        break;
      }
    }
  }

 private:
  Error syntax(std::string_view context) const {
    return Error::New("invalid character " + quoteChar(static_cast<std::uint8_t>(s_[pos_])) + " " +
                      std::string(context));
  }
  static Error eof() { return Error::New("unexpected end of JSON input"); }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // An object or array being filled. An object's members wait in input order, repeats
  // included, until the object is complete.
  struct open {
    Value* value;
    bool object;
    std::vector<std::pair<std::string, Value>> pending;
  };

  // A new array element; the pointer stays valid until the array grows again, which only
  // happens after this element is complete.
  static Value* element(open& a) {
    a.value->push_back(Value());
    return &a.value->back();
  }

  // A member name and its colon; *slot becomes the place for the member's value.
  Error member(open& o, Value*& slot) {
    if (peek() != '"') return syntax("looking for beginning of object key string");
    std::string key;
    if (Error e = string(key)) return e;
    skipSpace();
    if (atEnd()) return eof();
    if (peek() != ':') return syntax("after object key");
    pos_++;
    o.pending.emplace_back(std::move(key), Value());
    slot = &o.pending.back().second;
    return {};
  }

  // Moves the pending members into the object. Of a repeated name only the last member
  // stays, at the place of its last occurrence, so the object's order is the input order
  // of the members that count (Go lets the last one win, also among names that differ
  // only in case, which ObjectReader::Find relies on).
  static void finishObject(open& o) {
    std::vector<std::pair<std::string, Value>>& p = o.pending;
    std::vector<bool> keep(p.size(), true);
    if (p.size() <= kLinearMembers) {
      for (std::size_t i = 0; i < p.size(); i++) {
        for (std::size_t j = i + 1; j < p.size() && keep[i]; j++) {
          if (p[i].first == p[j].first) keep[i] = false;
        }
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> last;
      last.reserve(p.size());
      for (std::size_t i = 0; i < p.size(); i++) {
        auto [it, fresh] = last.try_emplace(p[i].first, i);
        if (!fresh) {
          keep[it->second] = false;
          it->second = i;
        }
      }
    }
    // The member vector itself: ordered_map's emplace would look the name up again. Its
    // elements (pairs with a const name) are copied, not moved, when the vector grows, and
    // a copy of a nested value recurses as deep as the nesting: room for every member is
    // made first, so the values are only ever moved.
    auto& members = static_cast<Value::object_t::Container&>(o.value->get_ref<Value::object_t&>());
    members.reserve(members.size() +
                    static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)));
    for (std::size_t i = 0; i < p.size(); i++) {
      if (keep[i]) members.emplace_back(std::move(p[i].first), std::move(p[i].second));
    }
    p.clear();
  }

  Error scalar(Value& out) {
    switch (peek()) {
      case '"': {
        std::string str;
        if (Error e = string(str)) return e;
        out = std::move(str);
        return {};
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || isDigit(peek())) return number(out);
        return syntax("looking for beginning of value");
    }
  }

  Error literal(std::string_view word, Value v, Value& out) {
    pos_++;
    for (std::size_t i = 1; i < word.size(); i++, pos_++) {
      if (atEnd()) return eof();
      if (peek() != word[i]) {
        return syntax(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    out = std::move(v);
    return {};
  }

  // Four hex digits at pos_; on failure the error names the offending character.
  Error hex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; i++, pos_++) {
      if (atEnd()) return eof();
      const int h = hexValue(peek());
      if (h < 0) return syntax("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(h);
    }
    return {};
  }

  // A low surrogate escape "\uDC00".."\uDFFF" right at pos_, without moving on failure.
  bool lowSurrogateAhead(char32_t& low) const {
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    char32_t r = 0;
    for (int i = 0; i < 4; i++) {
      const int h = hexValue(s_[pos_ + 2 + static_cast<std::size_t>(i)]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<char32_t>(h);
    }
    if (r < 0xDC00 || r > 0xDFFF) return false;
    low = r;
    return true;
  }

  Error string(std::string& out) {
    pos_++;  // the opening quote
    for (;;) {
      if (atEnd()) return eof();
      const auto c = static_cast<std::uint8_t>(peek());
      if (c == '"') {
        pos_++;
        return {};
      }
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        pos_++;
        if (atEnd()) return eof();
        const char e = peek();
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            pos_++;
            char32_t r;
            if (Error err = hex4(r)) return err;
            if (r >= 0xD800 && r <= 0xDFFF) {
              char32_t low;
              if (r <= 0xDBFF && lowSurrogateAhead(low)) {
                pos_ += 6;
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                r = kRuneError;
              }
            }
            AppendRune(out, r);
            continue;  // pos_ already past the escape
          }
          default:
            return syntax("in string escape code");
        }
        pos_++;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        pos_++;
        continue;
      }
      DecodedRune d = DecodeRune(s_.substr(pos_));
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  Error number(Value& out) {
    const std::size_t start = pos_;
    bool integer = true;
    if (peek() == '-') {
      pos_++;
      if (atEnd()) return eof();
      if (!isDigit(peek())) return syntax("in numeric literal");
    }
    if (peek() == '0') {
      pos_++;
    } else {
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    if (!atEnd() && peek() == '.') {
      integer = false;
      pos_++;
      if (atEnd()) return eof();
      if (!isDigit(peek())) return syntax("after decimal point in numeric literal");
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      pos_++;
      if (atEnd()) return eof();
      if (peek() == '+' || peek() == '-') {
        pos_++;
        if (atEnd()) return eof();
      }
      if (!isDigit(peek())) return syntax("in exponent of numeric literal");
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    if (integer) {
      std::int64_t i;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        out = i;
        return {};
      }
      std::uint64_t u;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        return {};
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) d = outOfRange(lit);
    out = d;
    return {};
  }

  // The value of a syntactically valid literal that does not fit a double: infinity when
  // its magnitude is too large, zero when it is too small.
  static double outOfRange(std::string_view lit) {
    const bool negative = lit.front() == '-';
    long long exp10 = 0;  // position of the first significant digit relative to the point
    bool seenPoint = false, seenDigit = false;
    long long intDigits = 0, leadingFracZeros = 0;
    std::size_t i = negative ? 1 : 0;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; i++) {
      const char c = lit[i];
      if (c == '.') {
        seenPoint = true;
      } else if (!seenPoint) {
        if (c != '0' || seenDigit) {
          seenDigit = true;
          intDigits++;
        }
      } else if (!seenDigit) {
        if (c == '0') {
          leadingFracZeros++;
        } else {
          seenDigit = true;
        }
      }
    }
    long long e = 0;
    if (i < lit.size()) {
      std::string_view es = lit.substr(i + 1);
      const bool eneg = !es.empty() && es.front() == '-';
      if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
      for (char c : es) {
        if (e < 1'000'000'000) e = e * 10 + (c - '0');
      }
      if (eneg) e = -e;
    }
    exp10 = (intDigits > 0 ? intDigits : -leadingFracZeros) + e;
    const double magnitude = exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Go's case folding of member names for matching: ASCII letters to upper case, and the
// four non-ASCII runes whose simple folding reaches an ASCII letter (the Kelvin sign, the
// long s, the dotted and the dotless I). Other runes stay as they are.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<std::uint8_t>(s[0]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    switch (d.rune) {
      case 0x212A:
        out += 'K';
        break;
      case 0x017F:
        out += 'S';
        break;
      case 0x0130:
      case 0x0131:
        out += 'I';
        break;
      default:
        if (d.rune == kRuneError && d.size == 1) {
          AppendRune(out, kRuneError);
        } else {
          out.append(s.substr(0, d.size));
        }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string goFloat(double f) {
  if (!std::isfinite(f)) return "null";
  const double a = std::fabs(f);
  char buf[64];
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Go writes e-7, not e-07.
  const std::size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

void encodeScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += fmt::format("{}", v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += fmt::format("{}", v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += goFloat(v.get<double>());
      return;
    case Value::value_t::string:
      out += EncodeString(v.get_ref<const std::string&>());
      return;
    default:  // null, and what JSON cannot hold
      out += "null";
      return;
  }
}

// Iterative, with an explicit stack, so deep values cannot exhaust the thread's stack.
void encodeTo(std::string& out, const Value& root) {
  struct level {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<level> stack;
  const Value* cur = &root;
  while (cur != nullptr) {
    if (cur->is_array() || cur->is_object()) {
      out += cur->is_array() ? '[' : '{';
      stack.push_back(level{cur, cur->cbegin()});
    } else {
      encodeScalar(out, *cur);
    }
    cur = nullptr;
    while (!stack.empty()) {
      level& l = stack.back();
      if (l.next == l.container->cend()) {
        out += l.container->is_array() ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (l.next != l.container->cbegin()) out += ',';
      if (l.container->is_object()) {
        out += EncodeString(l.next.key());
        out += ':';
      }
      cur = &*l.next;
      ++l.next;
      break;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value v;
  Parser p(text);
  if (Error e = p.Run(v)) return e;
  return v;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
    case Value::value_t::binary:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::discarded:
      break;
  }
  return "null";
}

std::string NumberText(const Value& v) {
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return goFloat(d);
  }
  return std::string(KindName(v));
}

Result<ObjectReader> ObjectReader::From(const Value& v, std::string_view record) {
  if (!v.is_null() && !v.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(v), record));
  }
  ObjectReader r;
  r.obj_ = v.is_object() ? &v : nullptr;
  const std::size_t dot = record.rfind('.');
  r.record_ = std::string(dot == std::string_view::npos ? record : record.substr(dot + 1));
  return r;
}

const Value* ObjectReader::Find(std::string_view field) const {
  if (obj_ == nullptr) return nullptr;
  const Value* found = nullptr;
  std::string folded;
  for (const auto& [key, member] : obj_->items()) {
    if (key == field) {
      found = &member;
      continue;
    }
    if (folded.empty()) folded = foldName(field);
    if (foldName(key) == folded) found = &member;
  }
  return found;
}

Error ObjectReader::TypeError(std::string_view field, const Value& got,
                              std::string_view goType) const {
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                KindName(got), record_, field, goType));
}

Error ObjectReader::NumberTypeError(std::string_view field, const Value& got,
                                    std::string_view goType) const {
  return Error::New(
      fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type {}",
                  NumberText(got), record_, field, goType));
}

Error ObjectReader::String(std::string_view field, std::string& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return TypeError(field, *m, "string");
  out = m->get<std::string>();
  return {};
}

Error ObjectReader::Bool(std::string_view field, bool& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_boolean()) return TypeError(field, *m, "bool");
  out = m->get<bool>();
  return {};
}

Error ObjectReader::Int64(std::string_view field, std::int64_t& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return TypeError(field, *m, "int64");
  if (!m->is_number_integer() || m->is_number_unsigned()) {
    // Unsigned values are only stored when they exceed the int64 range.
    return NumberTypeError(field, *m, "int64");
  }
  out = m->get<std::int64_t>();
  return {};
}

Error ObjectReader::Int(std::string_view field, int& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return TypeError(field, *m, "int");
  if (!m->is_number_integer() || m->is_number_unsigned()) return NumberTypeError(field, *m, "int");
  const auto v = m->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return NumberTypeError(field, *m, "int");
  }
  out = static_cast<int>(v);
  return {};
}

Error ObjectReader::Uint64(std::string_view field, std::uint64_t& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return TypeError(field, *m, "uint64");
  if (m->is_number_unsigned()) {
    out = m->get<std::uint64_t>();
    return {};
  }
  if (!m->is_number_integer() || m->get<std::int64_t>() < 0) {
    return NumberTypeError(field, *m, "uint64");
  }
  out = static_cast<std::uint64_t>(m->get<std::int64_t>());
  return {};
}

Error ObjectReader::Double(std::string_view field, double& out) const {
  const Value* m = Find(field);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return TypeError(field, *m, "float64");
  const double d = m->get<double>();
  if (!std::isfinite(d)) return NumberTypeError(field, *m, "float64");
  out = d;
  return {};
}

Error ObjectReader::StringList(std::string_view field, std::vector<std::string>& out) const {
  const Value* m = Find(field);
  if (m == nullptr) return {};
  if (m->is_null()) {
    out.clear();
    return {};
  }
  if (!m->is_array()) return TypeError(field, *m, "[]string");
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const Value& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(field, e, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Error ObjectReader::Object(std::string_view field, std::string_view goType,
                           ObjectReader& out) const {
  const Value* m = Find(field);
  ObjectReader r;
  const std::size_t dot = goType.rfind('.');
  r.record_ = std::string(dot == std::string_view::npos ? goType : goType.substr(dot + 1));
  if (m != nullptr && !m->is_null()) {
    if (!m->is_object()) return TypeError(field, *m, goType);
    r.obj_ = m;
  }
  out = std::move(r);
  return {};
}

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<std::uint8_t>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xf];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string Encode(const Value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

Value SortedObject(const std::map<std::string, Value>& members) {
  Value obj = Value::object();
  for (const auto& [key, value] : members) obj[key] = value;
  return obj;
}

void PutOmitEmpty(Value& object, std::string_view key, std::string_view value) {
  if (!value.empty()) object[std::string(key)] = std::string(value);
}
void PutOmitEmptyInt(Value& object, std::string_view key, std::int64_t value) {
  if (value != 0) object[std::string(key)] = value;
}
void PutOmitEmptyUint(Value& object, std::string_view key, std::uint64_t value) {
  if (value != 0) object[std::string(key)] = value;
}
void PutOmitEmptyBool(Value& object, std::string_view key, bool value) {
  if (value) object[std::string(key)] = value;
}

}  // namespace mirvak::base::json
