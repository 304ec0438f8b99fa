// The flag set and value parsers of mirvak-server, and its config file reader, in process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "flags.h"
#include "settings.h"
#include "transport/dialers.h"

namespace mirvak::app {
namespace {

TEST(ServerFlags, Durations) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
  };
  for (const Case& c :
       {Case{"90s", true, 90}, Case{"45m", true, 2700}, Case{"720h", true, 2592000},
        Case{"30d", true, 2592000}, Case{"1h30m", true, 5400}, Case{"1d1h1m1s", true, 90061},
        Case{"0s", false, 0}, Case{"", false, 0}, Case{"10", false, 0}, Case{"h", false, 0},
        Case{"1w", false, 0}, Case{"-1h", false, 0}, Case{"1.5h", false, 0},
        Case{"99999999999999999999s", false, 0}, Case{"9223372036854775807d", false, 0}}) {
    SCOPED_TRACE(c.text);
    std::int64_t got = -7;
    EXPECT_EQ(ParseDurationSeconds(c.text, got), c.ok);
    EXPECT_EQ(got, c.ok ? c.seconds : -7);  // untouched on failure
  }
}

TEST(ServerFlags, Integers) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  for (const Case& c :
       {Case{"0", true, 0}, Case{"7", true, 7}, Case{"-5", true, -5}, Case{"+12", true, 12},
        Case{"0x1f", true, 31}, Case{"9223372036854775807", true, INT64_MAX},
        Case{"-9223372036854775808", true, INT64_MIN}, Case{"9223372036854775808", false, 0},
        Case{"", false, 0}, Case{"-", false, 0}, Case{"12a", false, 0}, Case{"0x", false, 0},
        Case{" 1", false, 0}}) {
    SCOPED_TRACE(c.text);
    std::int64_t got = -7;
    EXPECT_EQ(ParseInt(c.text, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(ServerFlags, ParsesTheUsualForms) {
  std::string s;
  bool b = false;
  std::int64_t n = 0;
  std::vector<std::string> list;
  FlagSet fs("t");
  fs.String("s", &s, "a string");
  fs.Bool("b", &b, "a bool");
  fs.Int("n", &n, "an int");
  fs.List("l", &list, "a list");
  const std::vector<std::string_view> args = {"-s", "one", "--l=a", "-b", "-n=0x10", "-l",
                                              "b",  "-l",  "",      "--", "-s",      "rest"};
  ASSERT_EQ(fs.Parse(args), FlagSet::Outcome::kOK);
  EXPECT_EQ(s, "one");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string_view>{"-s", "rest"}));
  EXPECT_TRUE(fs.Seen("l"));

  // A boolean never takes the next argument; "=false" turns it off; the first argument that
  // is not a flag ends the flags.
  b = true;
  FlagSet fs2("t");
  fs2.Bool("b", &b, "a bool");
  fs2.String("s", &s, "a string");
  ASSERT_EQ(fs2.Parse({"-b=false", "pos", "-s", "x"}), FlagSet::Outcome::kOK);
  EXPECT_FALSE(b);
  EXPECT_FALSE(fs2.Seen("s"));
  EXPECT_EQ(fs2.Args(), (std::vector<std::string_view>{"pos", "-s", "x"}));
}

TEST(ServerFlags, UsageListsFlagsByName) {
  std::string s = "dflt";
  bool b = false;
  std::int64_t n = 3;
  std::vector<std::string> list;
  FlagSet fs("cmd");
  fs.List("zeta", &list, "repeat me", "v");
  fs.String("alpha", &s, "a path", "path");
  fs.Bool("beta", &b, "switch");
  fs.Int("gamma", &n, "count");
  EXPECT_EQ(fs.Usage(),
            "Usage of cmd:\n"
            "  -alpha path\n    \ta path (default \"dflt\")\n"
            "  -beta\n    \tswitch\n"
            "  -gamma int\n    \tcount (default 3)\n"
            "  -zeta v\n    \trepeat me (repeatable)");
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-cfg-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ServerConfig, ReadsEverySettingWithPathsFromItsDirectory) {
  TempDir dir;
  const std::string key(43, 'A');
  const std::string p = dir.path() + "/c.json";
  std::ofstream(p) << R"({"KEY_FILE":"k","Udp":["127.0.0.1:1","[::1]:2"],"tcp":[],
    "answers":"/abs/a.json","allow_private":true,"rewrite":["a:1=b:2"],
    "not_listed":["list.txt",")"
                   << key << R"("],"register_code":5,"emergency_code":0,
    "logs_dir":"logs","max_sessions":3,"handshake_rate":40,"memory_budget":512,
    "tcp_congestion":"cubic","udp_offload":false})";
  auto s = LoadServeConfig(p);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->keyFile, dir.path() + "/k");
  EXPECT_EQ(s->udp, (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
  EXPECT_TRUE(s->tcp.empty());
  EXPECT_EQ(s->answers, "/abs/a.json");
  EXPECT_TRUE(s->allowPrivate);
  EXPECT_EQ(s->rewrites, (std::vector<std::string>{"a:1=b:2"}));
  // A key text stays as it is; a file name is taken from the config's directory.
  EXPECT_EQ(s->notListed, (std::vector<std::string>{dir.path() + "/list.txt", key}));
  EXPECT_EQ(s->registerCode, 5);
  EXPECT_EQ(s->emergencyCode, 0);
  EXPECT_EQ(s->logsDir, dir.path() + "/logs");
  EXPECT_EQ(s->maxSessions, 3);
  EXPECT_EQ(s->handshakeRate, 40);
  EXPECT_EQ(s->memoryBudgetMiB, 512);
  EXPECT_EQ(s->tcpCongestion, "cubic");
  EXPECT_FALSE(s->udpOffload);
  EXPECT_TRUE(ServeSettings{}.udpOffload);
  // Left out, the TCP connections get BBR; "" keeps the system's controller.
  EXPECT_EQ(ServeSettings{}.tcpCongestion, "bbr");
  std::ofstream(p, std::ios::trunc) << R"({"tcp_congestion":""})";
  auto empty = LoadServeConfig(p);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->tcpCongestion, "");
}

