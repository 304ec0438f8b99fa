// The mirvak-mac-helper command line, run as the built program: exit statuses and the
// exact bytes on standard output and standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "mirvak/build_settings.h"
#include "run_program.h"

namespace mirvak {
namespace {

using testing_util::RunProgram;
using testing_util::RunResult;

// The program built with the fixture keys in place of the build settings' (the credential
// vectors are made with them), so that these tests pass under any build settings.
const std::string kProgram = MIRVAK_BINARY_DIR "/tests/apps/mirvak-mac-helper-testkeys";
const std::string kUsage = "usage: mirvak-mac-helper serve -user <uid> | parse <uri> | version\n";

const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(MIRVAK_SHARED_DIR "/data/vectors/credentials.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

std::string tokenVector(const std::string& name) {
  for (const auto& t : vectors()["tokens"]) {
    if (t["name"] == name) return t["token"];
  }
  ADD_FAILURE() << "no token vector " << name;
  return "";
}
std::string accessVector(const std::string& name) {
  for (const auto& t : vectors()["access_keys"]) {
    if (t["name"] == name) return t["text"];
  }
  ADD_FAILURE() << "no access-key vector " << name;
  return "";
}
std::string key(const std::string& name) { return vectors()["keys"][name]; }

std::string uriOf(const std::string& json) {
  return "mirvak://" + base::Base64URLEncode(base::AsBytes(json));
}
// The JSON inside a printed URI line ("mirvak://...\n").
std::string jsonOfLine(const std::string& line) {
  if (!line.starts_with("mirvak://") || !line.ends_with("\n"))
    return "<not a URI line: " + line + ">";
  auto raw = base::Base64URLDecode(std::string_view(line).substr(9, line.size() - 10));
  return raw ? std::string(base::AsText(*raw)) : "<bad base64>";
}

std::string withBreaks(std::string s) {
  for (std::size_t i = s.size() / 3; i > 0 && i < s.size(); i += s.size() / 3 + 1) {
    s.insert(i, i % 2 ? "\n" : "\r\n  ");
  }
  return s;
}

std::string v1URI(const std::string& extra = "") {
  return uriOf(
      R"({"v":1,"n":"Lab","s":"203.0.113.5:443","sp":"yG9c-YxcRyAaVko5UY4qv2LCH9H1XwLo8LEpT6lXdWU","k":")" +
      key("client_private") + R"(")" + extra + "}");
}
std::string v2TokenURI(const std::string& token) {
  return uriOf(R"({"v":2,"n":"Two","k":")" + key("client_private") + R"(","op":")" +
               key("operator_pub") + R"(","tok":")" + token + R"("})");
}

