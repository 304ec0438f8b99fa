// The server requests against a real mirvak-server in this process: answers, limits, time
// limits, refusal codes, registration and its body.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/codec.h"
#include "engine_fixture.h"
#include "session/stream.h"
#include "session_net/net_harness.h"
#include "token/issue.h"

namespace mirvak::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Turns an answer or its error into one string, so a single EXPECT_EQ checks either outcome. The
// "error: " prefix keeps a failure from passing for a body with the same words.
std::string text(const base::Result<base::Bytes>& r) {
  if (!r) return "error: " + r.error().Message();
  return std::string(r->begin(), r->end());
}

// A running engine on a server with these answers.
struct Rig {
  // All members exist before this body runs, so ev can be handed to TestOptions. The edit hook
  // runs before Engine::Start because the options are read from there on. Failures are reported
  // with EXPECT, as gtest's ASSERT macros cannot be used in a constructor.
  explicit Rig(server::Answers answers, std::function<void(Options&)> edit = {})
      : srv(std::move(answers)) {
    Options o = TestOptions(TestConfig(srv.udp(), "udp"), ev);
    if (edit) edit(o);
    auto e = Engine::Start(o);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    if (e) engine = std::move(*e);
    EXPECT_EQ(WaitState(*engine, "on"), "on");
  }
  // The order matters: members are destroyed in reverse, so the engine goes first, while the
  // server and ev still exist.
  ServerThread srv;
  Events ev;
  std::unique_ptr<Engine> engine;
};

TEST(EngineRequests, AnswersFromTheServer) {
  server::Answers a;
  // Maps request names to the bodies the server sends back. A name with no entry here is refused,
  // which the "mirvak:nothing" request below relies on.
  a.byName = {{"account", R"({"plan":"gold"})"}, {"place", R"(["ir","de"])"},
              {"referrals", R"({"code":"R1"})"}, {"claim", "claimed"},
              {"emergency", "E-TOKEN"},            {"version", R"({"latest":"0.8.0"})"}};
  Rig rig(a);
  Engine& e = *rig.engine;
  EXPECT_EQ(text(e.Account()), R"({"plan":"gold"})");
  EXPECT_EQ(text(e.Places()), R"(["ir","de"])");
  EXPECT_EQ(text(e.Referrals()), R"({"code":"R1"})");
  EXPECT_EQ(text(e.ClaimReferral(42)), "claimed");
  EXPECT_EQ(text(e.Emergency()), "E-TOKEN");
  EXPECT_EQ(text(e.LatestVersion("0.7.0")), R"({"latest":"0.8.0"})");
  EXPECT_EQ(text(e.LatestVersion("")), R"({"latest":"0.8.0"})");
  // A request the server does not serve is refused with a reset, passed back as it is.
  EXPECT_EQ(text(e.ask("mirvak:nothing", {})), "error: stream reset by peer (code 1)");
  // Several at once, from several threads.
  std::vector<std::thread> ts;
  // The threads only add to this counter, 1 for each matching answer. The check waits until they
  // have all been joined, so no count is missed.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] { good += text(e.Account()) == R"({"plan":"gold"})"; });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 8);
  // A request made after Stop must come back with an error rather than wait for a session that
  // will not return.
  e.Stop();
  EXPECT_EQ(text(e.Account()), "error: session closed");
}

// A body over its limit is cut without an error: 10000 bytes of account come back as 4096, and
// 70000 of place as 65536. A version body of exactly 4096 bytes arrives whole.
TEST(EngineRequests, AnswersAreCutAtTheirLimit) {
  server::Answers a;
  std::string big(70000, 'x');
  // The repeating alphabet makes a shifted or reordered answer visible, where equal bytes would
  // show only a wrong length. For example, byte 4095 is 'n', since 4095 % 26 is 13.
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  a.byName = {{"account", big.substr(0, 10000)}, {"place", big}, {"version", big.substr(0, 4096)}};
  Rig rig(a);
  Engine& e = *rig.engine;
  EXPECT_EQ(text(e.Account()), big.substr(0, 4096));
  EXPECT_EQ(text(e.Places()), big.substr(0, 65536));
  EXPECT_EQ(text(e.LatestVersion("1")), big.substr(0, 4096));
  // The last argument sets the limit for this one request, so the answer is just "abcdefghij".
  EXPECT_EQ(text(e.ask(kDestPlace, {}, 10)), big.substr(0, 10));
}

