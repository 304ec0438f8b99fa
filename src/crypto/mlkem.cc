#include "crypto/mlkem.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/rand.h"

// The constant-time check (tests/crypto/mlkem_constant_time.cc) builds this file with
// MIRVAK_MLKEM_CT_CHECK and runs it under memcheck with the secrets marked undefined; values
// that are public by construction although computed from a secret (rho, which the key
// publishes) are declared defined there. Elsewhere this is a no-op.
#ifdef MIRVAK_MLKEM_CT_CHECK
#include <valgrind/memcheck.h>
#define MIRVAK_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define MIRVAK_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace mirvak::crypto {
namespace {

// ---------------------------------------------------------------------------------------
// Parameters of ML-KEM-768.

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;             // ByteEncode_12 of one polynomial
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kCtUBytes = kK * 32 * kDu;    // 960
constexpr std::size_t kCtVBytes = 32 * kDv;         // 128
constexpr std::size_t kPrfBytes = 64 * 2;           // PRF output for eta = 2

static_assert(kVecBytes + 32 == kMLKEM768EncapsulationKeySize);
static_assert(kVecBytes + kMLKEM768EncapsulationKeySize + 64 == kMLKEM768DecapsulationKeySize);
static_assert(kCtUBytes + kCtVBytes == kMLKEM768CiphertextSize);

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// ---------------------------------------------------------------------------------------
// Constant-time arithmetic modulo q.

// Hides a value from the optimiser so that mask arithmetic is not turned back into a branch.
inline std::uint32_t valueBarrier(std::uint32_t x) {
  __asm__ volatile("" : "+r"(x));
  return x;
}

// x mod q for x < 2q.
inline std::uint16_t reduceOnce(std::uint32_t x) {
  std::uint32_t r = x - kQ;
  r += kQ & (0u - (r >> 31));
  return static_cast<std::uint16_t>(r);
}

// Barrett reduction: x mod q for any 32-bit x. floor(2^32 / q) = 1290167 underestimates the
// quotient by at most one, so one conditional subtraction finishes it.
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;
inline std::uint16_t reduce(std::uint32_t x) {
  const std::uint32_t quot = static_cast<std::uint32_t>((std::uint64_t{x} * kBarrett) >> 32);
  return reduceOnce(x - quot * kQ);
}

// floor(x / q) for any 32-bit x, by the same Barrett step (no division instruction, whose
// time may depend on the operands).
inline std::uint32_t divQ(std::uint32_t x) {
  std::uint32_t quot = static_cast<std::uint32_t>((std::uint64_t{x} * kBarrett) >> 32);
  const std::uint32_t r = x - quot * kQ;  // in [0, 2q)
  quot += ((r - kQ) >> 31) ^ 1;           // +1 when r >= q
  return quot;
}

// Montgomery reduction with R = 2^16: x R^-1 mod q for x < q 2^16. Multiplying by a constant
// kept as c R mod q therefore gives exactly c x mod q, with 32-bit operations only.
constexpr std::uint32_t kQNegInv = [] {  // -q^-1 mod 2^16
  std::uint32_t inv = 1;
  for (int i = 0; i < 4; i++) inv *= 2 - kQ * inv;  // Newton: doubles the correct bits
  return (0u - inv) & 0xFFFF;
}();
static_assert(((kQNegInv * kQ) & 0xFFFF) == 0xFFFF);
inline std::uint16_t montReduce(std::uint32_t x) {
  const std::uint32_t t = (x * kQNegInv) & 0xFFFF;
  return reduceOnce((x + t * kQ) >> 16);  // below 2q
}
// c x mod q for a constant cMont = c R mod q and x < q.
inline std::uint16_t mulConst(std::uint32_t cMont, std::uint32_t x) {
  return montReduce(cMont * x);
}

inline std::uint16_t addMod(std::uint32_t a, std::uint32_t b) { return reduceOnce(a + b); }
inline std::uint16_t subMod(std::uint32_t a, std::uint32_t b) { return reduceOnce(a + kQ - b); }

// Compress_d(x) = round(2^d x / q) mod 2^d; q is odd, so adding floor(q/2) rounds half up.
inline std::uint16_t compress(std::uint16_t x, int d) {
  const std::uint32_t y = (std::uint32_t{x} << d) + kQ / 2;
  return static_cast<std::uint16_t>(divQ(y) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
inline std::uint16_t decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---------------------------------------------------------------------------------------
// The number-theoretic transform (FIPS 203 algorithms 9 to 12) with zeta = 17.

constexpr std::uint32_t powMod(std::uint32_t base, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = (r * base) % kQ;
    base = (base * base) % kQ;
  }
  return r;
}

constexpr std::uint32_t bitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// The constants, in Montgomery form (times R = 2^16 mod q) for mulConst.
constexpr std::uint32_t toMont(std::uint32_t c) {
  return static_cast<std::uint32_t>((std::uint64_t{c} << 16) % kQ);
}
struct Tables {
  std::array<std::uint16_t, 128> zetas{};   // 17^BitRev7(i)
  std::array<std::uint16_t, 128> gammas{};  // 17^(2 BitRev7(i) + 1)
};

constexpr Tables makeTables() {
  Tables t;
  for (std::uint32_t i = 0; i < 128; i++) {
    t.zetas[i] = static_cast<std::uint16_t>(toMont(powMod(17, bitRev7(i))));
    t.gammas[i] = static_cast<std::uint16_t>(toMont(powMod(17, 2 * bitRev7(i) + 1)));
  }
  return t;
}
constexpr Tables kTables = makeTables();
static_assert(3303 * 128 % kQ == 1);
constexpr std::uint32_t kInv128 = toMont(3303);  // 128^-1 mod q

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; j++) {
        const std::uint16_t t = mulConst(zeta, f[j + len]);
        f[j + len] = subMod(f[j], t);
        f[j] = addMod(f[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; j++) {
        const std::uint16_t t = f[j];
        f[j] = addMod(t, f[j + len]);
        f[j + len] = mulConst(zeta, subMod(f[j + len], t));
      }
    }
  }
  for (std::uint16_t& c : f) c = mulConst(kInv128, c);
}

