#include "telemetry/records.h"

#include <openssl/crypto.h>
#include <sodium.h>

namespace mirvak::telemetry {

static_assert(kSealOverhead == crypto_box_SEALBYTES);

SegmentRecords SplitSegment(base::ByteView file) {
  SegmentRecords out;
  std::size_t off = 0;
  while (file.size() - off >= 4) {
    const std::size_t len = (std::size_t{file[off]} << 24) | (std::size_t{file[off + 1]} << 16) |
                            (std::size_t{file[off + 2]} << 8) | std::size_t{file[off + 3]};
    if (file.size() - off - 4 < len) break;
    out.records.push_back(file.subspan(off + 4, len));
    off += 4 + len;
  }
  out.truncated = off != file.size();
  return out;
}

void AppendRecord(base::Bytes& out, base::ByteView record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), record.begin(), record.end());
}

base::Result<base::Bytes> SealRecord(std::string_view text, base::ByteView pub) {
  if (pub.size() != crypto_box_PUBLICKEYBYTES) {
    return base::Error::New("telemetry: log key must be 32 bytes");
  }
  if (sodium_init() < 0) return base::Error::New("telemetry: libsodium cannot start");
  base::Bytes sealed(text.size() + kSealOverhead);
  if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), pub.data()) != 0) {
    return base::Error::New("telemetry: cannot seal");
  }
  return sealed;
}

base::Result<std::string> OpenRecord(base::ByteView sealed, base::ByteView privateKey) {
  if (privateKey.size() != crypto_box_SECRETKEYBYTES) {
    return base::Error::New("telemetry: log key must be 32 bytes");
  }
  if (sodium_init() < 0) return base::Error::New("telemetry: libsodium cannot start");
  const base::Error bad = base::Error::New("telemetry: record does not open with this key");
  if (sealed.size() < kSealOverhead) return bad;
  unsigned char pub[crypto_box_PUBLICKEYBYTES];
  if (crypto_scalarmult_base(pub, privateKey.data()) != 0) return bad;
  std::string text(sealed.size() - kSealOverhead, '\0');
  const int rc = crypto_box_seal_open(reinterpret_cast<unsigned char*>(text.data()), sealed.data(),
                                      sealed.size(), pub, privateKey.data());
  if (rc != 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return bad;
  }
  return text;
}

}  // namespace mirvak::telemetry
