#include "transport/reality/key_schedule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cassert>
#include <cstdlib>

namespace mirvak::transport::reality {

std::size_t HashSize(Hash h) { return h == Hash::kSHA384 ? 48 : 32; }

const EVP_MD* HashMD(Hash h) { return h == Hash::kSHA384 ? EVP_sha384() : EVP_sha256(); }

base::Bytes HMAC(Hash h, base::ByteView key, base::ByteView data) {
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const std::uint8_t kEmpty = 0;
  if (::HMAC(HashMD(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
             data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n) == nullptr) {
    std::abort();  // only on allocation failure inside the library
  }
  out.resize(n);
  return out;
}

base::Bytes HKDFExtract(Hash h, base::ByteView salt, base::ByteView ikm) {
  if (salt.empty()) {
    const base::Bytes zeros(HashSize(h), 0);
    return HMAC(h, zeros, ikm);
  }
  return HMAC(h, salt, ikm);
}

base::Bytes HKDFExpand(Hash h, base::ByteView prk, base::ByteView info, std::size_t length) {
  const std::size_t hl = HashSize(h);
  assert(length <= 255 * hl);
  base::Bytes out;
  out.reserve(length + hl);
  base::Bytes t;
  base::Bytes block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HMAC(h, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

base::Bytes ExpandLabel(Hash h, base::ByteView secret, std::string_view label,
                        base::ByteView context, std::size_t length) {
  base::Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  constexpr std::string_view kPrefix = "tls13 ";
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HKDFExpand(h, secret, info, length);
}

base::Bytes DeriveSecret(Hash h, base::ByteView secret, std::string_view label,
                         base::ByteView transcriptHash) {
  return ExpandLabel(h, secret, label, transcriptHash, HashSize(h));
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::SetHash(Hash h) {
  assert(ctx_ == nullptr);
  hash_ = h;
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, HashMD(h), nullptr) != 1) std::abort();
  if (!buffered_.empty()) EVP_DigestUpdate(ctx_, buffered_.data(), buffered_.size());
  buffered_.clear();
  buffered_.shrink_to_fit();
}

void Transcript::Add(base::ByteView message) {
  if (ctx_ == nullptr) {
    buffered_.insert(buffered_.end(), message.begin(), message.end());
    return;
  }
  if (!message.empty()) EVP_DigestUpdate(ctx_, message.data(), message.size());
}

base::Bytes Transcript::Current() const {
  assert(ctx_ != nullptr);
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) std::abort();
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  out.resize(n);
  return out;
}

void Transcript::ReplaceWithMessageHash() {
  const base::Bytes h = Current();
  EVP_DigestInit_ex(ctx_, HashMD(hash_), nullptr);
  const std::uint8_t header[4] = {254, 0, 0, static_cast<std::uint8_t>(h.size())};
  EVP_DigestUpdate(ctx_, header, sizeof header);
  EVP_DigestUpdate(ctx_, h.data(), h.size());
}

}  // namespace mirvak::transport::reality