// The dot product sum_j f[j] * g[j] in the NTT domain: 128 base-case products of degree-one
// polynomials per pair. The sums stay unreduced until the end (each term is below 2q^2, so
// three fit in 32 bits).
void dot(const Vec& f, const Vec& g, Poly& out) {
  for (int i = 0; i < 128; i++) {
    std::uint32_t c0 = 0, c1 = 0;
    for (int j = 0; j < kK; j++) {
      const std::uint32_t a0 = f[j][2 * i], a1 = f[j][2 * i + 1];
      const std::uint32_t b0 = g[j][2 * i], b1 = g[j][2 * i + 1];
      c0 += a0 * b0 + mulConst(kTables.gammas[i], reduce(a1 * b1));
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = reduce(c0);
    out[2 * i + 1] = reduce(c1);
  }
}
static_assert(3ull * 2 * (kQ - 1) * (kQ - 1) < (1ull << 32));

void addTo(Poly& acc, const Poly& f) {
  for (int i = 0; i < kN; i++) acc[i] = addMod(acc[i], f[i]);
}

// ---------------------------------------------------------------------------------------
// Encodings (FIPS 203 algorithms 5 and 6): little-endian bit packing of d-bit values.

void byteEncode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; i++) {
    acc |= std::uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Unpacks d-bit values; they are not reduced (see decode12).
void byteDecode(const std::uint8_t* in, int d, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; i++) {
    while (bits < d) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12 reduces modulo q (values up to 4095 < 2q).
void decode12(const std::uint8_t* in, Poly& f) {
  byteDecode(in, 12, f);
  for (std::uint16_t& c : f) c = reduceOnce(c);
}

void encodeVec(const Vec& v, std::uint8_t* out) {
  for (int i = 0; i < kK; i++) byteEncode(v[i], 12, out + i * kPolyBytes);
}
void decodeVec(const std::uint8_t* in, Vec& v) {
  for (int i = 0; i < kK; i++) decode12(in + i * kPolyBytes, v[i]);
}

// ---------------------------------------------------------------------------------------
// Hash functions from OpenSSL, fetched once.

struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake128;
  EVP_MD* shake256;
};

const Digests& digests() {
  static const Digests d = [] {
    Digests r{
        EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
        EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
    if (!r.sha3_256 || !r.sha3_512 || !r.shake128 || !r.shake256) {
      std::fputs("mirvak: OpenSSL lacks SHA3/SHAKE\n", stderr);
      std::abort();
    }
    return r;
  }();
  return d;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the concatenation of parts into out (a fixed-length digest, or out.size() bytes of
// an XOF). The library failing here means a broken build or out of memory: abort rather than
// hand out a key made of zeros.
void hash(const EVP_MD* md, bool xof, std::initializer_list<base::ByteView> parts,
          base::MutableByteView out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (base::ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else {
    unsigned int len = 0;
    ok = ok && static_cast<std::size_t>(EVP_MD_get_size(md)) == out.size() &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  }
  if (!ok) {
    std::fputs("mirvak: SHA3 failed\n", stderr);
    std::abort();
  }
}

// H = SHA3-256, G = SHA3-512, J = SHAKE256 to 32 bytes, PRF_2 = SHAKE256 to 128 bytes.
void hashH(base::ByteView in, base::MutableByteView out32) {
  hash(digests().sha3_256, false, {in}, out32);
}
void hashG(std::initializer_list<base::ByteView> in, base::MutableByteView out64) {
  hash(digests().sha3_512, false, in, out64);
}
void hashJ(base::ByteView z, base::ByteView c, base::MutableByteView out32) {
  hash(digests().shake256, true, {z, c}, out32);
}
void prf(base::ByteView seed32, std::uint8_t n, base::MutableByteView out) {
  const std::uint8_t b[1] = {n};
  hash(digests().shake256, true, {seed32, b}, out);
}

// ---------------------------------------------------------------------------------------
// Sampling (FIPS 203 algorithms 7 and 8).

// Parses 12-bit candidates from stream into f; returns how many coefficients f holds.
int parseCandidates(base::ByteView stream, Poly& f) {
  int n = 0;
  for (std::size_t p = 0; p + 3 <= stream.size() && n < kN; p += 3) {
    const std::uint32_t b0 = stream[p], b1 = stream[p + 1], b2 = stream[p + 2];
    const std::uint32_t d1 = b0 | ((b1 & 0x0F) << 8);
    const std::uint32_t d2 = (b1 >> 4) | (b2 << 4);
    if (d1 < kQ) f[n++] = static_cast<std::uint16_t>(d1);
    if (d2 < kQ && n < kN) f[n++] = static_cast<std::uint16_t>(d2);
  }
  return n;
}

// SampleNTT: rejection sampling of 12-bit candidates from SHAKE128(rho || j || i). The seed
// is public, so the data-dependent loop leaks nothing. OpenSSL 3.0 squeezes an XOF once, so
// a fixed stream is drawn (4 blocks give 448 candidates, about 364 accepted on average) and,
// in the astronomically rare case that it runs short, a longer prefix of the same stream.
void sampleNtt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& f) {
  const std::uint8_t idx[2] = {j, i};
  const base::ByteView seed(rho, 32);
  std::array<std::uint8_t, 4 * 168> stream;
  hash(digests().shake128, true, {seed, idx}, stream);
  if (parseCandidates(stream, f) == kN) return;
  for (std::size_t blocks = 16;; blocks *= 2) {
    std::vector<std::uint8_t> longer(blocks * 168);
    hash(digests().shake128, true, {seed, idx}, longer);
    if (parseCandidates(longer, f) == kN) return;
  }
}

// SamplePolyCBD_2 of 128 PRF bytes: each coefficient is (b0 + b1) - (b2 + b3) of one nibble.
void sampleCbd2(const std::uint8_t in[kPrfBytes], Poly& f) {
  for (int i = 0; i < kN / 2; i++) {
    const std::uint32_t b = in[i];
    const std::uint32_t pairs = (b & 0x55) + ((b >> 1) & 0x55);  // 2-bit sums of bit pairs
    const std::uint32_t x0 = pairs & 3, y0 = (pairs >> 2) & 3;
    const std::uint32_t x1 = (pairs >> 4) & 3, y1 = (pairs >> 6) & 3;
    f[2 * i] = reduceOnce(x0 + kQ - y0);
    f[2 * i + 1] = reduceOnce(x1 + kQ - y1);
  }
}

// The public matrix A-hat, a[i][j] = SampleNTT(rho || j || i), or its transpose.
using Matrix = std::array<Vec, kK>;
void expandMatrix(const std::uint8_t rho[32], bool transposed, Matrix& a) {
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) {
      const auto x = static_cast<std::uint8_t>(transposed ? i : j);
      const auto y = static_cast<std::uint8_t>(transposed ? j : i);
      sampleNtt(rho, x, y, a[i][j]);
    }
  }
}

// Samples k polynomials with CBD_2 from PRF(seed, n), PRF(seed, n + 1), ...
void sampleVec(const std::uint8_t seed[32], std::uint8_t& n, Vec& v, std::uint8_t* buf) {
  for (int i = 0; i < kK; i++) {
    prf(base::ByteView(seed, 32), n++, base::MutableByteView(buf, kPrfBytes));
    sampleCbd2(buf, v[i]);
  }
}

// ---------------------------------------------------------------------------------------
// K-PKE (FIPS 203 algorithms 13 to 15).

// Wipes a trivially copyable value.
template <typename T>
void wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

// K-PKE.KeyGen(d): ek_pke (1184 bytes) and dk_pke (1152 bytes).
void pkeKeyGen(const std::uint8_t d[32], std::uint8_t* ekPke, std::uint8_t* dkPke) {
  std::uint8_t seeds[64];  // rho || sigma
  const std::uint8_t k[1] = {kK};
  hashG({base::ByteView(d, 32), k}, seeds);
  const std::uint8_t* rho = seeds;
  const std::uint8_t* sigma = seeds + 32;
  MIRVAK_DECLASSIFY(rho, 32);

  Matrix a;
  expandMatrix(rho, false, a);
  Vec s, e, t;
  std::uint8_t buf[kPrfBytes];
  std::uint8_t n = 0;
  sampleVec(sigma, n, s, buf);
  sampleVec(sigma, n, e, buf);
  for (int i = 0; i < kK; i++) {
    ntt(s[i]);
    ntt(e[i]);
  }
  for (int i = 0; i < kK; i++) {
    dot(a[i], s, t[i]);
    addTo(t[i], e[i]);
  }
  encodeVec(t, ekPke);
  std::memcpy(ekPke + kVecBytes, rho, 32);
  encodeVec(s, dkPke);

  wipe(seeds);
  wipe(s);
  wipe(e);
  wipe(t);
  wipe(buf);
}

// K-PKE.Encrypt(ek_pke, m, r) into c (1088 bytes). The key must be well formed.
void pkeEncrypt(const std::uint8_t* ekPke, const std::uint8_t m[32], const std::uint8_t r[32],
                std::uint8_t* c) {
  Vec tHat;
  decodeVec(ekPke, tHat);
  Matrix a;
  expandMatrix(ekPke + kVecBytes, true, a);  // rows of A-hat^T

  Vec y, e1, u;
  Poly e2, v, mu;
  std::uint8_t buf[kPrfBytes];
  std::uint8_t n = 0;
  sampleVec(r, n, y, buf);
  sampleVec(r, n, e1, buf);
  prf(base::ByteView(r, 32), n, buf);
  sampleCbd2(buf, e2);
  for (Poly& p : y) ntt(p);

  // u = NTT^-1(A-hat^T y-hat) + e1
  for (int i = 0; i < kK; i++) {
    dot(a[i], y, u[i]);
    inverseNtt(u[i]);
    addTo(u[i], e1[i]);
  }
  // v = NTT^-1(t-hat^T y-hat) + e2 + Decompress_1(m)
  dot(tHat, y, v);
  inverseNtt(v);
  addTo(v, e2);
  for (int i = 0; i < kN; i++) {
    const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    mu[i] = static_cast<std::uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  addTo(v, mu);

  for (int i = 0; i < kK; i++) {
    for (std::uint16_t& x : u[i]) x = compress(x, kDu);
    byteEncode(u[i], kDu, c + i * 32 * kDu);
  }
  for (std::uint16_t& x : v) x = compress(x, kDv);
  byteEncode(v, kDv, c + kCtUBytes);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
  wipe(mu);
  wipe(buf);
}

// K-PKE.Decrypt(dk_pke, c): the 32-byte message.
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* c, std::uint8_t m[32]) {
  Vec u, s;
  Poly v, w;
  for (int i = 0; i < kK; i++) {
    byteDecode(c + i * 32 * kDu, kDu, u[i]);
    for (std::uint16_t& x : u[i]) x = decompress(x, kDu);
    ntt(u[i]);
  }
  byteDecode(c + kCtUBytes, kDv, v);
  for (std::uint16_t& x : v) x = decompress(x, kDv);
  decodeVec(dkPke, s);

  dot(s, u, w);
  inverseNtt(w);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; i++) {
    const std::uint16_t bit = compress(subMod(v[i], w[i]), 1);
    m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | (bit << (i % 8)));
  }
  wipe(s);
  wipe(w);
  wipe(v);
  wipe(u);
}

