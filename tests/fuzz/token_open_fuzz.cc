// Fuzz target for opening tokens. An input that starts with the version byte 1 is opened
// as a token as it is; any other input is taken, after its first byte, as a token body that
// is sealed and signed for the test client and then opened, so the body decoder is reached
// behind the AEAD. A body that opens must encode to a body that opens to the same fields.

#include <cstdint>
#include <cstdlib>

#include "token/issue.h"
#include "token/token.h"

namespace token = mirvak::token;

namespace {

struct Keys {
  token::Key32 clientPriv{}, clientPub{}, oneTime{}, operatorSeed{}, operatorPub{};
  Keys() {
    clientPriv.fill(0x41);
    oneTime.fill(0x13);
    operatorSeed.fill(0x07);
    clientPub = *token::X25519PublicKey(clientPriv);
    operatorPub = *token::Ed25519PublicKey(operatorSeed);
  }
};
const Keys& keys() {
  static const Keys k;
  return k;
}

bool sameFields(const token::Token& a, const token::Token& b) {
  return token::EncodeBody(a) == token::EncodeBody(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  const mirvak::base::ByteView in(data, size);
  const token::WallTime now{std::chrono::seconds(1800000000)};
  if (size > 0 && data[0] == 1) {
    (void)token::Open(in, k.clientPriv, k.operatorPub, now);
    (void)token::Open(in, k.clientPriv, k.operatorPub, token::WallTime{});
    return 0;
  }
  const mirvak::base::ByteView body = size > 0 ? in.subspan(1) : in;
  mirvak::base::Result<mirvak::base::Bytes> sealed =
      token::SealToken(body, k.clientPub, k.operatorSeed, k.oneTime);
  if (!sealed) return 0;  // too large to be a token
  mirvak::base::Result<token::Token> t =
      token::Open(*sealed, k.clientPriv, k.operatorPub, token::WallTime{});
  if (!t) {
    if (t.error().Message().rfind("token: ", 0) != 0) std::abort();
    return 0;
  }
  // A cert inside would have had to verify with the operator's key: fine, it is kept.
  mirvak::base::Result<mirvak::base::Bytes> resealed =
      token::SealToken(token::EncodeBody(*t), k.clientPub, k.operatorSeed, k.oneTime);
  if (!resealed) return 0;
  mirvak::base::Result<token::Token> back =
      token::Open(*resealed, k.clientPriv, k.operatorPub, token::WallTime{});
  if (!back || !sameFields(*t, *back)) std::abort();
  return 0;
}
