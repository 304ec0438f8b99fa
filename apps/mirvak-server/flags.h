#pragma once

// A small command-line flag set in the usual single-dash style: "-name value",
// "-name=value", "--name value"; a boolean flag stands alone ("-allow-private") or takes
// "=true" / "=false". "-h" or "-help" asks for the flag list. Parsing stops at "--" or at
// the first argument that is not a flag; what follows is left in Args().
//
// Not thread-safe; one per command.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::app {

class FlagSet {
 public:
  // `name` is the command, used in "Usage of <name>:".
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each registers a flag that writes into *out (which must outlive the FlagSet). The
  // current value of *out is the default shown in the flag list when it is not empty/zero.
  void String(std::string name, std::string* out, std::string help, std::string value = "string");
  void Bool(std::string name, bool* out, std::string help);
  void Int(std::string name, std::int64_t* out, std::string help);
  // A flag that may be repeated: every occurrence is appended, in order.
  void List(std::string name, std::vector<std::string>* out, std::string help,
            std::string value = "value");

  enum class Outcome { kOK, kHelp, kError };
  // Parses args. kError: the message and the flag list are on standard error already
  // (callers exit with status 2). kHelp: the flag list is on standard error (exit 0).
  Outcome Parse(const std::vector<std::string_view>& args);

  // Whether the flag appeared on the command line.
  bool Seen(std::string_view name) const { return seen_.count(std::string(name)) > 0; }
  // The arguments after the flags.
  const std::vector<std::string_view>& Args() const { return rest_; }

  // The flag list as the help shows it (sorted by name).
  std::string Usage() const;
  // Writes "msg" and the flag list to standard error; returns kError for convenience.
  Outcome Fail(std::string_view msg) const;

 private:
  enum class Kind { kString, kBool, kInt, kList };
  struct flag {
    Kind kind;
    void* out;
    std::string help;
    std::string value;  // the value's name in the flag list
    std::string def;    // the default shown, or empty
  };
  flag& add(std::string name, Kind kind, void* out, std::string help, std::string value);
  // Stores a value; an error text for a bad one.
  std::string set(const std::string& name, flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, flag> flags_;
  std::set<std::string> seen_;
  std::vector<std::string_view> rest_;
};

// Writes text and a newline to f and flushes.
void WriteLine(std::FILE* f, std::string_view text);

// A malformed command line: the message and the flag list on standard error; returns the
// exit status 2.
int usageError(const FlagSet& fs, std::string_view msg);
// Parses a command's flags, which take no further arguments. Returns the exit status when
// the command ends here (0 after the help, 2 for a malformed line or an unexpected
// argument), or nothing when it goes on.
std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string_view>& args);
// A failed command: the message alone on standard error; returns the exit status 1.
int failure(std::string_view msg);

// A signed integer: optional sign, then decimal digits, or hexadecimal after "0x". False on
// anything else or a value out of the 64-bit range.
bool ParseInt(std::string_view s, std::int64_t& out);

// A duration such as "90s", "45m", "720h", "30d" or "1h30m" (units s, m, h, d; whole
// numbers). False on anything else, on a negative or zero value, or on overflow.
bool ParseDurationSeconds(std::string_view s, std::int64_t& seconds);

}  // namespace mirvak::app