// The modulus check: every 12-bit value of the key's vector is below q.
bool encapsulationKeyValid(const std::uint8_t* ek) {
  for (int i = 0; i < kK; i++) {
    Poly f;
    byteDecode(ek + i * kPolyBytes, 12, f);
    for (std::uint16_t c : f) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

void encapsulateInternal(const std::uint8_t* ek, const std::uint8_t m[32], MLKEM768Ciphertext& ct,
                         MLKEM768SharedSecret& ss) {
  std::uint8_t h[32];
  std::uint8_t kr[64];  // K || r
  hashH(base::ByteView(ek, kMLKEM768EncapsulationKeySize), h);
  hashG({base::ByteView(m, 32), h}, kr);
  pkeEncrypt(ek, m, kr + 32, ct.data());
  std::memcpy(ss.data(), kr, 32);
  wipe(kr);
}

}  // namespace

MLKEM768KeyPair::~MLKEM768KeyPair() {
  OPENSSL_cleanse(decapsulationKey.data(), decapsulationKey.size());
}

MLKEM768KeyPair MLKEM768KeyFromSeed(std::span<const std::uint8_t, kMLKEM768SeedSize> seed) {
  MLKEM768KeyPair kp;
  std::uint8_t* dk = kp.decapsulationKey.data();
  pkeKeyGen(seed.data(), kp.encapsulationKey.data(), dk);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kVecBytes, kp.encapsulationKey.data(), kMLKEM768EncapsulationKeySize);
  hashH(kp.encapsulationKey,
        base::MutableByteView(dk + kVecBytes + kMLKEM768EncapsulationKeySize, 32));
  std::memcpy(dk + kVecBytes + kMLKEM768EncapsulationKeySize + 32, seed.data() + 32, 32);
  return kp;
}

