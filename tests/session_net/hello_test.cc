// Hellos: the exact bytes we send, and what parseHello accepts and refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "session_net/hello.h"

namespace mirvak::session {
namespace {

std::function<double()> Fixed(double u) {
  return [u] { return u; };
}

TEST(Hello, ClientNewSessionBytes) {
  hello h;
  h.window = 8 * 1024 * 1024;
  // u = 0 gives no padding; just below 1 gives the most.
  EXPECT_EQ(base::HexEncode(encode(h, false, Fixed(0))), "000280808004");
  base::Bytes longest = encode(h, false, Fixed(0.999999));
  ASSERT_EQ(longest.size(), 6u + 900u);
  EXPECT_EQ(base::HexEncode(base::ByteView(longest).first(6)), "000280808004");
  for (std::size_t i = 6; i < longest.size(); i++) ASSERT_EQ(longest[i], 0) << i;
  EXPECT_EQ(encode(h, true, Fixed(0.999999)).size(), 6u + 48u + 600u)  // server adds identity
      << "server padding is 0..600";
}

TEST(Hello, RoundTripsWhateverThePadding) {
  struct Case {
    const char* name;
    bool server;
    std::uint8_t mode;
    bool pathKeys;
  };
  const Case cases[] = {
      {"client new", false, kModeNew, false},
      {"client join", false, kModeJoin, false},
      {"client join with own keys", false, kModeJoin, true},
      {"server new", true, kModeNew, false},
      {"server join", true, kModeJoin, false},
      {"server join with own keys", true, kModeJoin, true},
  };
  for (const Case& c : cases) {
    for (double u : {0.0, 0.25, 0.5, 0.999999}) {
      hello h;
      h.window = 300000;
      h.mode = c.mode;
      h.pathKeys = c.pathKeys;
      for (std::size_t i = 0; i < h.id.size(); i++) h.id[i] = static_cast<std::uint8_t>(i + 1);
      for (std::size_t i = 0; i < h.secret.size(); i++) h.secret[i] = static_cast<std::uint8_t>(200 - i);
      base::Bytes b = encode(h, c.server, Fixed(u));
      base::Result<hello> got = parseHello(b, c.server);
      ASSERT_TRUE(got) << c.name << " " << got.error().Message();
      EXPECT_EQ(got->window, h.window) << c.name;
      EXPECT_EQ(got->mode, h.mode) << c.name;
      EXPECT_EQ(got->pathKeys, h.pathKeys) << c.name;
      if (helloHasIdentity(c.mode, c.server)) {
        EXPECT_EQ(got->id, h.id) << c.name;
        EXPECT_EQ(got->secret, h.secret) << c.name;
      } else {
        EXPECT_EQ(got->id, hello{}.id) << c.name << ": no identity on the wire";
      }
    }
  }
}

TEST(Hello, PaddingLengthIsUniformOverTheWholeRange) {
  hello h;
  h.window = 1;
  std::vector<bool> seen(901);
  for (int i = 0; i <= 900; i++) {
    const double u = (i + 0.5) / 901.0;
    const std::size_t pad = encode(h, false, Fixed(u)).size() - 3;
    ASSERT_LE(pad, 900u);
    seen[pad] = true;
  }
  for (std::size_t i = 0; i < seen.size(); i++) EXPECT_TRUE(seen[i]) << "padding " << i;
}

TEST(Hello, ParseTable) {
  const std::string identity(96, 'a');  // 48 bytes of hex
  struct Case {
    const char* name;
    std::string hex;
    bool server;
    const base::Error* err;  // nullptr: accepted
    bool pathKeys = false;
  };
  const Case cases[] = {
      {"empty", "", true, &kUnsupportedVersion},
      {"two bytes", "0002", true, &kUnsupportedVersion},
      {"version 1", "000101", false, &kUnsupportedVersion},
      {"version 3", "000301", false, &kUnsupportedVersion},
      {"window 0", "000200", false, &kBadHello},
      {"window cut inside its varint", "000280", false, &kBadHello},
      {"window overflows", "0002ffffffffffffffffff02", false, &kBadHello},
      {"server new session ending after the window", "000201", true, &kBadHello},
      {"server new session with 47 identity bytes", "000201" + identity.substr(2), true,
       &kBadHello},
      {"server new session with identity", "000201" + identity, true, nullptr, false},
      {"server new session, pathKeys byte 1", "000201" + identity + "01", true, nullptr, true},
      {"server new session, odd byte 3 then more", "000201" + identity + "03ff", true, nullptr,
       true},
      {"server new session, even byte 2", "000201" + identity + "02", true, nullptr, false},
      {"client join without identity", "010201", false, &kBadHello},
      {"client join with identity and pathKeys", "010201" + identity + "01", false, nullptr,
       true},
      {"server join needs no identity", "01020101", true, nullptr, true},
      {"client new session, padding", "0002808080040000", false, nullptr, false},
  };
  for (const Case& c : cases) {
    base::Result<base::Bytes> b = base::HexDecode(c.hex);
    ASSERT_TRUE(b) << c.name;
    base::Result<hello> got = parseHello(*b, c.server);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message(), c.err->Message()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->pathKeys, c.pathKeys) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::session
