#pragma once

#include <string>

#include "base/log.h"
#include "base/result.h"
#include "crypto/key.h"

namespace mirvak::server {

// Reads a 32-byte secret key stored as 43 characters of unpadded base64url, optionally
// followed by one newline. Secrets never travel on the command line; `warn` is told when
// the file can be read or written by users other than its owner. Errors name the file but
// never show its content.
base::Result<crypto::Key> ReadKeyFile(const std::string& path, const base::LogFunc& warn);

// The server's static X25519 key pair from its key file.
base::Result<crypto::KeyPair> LoadServerKey(const std::string& path, const base::LogFunc& warn);

}  // namespace mirvak::server
