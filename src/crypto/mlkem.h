#pragma once

// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 (k = 3, eta1 = eta2 =
// 2, du = 10, dv = 4), for the post-quantum half of the X25519MLKEM768 TLS key share.
//
// Everything that touches secret data runs in constant time: no branch and no table index
// depends on a secret; coefficients are reduced with Barrett multiplications; the implicit
// rejection of decapsulation selects its key with a mask. Only the rejection sampling of the
// public matrix (from the public seed rho) branches on data. SHA3-256, SHA3-512, SHAKE128 and
// SHAKE256 come from OpenSSL. Every intermediate secret is wiped before returning.
//
// Plain functions over caller-owned buffers; thread-safe (no shared state besides OpenSSL's
// digest objects, fetched once).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/key.h"

namespace mirvak::crypto {

inline constexpr std::size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMLKEM768CiphertextSize = 1088;
inline constexpr std::size_t kMLKEM768SharedSecretSize = 32;
// The key-generation seed d || z (32 bytes each).
inline constexpr std::size_t kMLKEM768SeedSize = 64;

using MLKEM768EncapsulationKey = std::array<std::uint8_t, kMLKEM768EncapsulationKeySize>;
using MLKEM768DecapsulationKey = std::array<std::uint8_t, kMLKEM768DecapsulationKeySize>;
using MLKEM768Ciphertext = std::array<std::uint8_t, kMLKEM768CiphertextSize>;
using MLKEM768SharedSecret = std::array<std::uint8_t, kMLKEM768SharedSecretSize>;

// A key pair. The decapsulation key (dk_pke || ek || H(ek) || z) is secret and wiped when the
// pair is destroyed.
struct MLKEM768KeyPair {
  MLKEM768EncapsulationKey encapsulationKey{};
  MLKEM768DecapsulationKey decapsulationKey{};
  MLKEM768KeyPair() = default;
  MLKEM768KeyPair(const MLKEM768KeyPair&) = default;
  MLKEM768KeyPair& operator=(const MLKEM768KeyPair&) = default;
  ~MLKEM768KeyPair();
};

// The deterministic key generation ML-KEM.KeyGen_internal(d, z) of the 64-byte seed d || z.
// Cannot fail.
MLKEM768KeyPair MLKEM768KeyFromSeed(std::span<const std::uint8_t, kMLKEM768SeedSize> seed);

// A fresh key pair from 64 bytes of `random` (default: the system's secure random source).
MLKEM768KeyPair MLKEM768GenerateKey(const RandomSource& random = {});

// ML-KEM.Encaps_internal with the given 32-byte message m: writes the ciphertext and the
// shared secret. Fails with "mlkem: encapsulation key must be 1184 bytes, got %d" or, when a
// coefficient of the key is not below q (the modulus check of FIPS 203 section 7.2),
// "mlkem: invalid encapsulation key"; the outputs are zeroed then.
[[nodiscard]] base::Error MLKEM768EncapsulateDeterministic(base::ByteView encapsulationKey,
                                                           std::span<const std::uint8_t, 32> m,
                                                           MLKEM768Ciphertext& ciphertext,
                                                           MLKEM768SharedSecret& sharedSecret);

// ML-KEM.Encaps: as above with m from `random` (default: the system's secure random source).
[[nodiscard]] base::Error MLKEM768Encapsulate(base::ByteView encapsulationKey,
                                              MLKEM768Ciphertext& ciphertext,
                                              MLKEM768SharedSecret& sharedSecret,
                                              const RandomSource& random = {});

// ML-KEM.Decaps: writes the shared secret of `ciphertext`. A ciphertext that does not
// re-encrypt to itself gives the implicit-rejection secret J(z || c) instead, with no sign of
// the difference (no error, same time). Fails only on malformed inputs, with
// "mlkem: decapsulation key must be 2400 bytes, got %d", "mlkem: invalid decapsulation key"
// (its embedded hash of the encapsulation key does not match, FIPS 203 section 7.3) or
// "mlkem: ciphertext must be 1088 bytes, got %d"; the output is zeroed then.
[[nodiscard]] base::Error MLKEM768Decapsulate(base::ByteView decapsulationKey,
                                              base::ByteView ciphertext,
                                              MLKEM768SharedSecret& sharedSecret);

namespace detail {
// K-PKE.Decrypt: the 32-byte message m that `ciphertext` carries under the decapsulation key's
// dk_pke part (no checks: both sizes must be right). For tests, which re-encapsulate m and
// compare the ciphertext with a known answer.
void mlkem768DecryptMessage(base::ByteView decapsulationKey, base::ByteView ciphertext,
                            std::span<std::uint8_t, 32> m);
}  // namespace detail

}  // namespace mirvak::crypto
