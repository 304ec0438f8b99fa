/*
 * Encodes credentials as bytes, signs them and encrypts them. The encoders build a body from
 * tagged fields; the sealing functions sign it, append the signature, encrypt both together and
 * put a readable header in front. The issuing functions chain the two steps. Certs take a shorter
 * path: fields and signature stay unencrypted, and the result travels inside a token body as one
 * more field. Failures come back as error results and never as partial output.
 */
#include "token/issue.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/rand.h"
#include "token/primitives.h"
#include "token/verify.h"

namespace mirvak::token {

using base::Error;
using base::Result;
using namespace internal;

namespace {

// Counts binary bytes and equals the limit that OpenAccess applies after decoding; a higher value
// here would issue access keys that it refuses. At the limit, the unpadded base64url text has 3867
// characters.
constexpr std::size_t kMaxCredential = 2900;

Error keyLength(std::string_view what, std::size_t want, std::size_t got) {
  return Error::New(fmt::format("token: {} must be {} bytes, got {}", what, want, got));
}

// A sealed credential longer than a client takes (the text form must fit a link and a QR code).
Error tooLarge(std::size_t size) {
  return Error::New(
      fmt::format("token: body too large ({} bytes, at most {})", size, kMaxCredential));
}

}  // namespace

// A 32-byte key under tag 3 becomes 34 bytes: 3, 32, then the key. The length goes first so that a
// reader can find the next field without knowing the tag.
void AppendField(Bytes& out, std::uint8_t tag, ByteView value) {
  out.push_back(tag);
  base::AppendUvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void AppendTextField(Bytes& out, std::uint8_t tag, std::string_view value) {
  AppendField(out, tag, base::AsBytes(value));
}

// The varint is built apart because its own length has to be written before it: serial 5 under tag
// 1 becomes the bytes 1, 1, 5.
void AppendNumberField(Bytes& out, std::uint8_t tag, std::uint64_t value) {
  Bytes n;
  base::AppendUvarint(n, value);
  AppendField(out, tag, n);
}

static std::uint8_t t(Tag tag) { return static_cast<std::uint8_t>(tag); }
static std::uint8_t t(EndpointTag tag) { return static_cast<std::uint8_t>(tag); }

Bytes EncodeEndpoint(const Endpoint& e) {
  Bytes out;
  AppendTextField(out, t(EndpointTag::kAddr), e.Addr);
  if (!e.Transports.empty()) AppendTextField(out, t(EndpointTag::kTransports), e.Transports);
  // Port 0 stands for "not set"; the reader's record starts at 0 too, so leaving the field out
  // gives the same value.
  if (e.UDPPort != 0) AppendNumberField(out, t(EndpointTag::kUDPPort), e.UDPPort);
  if (e.RealityPub) AppendField(out, t(EndpointTag::kRealityPub), *e.RealityPub);
  // One field per name under the same tag, in list order; an empty list writes nothing.
  for (const std::string& sni : e.SNIs) AppendTextField(out, t(EndpointTag::kSNI), sni);
  if (!e.ShortID.empty()) AppendField(out, t(EndpointTag::kShortID), e.ShortID);
  return out;
}

Bytes EncodeBody(const Token& tok) {
  Bytes out;
  AppendNumberField(out, t(Tag::kSerial), tok.Serial);
  // The cast needs an expiry at or after the epoch, since a negative count would turn into a huge
  // number.
  AppendNumberField(out, t(Tag::kExpiry),
                    static_cast<std::uint64_t>(tok.Expiry.time_since_epoch().count()));
  AppendField(out, t(Tag::kServerPub), tok.ServerPub);
  if (tok.LogPub) AppendField(out, t(Tag::kLogPub), *tok.LogPub);
  // Each endpoint is a field sequence of its own inside one outer field. Its tags overlap the
  // body's in number, and the outer length keeps the two apart.
  for (const Endpoint& e : tok.Endpoints) AppendField(out, t(Tag::kEndpoint), EncodeEndpoint(e));
  if (!tok.Cert.empty()) AppendField(out, t(Tag::kCert), tok.Cert);
  return out;
}

Bytes EncodeAccessBody(const Token& tok, std::string_view subscription, ByteView secret) {
  Bytes out = EncodeBody(tok);
  AppendTextField(out, t(Tag::kSubscription), subscription);
  AppendField(out, t(Tag::kSecret), secret);
  return out;
}

Bytes EncodeCertFields(ByteView directoryPub, std::uint64_t expiryUnix) {
  Bytes out;
  // Certs number their fields separately: 1 and 2 here are not the serial and expiry of a token
  // body.
  AppendField(out, 1, directoryPub);
  AppendNumberField(out, 2, expiryUnix);
  return out;
}

// The result is the version byte 1, the one-time public key (32 bytes), then the encrypted body
// and signature (64) with the AEAD tag (16). A 100-byte body gives 213 bytes, and the longest body
// that fits the limit has 2787.
Result<Bytes> SealToken(ByteView body, ByteView clientPub, ByteView signerSeed,
                        ByteView oneTimePrivate) {
  if (clientPub.size() != 32) return keyLength("client key", 32, clientPub.size());
  if (signerSeed.size() != 32) return keyLength("signing key", 32, signerSeed.size());
  Key32 oneTime{};
  // Set up before the key is filled in, so it covers each return below.
  Wiped wipeOneTime(oneTime);
  if (oneTimePrivate.empty()) {
    base::SecureRandom(oneTime);
  } else if (oneTimePrivate.size() == 32) {
    std::copy(oneTimePrivate.begin(), oneTimePrivate.end(), oneTime.begin());
  } else {
    return keyLength("one-time key", 32, oneTimePrivate.size());
  }
  Result<Key32> oneTimePub = x25519Public(oneTime);
  if (!oneTimePub) return oneTimePub.error();
  std::optional<Key32> shared = x25519(oneTime, clientPub);
  // Fails, among other cases, for a client key that is a low-order point, because x25519 rejects
  // an all-zero result.
  if (!shared) return Error::New("token: key agreement with the client key failed");
  Wiped wipeShared(*shared);
  std::optional<Key32> key = cipherFor(*shared, *oneTimePub, clientPub);
  if (!key) return Error::New("token: key derivation failed");
  Wiped wipeKey(*key);
  // The signed text is built from the client key as well as the body, so the signature belongs to
  // this one recipient.
  std::optional<Bytes> sig = ed25519Sign(signerSeed, tokenSignedText(clientPub, body));
  if (!sig) return Error::New("token: signing failed");

  Bytes plain(body.begin(), body.end());
  plain.insert(plain.end(), sig->begin(), sig->end());
  Bytes out = {1};
  out.insert(out.end(), oneTimePub->begin(), oneTimePub->end());
  const std::uint8_t zeroNonce[kAeadNonceLen] = {};
  // Only the version byte is associated data. The one-time public key needs no place there, since
  // it goes into the key derivation: a changed one leads to another key and the tag fails.
  std::optional<Bytes> sealed = aeadSeal(*key, zeroNonce, ByteView(out).first(1), plain);
  if (!sealed) return Error::New("token: sealing failed");
  out.insert(out.end(), sealed->begin(), sealed->end());
  if (out.size() > kMaxCredential) return tooLarge(out.size());
  return out;
}

// The output is 'A', the key identifier, the nonce (12 bytes), then the encrypted body and
// signature with the tag: 94 bytes more than the body. OpenAccess reads the parts at these fixed
// offsets. The table key serves many credentials, so here the nonce has to differ each time.
Result<Bytes> SealAccessKey(ByteView body, std::uint8_t keyID, ByteView accessKey,
                            ByteView signerSeed, ByteView nonce) {
  if (accessKey.size() != 32) return keyLength("access key", 32, accessKey.size());
  if (signerSeed.size() != 32) return keyLength("signing key", 32, signerSeed.size());
  Bytes out = {'A', keyID};
  if (nonce.empty()) {
    std::uint8_t fresh[kAeadNonceLen];
    base::SecureRandom(fresh);
    out.insert(out.end(), fresh, fresh + kAeadNonceLen);
  } else if (nonce.size() == kAeadNonceLen) {
    out.insert(out.end(), nonce.begin(), nonce.end());
  } else {
    return keyLength("nonce", kAeadNonceLen, nonce.size());
  }
  std::optional<Bytes> sig = ed25519Sign(signerSeed, accessSignedText(body));
  if (!sig) return Error::New("token: signing failed");
  Bytes plain(body.begin(), body.end());
  plain.insert(plain.end(), sig->begin(), sig->end());
  Wiped wipePlain(plain);  // holds the access secret
  // A view into out, valid only until the insert below, which may move the buffer.
  const ByteView head(out);
  std::optional<Bytes> sealed =
      aeadSeal(accessKey, head.subspan(2, kAeadNonceLen), head.first(2), plain);
  if (!sealed) return Error::New("token: sealing failed");
  out.insert(out.end(), sealed->begin(), sealed->end());
  if (out.size() > kMaxCredential) return tooLarge(out.size());
  return out;
}

// Signs the fields as given, without checking what they contain. A reader has to split off the
// last 64 bytes as the signature.
Result<Bytes> SignCert(ByteView fields, ByteView operatorSeed) {
  if (operatorSeed.size() != 32) return keyLength("signing key", 32, operatorSeed.size());
  std::optional<Bytes> sig = ed25519Sign(operatorSeed, certSignedText(fields));
  if (!sig) return Error::New("token: signing failed");
  Bytes out(fields.begin(), fields.end());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

Result<Bytes> MakeCert(ByteView directoryPub, WallTime expiry, ByteView operatorSeed) {
  // Checked here because SignCert sees only encoded bytes and could not tell a short key.
  if (directoryPub.size() != 32) return keyLength("directory key", 32, directoryPub.size());
  return SignCert(
      EncodeCertFields(directoryPub, static_cast<std::uint64_t>(expiry.time_since_epoch().count())),
      operatorSeed);
}

// Leaves the one-time key argument empty, so each call draws a fresh one and the same token sealed
// twice gives different bytes.
Result<Bytes> IssueToken(const Token& tok, ByteView clientPub, ByteView signerSeed) {
  return SealToken(EncodeBody(tok), clientPub, signerSeed);
}

Result<std::string> IssueAccessKey(const Token& tok, std::string_view subscription, ByteView secret,
                                   std::uint8_t keyID, ByteView accessKey, ByteView signerSeed) {
  Bytes body = EncodeAccessBody(tok, subscription, secret);
  Wiped wipeBody(body);
  Result<Bytes> sealed = SealAccessKey(body, keyID, accessKey, signerSeed);
  if (!sealed) return sealed.error();
  return base::Base64URLEncode(*sealed);
}

Result<Key32> Ed25519PublicKey(ByteView seed) {
  if (seed.size() != 32) return keyLength("signing key", 32, seed.size());
  std::optional<Key32> pub = ed25519Public(seed);
  if (!pub) return Error::New("token: bad signing key");
  return *pub;
}

Result<Key32> X25519PublicKey(ByteView privateKey) { return x25519Public(privateKey); }

}  // namespace mirvak::token