TEST(EngineRequests, RefusalCodes) {
  const std::pair<std::uint64_t, std::string> codes[] = {
      {5, "no volume"}, {6, "expired"}, {7, "logged out"}, {8, "emergency used"}, {9, "old key"}};
  // Runs parallel to codes: entry i is the error expected for codes[i], so a new code needs a line
  // in both and a larger loop bound.
  const base::Error* fixed[] = {&kNoVolume, &kExpired, &kLoggedOut, &kEmergencyUsed, &kOldKey};
  ServerThread srv;
  // Built once and used after each restart below, so the server has to come back on the same UDP
  // address.
  const core::Config c = TestAccessConfig(srv.udp());
  for (std::size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(codes[i].second);
    // The server already runs after construction. Its answers are changed only between Stop and
    // Start, so the running server never sees them half changed.
    srv.Stop();
    srv.options().answers.registerCode = codes[i].first;
    srv.options().answers.emergencyCode = codes[i].first;
    srv.Start();
    Events ev;
    Options o = TestOptions(c, ev);
    auto e = Engine::Start(o);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    ASSERT_EQ(WaitState(**e, "on"), "on");
    auto reg = (*e)->RegisterReplacing("", c);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Message(), codes[i].second);
    // The message alone could be matched by an unrelated error with the same words. Is checks that
    // callers can recognise the fixed error itself.
    EXPECT_TRUE(base::Is(reg.error(), *fixed[i]));
    auto em = (*e)->Emergency();
    ASSERT_FALSE(em.ok());
    EXPECT_EQ(em.error().Message(), codes[i].second);
    EXPECT_TRUE(base::Is(em.error(), *fixed[i]));
  }
  // Other codes are the reset itself: the server refuses a request it has no answer for.
  srv.Stop();
  // Clears the register and emergency codes left by the last turn of the loop. Otherwise code 9
  // would still be sent and the result would be "old key".
  srv.options().answers = {};
  srv.Start();
  Events ev;
  auto e = Engine::Start(TestOptions(c, ev));
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(WaitState(**e, "on"), "on");
  auto reg = (*e)->RegisterReplacing("", c);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().Message(), "stream reset by peer (code 1)");
  EXPECT_TRUE(base::Is(reg.error(), session::kStreamReset));
  EXPECT_EQ(text((*e)->Emergency()), "error: stream reset by peer (code 1)");
}

TEST(EngineRequests, Registration) {
  ServerThread srv;
  const core::Config c = TestAccessConfig(srv.udp());
  srv.Stop();
  // The blanks around the token and the final newline must be gone from the result, which is
  // compared with "TOKEN-TEXT" below.
  srv.options().answers.byName["register"] = "  TOKEN-TEXT\n";
  srv.options().answers.byName["version"] = "0.8.0";
  srv.Start();
  Events ev;
  Options o = TestOptions(c, ev);
  o.Model = "MacBookPro18,1";
  o.Platform = "mac";
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_TRUE(e.sameKey(c));
  EXPECT_TRUE(e.WantsRegister(c));

  auto tok = e.RegisterReplacing("", c);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(*tok, "TOKEN-TEXT");
  // With a known app version the server is told it again after registering.
  EXPECT_EQ(text(e.LatestVersion("0.7.0")), "0.8.0");
  // The second registration names a key to replace, and follows a version request, so it also runs
  // with an app version already known.
  ASSERT_TRUE(e.RegisterReplacing("OLD-KEY", c).ok());

  core::Config other = c;
  // Only the key differs from c. The server would answer with a token, so the refusal below shows
  // that the engine compares keys itself before registering.
  other.Key = OtherKeyText();
  EXPECT_FALSE(e.sameKey(other));
  auto refused = e.RegisterReplacing("", other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "config: new server or client key; reconnect");
  e.Stop();

  // A full account.
  const std::string full =
      R"({"devices":[{"key":"K1","MODEL":"Mac14,2","platform":"mac","last":1767052800}],"max":1})";
  srv.Stop();
  srv.options().answers.byName["register"] = full;
  srv.Start();
  // A new engine is started from the same options, so Model and Platform are still set for this
  // registration.
  auto again = Engine::Start(o);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(WaitState(**again, "on"), "on");
  DevicesFull devices;
  // The device list comes back through the third argument, while the result itself is an error.
  // That lets a caller show the devices and choose one to replace.
  auto r = (*again)->RegisterReplacing("", c, &devices);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "devices full");
  EXPECT_TRUE(base::Is(r.error(), kDevicesFull));
  ASSERT_EQ(devices.Devices.size(), 1u);
  EXPECT_EQ(devices.Devices[0].Key, "K1");
  // The body spells this field "MODEL" and the others in lower case, so names are matched without
  // regard to case.
  EXPECT_EQ(devices.Devices[0].Model, "Mac14,2");
  EXPECT_EQ(devices.Devices[0].Platform, "mac");
  EXPECT_EQ(devices.Devices[0].Last, 1767052800);
  // The body is also kept byte for byte, not written again from the parsed fields.
  EXPECT_EQ(devices.JSON, full);

  srv.Stop();
  srv.options().answers.byName["register"] = "{broken";
  srv.Start();
  // This engine was left running while the server restarted, so it may have to reconnect first.
  // The wait is given 10 seconds for that.
  ASSERT_EQ(WaitState(**again, "on", 10s), "on");
  r = (*again)->RegisterReplacing("", c, &devices);
  ASSERT_FALSE(r.ok());
  // A body that opens like JSON but does not parse is neither taken for a token nor reported as a
  // full account. The parser's own error is passed on, worded as in Go's encoding/json.
  EXPECT_EQ(r.error().Message(), "invalid character 'b' looking for beginning of object key string");
}