MLKEM768KeyPair MLKEM768GenerateKey(const RandomSource& random) {
  std::array<std::uint8_t, kMLKEM768SeedSize> seed;
  if (random) {
    random(seed);
  } else {
    base::SecureRandom(seed);
  }
  MLKEM768KeyPair kp = MLKEM768KeyFromSeed(seed);
  wipe(seed);
  return kp;
}

base::Error MLKEM768EncapsulateDeterministic(base::ByteView encapsulationKey,
                                             std::span<const std::uint8_t, 32> m,
                                             MLKEM768Ciphertext& ciphertext,
                                             MLKEM768SharedSecret& sharedSecret) {
  ciphertext.fill(0);
  sharedSecret.fill(0);
  if (encapsulationKey.size() != kMLKEM768EncapsulationKeySize) {
    return base::Error::New(fmt::format("mlkem: encapsulation key must be {} bytes, got {}",
                                        kMLKEM768EncapsulationKeySize, encapsulationKey.size()));
  }
  if (!encapsulationKeyValid(encapsulationKey.data())) {
    return base::Error::New("mlkem: invalid encapsulation key");
  }
  encapsulateInternal(encapsulationKey.data(), m.data(), ciphertext, sharedSecret);
  return {};
}

base::Error MLKEM768Encapsulate(base::ByteView encapsulationKey, MLKEM768Ciphertext& ciphertext,
                                MLKEM768SharedSecret& sharedSecret, const RandomSource& random) {
  std::array<std::uint8_t, 32> m;
  if (random) {
    random(m);
  } else {
    base::SecureRandom(m);
  }
  base::Error err = MLKEM768EncapsulateDeterministic(encapsulationKey, m, ciphertext, sharedSecret);
  wipe(m);
  return err;
}

