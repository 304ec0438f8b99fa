// Mints credentials with the test keys, for the demo and for trying the one-shot commands
// by hand. Never for production keys: the signing seed is taken on the command line.
//
//   demo_mint token OPERATOR_SEED_HEX CLIENT_PRIVATE SERIAL   -> token text
//   demo_mint access OPERATOR_SEED_HEX ACCESS_KEY_ID ACCESS_KEY -> access key text
//
// Both describe one server at 127.0.0.1:4433 offering udp and tcp, valid for 30 days.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "token/issue.h"
#include "token/token.h"

namespace {

using namespace mirvak;

int fail(const std::string& msg) {
  std::fprintf(stderr, "demo_mint: %s\n", msg.c_str());
  return 1;
}

bool parseUint(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

token::Token demoToken(std::uint64_t serial) {
  token::Token t;
  t.Serial = serial;
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(24 * 30);
  t.ServerPub.fill(0x5a);
  token::Endpoint e;
  e.Addr = "127.0.0.1:4433";
  e.Transports = "udp,tcp";
  t.Endpoints.push_back(e);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: demo_mint token SEED CLIENT_PRIVATE SERIAL | access SEED ID KEY");
  const std::string_view kind = argv[1];
  auto seed = base::HexDecode(argv[2]);
  if (!seed) return fail(seed.error().Message());
  std::uint64_t n = 0;
  if (kind == "token") {
    auto client = token::DecodeKeyText(argv[3]);
    if (!client) return fail(client.error().Message());
    if (!parseUint(argv[4], n)) return fail("bad serial");
    auto pub = token::X25519PublicKey(*client);
    if (!pub) return fail(pub.error().Message());
    auto sealed = token::IssueToken(demoToken(n), *pub, *seed);
    if (!sealed) return fail(sealed.error().Message());
    std::printf("%s\n", base::Base64URLEncode(*sealed).c_str());
    return 0;
  }
  if (kind == "access") {
    if (!parseUint(argv[3], n) || n > 255) return fail("bad key id");
    auto key = token::DecodeKeyText(argv[4]);
    if (!key) return fail(key.error().Message());
    const base::Bytes secret(24, 0x73);
    auto text = token::IssueAccessKey(demoToken(1), "demo-sub", secret,
                                      static_cast<std::uint8_t>(n), *key, *seed);
    if (!text) return fail(text.error().Message());
    std::printf("%s\n", text->c_str());
    return 0;
  }
  return fail("unknown kind " + std::string(kind));
}