TEST(EngineRequests, WantsRegister) {
  ServerThread srv;
  srv.Stop();
  // The set is filled while the server is down. The session still comes up for an unlisted key,
  // and only its streams are refused.
  srv.options().notListed.insert(session::testing::ClientKeys().Public);
  srv.Start();
  Events ev;
  auto started = Engine::Start(TestOptions(TestConfig(srv.udp(), "udp"), ev));
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");

  // Four configs that differ in one thing at a time: access without a token, access with one,
  // another key, and neither access nor token. Before any refusal, only the first wants to
  // register.
  core::Config noToken = TestConfig(srv.udp(), "udp");
  noToken.Access = "ACCESS";
  core::Config withToken = noToken;
  withToken.Token = "TOKEN";
  core::Config otherKey = noToken;
  otherKey.Key = OtherKeyText();
  core::Config plain = TestConfig(srv.udp(), "udp");
  EXPECT_TRUE(e.WantsRegister(noToken));
  EXPECT_FALSE(e.WantsRegister(withToken));
  EXPECT_FALSE(e.WantsRegister(otherKey));
  EXPECT_FALSE(e.WantsRegister(plain));

  // The server does not list this key: every stream but registration is reset with code 4.
  EXPECT_EQ(text(e.Account()), "error: stream reset by peer (code 4)");
  // The code 4 reset has set a flag in the engine, so a config that already holds a token now
  // wants to register too. Asking clears the flag, so each refusal gives one such answer.
  EXPECT_TRUE(e.WantsRegister(withToken));
  EXPECT_FALSE(e.WantsRegister(withToken));  // the flag was taken
  EXPECT_EQ(text(e.Account()), "error: stream reset by peer (code 4)");
  EXPECT_FALSE(e.WantsRegister(otherKey));  // takes the flag, but the key differs
  // Shows that the call with the other key used up the flag, although it answered false.
  EXPECT_FALSE(e.WantsRegister(withToken));
}

