#pragma once

// Shared steps of opening and issuing credentials. Internal to the token library.

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "token/token.h"

namespace mirvak::token::internal {

// Checks `signature` over `signedText` with the operator key, or with the directory key of
// a cert found in `body` (opened with the operator key and `now`; its error is returned).
// Fails with "token: bad signature".
base::Error verify(ByteView signedText, ByteView signature, ByteView body, ByteView operatorPub,
                   WallTime now);

// The bytes a token's signature covers: label, the client's public key, the body.
Bytes tokenSignedText(ByteView clientPub, ByteView body);
// The bytes an access key's signature covers: label, the body.
Bytes accessSignedText(ByteView body);
// The bytes a directory cert's signature covers: label, the fields.
Bytes certSignedText(ByteView fields);
// The token's ChaCha20-Poly1305 key from the X25519 shared secret: HKDF-SHA256 with the
// one-time key and the client key as salt and "mirvak token key" as info.
std::optional<Key32> cipherFor(ByteView shared, ByteView oneTimePub, ByteView clientPub);
// X25519 of a private key and the base point; a key that is not 32 bytes fails with
// "bad scalar length: N, expected 32".
base::Result<Key32> x25519Public(ByteView privateKey);
// True when now is set and not before expiry.
bool expired(WallTime now, WallTime expiry);
base::Error damaged();

}  // namespace mirvak::token::internal
