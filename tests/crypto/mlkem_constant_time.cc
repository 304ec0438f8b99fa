// Checks under Valgrind's memcheck that ML-KEM-768 key generation, encapsulation and
// decapsulation never branch on, nor index memory with, a secret: the secret inputs (the seed
// d || z, the encapsulation's message m, the decapsulation key's dk_pke and z) are marked
// undefined, so memcheck reports any conditional jump
// or address that depends on them, and the run fails (valgrind --error-exitcode). The outputs
// are then compared with an ordinary run. Run as: valgrind --error-exitcode=1 <this program>.

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/mlkem.h"

using namespace mirvak::crypto;

int main() {
  std::array<std::uint8_t, kMLKEM768SeedSize> seed;
  for (std::size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
  const MLKEM768KeyPair kp = MLKEM768KeyFromSeed(seed);

  // Key generation from a secret seed (rho, published in the key, is declassified inside).
  std::array<std::uint8_t, kMLKEM768SeedSize> secretSeed = seed;
  VALGRIND_MAKE_MEM_UNDEFINED(secretSeed.data(), secretSeed.size());
  MLKEM768KeyPair fromSecret = MLKEM768KeyFromSeed(secretSeed);
  VALGRIND_MAKE_MEM_DEFINED(fromSecret.encapsulationKey.data(), fromSecret.encapsulationKey.size());
  VALGRIND_MAKE_MEM_DEFINED(fromSecret.decapsulationKey.data(), fromSecret.decapsulationKey.size());
  if (fromSecret.encapsulationKey != kp.encapsulationKey ||
      fromSecret.decapsulationKey != kp.decapsulationKey) {
    std::fputs("key generation differs\n", stderr);
    return 3;
  }

  std::array<std::uint8_t, 32> m;
  m.fill(0x6b);
  MLKEM768Ciphertext ct{}, ctSecret{};
  MLKEM768SharedSecret want{}, got{};
  if (MLKEM768EncapsulateDeterministic(kp.encapsulationKey, m, ct, want)) return 2;

  // Encapsulation with a secret message.
  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  if (MLKEM768EncapsulateDeterministic(kp.encapsulationKey, m, ctSecret, got)) return 2;
  VALGRIND_MAKE_MEM_DEFINED(ctSecret.data(), ctSecret.size());
  VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size());
  if (ctSecret != ct || got != want) {
    std::fputs("encapsulation differs\n", stderr);
    return 3;
  }

  // Decapsulation of a valid and of a tampered ciphertext with a secret key.
  MLKEM768DecapsulationKey dk = kp.decapsulationKey;
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), 1152);                 // dk_pke
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + dk.size() - 32, 32);  // z
  MLKEM768Ciphertext tampered = ct;
  tampered[500] ^= 0x10;
  for (const MLKEM768Ciphertext* c : {&ct, &tampered}) {
    if (MLKEM768Decapsulate(dk, *c, got)) return 2;
    VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size());
    if ((got == want) != (c == &ct)) {
      std::fputs("decapsulation gave the wrong secret\n", stderr);
      return 3;
    }
  }
  std::puts("ok");
  return 0;
}
