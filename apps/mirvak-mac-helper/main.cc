// mirvak-mac-helper: the privileged daemon (`serve`) and the one-shot commands that parse,
// extend and print client configs from a shell.
//
// Exit statuses: 0 success; 1 a failed one-shot command or a fatal daemon error; 2 a
// malformed command line (no command, an unknown one, too few arguments, a bad option).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "core/config.h"
#include "helper/serve.h"
#include "token/token.h"
#include "mirvak/build_settings.h"

namespace {

using mirvak::base::Error;
namespace core = mirvak::core;

constexpr std::string_view kUsage =
    "usage: mirvak-mac-helper serve -user <uid> | parse <uri> | version";
constexpr std::string_view kUserHelp = "the only user (besides root) who may use the socket";

void writeLine(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// A one-shot command's failure: the message alone on standard error, status 1.
int fail(const Error& err) {
  writeLine(stderr, err.Message());
  return 1;
}

void printServeOptions() {
  std::string text = "Usage of serve:\n  -user int\n    \t";
  text += kUserHelp;
  text += " (default -1)";
  writeLine(stderr, text);
}

// An integer option value: an optional sign, then decimal digits, or digits after a 0x,
// 0o or 0b prefix, or octal after a leading 0. A value outside the range of a uid's int
// fails with outOfRange set.
std::optional<long long> parseIntValue(std::string_view s, bool& outOfRange) {
  outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base != 0) {
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  const unsigned long long limit = static_cast<unsigned long long>(INT_MAX) + (negative ? 1 : 0);
  unsigned long long v = 0;
  for (char ch : s) {
    unsigned d = 36;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'z') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'Z') d = static_cast<unsigned>(ch - 'A' + 10);
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > limit) {
      outOfRange = true;
      return std::nullopt;
    }
  }
  return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// serve's options, read the usual single-dash way: "-user N", "-user=N", "--user N";
// "-h" or "-help" prints the option list and exits 0; "--" or the first argument that is
// not an option ends the options (further arguments are ignored).
int serve(const std::vector<std::string_view>& args) {
  long long user = -1;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      writeLine(stderr, "bad flag syntax: " + std::string(s));
      printServeOptions();
      return 2;
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printServeOptions();
      return 0;
    }
    if (name != "user") {
      writeLine(stderr, "flag provided but not defined: -" + std::string(name));
      printServeOptions();
      return 2;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        writeLine(stderr, "flag needs an argument: -user");
        printServeOptions();
        return 2;
      }
      value = args[++i];
    }
    bool outOfRange = false;
    const auto v = parseIntValue(*value, outOfRange);
    if (!v) {
      writeLine(stderr, "invalid value " + mirvak::base::Quote(*value) +
                            " for flag -user: " + (outOfRange ? "value out of range" : "parse error"));
      printServeOptions();
      return 2;
    }
    user = *v;
  }
  if (user < 0) mirvak::base::Fatal("-user is required");
  mirvak::helper::Serve(static_cast<int>(user));
}

int parse(std::string_view uri) {
  auto c = core::ParseConfig(uri);
  if (!c) return fail(c.error());
  mirvak::base::json::Value o = mirvak::base::json::Value::object();
  o["access"] = c->Access;
  o["name"] = c->Name;
  o["server"] = c->Server;
  o["transports"] = c->Transports;
  writeLine(stdout, mirvak::base::json::Encode(o));
  return 0;
}

// The built-in operator key as key text (the build setting's value).
std::string builtInOperatorKey() {
  return mirvak::base::Base64URLEncode(mirvak::token::BuiltInOperatorKey());
}

int importToken(std::string_view uri, std::string_view tokenText) {
  auto c = core::ParseConfig(uri);
  if (!c) return fail(c.error());
  // A version-1 config without its own operator key takes the built-in one.
  if (c->V == 1 && c->Operator.empty()) c->Operator = builtInOperatorKey();
  auto next = c->ImportToken(core::RemoveSpace(tokenText));
  if (!next) return fail(next.error());
  writeLine(stdout, next->URI());
  return 0;
}

int access(std::string_view key) {
  auto c = core::FromAccessKey(core::RemoveSpace(key), builtInOperatorKey());
  if (!c) return fail(c.error());
  writeLine(stdout, c->URI());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    writeLine(stderr, kUsage);
    return 2;
  }
  const std::string_view cmd = args[0];
  if (cmd == "serve") return serve({args.begin() + 1, args.end()});
  if (cmd == "parse") return args.size() < 2 ? 2 : parse(args[1]);
  if (cmd == "token") return args.size() < 3 ? 2 : importToken(args[1], args[2]);
  if (cmd == "access") return args.size() < 2 ? 2 : access(args[1]);
  if (cmd == "version") {
    writeLine(stdout, mirvak::build::kVersion);
    return 0;
  }
  return 2;
}
