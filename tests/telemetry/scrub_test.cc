// The scrubber: what survives and how texts are rewritten.
#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::telemetry {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(ScrubTest, RewritesAddressesAndHostNames) {
  const TextCase cases[] = {
      {"ipv4 with port", "dial tcp 192.168.1.20:443: connect: connection refused",
       "dial tcp [ip]:443: connect: connection refused"},
      {"ipv4 alone", "10.0.0.1", "[ip]"},
      {"ipv4 needs word boundaries", "1.2.3.4567 and v1.2.3.4", "1.2.3.4567 and v1.2.3.4"},
      {"ipv4 then a fifth part", "10.0.0.1.5", "[ip].5"},
      {"ipv6 link-local", "fe80::1", "[ip]"},
      {"ipv6 full", "2001:0db8:85a3:0000:0000:8a2e:0370:7334 down", "[ip] down"},
      {"ipv6 compressed in brackets", "[2001:db8::8a2e:370:7334]:443", "[[ip]]:443"},
      {"ipv6 with zone", "fe80::1%en0", "[ip]%en0"},
      {"ipv4-mapped ipv6", "::ffff:192.0.2.1", "::ffff:[ip]"},
      {"bare double colon stays", "::", "::"},
      {"double colon without hex digit stays", "std::string", "std::string"},
      {"clock time", "at 12:30:45 today", "at [ip] today"},
      {"single colon stays", "err: timeout", "err: timeout"},
      {"reserved example domain", "GET https://api.example.net/v1", "GET https://[host]/v1"},
      {"host with port", "example.com:443", "[host]:443"},
      {"upper-case host", "API.Example.COM", "[host]"},
      {"mail address", "mail me@mail.example.org", "mail me@[host]"},
      {"lookup", "lookup api.example.net on 10.0.0.53:53: no such host",
       "lookup [host] on [ip]:53: no such host"},
      {"go runtime frame", "runtime.main()", "runtime.main()"},
      {"sync type", "sync.Mutex", "sync.Mutex"},
      {"android class", "android.os.Handler.dispatchMessage", "android.os.Handler.dispatchMessage"},
      {"androidx", "androidx.core.app.Foo", "androidx.core.app.Foo"},
      {"kotlin and swift namespaces", "kotlin.coroutines.Foo swift.Array",
       "kotlin.coroutines.Foo swift.Array"},
      {"go source file", "/build/session/driver.go:120", "/build/session/driver.go:120"},
      {"kotlin and swift source files", "Conn.kt View.swift", "Conn.kt View.swift"},
      {"toolchain and stack namespaces", "golang.org/x/net gvisor.dev/gvisor",
       "golang.org/x/net gvisor.dev/gvisor"},
      {"package hosts", "github.com/foo google.golang.org mirvak.app ir.mirvak.net",
       "github.com/foo google.golang.org mirvak.app ir.mirvak.net"},
      // The prefixes need no dot behind them: such hosts pass.
      {"hosts that begin like a package", "netflix.com osaka.example io-box.example",
       "netflix.com osaka.example io-box.example"},
      {"a code suffix only at the end", "main.go.example.com", "[host]"},
      {"internal package", "internal/poll.(*FD).Read", "internal/poll.(*FD).Read"},
      {"version numbers stay", "v1.2 and 0.7.0", "v1.2 and 0.7.0"},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Scrub(c.in), c.want) << c.name << ": " << c.in;
  }
}

TEST(ScrubTest, CutsTheResultTo8192Bytes) {
  EXPECT_EQ(Scrub(std::string(10000, 'a')), std::string(kMaxText, 'a'));
  // The cut comes after the rewriting: addresses never leave in part.
  std::string many;
  while (many.size() < 20000) many += "10.1.2.3 ";
  const std::string out = Scrub(many);
  EXPECT_EQ(out.size(), kMaxText);
  EXPECT_EQ(out.find("10."), std::string::npos);
  EXPECT_EQ(out.substr(0, 10), "[ip] [ip] ");
  // A byte count: a two-byte character may be cut in the middle.
  const std::string wide = std::string(kMaxText - 1, 'a') + "\xc3\xa9";
  EXPECT_EQ(Scrub(wide), std::string(kMaxText - 1, 'a') + "\xc3");
}

