#include "split/split.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace mirvak::split {
namespace {

// A prefix of the data files as a closed range of addresses, for the plain linear scan that
// Contains must agree with. IPv6 addresses as big-endian byte arrays compare as numbers.
using Addr = std::array<std::uint8_t, 16>;
struct Range {
  bool v6;
  Addr first, last;
  std::string text;
};

std::vector<Range> readData(const std::string& file, bool v6) {
  std::ifstream in(std::string(MIRVAK_SOURCE_DIR) + "/data/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<Range> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto slash = line.find('/');
    Range r{v6, {}, {}, line};
    std::string addr = line.substr(0, slash);
    int bits = std::stoi(line.substr(slash + 1));
    EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), r.first.data()), 1) << line;
    int width = v6 ? 128 : 32;
    r.last = r.first;
    for (int b = bits; b < width; b++) r.last[b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
    out.push_back(r);
  }
  return out;
}

bool scan(const std::vector<Range>& list, const Addr& a) {
  std::size_t n = list.empty() ? 0 : (list[0].v6 ? 16 : 4);
  for (const auto& r : list) {
    if (std::lexicographical_compare(a.begin(), a.begin() + n, r.first.begin(), r.first.begin() + n)) continue;
    if (std::lexicographical_compare(r.last.begin(), r.last.begin() + n, a.begin(), a.begin() + n)) continue;
    return true;
  }
  return false;
}

// a + delta (±1) over the first n bytes, wrapping around.
Addr step(Addr a, std::size_t n, int delta) {
  for (std::size_t i = n; i-- > 0;) {
    if (delta > 0 && ++a[i] != 0) break;
    if (delta < 0 && a[i]-- != 0) break;
  }
  return a;
}

bool contains(bool v6, const Addr& a) {
  if (v6) return ContainsV6(std::span<const std::uint8_t, 16>(a.data(), 16));
  return ContainsV4(std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 |
                    std::uint32_t{a[2]} << 8 | a[3]);
}

std::string text(bool v6, const Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, a.data(), buf, sizeof buf);
  return buf;
}

// Every prefix's first and last address and the addresses just outside it: Contains (by
// number and by text) agrees with a linear scan of the data files.
TEST(Contains, AgreesWithLinearScanAtEveryBoundary) {
  for (bool v6 : {false, true}) {
    auto list = readData(v6 ? "ir-ipv6-aggregated.txt" : "ir-ipv4-aggregated.txt", v6);
    ASSERT_EQ(list.size(), IranCount(v6));
    std::size_t n = v6 ? 16 : 4;
    int inside = 0, outside = 0;
    for (const auto& r : list) {
      for (const Addr& a : {r.first, r.last, step(r.first, n, -1), step(r.last, n, +1)}) {
        bool want = scan(list, a);
        (want ? inside : outside)++;
        ASSERT_EQ(contains(v6, a), want) << text(v6, a) << " near " << r.text;
        ASSERT_EQ(Contains(text(v6, a)), want) << text(v6, a) << " near " << r.text;
      }
    }
    // Both answers occur (a list of nothing but adjacent prefixes would make this weak).
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
  }
}

// The embedded list is exactly the data files, in their order.
TEST(Iran, ListsTheDataFilesInOrder) {
  for (bool v6 : {false, true}) {
    auto data = readData(v6 ? "ir-ipv6-aggregated.txt" : "ir-ipv4-aggregated.txt", v6);
    auto list = Iran(v6);
    ASSERT_EQ(list.size(), data.size());
    for (std::size_t i = 0; i < list.size(); i++) {
      ASSERT_EQ(list[i].v6, v6);
      ASSERT_EQ(list[i].String(), data[i].text) << i;
    }
  }
  auto v4 = Iran(false);
  auto v6 = Iran(true);
  EXPECT_EQ(v4.size(), 1702u);
  EXPECT_EQ(v4.front().String(), "2.57.3.0/24");
  EXPECT_EQ(v6.size(), 570u);
  EXPECT_EQ(v6.front().String(), "2001:678:b0::/46");
  // A changed copy changes nothing for later callers.
  v4.front().bits = 1;
  v4.clear();
  EXPECT_EQ(Iran(false).front().String(), "2.57.3.0/24");
  EXPECT_EQ(Iran(false).size(), 1702u);
}

TEST(Contains, Texts) {
  struct Case {
    const char* addr;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"2.57.3.0", true},
           {"2.57.3.255", true},
           {"2.57.2.255", false},
           {"2.57.4.0", false},
           {"0.0.0.0", false},                // below the first prefix
           {"::", false},                     // below the first IPv6 prefix
           {"::ffff:2.144.0.1", true},        // IPv4-mapped: looked up as 2.144.0.1
           {"::ffff:2.57.2.255", false},
           {"::2.144.0.1", false},            // IPv4-compatible is not mapped
           {"2001:678:b0::1", true},
           {"2001:678:b3:ffff:ffff:ffff:ffff:ffff", true},  // last of the /46
           {"2001:678:b4::", false},
           {"2001:678:b0::1%en0", false},     // a zone matches nothing
           {"", false},
           {"2.57.3", false},
           {"2.57.3.0 ", false},
           {"not an address", false},
           {"255.255.255.255", false},
           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
       }) {
    EXPECT_EQ(Contains(c.addr), c.want) << c.addr;
  }
  EXPECT_FALSE(Contains(std::string_view("2.57.3.1\0x", 10)));
}

}  // namespace
}  // namespace mirvak::split
