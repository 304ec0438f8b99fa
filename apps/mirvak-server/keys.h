#pragma once

// Key files of the operator: the server's X25519 key, Ed25519 signing seeds, and symmetric
// keys (the access-key encryption key, access secrets). All are 32 bytes stored as 43
// characters of unpadded base64url and a newline.

#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "crypto/key.h"

namespace mirvak::app {

enum class KeyType { kX25519, kEd25519, kSymmetric };

// "x25519", "ed25519" or "symmetric".
bool ParseKeyType(std::string_view text, KeyType& out);

// The public key text of a private key: X25519 of the base point, or the Ed25519 public
// key of a seed. Symmetric keys have none (an empty text).
base::Result<std::string> PublicKeyText(KeyType type, const crypto::Key& privateKey);

// Creates a key file holding key, readable and writable by its owner only (mode 0600).
// Never replaces a file: fails with "key file PATH: already exists" (or the system's
// reason); a partly written file is removed.
base::Error WriteNewKeyFile(const std::string& path, const crypto::Key& key);

// Reads a secret key file; warnings about loose permissions go to standard error.
base::Result<crypto::Key> ReadSecret(const std::string& path);

// A plain warning line on standard error (one-shot commands have no log prefix).
void WarnLine(std::string_view line);

}  // namespace mirvak::app