// The message of one process log line, "YYYY/MM/DD hh:mm:ss message\n"; a text of another
// shape is returned in angle brackets so that the comparison fails.
std::string logMessage(const std::string& text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool ok =
      text.size() > kShape.size() && text.back() == '\n' && text.find('\n') == text.size() - 1;
  for (std::size_t i = 0; ok && i < kShape.size(); i++) {
    const char c = text[i];
    ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
  }
  if (!ok) return "<not one log line: " + text + ">";
  return text.substr(kShape.size(), text.size() - kShape.size() - 1);
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void runCases(const std::vector<CliCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const RunResult r = RunProgram(kProgram, tc.args);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
}

TEST(MacHelperCli, CommandWordsAndArgumentCounts) {
  runCases({
      {"no command", {}, 2, "", kUsage},
      {"unknown word", {"help"}, 2, "", ""},
      {"unknown word with arguments", {"Parse", v1URI()}, 2, "", ""},
      {"parse without a URI", {"parse"}, 2, "", ""},
      {"token without a token", {"token", v1URI()}, 2, "", ""},
      {"token without anything", {"token"}, 2, "", ""},
      {"access without a key", {"access"}, 2, "", ""},
      {"version", {"version"}, 0, "0.7.0\n", ""},
      {"version ignores extra arguments", {"version", "x", "y"}, 0, "0.7.0\n", ""},
  });
}

TEST(MacHelperCli, Parse) {
  const std::string parsedV1 =
      R"({"access":"","name":"Lab","server":"203.0.113.5:443","transports":"udp"})"
      "\n";
  const std::string tokenParsed =
      R"({"access":"","name":"Two","server":"203.0.113.5:443,[2001:db8::1]:443","transports":"udp,tcp,reality"})"
      "\n";
  const std::string acc = accessVector("valid");
  const std::string accURI =
      uriOf(R"({"v":2,"n":"Sub","k":")" + key("other_client_private") + R"(","op":")" +
            key("operator_pub") + R"(","acc":")" + acc + R"("})");
  runCases({
      {"version 1", {"parse", v1URI()}, 0, parsedV1, ""},
      {"version 1 split over lines, with fragment and padding",
       {"parse", withBreaks(v1URI()) + "==#Lab"},
       0,
       parsedV1,
       ""},
      {"extra arguments are ignored", {"parse", v1URI(), "more"}, 0, parsedV1, ""},
      {"escaped characters",
       {"parse", uriOf(R"({"v":1,"n":"a<b>&\"c\"","s":"h:1","sp":"x","k":"y"})")},
       0,
       R"({"access":"","name":"a\u003cb\u003e\u0026\"c\"","server":"h:1","transports":"udp"})"
       "\n",
       ""},
      {"version 2 with a token", {"parse", v2TokenURI(tokenVector("valid"))}, 0, tokenParsed, ""},
      {"version 2 with an expired token still parses",
       {"parse", v2TokenURI(tokenVector("expired at now"))},
       0,
       tokenParsed,
       ""},
      {"version 2 with an access key",
       {"parse", accURI},
       0,
       R"({"access":")" + acc +
           R"(","name":"Sub","server":"203.0.113.5:443,[2001:db8::1]:443","transports":"udp,tcp,reality"})"
           "\n",
       ""},
      {"not a config", {"parse", "not-a-config"}, 1, "", "not a mirvak:// config\n"},
      {"version 3", {"parse", uriOf(R"({"v":3})")}, 1, "", "config: version 3 is not supported\n"},
      {"token for another client",
       {"parse", uriOf(R"({"v":2,"k":")" + key("other_client_private") + R"(","op":")" +
                       key("operator_pub") + R"(","tok":")" + tokenVector("valid") + R"("})")},
       1,
       "",
       "token: not for this client, or damaged\n"},
  });
}

