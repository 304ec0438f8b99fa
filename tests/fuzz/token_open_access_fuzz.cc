// Fuzz target for access keys and directory certs. The first byte picks the mode: 0, the
// rest is an access-key body that is sealed under the test table key and opened; 1, the
// rest is opened as a directory cert; anything else, the whole input is opened as an
// access-key text. Whatever opens satisfies the subscription rules.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/codec.h"
#include "token/issue.h"
#include "token/token.h"

namespace token = mirvak::token;

namespace {

struct Keys {
  token::Key32 tableKey{}, operatorSeed{}, operatorPub{};
  token::AccessKeyTable table;
  Keys() {
    tableKey.fill(0x5c);
    operatorSeed.fill(0x07);
    operatorPub = *token::Ed25519PublicKey(operatorSeed);
    table = {{1, tableKey}};
  }
};
const Keys& keys() {
  static const Keys k;
  return k;
}

void check(const mirvak::base::Result<token::OpenedAccess>& a) {
  if (!a) {
    if (a.error().Message().rfind("token: ", 0) != 0) std::abort();
    return;
  }
  if (a->subscription.empty() || a->secret.size() < 16 || a->token.Serial == 0 ||
      a->token.Endpoints.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  const mirvak::base::ByteView in(data, size);
  const token::WallTime now{std::chrono::seconds(1800000000)};
  if (size > 0 && data[0] == 0) {
    const std::uint8_t nonce[12] = {};
    mirvak::base::Result<mirvak::base::Bytes> sealed =
        token::SealAccessKey(in.subspan(1), 1, k.tableKey, k.operatorSeed, nonce);
    if (!sealed) return 0;
    check(token::OpenAccess(mirvak::base::Base64URLEncode(*sealed), k.operatorPub,
                            token::WallTime{}, k.table));
    return 0;
  }
  if (size > 0 && data[0] == 1) {
    mirvak::base::Result<token::DirectoryCert> c =
        token::OpenCert(in.subspan(1), k.operatorPub, now);
    if (c && c->Expiry <= now) std::abort();
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(token::OpenAccess(text, k.operatorPub, now, k.table));
  check(token::OpenAccess(text, k.operatorPub, now));
  return 0;
}
