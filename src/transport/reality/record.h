#pragma once

// The TLS 1.3 record layer's protection (RFC 8446 section 5): AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305 through OpenSSL's EVP, the per-record nonce, the inner content type.
// No I/O. Thread: one owner at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "transport/reality/key_schedule.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace mirvak::transport::reality {

// Record content types.
enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// Cipher suites of TLS 1.3.
inline constexpr std::uint16_t kAES128GCMSHA256 = 0x1301;
inline constexpr std::uint16_t kAES256GCMSHA384 = 0x1302;
inline constexpr std::uint16_t kChaCha20Poly1305SHA256 = 0x1303;

// Whether the suite is one of the three above.
bool KnownSuite(std::uint16_t suite);
// The hash of a known suite.
Hash SuiteHash(std::uint16_t suite);

inline constexpr std::size_t kRecordHeaderSize = 5;
// Largest plaintext of one record (2^14) and the largest protected body (2^14 + 256).
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext = 16384 + 256;
inline constexpr std::size_t kTagSize = 16;

// RecordCipher protects the records of one direction under one traffic secret. Sequence
// numbers start at 0 and count every record.
class RecordCipher {
 public:
  // Derives key and IV from the traffic secret: HKDF-Expand-Label(secret, "key"/"iv").
  RecordCipher(std::uint16_t suite, base::ByteView trafficSecret);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Appends one protected record (header, encrypted content || type, tag) to out.
  // content.size() must be at most kMaxPlaintext.
  void Seal(ContentType type, base::ByteView content, base::Bytes& out);

  struct Opened {
    ContentType type;
    std::span<std::uint8_t> content;  // inside the record's body, decrypted in place
  };
  // Opens one record whose 5-byte header and body are given; decrypts the body in place.
  // A failed tag or a record of only padding fails with "reality: bad record MAC".
  base::Result<Opened> Open(base::ByteView header, std::span<std::uint8_t> body);

  std::uint64_t sequence() const { return seq_; }

 private:
  void nonce(std::uint8_t out[12]) const;

  std::uint16_t suite_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  std::uint8_t iv_[12] = {};
  std::uint64_t seq_ = 0;
};

inline const base::Error kRecordMACError = base::Error::New("reality: bad record MAC");

}  // namespace mirvak::transport::reality