TEST(MacHelperCli, TokenImport) {
  const std::string valid = tokenVector("valid");
  const std::string opPub = key("operator_pub");
  // A version-1 config without its own operator key takes the built-in one and becomes a
  // version-2 config carrying op and tok; its camouflage settings stay.
  const std::string wantJSON =
      R"({"v":2,"n":"Lab","k":")" + key("client_private") +
      R"(","up":9000,"sni":"s.example","fsni":"f.example","fttl":4,"op":")" + opPub +
      R"(","tok":")" + valid + R"("})";
  for (const auto& [name, tokenArg] : std::vector<std::pair<const char*, std::string>>{
           {"plain", valid}, {"with line breaks", withBreaks(valid)}, {"padded", valid + "=="}}) {
    SCOPED_TRACE(name);
    const RunResult r = RunProgram(
        kProgram,
        {"token", v1URI(R"(,"up":9000,"sni":"s.example","fsni":"f.example","fttl":4)"), tokenArg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(jsonOfLine(r.out), wantJSON);
    // The printed config parses and names the token's servers.
    const RunResult p = RunProgram(kProgram, {"parse", r.out});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(
        p.out,
        R"({"access":"","name":"Lab","server":"203.0.113.5:443,[2001:db8::1]:443","transports":"udp,tcp,reality"})"
        "\n");
  }

  runCases({
      {"version-1 config keeps its own operator key",
       {"token", v1URI(R"(,"op":")" + key("directory_pub") + R"(")"), valid},
       1,
       "",
       "token: bad signature\n"},
      {"older serial",
       {"token", v2TokenURI(tokenVector("directory signed")), valid},
       1,
       "",
       "token: serial 7 is older than the current 8\n"},
      {"token not base64",
       {"token", v1URI(), "abc!def"},
       1,
       "",
       "token: illegal base64 data at input byte 3\n"},
      {"damaged token",
       {"token", v1URI(), valid.substr(0, 60) + (valid[60] == 'A' ? "B" : "A") + valid.substr(61)},
       1,
       "",
       "token: not for this client, or damaged\n"},
      {"bad config",
       {"token", "mirvak://%%", valid},
       1,
       "",
       "config: illegal base64 data at input byte 0\n"},
  });
}

TEST(MacHelperCli, Access) {
  const std::string acc = accessVector("valid");
  for (const auto& [name, arg] :
       std::vector<std::pair<const char*, std::string>>{{"plain", acc},
                                                        {"with line breaks", withBreaks(acc)},
                                                        {"with tabs around", "\t" + acc + "\n"}}) {
    SCOPED_TRACE(name);
    const RunResult r = RunProgram(kProgram, {"access", arg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto doc = nlohmann::ordered_json::parse(jsonOfLine(r.out), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "n", "k", "op", "acc"}));
    EXPECT_EQ(doc["v"], 2);
    EXPECT_EQ(doc["n"], "Mirvak");
    EXPECT_EQ(doc["op"], key("operator_pub"));
    EXPECT_EQ(doc["acc"], acc);
    auto k = base::Base64URLDecode(doc["k"].get<std::string>());
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->size(), 32u);

    const RunResult p = RunProgram(kProgram, {"parse", r.out});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(
        p.out,
        R"({"access":")" + acc +
            R"(","name":"Mirvak","server":"203.0.113.5:443,[2001:db8::1]:443","transports":"udp,tcp,reality"})"
            "\n");
  }
  // Every run makes a fresh client key.
  EXPECT_NE(RunProgram(kProgram, {"access", acc}).out, RunProgram(kProgram, {"access", acc}).out);

  runCases({
      {"key from a newer app",
       {"access", accessVector("newer key id")},
       1,
       "",
       "token: access key from a newer app; update the app\n"},
      {"no subscription",
       {"access", accessVector("short secret")},
       1,
       "",
       "token: access key without a subscription\n"},
      {"empty key", {"access", ""}, 1, "", "token: not for this client, or damaged\n"},
      {"blank key", {"access", " \n "}, 1, "", "token: not for this client, or damaged\n"},
  });
}

TEST(MacHelperCli, ServeOptions) {
  const std::vector<std::vector<std::string>> missing = {
      {"serve"},
      {"serve", "-user", "-5"},
      {"serve", "-user=-1"},
      {"serve", "--user", "-2"},
      {"serve", "extra", "-user", "5"},  // options end at the first non-option
      {"serve", "--", "-user", "5"},
  };
  for (const auto& args : missing) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessage(r.err), "-user is required") << r.err;
  }

  struct OptCase {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: the option list comes first
  };
  const OptCase opts[] = {
      {{"serve", "-h"}, 0, ""},
      {{"serve", "-help"}, 0, ""},
      {{"serve", "--help"}, 0, ""},
      {{"serve", "-user", "5", "-h"}, 0, ""},
      {{"serve", "-x"}, 2, "flag provided but not defined: -x"},
      {{"serve", "-user"}, 2, "flag needs an argument: -user"},
      {{"serve", "-user", "abc"}, 2, "invalid value \"abc\" for flag -user: parse error"},
      {{"serve", "-user="}, 2, "invalid value \"\" for flag -user: parse error"},
      {{"serve", "-user", "99999999999"},
       2,
       "invalid value \"99999999999\" for flag -user: value out of range"},
      {{"serve", "---user", "5"}, 2, "bad flag syntax: ---user"},
      {{"serve", "-=5"}, 2, "bad flag syntax: -=5"},
  };
  const std::string optionList =
      "Usage of serve:\n  -user int\n    \tthe only user (besides root) who may use the socket "
      "(default -1)\n";
  for (const auto& tc : opts) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const RunResult r = RunProgram(kProgram, tc.args);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, tc.firstLine.empty() ? optionList : tc.firstLine + "\n" + optionList);
  }
}

