// Packet protection and handshake benchmarks.
//
// BM_EvpChaChaPoly is the baseline: the raw OpenSSL ChaCha20-Poly1305 seal of the same
// bytes with a context keyed once (nonce, 8 bytes of associated data, plaintext, tag) and
// nothing else. BM_Seal and BM_Open add the packet header, its mask and the buffer handling;
// their throughput is printed as a ratio of the baseline's.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_util.h"
#include "crypto/handshake.h"
#include "crypto/key.h"
#include "crypto/noise.h"
#include "crypto/packet.h"

namespace mirvak::bench {
namespace {

using crypto::Keys;

crypto::Key fill(std::uint8_t v) {
  crypto::Key k;
  k.fill(v);
  return k;
}

// Two peers' keys over fixed AEAD keys.
struct Peers {
  Keys a, b;
};

Peers makePeers() {
  crypto::noise::CipherState ab, ba;
  ab.InitializeKey(fill(1));
  ba.InitializeKey(fill(2));
  base::Result<Keys> a = crypto::newKeys(ab, ba);
  base::Result<Keys> b = crypto::newKeys(ba, ab);
  if (!a || !b) std::abort();
  return Peers{std::move(*a), std::move(*b)};
}

std::vector<std::uint8_t> plaintextOf(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; i++) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

void BM_EvpChaChaPoly(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> plaintext = plaintextOf(n);
  std::vector<std::uint8_t> out(n + 16);
  const crypto::Key k = fill(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[8] = {};
  std::uint64_t pn = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &pn, 8);
    std::memcpy(ad, &pn, 8);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
    pn++;
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_EvpChaChaPoly)->Arg(1350)->Arg(64);

void BM_Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Peers p = makePeers();
  const std::vector<std::uint8_t> plaintext = plaintextOf(n);
  base::Bytes buf;
  buf.reserve(n + crypto::kPacketOverhead);
  std::uint64_t pn = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    buf.clear();
    p.a.Seal(buf, pn++, plaintext);
    benchmark::DoNotOptimize(buf.data());
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Seal)->Arg(1350)->Arg(64);

// Opens packets from a ring of sealed copies. Open decrypts in place, so the ring is
// refilled from the originals, outside the timed region, once every packet in it is open.
void BM_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Peers p = makePeers();
  const std::vector<std::uint8_t> plaintext = plaintextOf(n);
  constexpr std::size_t kRing = 128;  // 128 full packets stay within L2
  std::vector<base::Bytes> sealed(kRing), ring(kRing);
  for (std::size_t i = 0; i < kRing; i++) {
    p.a.Seal(sealed[i], i, plaintext);
    ring[i] = sealed[i];
  }
  std::size_t i = 0;
  std::uint64_t failures = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    base::Result<crypto::Opened> o = p.b.Open(ring[i]);
    failures += !o;
    benchmark::DoNotOptimize(o);
    if (++i == kRing) {
      state.PauseTiming();
      for (std::size_t j = 0; j < kRing; j++) {
        std::memcpy(ring[j].data(), sealed[j].data(), sealed[j].size());
      }
      i = 0;
      state.ResumeTiming();
    }
  }
  allocs.Report(state);
  if (failures != 0) state.SkipWithError("open failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Open)->Arg(1350)->Arg(64);

// A packet that fails to authenticate costs the same as a good one and allocates nothing.
void BM_OpenForged(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Peers p = makePeers();
  base::Bytes forged(n + crypto::kPacketOverhead, 0x5a);
  AllocCounter allocs;
  for (auto _ : state) {
    base::Result<crypto::Opened> o = p.b.Open(forged);
    benchmark::DoNotOptimize(o);
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_OpenForged)->Arg(1350);

// The same three operations as BM_EvpChaChaPoly, BM_Seal and BM_Open, timed in alternating
// batches inside one loop, so that all three see the same machine load. Reports the
// throughput of Seal and of Open as fractions of the raw AEAD's ("seal/evp", "open/evp").
void BM_SealOpenVsEvp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 32;
  Peers p = makePeers();
  const std::vector<std::uint8_t> plaintext = plaintextOf(n);
  std::vector<std::uint8_t> out(n + 16);
  const crypto::Key k = fill(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  std::vector<base::Bytes> sealed(kBatch), ring(kBatch);
  for (std::size_t i = 0; i < kBatch; i++) p.a.Seal(sealed[i], i, plaintext);
  base::Bytes buf;
  buf.reserve(n + crypto::kPacketOverhead);
  Clock::duration tEvp{}, tSeal{}, tOpen{};
  std::uint64_t pn = 0, failures = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; i++) ring[i] = sealed[i];  // untimed
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < kBatch; i++) {
      std::uint8_t nonce[12] = {}, ad[8];
      const std::uint64_t v = pn + i;
      std::memcpy(nonce + 4, &v, 8);
      std::memcpy(ad, &v, 8);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(n));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
      benchmark::DoNotOptimize(out.data());
    }
    const Clock::time_point t1 = Clock::now();
    for (std::size_t i = 0; i < kBatch; i++) {
      buf.clear();
      p.a.Seal(buf, pn + i, plaintext);
      benchmark::DoNotOptimize(buf.data());
    }
    const Clock::time_point t2 = Clock::now();
    for (std::size_t i = 0; i < kBatch; i++) {
      base::Result<crypto::Opened> o = p.b.Open(ring[i]);
      failures += !o;
      benchmark::DoNotOptimize(o);
    }
    const Clock::time_point t3 = Clock::now();
    tEvp += t1 - t0;
    tSeal += t2 - t1;
    tOpen += t3 - t2;
    pn += kBatch;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (failures != 0) state.SkipWithError("open failed");
  const double evp = static_cast<double>(tEvp.count());
  state.counters["seal/evp"] = evp / static_cast<double>(tSeal.count());
  state.counters["open/evp"] = evp / static_cast<double>(tOpen.count());
}
BENCHMARK(BM_SealOpenVsEvp)->Arg(1350);

// One complete handshake: client message 1, server reads it and replies, client finishes;
// both sides end with their Keys.
void BM_NoiseIK(benchmark::State& state) {
  base::Result<crypto::KeyPair> client = crypto::GenerateKeyPair({});
  base::Result<crypto::KeyPair> server = crypto::GenerateKeyPair({});
  if (!client || !server) std::abort();
  const base::Bytes hello = {0x00, 0x02, 0x80, 0x80, 0x80, 0x04};
  const base::ByteView cpriv(client->Private), cpub(client->Public), spub(server->Public);
  AllocCounter allocs;
  for (auto _ : state) {
    base::Result<crypto::ClientStart> start =
        crypto::NewClientHandshake(cpriv, cpub, spub, hello);
    base::Result<crypto::ServerHandshake> srv =
        crypto::ServerHandshake::Accept(*server, start->message);
    base::Result<crypto::ServerHandshake::Reply> reply = srv->Respond(hello);
    base::Result<crypto::ClientHandshake::Result> fin = start->hs.Finish(reply->message);
    if (!fin) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(fin);
  }
  allocs.Report(state);
}
BENCHMARK(BM_NoiseIK);

const bool kRatios = RegisterRatio("BM_Seal/1350", "BM_EvpChaChaPoly/1350") &&
                     RegisterRatio("BM_Open/1350", "BM_EvpChaChaPoly/1350");

}  // namespace
}  // namespace mirvak::bench