TEST(EngineRequests, TimeLimitAndSessionWait) {
  server::Answers a;
  a.byName["account"] = "A";
  ServerThread srv(a);
  // Sits between engine and server, so the link can be silenced while both ends keep running.
  UDPRelay relay(srv.loop(), srv.udp());
  Events ev;
  Options o = TestOptions(TestConfig(relay.addr(), "udp"), ev);
  o.timing.RequestTimeout = 300ms;
  auto started = Engine::Start(o);
  ASSERT_TRUE(started.ok());
  Engine& e = **started;
  ASSERT_EQ(WaitState(e, "on"), "on");
  EXPECT_EQ(text(e.Account()), "A");
  // The link swallows everything: no answer comes, and the stream is reset locally.
  relay.drop = true;
  const base::TimePoint t0 = base::Now();
  EXPECT_EQ(text(e.Account()), "error: stream reset locally (code 0)");
  // The lower bound is 10ms under the 300ms limit to allow for timer rounding. The upper one is
  // loose, to catch a hang without failing on a slow machine.
  EXPECT_GE(base::Now() - t0, 290ms);
  EXPECT_LT(base::Now() - t0, 2s);
  relay.drop = false;
  e.Stop();

  // While reconnecting, a request waits for the next session.
  Options direct = TestOptions(TestConfig(srv.udp(), "udp"), ev);
  direct.timing.BackoffUnit = 50ms;
  auto again = Engine::Start(direct);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(WaitState(**again, "on"), "on");
  srv.Stop();
  // The request must start with no session in place, so the test waits until the engine has
  // noticed the loss.
  ASSERT_EQ(WaitState(**again, "reconnecting"), "reconnecting");
  // The restart needs its own thread because Account blocks this one until an answer comes.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    srv.Start();
  });
  EXPECT_EQ(text((*again)->Account()), "A");
  later.join();
}

TEST(EngineRequests, RegisterBody) {
  // Without a model or platform the text is sent as it stands and the key to replace is left out.
  // Either of the two being set is enough for the JSON form.
  EXPECT_EQ(RegisterBody("sub-1:s3cr<t", "", "", "OLD"), "sub-1:s3cr<t");
  EXPECT_EQ(RegisterBody("sub-1:s3cr<t", "MacBookPro18,1", "mac", ""),
            R"({"sub":"sub-1","secret":"s3cr\u003ct","model":"MacBookPro18,1","platform":"mac","choose":true,"replace":""})");
  EXPECT_EQ(RegisterBody("sub-1:a:b", "", "mac", "K9"),
            R"({"sub":"sub-1","secret":"a:b","model":"","platform":"mac","choose":true,"replace":"K9"})");
  EXPECT_EQ(RegisterBody("lonely", "m", "", ""),
            R"({"sub":"lonely","secret":"","model":"m","platform":"","choose":true,"replace":""})");
}

TEST(EngineRequests, RegisterErrorAndDevices) {
  const base::Error other = base::Error::New("elsewhere");
  struct Case {
    std::uint64_t code;
    bool remote;
    std::string want;
  };
  // Codes 5 to 9 map to fixed errors whichever side reset the stream, as 6 with remote false
  // shows. Codes 3 and 0 have no such error and keep the reset's own message.
  const Case cases[] = {{5, true, "no volume"},       {6, false, "expired"},
                        {7, true, "logged out"},      {8, true, "emergency used"},
                        {9, true, "old key"},         {3, true, "stream reset by peer (code 3)"},
                        {0, false, "stream reset locally (code 0)"}};
  for (const Case& tc : cases) {
    const session::ResetError re{tc.code, tc.remote};
    EXPECT_EQ(registerError(re.Err(), re).Message(), tc.want);
  }
  EXPECT_TRUE(registerError(other, std::nullopt).SameAs(other));
  // Code 5 would mean "no volume", but the error passed in is not a stream reset, so it is
  // returned unchanged.
  EXPECT_TRUE(registerError(other, session::ResetError{5, true}).SameAs(other));

  auto d = ParseDevicesFull(R"({"Devices":[{"Key":"A","last":5},{"key":"B","platform":"mac"}]})");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->Devices.size(), 2u);
  EXPECT_EQ(d->Devices[0].Key, "A");
  EXPECT_EQ(d->Devices[0].Last, 5);
  EXPECT_EQ(d->Devices[1].Platform, "mac");
  // A missing list is not an error, while a value of the wrong type is, as the two cases below
  // show.
  EXPECT_TRUE(ParseDevicesFull("{}")->Devices.empty());
  EXPECT_EQ(ParseDevicesFull(R"({"devices":7})").error().Message(),
            "json: cannot unmarshal number into Go struct field DevicesFull.devices of type []core.Device");
  EXPECT_EQ(ParseDevicesFull(R"({"devices":[{"last":"x"}]})").error().Message(),
            "json: cannot unmarshal string into Go struct field Device.last of type int64");
}

}  // namespace
}  // namespace mirvak::core