TEST(ServerConfig, RefusesBadMembers) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* err;
  };
  for (const Case& c : {
           Case{"[]", "want a JSON object"},
           Case{R"({"udp":"x"})", "setting \"udp\" must be a list of strings"},
           Case{R"({"udp":[1]})", "setting \"udp\" must be a list of strings"},
           Case{R"({"key_file":1})", "setting \"key_file\" must be a string"},
           Case{R"({"allow_private":"yes"})", "setting \"allow_private\" must be true or false"},
           Case{R"({"register_code":4})",
                "setting \"register_code\" must be 0 or a reset code from 5 to 9"},
           Case{R"({"emergency_code":-1})",
                "setting \"emergency_code\" must be 0 or a reset code from 5 to 9"},
           Case{R"({"emergency_code":7.5})",
                "setting \"emergency_code\" must be 0 or a reset code from 5 to 9"},
           Case{R"({"max_sessions":0})",
                "setting \"max_sessions\" must be an integer from 1 to 1000000"},
           Case{R"({"handshake_rate":"9"})",
                "setting \"handshake_rate\" must be an integer from 1 to 1000000"},
           Case{R"({"memory_budget":0})",
                "setting \"memory_budget\" must be an integer from 1 to 1000000"},
           Case{R"({"tcp_congestion":"bbr; rm"})",
                "setting \"tcp_congestion\" must be a congestion controller name like \"bbr\", "
                "or empty"},
           Case{R"({"tcp_congestion":1})", "setting \"tcp_congestion\" must be a string"},
           Case{R"({"udp_offload":"off"})", "setting \"udp_offload\" must be true or false"},
           Case{R"({"listen":[]})", "unknown setting \"listen\""},
       }) {
    SCOPED_TRACE(c.text);
    const std::string p = dir.path() + "/c.json";
    std::ofstream(p, std::ios::trunc) << c.text;
    auto s = LoadServeConfig(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "config " + p + ": " + c.err);
  }
}

