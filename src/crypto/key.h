#pragma once

// Key texts and X25519 static key pairs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/wiped.h"

namespace mirvak::crypto {

inline constexpr std::size_t kKeySize = 32;

// A 32-byte key: an X25519 private or public key, or a symmetric key.
using Key = std::array<std::uint8_t, kKeySize>;

// An X25519 static key pair.
struct KeyPair {
  base::Wiped<Key> Private{};  // cleansed when the pair goes
  Key Public{};
};

// A source of random bytes: fills the whole view. The default everywhere is the system's
// secure random source (base::SecureRandom).
using RandomSource = std::function<void(base::MutableByteView)>;

// fixedReader is a RandomSource over given bytes: each read copies as many of them as fit,
// from the start, and never runs out. Used to feed fixed keys into key generation.
class fixedReader {
 public:
  explicit fixedReader(base::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  fixedReader(const fixedReader&) = default;
  fixedReader& operator=(const fixedReader&) = default;
  ~fixedReader();  // wipes its bytes: they are usually a private key
  void operator()(base::MutableByteView out) const;

 private:
  base::Bytes bytes_;
};

// DecodeKey turns a key text (43 characters of unpadded base64url) into 32 bytes. A decoder
// error is returned unchanged; another decoded length fails with
// "key must be 32 bytes, got %d".
base::Result<Key> DecodeKey(std::string_view text);

// KeyPairFromPrivate returns the X25519 pair of a 32-byte private key: Private is the given
// bytes unchanged, Public is X25519(private, base point). Another length fails with
// "private key must be 32 bytes, got %d".
base::Result<KeyPair> KeyPairFromPrivate(base::ByteView privateKey);

// Generates a pair from 32 bytes of random (the Noise DH GenerateKeypair of 25519).
// Fails only if the crypto library fails.
base::Result<KeyPair> GenerateKeyPair(const RandomSource& random);

// X25519(privateKey, publicKey) into out. Fails with "noise: bad public key" when the
// result is all zero (a low-order point) or the library refuses the key.
[[nodiscard]] base::Error X25519(const Key& privateKey, const Key& publicKey, Key& out);

}  // namespace mirvak::crypto
