#pragma once

// The operator's side of the credentials: encoding token bodies and cert fields, sealing
// and signing tokens, access keys and directory certs. Used by the operator tooling and by
// tests. Signing keys are 32-byte Ed25519 seeds; a directory key signs only together with
// a cert that the operator made for it (put the cert into the token's Cert field).
//
// All functions are thread-safe. Secrets passed in are not kept; copies made inside are
// wiped.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "token/token.h"

namespace mirvak::token {

// Field tags of a token body.
enum class Tag : std::uint8_t {
  kSerial = 1,
  kExpiry = 2,
  kServerPub = 3,
  kLogPub = 4,
  kEndpoint = 5,
  kCert = 6,
  kSubscription = 7,  // access keys only
  kSecret = 8,        // access keys only
};
// Field tags of an endpoint.
enum class EndpointTag : std::uint8_t {
  kAddr = 1,
  kTransports = 2,
  kUDPPort = 3,
  kRealityPub = 4,
  kSNI = 5,
  kShortID = 6,
};

// One field: tag byte, unsigned varint length, value.
void AppendField(Bytes& out, std::uint8_t tag, ByteView value);
void AppendTextField(Bytes& out, std::uint8_t tag, std::string_view value);
// A number field: the value is the number's varint.
void AppendNumberField(Bytes& out, std::uint8_t tag, std::uint64_t value);

// An endpoint's field sequence, in tag order; empty optional fields are left out.
Bytes EncodeEndpoint(const Endpoint& e);
// A token body, fields in tag order: serial, expiry, server key, log key (when set), the
// endpoints, the cert (when set).
Bytes EncodeBody(const Token& t);
// An access key's body: the token body, then the subscription identifier and the secret.
Bytes EncodeAccessBody(const Token& t, std::string_view subscription, ByteView secret);
// A directory cert's fields: the directory key and the expiry in Unix seconds.
Bytes EncodeCertFields(ByteView directoryPub, std::uint64_t expiryUnix);

// Seals a token body for the client whose X25519 public key is `clientPub`, signed with
// `signerSeed`. `oneTimePrivate` (32 bytes) fixes the one-time key for reproducible test
// output; empty draws a fresh one, which is what issuing must do: the AEAD nonce is
// fixed, so a one-time key must never seal two bodies. Fails on keys of the wrong length.
base::Result<Bytes> SealToken(ByteView body, ByteView clientPub, ByteView signerSeed,
                              ByteView oneTimePrivate = {});
// Seals an access-key body under table key `accessKey` (identifier `keyID`), signed with
// `signerSeed`. `nonce` (12 bytes) fixes the nonce for reproducible test output; empty
// draws a fresh one, as issuing must.
base::Result<Bytes> SealAccessKey(ByteView body, std::uint8_t keyID, ByteView accessKey,
                                  ByteView signerSeed, ByteView nonce = {});
// Signs cert fields with the operator's seed: fields followed by the signature.
base::Result<Bytes> SignCert(ByteView fields, ByteView operatorSeed);
// A directory cert for `directoryPub` valid until `expiry`.
base::Result<Bytes> MakeCert(ByteView directoryPub, WallTime expiry, ByteView operatorSeed);

// Encodes and seals a token in one step.
base::Result<Bytes> IssueToken(const Token& t, ByteView clientPub, ByteView signerSeed);
// Encodes and seals an access key and returns its text form (unpadded base64url).
base::Result<std::string> IssueAccessKey(const Token& t, std::string_view subscription,
                                         ByteView secret, std::uint8_t keyID, ByteView accessKey,
                                         ByteView signerSeed);

// The public halves of private keys.
base::Result<Key32> Ed25519PublicKey(ByteView seed);
base::Result<Key32> X25519PublicKey(ByteView privateKey);

}  // namespace mirvak::token
