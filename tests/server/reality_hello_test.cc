// The camouflaged transport's gate on single hellos: who is taken for one of our clients
// and why the others are not, the clock window, and the replay cache's memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/rand.h"
#include "server/reality_hello.h"
#include "transport/reality/camouflage.h"
#include "transport/reality/client_hello.h"

namespace mirvak::server {
namespace {

using transport::reality::SessionIDSealed;

constexpr std::int64_t kNow = 1767052800;

crypto::KeyPair randomPair() {
  crypto::Key k{};
  base::SecureRandom(k);
  return *crypto::KeyPairFromPrivate(k);
}

// A Chrome hello sealed for `serverPub` at `unixSeconds` with `shortID`.
base::Bytes sealedHello(const crypto::Key& serverPub, std::int64_t unixSeconds,
                        const std::string& shortID) {
  auto h = transport::reality::BuildChromeHello("www.example.com");
  EXPECT_TRUE(h.ok());
  auto key = transport::reality::AuthKey(h->x25519Private, serverPub, h->random);
  EXPECT_TRUE(key.ok());
  auto sid = transport::ParseShortID(shortID);
  const auto plain =
      transport::reality::SessionIDPlaintext(static_cast<std::uint32_t>(unixSeconds), *sid);
  const SessionIDSealed sealed =
      transport::reality::SealSessionID(*key, h->random, h->message, plain);
  std::copy(sealed.begin(), sealed.end(), h->message.begin() + 39);
  return h->message;
}

TEST(RealityGate, WhoIsTakenForOneOfOurs) {
  RealityAuthConfig cfg;
  cfg.key = randomPair();
  cfg.shortIDs = {*transport::ParseShortID("0123"), *transport::ParseShortID("")};
  const crypto::KeyPair other = randomPair();
  auto browser = transport::reality::BuildChromeHello("a.example");
  ASSERT_TRUE(browser.ok());
  struct Case {
    const char* name;
    base::Bytes hello;
    bool ours;
    Refusal why;
  } cases[] = {
      {"listed short ID, same clock", sealedHello(cfg.key.Public, kNow, "0123"), true, {}},
      {"the empty short ID", sealedHello(cfg.key.Public, kNow, ""), true, {}},
      {"clock 120 s behind", sealedHello(cfg.key.Public, kNow - 120, "0123"), true, {}},
      {"clock 120 s ahead", sealedHello(cfg.key.Public, kNow + 120, "0123"), true, {}},
      {"clock 121 s behind", sealedHello(cfg.key.Public, kNow - 121, "0123"), false, Refusal::kClock},
      {"clock 10 minutes ahead", sealedHello(cfg.key.Public, kNow + 600, "0123"), false,
       Refusal::kClock},
      {"unlisted short ID", sealedHello(cfg.key.Public, kNow, "4567"), false, Refusal::kShortID},
      {"sealed for another server", sealedHello(other.Public, kNow, "0123"), false,
       Refusal::kNotSealed},
      {"browser hello (zero session ID)", browser->message, false, Refusal::kNotSealed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityReplayCache replay;
    Refusal why{};
    auto got = Authenticate(cfg, c.hello, kNow, replay, &why);
    EXPECT_EQ(got.ok(), c.ours);
    if (c.ours) {
      EXPECT_EQ(got->serverName, "www.example.com");
      // The same bytes a second time are a replay.
      EXPECT_FALSE(Authenticate(cfg, c.hello, kNow, replay, &why).ok());
      EXPECT_EQ(why, Refusal::kReplay);
    } else {
      EXPECT_EQ(why, c.why);
    }
  }

  // Any changed byte of the hello (it is the sealing's additional data) makes it a stranger;
  // a cut one does not parse.
  base::Bytes hello = sealedHello(cfg.key.Public, kNow, "0123");
  for (std::size_t at : {std::size_t{10}, std::size_t{45}, hello.size() - 1}) {
    base::Bytes changed = hello;
    changed[at] ^= 0x40;
    RealityReplayCache replay;
    Refusal why{};
    EXPECT_FALSE(Authenticate(cfg, changed, kNow, replay, &why).ok()) << at;
  }
  RealityReplayCache replay;
  Refusal why{};
  EXPECT_FALSE(Authenticate(cfg, base::ByteView(hello).first(200), kNow, replay, &why).ok());
  EXPECT_EQ(why, Refusal::kMalformed);
}

TEST(RealityGate, ReplayCacheForgetsExpiredEntriesAndIsBounded) {
  RealityReplayCache cache(2);
  SessionIDSealed a{}, b{}, c{};
  a[0] = 1;
  b[0] = 2;
  c[0] = 3;
  EXPECT_TRUE(cache.Insert(a, kNow + 10, kNow));
  EXPECT_FALSE(cache.Insert(a, kNow + 10, kNow + 5));
  EXPECT_TRUE(cache.Insert(b, kNow + 20, kNow + 5));
  EXPECT_FALSE(cache.Insert(c, kNow + 20, kNow + 5));  // full
  // Once a's window has passed it is forgotten, which makes room.
  EXPECT_TRUE(cache.Insert(c, kNow + 30, kNow + 11));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.Insert(a, kNow + 40, kNow + 21));
}

TEST(RealityGate, FirstRecord) {
  std::size_t len = 0;
  EXPECT_EQ(CheckFirstRecord({}, &len), FirstRecord::kNeedMore);
  const base::Bytes get = {'G', 'E', 'T', ' '};
  EXPECT_EQ(CheckFirstRecord(get, &len), FirstRecord::kOther);
  base::Bytes rec = {0x16, 0x03, 0x01, 0x00, 0x80};
  EXPECT_EQ(CheckFirstRecord(rec, &len), FirstRecord::kNeedMore);
  rec.resize(5 + 0x80);
  EXPECT_EQ(CheckFirstRecord(rec, &len), FirstRecord::kComplete);
  EXPECT_EQ(len, 5u + 0x80);
  const base::Bytes tiny = {0x16, 0x03, 0x01, 0x00, 0x10};
  EXPECT_EQ(CheckFirstRecord(tiny, &len), FirstRecord::kOther);
  const base::Bytes huge = {0x16, 0x03, 0x01, 0x40, 0x01};
  EXPECT_EQ(CheckFirstRecord(huge, &len), FirstRecord::kOther);
}

}  // namespace
}  // namespace mirvak::server
