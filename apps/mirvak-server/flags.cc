#include "flags.h"

#include <limits>
#include <optional>

#include "base/strconv.h"

namespace mirvak::app {

void WriteLine(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

int usageError(const FlagSet& fs, std::string_view msg) {
  fs.Fail(msg);
  return 2;
}

std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string_view>& args) {
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOK:
      break;
  }
  if (!fs.Args().empty()) return usageError(fs, "unexpected argument " + std::string(fs.Args()[0]));
  return std::nullopt;
}

int failure(std::string_view msg) {
  WriteLine(stderr, msg);
  return 1;
}

bool ParseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t v = 0;
  for (char ch : s) {
    unsigned d = 99;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    if (ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    if (d >= base) return false;
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool ParseDurationSeconds(std::string_view s, std::int64_t& seconds) {
  if (s.empty()) return false;
  std::int64_t total = 0;
  while (!s.empty()) {
    std::int64_t n = 0;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
      n = n * 10 + (s[i] - '0');
      i++;
    }
    if (i == 0 || i == s.size()) return false;
    std::int64_t unit = 0;
    switch (s[i]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return false;
    }
    if (n > (std::numeric_limits<std::int64_t>::max() - total) / unit) return false;
    total += n * unit;
    s.remove_prefix(i + 1);
  }
  if (total <= 0) return false;
  seconds = total;
  return true;
}

FlagSet::flag& FlagSet::add(std::string name, Kind kind, void* out, std::string help,
                            std::string value) {
  flag& f = flags_[std::move(name)];
  f = flag{kind, out, std::move(help), std::move(value), ""};
  return f;
}

void FlagSet::String(std::string name, std::string* out, std::string help, std::string value) {
  add(std::move(name), Kind::kString, out, std::move(help), std::move(value)).def = *out;
}

void FlagSet::Bool(std::string name, bool* out, std::string help) {
  add(std::move(name), Kind::kBool, out, std::move(help), "").def = *out ? "true" : "";
}

void FlagSet::Int(std::string name, std::int64_t* out, std::string help) {
  add(std::move(name), Kind::kInt, out, std::move(help), "int").def =
      *out != 0 ? std::to_string(*out) : "";
}

void FlagSet::List(std::string name, std::vector<std::string>* out, std::string help,
                   std::string value) {
  add(std::move(name), Kind::kList, out, std::move(help), std::move(value));
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + name_ + ":";
  for (const auto& [name, f] : flags_) {
    text += "\n  -" + name;
    if (!f.value.empty()) text += " " + f.value;
    text += "\n    \t" + f.help;
    if (f.kind == Kind::kList) text += " (repeatable)";
    if (!f.def.empty())
      text += " (default " + (f.kind == Kind::kString ? base::Quote(f.def) : f.def) + ")";
  }
  return text;
}

FlagSet::Outcome FlagSet::Fail(std::string_view msg) const {
  WriteLine(stderr, msg);
  WriteLine(stderr, Usage());
  return Outcome::kError;
}

std::string FlagSet::set(const std::string& name, flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.out) = std::string(value);
      return "";
    case Kind::kList:
      static_cast<std::vector<std::string>*>(f.out)->emplace_back(value);
      return "";
    case Kind::kBool:
      if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(f.out) = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
                 value == "False") {
        *static_cast<bool*>(f.out) = false;
      } else {
        return "invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error";
      }
      return "";
    case Kind::kInt: {
      std::int64_t v = 0;
      if (!ParseInt(value, v)) {
        return "invalid value " + base::Quote(value) + " for flag -" + name + ": parse error";
      }
      *static_cast<std::int64_t*>(f.out) = v;
      return "";
    }
  }
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--"
        i++;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(s));
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const std::string key(name);
    auto it = flags_.find(key);
    if (it == flags_.end()) {
      if (key == "h" || key == "help") {
        WriteLine(stderr, Usage());
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + key);
    }
    flag& f = it->second;
    if (f.kind == Kind::kBool && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + key);
      value = args[++i];
    }
    if (std::string err = set(key, f, *value); !err.empty()) return Fail(err);
    seen_.insert(key);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOK;
}

}  // namespace mirvak::app