TEST(ServerConfig, NotListedEntries) {
  TempDir dir;
  crypto::Key a{}, b{};
  a.fill(1);
  b.fill(2);
  const std::string file = dir.path() + "/keys.txt";
  std::ofstream(file) << "# revoked\n\n  " << base::Base64URLEncode(a) << "  \n"
                      << base::Base64URLEncode(b) << "\n";
  std::set<crypto::Key> keys;
  ASSERT_FALSE(AddNotListed(keys, file));
  EXPECT_EQ(keys, (std::set<crypto::Key>{a, b}));
  crypto::Key c{};
  c.fill(3);
  keys.clear();
  ASSERT_FALSE(AddNotListed(keys, base::Base64URLEncode(c)));
  EXPECT_EQ(keys, (std::set<crypto::Key>{c}));
  std::ofstream(file, std::ios::trunc) << base::Base64URLEncode(a) << "\nnope\n";
  base::Error e = AddNotListed(keys, file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("not-listed " + file + " line 2: ", 0), 0u) << e.Message();
}

}  // namespace
}  // namespace mirvak::app

namespace mirvak::app {
namespace {

TEST(ServerConfig, RealitySettings) {
  TempDir dir;
  const std::string key = dir.path() + "/r.key";
  crypto::Key k{};
  k.fill(7);
  std::ofstream(key) << base::Base64URLEncode(k) << "\n";
  std::filesystem::permissions(key, std::filesystem::perms::owner_read);
  const std::string p = dir.path() + "/c.json";
  std::ofstream(p) << R"({"key_file":"r.key","reality":["127.0.0.1:443"],"reality_key_file":"r.key",
    "reality_target":"www.example.com:443","short_id":["0123",""],"reality_skew":30})";
  auto s = LoadServeConfig(p);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->reality, (std::vector<std::string>{"127.0.0.1:443"}));
  EXPECT_EQ(s->realityKeyFile, key);
  EXPECT_EQ(s->realityTarget, "www.example.com:443");
  EXPECT_EQ(s->realitySkew, 30);
  auto o = BuildOptions(*s, {});
  ASSERT_TRUE(o.ok()) << o.error().Message();  // no -udp or -tcp needed beside -reality
  EXPECT_EQ(o->reality.listen, s->reality);
  EXPECT_EQ(o->reality.auth.key.Private, k);
  EXPECT_EQ(o->reality.auth.skew, std::chrono::seconds(30));
  ASSERT_EQ(o->reality.auth.shortIDs.size(), 2u);
  EXPECT_EQ(o->reality.auth.shortIDs[0], (transport::ShortIDBytes{0x01, 0x23}));
  EXPECT_EQ(o->reality.auth.shortIDs[1], transport::ShortIDBytes{});

  struct Case {
    const char* name;
    std::function<void(ServeSettings&)> change;
    std::string err;
  } cases[] = {
      {"no key file", [](ServeSettings& x) { x.realityKeyFile.clear(); }, "reality needs a key file"},
      {"no target", [](ServeSettings& x) { x.realityTarget.clear(); }, "reality needs a target"},
      {"no short ID", [](ServeSettings& x) { x.shortIDs.clear(); },
       "reality needs at least one short ID"},
      {"odd short ID", [](ServeSettings& x) { x.shortIDs = {"123"}; },
       "short ID \"123\": want an even number of hex digits, at most 16"},
      {"target without a port", [](ServeSettings& x) { x.realityTarget = "example.com"; },
       "reality target: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeSettings x = *s;
    c.change(x);
    auto bad = BuildOptions(x, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message().substr(0, c.err.size()), c.err);
  }
  std::ofstream(p, std::ios::trunc) << R"({"reality_skew":-1})";
  auto neg = LoadServeConfig(p);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(),
            "config " + p + ": setting \"reality_skew\" must be an integer from 0 to 86400");
}

}  // namespace
}  // namespace mirvak::app
