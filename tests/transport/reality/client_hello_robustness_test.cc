// Arbitrary inputs to the builders, from a fixed seed: every server name is either refused with
// the one message or sent exactly (and the hello keeps its shape), and every cookie size either
// fits the second hello or is refused, with the limit exactly where the 16-bit extensions
// length puts it.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/strconv.h"
#include "transport/reality/client_hello.h"

namespace mirvak::transport::reality {
namespace {

std::size_t u16At(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::size_t>(m[at] << 8 | m[at + 1]);
}

// The extensions block starts after the header (4), version (2), random (32), session ID
// (33), 16 suites (34) and compression (2).
constexpr std::size_t kExtensionsLengthAt = 4 + 2 + 32 + 33 + 34 + 2;

// The server_name extension's host name, found by walking the extensions.
std::string sentName(const std::vector<std::uint8_t>& m) {
  std::size_t at = kExtensionsLengthAt + 2;
  while (at + 4 <= m.size()) {
    const std::size_t type = u16At(m, at), len = u16At(m, at + 2);
    if (type == 0 && len >= 5) {
      return std::string(m.begin() + static_cast<std::ptrdiff_t>(at + 9),
                         m.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    }
    at += 4 + len;
  }
  return "<none>";
}

TEST(ChromeHelloRobustness, ArbitraryServerNames) {
  std::mt19937 gen(20260130);
  const std::string hostChars = "abcXYZ019-_.";
  const std::string oddChars = " \x01\xff/:[]%";
  int sent = 0, refused = 0;
  for (int i = 0; i < 300; i++) {
    // Mostly host-name characters (with empty labels, long labels and long names arising),
    // and in every third name a few arbitrary bytes.
    std::string sni;
    const std::size_t n = gen() % 270;
    const bool odd = i % 3 == 0;
    for (std::size_t k = 0; k < n; k++) {
      if (odd && gen() % 16 == 0) {
        sni += (gen() % 2) ? static_cast<char>(gen()) : oddChars[gen() % oddChars.size()];
      } else {
        sni += (gen() % 12 == 0) ? '.' : hostChars[gen() % (hostChars.size() - 1)];
      }
    }
    SCOPED_TRACE(base::Quote(sni));
    const base::Result<ChromeHello> h = BuildChromeHello(sni);
    if (!h) {
      refused++;
      EXPECT_EQ(h.error().Message(), "reality: invalid server name " + base::Quote(sni));
      continue;
    }
    sent++;
    const std::vector<std::uint8_t>& m = h->message;
    std::string want = sni;
    if (!want.empty() && want.back() == '.') want.pop_back();
    const std::string got = sentName(m);
    if (got == "<none>") {  // only an IP literal goes without a name
      EXPECT_TRUE(h->shape.serverName.empty());
      continue;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(h->shape.serverName, want);
    const std::size_t ech = m.size() - 1561 - want.size();
    EXPECT_TRUE(ech == 144 || ech == 176 || ech == 208 || ech == 240) << ech;
    EXPECT_EQ(u16At(m, kExtensionsLengthAt), 1452 + want.size() + ech);
  }
  // Both outcomes occurred, so the table above exercised both paths.
  EXPECT_GT(sent, 10);
  EXPECT_GT(refused, 10);
}

TEST(ChromeHelloRobustness, CookieSizesUpToTheLimit) {
  base::Result<ChromeHello> h = BuildChromeHello("cookie.example");
  ASSERT_TRUE(h);
  const std::vector<std::uint8_t> share(65, 4);
  base::Result<std::vector<std::uint8_t>> plain = BuildChromeHelloRetry(*h, kGroupP256, share, {});
  ASSERT_TRUE(plain);
  // The cookie extension adds 4 + 2 + size bytes to the extensions block.
  const std::size_t limit = 65535 - u16At(*plain, kExtensionsLengthAt) - 6;
  std::mt19937 gen(7);
  for (std::size_t size : {std::size_t{1}, std::size_t{255}, std::size_t{256}, limit - 1, limit,
                           limit + 1, std::size_t{65533}, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> cookie(size);
    for (std::uint8_t& b : cookie) b = static_cast<std::uint8_t>(gen());
    const base::Result<std::vector<std::uint8_t>> r =
        BuildChromeHelloRetry(*h, kGroupP256, share, cookie);
    if (size > limit) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "reality: cookie too long");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), plain->size() + 6 + size);
    EXPECT_EQ(u16At(*r, kExtensionsLengthAt), u16At(*plain, kExtensionsLengthAt) + 6 + size);
    const std::size_t bodyLen = static_cast<std::size_t>((*r)[1] << 16 | (*r)[2] << 8 | (*r)[3]);
    EXPECT_EQ(bodyLen, r->size() - 4);
    // The cookie bytes travel unchanged.
    const auto at = std::search(r->begin(), r->end(), cookie.begin(), cookie.end());
    EXPECT_NE(at, r->end());
  }
}

}  // namespace
}  // namespace mirvak::transport::reality