// A start-up failure of the daemon is one fatal log line naming its cause, and status 1.
// Every path points into a scratch directory, so nothing of the host is touched.
TEST(MacHelperCli, ServeStartUpFailuresAreFatal) {
  char tmpl[] = "/tmp/mvcli-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string dataDir, socket;
    std::string message;
  };
  const Case cases[] = {
      {"data directory under a file", file + "/Mirvak", dir + "/h.sock",
       "mkdir " + file + ": not a directory"},
      {"socket directory missing", dir + "/data", dir + "/nope/h.sock",
       "listen unix " + dir + "/nope/h.sock: bind: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("MIRVAK_DATA_DIR", c.dataDir.c_str(), 1);
    ::setenv("MIRVAK_HELPER_SOCKET", c.socket.c_str(), 1);
    ::setenv("MIRVAK_RESOLV_CONF", (dir + "/resolv.conf").c_str(), 1);
    const RunResult r = RunProgram(kProgram, {"serve", "-user", "4242"});
    ::unsetenv("MIRVAK_DATA_DIR");
    ::unsetenv("MIRVAK_HELPER_SOCKET");
    ::unsetenv("MIRVAK_RESOLV_CONF");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessage(r.err), c.message) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// Run by another user than root, the daemon says first that it needs root, before any
// step fails with a permission error of its own.
TEST(MacHelperCli, ServeAsAnotherUserSaysItNeedsRoot) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  }
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            kProgram};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    return args;
  };
  // A build tree that the other user cannot enter (a private home) cannot run this case.
  if (RunProgram("/usr/bin/setpriv", with({"version"})).status != 0) {
    GTEST_SKIP() << "the other user cannot run " << kProgram;
  }
  const RunResult r = RunProgram("/usr/bin/setpriv", with({"serve", "-user", "4242"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logMessage(r.err), "serve must run as root (it changes routes, DNS and interfaces)")
      << r.err;
}

// A one-shot command never crashes: whatever the input, it prints one line of message on
// standard error and nothing on standard output, and exits 1.
TEST(MacHelperCli, BadInputNeverCrashes) {
  const std::string junkJSON = uriOf(std::string("{\"v\":2,\"tok\":\"\xff\x00\x01\",\"k\":1}", 24));
  const std::vector<std::string> inputs = {
      "\xff\xfe\xfd",
      "mirvak://\xff",
      "mirvak://" + std::string(100000, 'A'),
      uriOf(std::string("\x00\x01\x02\xff", 4)),
      uriOf(R"({"v":1e400})"),
      uriOf(R"({"v":18446744073709551616})"),
      uriOf(R"({"v":2,"k":"x","op":"y","tok":"z"})"),
      uriOf(R"({"v":2,"k":"x","op":"y","acc":"z"})"),
      uriOf(std::string(5000, '[')),
      junkJSON,
  };
  for (std::size_t i = 0; i < inputs.size(); i++) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"parse", inputs[i]},
             {"token", inputs[i], inputs[i]},
             {"access", inputs[i]},
             {"token", v1URI(R"(,"op":")" + key("operator_pub") + R"(")"), inputs[i]}}) {
      SCOPED_TRACE(::testing::Message() << "input " << i << " command " << args[0]);
      const RunResult r = RunProgram(kProgram, args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
}

}  // namespace
}  // namespace mirvak