TEST(ScrubTest, LabelsKeepThePartBeforeTheAtSignAndAtMost64Bytes) {
  const TextCase cases[] = {
      {"network name with a host", "wifi@home-router.lan", "wifi"},
      {"interface with an address", "en0@192.168.1.1", "en0"},
      {"only the first at sign counts", "a@b@c", "a"},
      {"long label cut", std::string(100, 'x'), std::string(64, 'x')},
      // Cut first, then scrubbed: the cut-off address no longer looks like one.
      {"cut before scrubbing", std::string(58, 'x') + " 1.2.3.4", std::string(58, 'x') + " 1.2.3"},
      {"scrubbed like free text", "udp 10.0.0.1", "udp [ip]"},
      {"host label", "tls cdn.example.com", "tls [host]"},
      {"clock", "12:00:01", "[ip]"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(cleanLabel(c.in), c.want) << c.name << ": " << c.in;
  }
}

TEST(CleanTest, KeepsKnownFieldsAndPlainValues) {
  const Fields in = {
      {"err", "dial 192.168.1.20:443: refused by me@mail.example.org"},
      {"note", "call me@example.com"},
      {"state", "call me@example.com"},
      {"ms", 120},
      {"sent", std::uint64_t{18446744073709551615ull}},
      {"dur_s", -3},
      {"rtt_ms", 12.5},
      {"count", true},
      {"host", "secret.example.com"},  // not in the table
      {"addr", "10.0.0.1"},            // not in the table
      {"transport", nullptr},          // absent
      {"transports", Value::array({"udp@10.0.0.1", "tcp 10.0.0.1", std::string(70, 't')})},
      {"paths", Value::array({1, "a.example.com", true, 2.5, nullptr, Value::array({1}),
                              Value::object({{"x", 1}}), std::uint64_t{7}})},
      {"path_rtt", Value::object({{"udp", 30},
                                  {"10.0.0.1", 5},
                                  {"tcp", "slow"},
                                  {"tls", 1.5},
                                  {"on", true},
                                  {"sub", Value::object()}})},
      {"open_fail", Value::binary({1, 2, 3})},
  };
  const Fields want = {
      {"err", "dial [ip]:443: refused by me@[host]"},
      {"note", "call me@[host]"},
      {"state", "call me"},
      {"ms", 120},
      {"sent", std::uint64_t{18446744073709551615ull}},
      {"dur_s", -3},
      {"rtt_ms", 12.5},
      {"count", true},
      {"transports", Value::array({"udp", "tcp [ip]", std::string(64, 't')})},
      {"paths", Value::array({1, "[host]", 2.5, std::uint64_t{7}})},
      // Only number entries, each under its scrubbed key, in key order.
      {"path_rtt", base::json::SortedObject({{"[ip]", 5}, {"tls", 1.5}, {"udp", 30}})},
  };
  const Fields before = in;
  const Fields got = Clean(in);
  EXPECT_EQ(got, want);
  EXPECT_EQ(base::json::Encode(got.at("path_rtt")), R"({"[ip]":5,"tls":1.5,"udp":30})");
  EXPECT_EQ(in, before);  // the argument is not changed
}

TEST(CleanTest, EdgeCases) {
  // Every field outside the table: an empty map.
  EXPECT_TRUE(Clean({{"host", "a"}, {"ip", "10.0.0.1"}, {"Err", "x"}}).empty());
  // "err" of 10 000 bytes is cut to 8192.
  Fields big = Clean({{"err", std::string(10000, 'e')}});
  EXPECT_EQ(big.at("err").get<std::string>().size(), kMaxText);
  // A map under "paths" with one number entry and one text entry keeps the number.
  Fields paths = Clean({{"paths", Value::object({{"udp 10.0.0.1", 2}, {"tcp", "x"}})}});
  EXPECT_EQ(paths.at("paths"), Value::object({{"udp [ip]", 2}}));
  // Keys that scrub alike: one entry.
  Fields alike = Clean({{"path_rtt", Value::object({{"10.0.0.1", 1}, {"10.0.0.2", 2}})}});
  EXPECT_EQ(alike.at("path_rtt").size(), 1u);
  // Names are matched exactly.
  EXPECT_TRUE(KnownField("goroutines"));
  EXPECT_FALSE(KnownField("Goroutines"));
  EXPECT_TRUE(FullTextField("stack"));
  EXPECT_FALSE(FullTextField("state"));
}

}  // namespace
}  // namespace mirvak::telemetry
