#pragma once

// Thin wrappers over OpenSSL 3 for the primitives the credentials use: X25519, HKDF with
// SHA-256, ChaCha20-Poly1305 and Ed25519. Internal to the token library.

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "token/token.h"

namespace mirvak::token::internal {

inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;

// X25519 of a private scalar and a peer's public key; nullopt when the agreement fails
// (including an all-zero result from a low-order point).
std::optional<Key32> x25519(ByteView privateKey, ByteView peerPublic);
// 32 bytes of HKDF-SHA256 (RFC 5869); nullopt on failure.
std::optional<Key32> hkdfSha256(ByteView ikm, ByteView salt, std::string_view info);
// ChaCha20-Poly1305 (RFC 8439): plaintext, then the 16-byte tag.
std::optional<Bytes> aeadSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// nullopt when the tag does not verify or the input is shorter than a tag.
std::optional<Bytes> aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
// Ed25519 (RFC 8032) signature of msg with a 32-byte seed.
std::optional<Bytes> ed25519Sign(ByteView seed, ByteView msg);
bool ed25519Verify(ByteView publicKey, ByteView msg, ByteView signature);
// The Ed25519 public key of a 32-byte seed.
std::optional<Key32> ed25519Public(ByteView seed);

// Wipes a buffer of secret bytes when it goes out of scope.
template <typename T>
class Wiped {
 public:
  explicit Wiped(T& v) : v_(v) {}
  ~Wiped();
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  T& v_;
};
void cleanse(void* p, std::size_t n);
template <typename T>
Wiped<T>::~Wiped() {
  cleanse(v_.data(), v_.size());
}

}  // namespace mirvak::token::internal
