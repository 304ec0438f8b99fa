#pragma once

// The TLS 1.3 key schedule (RFC 8446 section 7.1): HKDF over SHA-256 or SHA-384, the
// labelled expansion, and the running transcript hash. Plain functions and a small value
// type; no I/O. Thread: any (no shared state).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace mirvak::transport::reality {

// The hash of a cipher suite.
enum class Hash { kSHA256, kSHA384 };

// Output length of the hash in bytes (32 or 48).
std::size_t HashSize(Hash h);
const EVP_MD* HashMD(Hash h);

// HKDF-Extract(salt, ikm) (RFC 5869); an empty salt counts as HashLen zero bytes.
base::Bytes HKDFExtract(Hash h, base::ByteView salt, base::ByteView ikm);
// HKDF-Expand(prk, info, length), length at most 255 * HashLen.
base::Bytes HKDFExpand(Hash h, base::ByteView prk, base::ByteView info, std::size_t length);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
base::Bytes ExpandLabel(Hash h, base::ByteView secret, std::string_view label,
                        base::ByteView context, std::size_t length);
// Derive-Secret with a transcript hash already computed: ExpandLabel(secret, label, hash,
// HashLen).
base::Bytes DeriveSecret(Hash h, base::ByteView secret, std::string_view label,
                         base::ByteView transcriptHash);
// HMAC(key, data) with the suite's hash.
base::Bytes HMAC(Hash h, base::ByteView key, base::ByteView data);

// Transcript is the running hash of the handshake messages. Before the hash is known (the
// ClientHello goes out before the ServerHello picks the suite) the messages are buffered;
// SetHash replays them. Copyable (each copy hashes on by itself).
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Fixes the hash and hashes what was buffered.
  void SetHash(Hash h);
  bool HasHash() const { return ctx_ != nullptr; }
  Hash hash() const { return hash_; }
  // Adds one whole handshake message (with its 4-byte header).
  void Add(base::ByteView message);
  // The hash of everything added so far (the running state goes on).
  base::Bytes Current() const;
  // Replaces the transcript so far by the synthetic message_hash message of a
  // HelloRetryRequest (RFC 8446 section 4.4.1): 254, 00 00 HashLen, Hash(ClientHello1).
  void ReplaceWithMessageHash();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  Hash hash_ = Hash::kSHA256;
  base::Bytes buffered_;
};

}  // namespace mirvak::transport::reality
