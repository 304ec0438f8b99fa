// The engine against the built mirvak-server as a separate process, configured by its
// command line and an answers file: every request the engine makes is answered from the
// file, the place choice names the home place, and refusal flags come back as their errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "apps/server_process.h"
#include "base/codec.h"
#include "engine_fixture.h"
#include "session_net/net_harness.h"

namespace mirvak::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kProgram = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a local string; the
    // result is a directory name unique to this test. The destructor removes it with its contents.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-engine-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// before chmod runs and before the server is started on it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), 0600);
}

// Starts the server with these extra arguments; returns its UDP address.
std::string startServer(testing_util::ChildProcess& p, const TempDir& dir,
                        const std::vector<std::string>& extra) {
  // Port 0 leaves the choice of a free port to the system, so the real address has to be read from
  // the server's first output line.
  std::vector<std::string> args = {"serve", "-key-file", dir / "server.key", "-udp",
                                   "127.0.0.1:0", "-answers", dir / "answers.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_TRUE(p.Start(kProgram, args));
  const std::vector<std::string> lines = p.WaitLines(1);
  std::smatch m;
  if (lines.empty() || !std::regex_match(lines[0], m, std::regex("udp (127\\.0\\.0\\.1:[0-9]+)"))) {
    ADD_FAILURE() << "server did not start: " << p.Err();
    return "";
  }
  return m[1];
}

// Folds both outcomes into one string, so a test can compare an answer or an "error: " text with
// the same check.
std::string text(const base::Result<base::Bytes>& r) {
  if (!r) return "error: " + r.error().Message();
  return std::string(r->begin(), r->end());
}

TEST(EngineProcess, RequestsAndPlaces) {
  TempDir dir;
  const crypto::KeyPair sk = session::testing::ServerKeys();
  writeFile(dir / "server.key",
            base::Base64URLEncode(base::ByteView(sk.Private.data(), sk.Private.size())) + "\n");
  writeFile(dir / "answers.json", R"({
    "home": "ir",
    "account": {"plan": "gold", "days": 30},
    "place": ["ir", "de"],
    "referrals": {"code": "R7"},
    "claim": "claimed",
    "emergency": "E-TOKEN",
    "version": "0.8.0",
    "register": "  TOKEN-TEXT\n"
  })");

  testing_util::ChildProcess srv;
  const std::string addr = startServer(srv, dir, {});
  ASSERT_FALSE(addr.empty());
  Events ev;
  core::Config c = TestConfig(addr, "udp");
  c.Access = "ACCESS";
  Options o = TestOptions(c, ev);
  o.Place = "de";
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_TRUE(EnginePeer::noV6(e));  // "de" is not the home place "ir"

  // Objects and arrays from the file are expected as compact JSON with their key order kept, plan
  // before days, while plain strings arrive without quotes.
  EXPECT_EQ(text(e.Account()), R"({"plan":"gold","days":30})");
  EXPECT_EQ(text(e.Places()), R"(["ir","de"])");
  EXPECT_EQ(text(e.Referrals()), R"({"code":"R7"})");
  EXPECT_EQ(text(e.ClaimReferral(42)), "claimed");
  EXPECT_EQ(text(e.Emergency()), "E-TOKEN");
  EXPECT_EQ(text(e.LatestVersion("0.7.0")), "0.8.0");

  e.SetPlace("ir");
  // The state can still read "on" from the first session, so the second session_up must be seen
  // before the state and noV6 are checked.
  ASSERT_TRUE(ev.wait("session_up", 2));
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_FALSE(EnginePeer::noV6(e));

  // The server goes away (saying goodbye): the engine reconnects and backs off.
  EXPECT_EQ(srv.Stop(), 0);
  // The count is 2 because the change of place already ended one session; the second session_down
  // comes from the server's exit.
  ASSERT_TRUE(ev.wait("session_down", 2));
  EXPECT_EQ(WaitState(e, "reconnecting"), "reconnecting");
  e.Stop();
}

TEST(EngineProcess, RefusalFlags) {
  TempDir dir;
  const crypto::KeyPair sk = session::testing::ServerKeys();
  writeFile(dir / "server.key",
            base::Base64URLEncode(base::ByteView(sk.Private.data(), sk.Private.size())) + "\n");
  writeFile(dir / "answers.json", R"({"register": "T", "emergency": "E"})");
  testing_util::ChildProcess srv;
  // The file holds answers for both requests, yet these flags make the server refuse them: code 8
  // comes back as "emergency used" and code 7 as "logged out".
  const std::string addr = startServer(srv, dir, {"-emergency-code", "8", "-register-code", "7"});
  ASSERT_FALSE(addr.empty());
  Events ev;
  const core::Config c = TestAccessConfig(addr);
  auto e = Engine::Start(TestOptions(c, ev));
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(WaitState(**e, "on"), "on");
  EXPECT_EQ(text((*e)->Emergency()), "error: emergency used");
  auto reg = (*e)->RegisterReplacing("", c);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().Message(), "logged out");
  (*e)->Stop();
}

}  // namespace
}  // namespace mirvak::core
