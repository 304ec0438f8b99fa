#include <fmt/format.h>

#include "base/codec.h"
#include "base/strconv.h"
#include "mirvak/build_settings.h"
#include "token/fields.h"
#include "token/primitives.h"
#include "token/token.h"
#include "token/verify.h"

namespace mirvak::token {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kAccessMin =
    2 + internal::kAeadNonceLen + internal::kAeadTagLen + internal::kSignatureLen;  // 94
constexpr std::size_t kAccessMax = 2900;
constexpr std::uint8_t kAccessVersion = 'A';
constexpr std::string_view kAccessPrefix = "mirvak://sub/";

// White space as Unicode defines it (Go's unicode.IsSpace).
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last rune: at most four bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(start));
    if (d.size != s.size() - start || !isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

// The built-in keys come from the build settings. They are weak definitions so that test
// programs can link their own keys in their place (a strong definition wins at link time)
// and pass under any build settings; nothing can change them at run time.
__attribute__((weak)) const Key32& BuiltInOperatorKey() {
  // The build checks the key's form, so decoding cannot fail.
  static const Key32 key = DecodeKeyText(build::kOperatorPub).value();
  return key;
}

__attribute__((weak)) const AccessKeyTable& BuiltInAccessKeys() {
  static const AccessKeyTable table = [] {
    AccessKeyTable t;
    for (const build::AccessKeyEntry& e : build::kAccessKeys) {
      // The build checks every entry's form, so a decoding failure cannot happen here.
      if (Result<Key32> k = DecodeKeyText(e.key)) t[e.id] = *k;
    }
    return t;
  }();
  return table;
}

Result<OpenedAccess> OpenAccess(std::string_view text, ByteView operatorPub, WallTime now,
                                const AccessKeyTable& keys) {
  text = trimSpace(text);
  if (text.starts_with(kAccessPrefix)) text.remove_prefix(kAccessPrefix.size());
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Result<Bytes> raw = base::Base64URLDecode(text);
  if (!raw || raw->size() < kAccessMin || raw->size() > kAccessMax) return internal::damaged();
  const ByteView key(*raw);
  if (key[0] != kAccessVersion) {
    return Error::New(fmt::format("token: access key version {} is not supported", key[0]));
  }
  auto entry = keys.find(key[1]);
  if (entry == keys.end()) return Error::New("token: access key from a newer app; update the app");
  if (operatorPub.size() != 32) return Error::New("token: operator key must be 32 bytes");

  std::optional<Bytes> plain = internal::aeadOpen(
      entry->second, key.subspan(2, internal::kAeadNonceLen), key.first(2), key.subspan(14));
  if (!plain || plain->size() < internal::kSignatureLen) return internal::damaged();
  internal::Wiped wipePlain(*plain);  // holds the access secret
  const ByteView pt(*plain);
  const ByteView body = pt.first(pt.size() - internal::kSignatureLen);
  const ByteView signature = pt.last(internal::kSignatureLen);

  // The directory cert of an access key is never tested for expiry.
  if (Error e = internal::verify(internal::accessSignedText(body), signature, body, operatorPub,
                                 WallTime{})) {
    return e;
  }

  internal::rawBody raw2;
  Result<Token> t = internal::decodeBody(body, /*access=*/true, &raw2);
  if (!t) return t.error();
  if (raw2.subscription.empty() || raw2.secret.size() < 16) {
    internal::cleanse(raw2.secret.data(), raw2.secret.size());
    return Error::New("token: access key without a subscription");
  }
  if (internal::expired(now, t->Expiry)) {
    internal::cleanse(raw2.secret.data(), raw2.secret.size());
    return Error::New(std::string(kErrExpired));
  }
  OpenedAccess out;
  out.token = std::move(*t);
  out.subscription = std::move(raw2.subscription);
  out.secret = std::move(raw2.secret);
  return out;
}

}  // namespace mirvak::token
