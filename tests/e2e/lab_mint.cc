// Mints credentials for the lab's own server with the test keys (tests/fixtures/keys.json),
// so that a version-2 config made from them reaches the real mirvak-server of the lab. Never
// for production keys: the signing seed is taken on the command line.
//
//   lab_mint token  SEED_HEX CLIENT_PRIVATE SERIAL SERVER_PUB ENDPOINT...   -> token text
//   lab_mint access SEED_HEX KEY_ID ACCESS_KEY SUB SERVER_PUB ENDPOINT...   -> access key
//
// An ENDPOINT is ADDR/TRANSPORTS or ADDR/TRANSPORTS/REALITY_PUB/SNI/SHORT_ID_HEX. Both are
// valid for a day; the access key carries the subscription SUB and a fixed 24-byte secret.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "token/issue.h"
#include "token/token.h"

namespace {

using namespace mirvak;

int fail(const std::string& msg) {
  std::fprintf(stderr, "lab_mint: %s\n", msg.c_str());
  return 1;
}

bool parseUint(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

base::Result<token::Token> labToken(std::uint64_t serial, std::string_view serverPub,
                                    char** endpoints, int count) {
  auto pub = token::DecodeKeyText(serverPub);
  if (!pub) return pub.error();
  token::Token t;
  t.Serial = serial;
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(24);
  t.ServerPub = *pub;
  for (int i = 0; i < count; i++) {
    const std::vector<std::string> f = split(endpoints[i], '/');
    if (f.size() != 2 && f.size() != 5) return base::Error::New("bad endpoint " + f[0]);
    token::Endpoint e;
    e.Addr = f[0];
    e.Transports = f[1];
    if (f.size() == 5) {
      auto rp = token::DecodeKeyText(f[2]);
      if (!rp) return rp.error();
      e.RealityPub = *rp;
      e.SNIs.push_back(f[3]);
      auto sid = base::HexDecode(f[4]);
      if (!sid) return sid.error();
      e.ShortID = *sid;
    }
    t.Endpoints.push_back(e);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (!((kind == "token" || kind == "access") && argc >= 7)) {
    return fail(
        "usage: lab_mint token SEED CLIENT_PRIVATE SERIAL SERVER_PUB ENDPOINT... | "
        "access SEED KEY_ID ACCESS_KEY SUB SERVER_PUB ENDPOINT...");
  }
  const int firstEndpoint = kind == "token" ? 6 : 7;
  if (argc <= firstEndpoint) return fail("no endpoint");
  auto seed = base::HexDecode(argv[2]);
  if (!seed) return fail(seed.error().Message());
  std::uint64_t n = 0;
  if (!parseUint(argv[kind == "token" ? 4 : 3], n)) return fail("bad number");
  auto t = labToken(kind == "token" ? n : 1, argv[firstEndpoint - 1], argv + firstEndpoint,
                    argc - firstEndpoint);
  if (!t) return fail(t.error().Message());
  if (kind == "token") {
    auto client = token::DecodeKeyText(argv[3]);
    if (!client) return fail(client.error().Message());
    auto pub = token::X25519PublicKey(*client);
    if (!pub) return fail(pub.error().Message());
    auto sealed = token::IssueToken(*t, *pub, *seed);
    if (!sealed) return fail(sealed.error().Message());
    std::printf("%s\n", base::Base64URLEncode(*sealed).c_str());
    return 0;
  }
  if (n > 255) return fail("bad key id");
  auto key = token::DecodeKeyText(argv[4]);
  if (!key) return fail(key.error().Message());
  const base::Bytes secret(24, 0x61);
  auto text = token::IssueAccessKey(*t, argv[5], secret, static_cast<std::uint8_t>(n), *key, *seed);
  if (!text) return fail(text.error().Message());
  std::printf("%s\n", text->c_str());
  return 0;
}
