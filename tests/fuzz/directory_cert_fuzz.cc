// Directory certs whose fields come from the input, signed with the harness's operator key,
// so that OpenCert gets past the signature to its field walker. Input: 8 bytes of the time
// to open at (big-endian Unix seconds; 0: no time), then the cert fields. A cert that opens
// must hold what its fields say: encoding its key and expiry again and signing them gives a
// cert that opens to the same, expired from its expiry on and not a second before; changing
// any byte of a signed cert makes it fail. A failure is one of the two errors.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "token/issue.h"
#include "token/token.h"

namespace token = mirvak::token;

namespace {

struct Keys {
  token::Key32 seed{}, pub{};
  Keys() {
    seed.fill(0x5c);
    pub = *token::Ed25519PublicKey(seed);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kNotSigned = "token: directory cert not signed by the operator";
const std::string kExpired = "token: directory cert expired";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys k;
  if (size < 8) return 0;
  std::uint64_t at = 0;
  for (int i = 0; i < 8; i++) at = at << 8 | data[i];
  at %= 1ull << 40;  // wall times a system clock can show
  const token::WallTime now{std::chrono::seconds(static_cast<std::int64_t>(at))};
  const mirvak::base::ByteView fields(data + 8, size - 8);

  auto cert = token::SignCert(fields, k.seed);
  check(cert.ok());
  auto opened = token::OpenCert(*cert, k.pub, now);
  if (!opened) {
    const std::string m = opened.error().Message();
    check(m == kNotSigned || m == kExpired);
    if (m == kExpired) check(token::OpenCert(*cert, k.pub, token::WallTime{}).ok());
    return 0;
  }
  // The same cert under another key, or with a byte changed, is refused.
  token::Key32 other = k.pub;
  other[0] ^= 1;
  check(!token::OpenCert(*cert, other, now).ok());
  mirvak::base::Bytes changed = *cert;
  changed[data[0] % changed.size()] ^= 0x40;
  check(!token::OpenCert(changed, k.pub, now).ok());

  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          opened->Expiry.time_since_epoch())
                          .count();
  check(expiry > 0);
  check(at == 0 || static_cast<std::int64_t>(at) < expiry);
  auto again = token::SignCert(
      token::EncodeCertFields(opened->Key, static_cast<std::uint64_t>(expiry)), k.seed);
  check(again.ok());
  auto reopened = token::OpenCert(*again, k.pub, token::WallTime{});
  check(reopened.ok() && reopened->Key == opened->Key && reopened->Expiry == opened->Expiry);
  auto atExpiry = token::OpenCert(*again, k.pub, opened->Expiry);
  check(!atExpiry.ok() && atExpiry.error().Message() == kExpired);
  auto before = token::OpenCert(*again, k.pub, opened->Expiry - std::chrono::seconds(1));
  check(before.ok());
  return 0;
}