base::Error MLKEM768Decapsulate(base::ByteView decapsulationKey, base::ByteView ciphertext,
                                MLKEM768SharedSecret& sharedSecret) {
  sharedSecret.fill(0);
  if (decapsulationKey.size() != kMLKEM768DecapsulationKeySize) {
    return base::Error::New(fmt::format("mlkem: decapsulation key must be {} bytes, got {}",
                                        kMLKEM768DecapsulationKeySize, decapsulationKey.size()));
  }
  if (ciphertext.size() != kMLKEM768CiphertextSize) {
    return base::Error::New(fmt::format("mlkem: ciphertext must be {} bytes, got {}",
                                        kMLKEM768CiphertextSize, ciphertext.size()));
  }
  const std::uint8_t* dkPke = decapsulationKey.data();
  const std::uint8_t* ekPke = dkPke + kVecBytes;
  const std::uint8_t* h = ekPke + kMLKEM768EncapsulationKeySize;
  const std::uint8_t* z = h + 32;
  // The hash check on the key's own parts (public data: the key holder's, not the sender's).
  std::uint8_t check[32];
  hashH(base::ByteView(ekPke, kMLKEM768EncapsulationKeySize), check);
  if (std::memcmp(check, h, 32) != 0) return base::Error::New("mlkem: invalid decapsulation key");

  std::uint8_t m[32];
  std::uint8_t kr[64];  // K' || r'
  std::uint8_t reject[32];
  MLKEM768Ciphertext reencrypted;
  pkeDecrypt(dkPke, ciphertext.data(), m);
  hashG({base::ByteView(m, 32), base::ByteView(h, 32)}, kr);
  hashJ(base::ByteView(z, 32), ciphertext, reject);
  pkeEncrypt(ekPke, m, kr + 32, reencrypted.data());

  // Constant-time choice: K' when the ciphertext re-encrypts to itself, J(z || c) otherwise.
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kMLKEM768CiphertextSize; i++) diff |= ciphertext[i] ^ reencrypted[i];
  const std::uint8_t keepMask = static_cast<std::uint8_t>(0u - valueBarrier((diff - 1) >> 31));
  for (std::size_t i = 0; i < 32; i++) {
    sharedSecret[i] = static_cast<std::uint8_t>((kr[i] & keepMask) | (reject[i] & ~keepMask));
  }
  wipe(m);
  wipe(kr);
  wipe(reject);
  wipe(reencrypted);
  return {};
}

namespace detail {
void mlkem768DecryptMessage(base::ByteView decapsulationKey, base::ByteView ciphertext,
                            std::span<std::uint8_t, 32> m) {
  assert(decapsulationKey.size() == kMLKEM768DecapsulationKeySize);
  assert(ciphertext.size() == kMLKEM768CiphertextSize);
  pkeDecrypt(decapsulationKey.data(), ciphertext.data(), m.data());
}
}  // namespace detail

}  // namespace mirvak::crypto
