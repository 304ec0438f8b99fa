#include "keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/codec.h"
#include "base/rand.h"
#include "commands.h"
#include "flags.h"
#include "server/keyfile.h"
#include "token/issue.h"

namespace mirvak::app {

bool ParseKeyType(std::string_view text, KeyType& out) {
  if (text == "x25519") {
    out = KeyType::kX25519;
  } else if (text == "ed25519") {
    out = KeyType::kEd25519;
  } else if (text == "symmetric") {
    out = KeyType::kSymmetric;
  } else {
    return false;
  }
  return true;
}

base::Result<std::string> PublicKeyText(KeyType type, const crypto::Key& privateKey) {
  switch (type) {
    case KeyType::kX25519: {
      base::Result<crypto::KeyPair> pair = crypto::KeyPairFromPrivate(privateKey);
      if (!pair) return pair.error();
      std::string text = base::Base64URLEncode(pair->Public);
      OPENSSL_cleanse(pair->Private.data(), pair->Private.size());
      return text;
    }
    case KeyType::kEd25519: {
      base::Result<token::Key32> pub = token::Ed25519PublicKey(privateKey);
      if (!pub) return pub.error();
      return base::Base64URLEncode(*pub);
    }
    case KeyType::kSymmetric:
      break;
  }
  return std::string();
}

void WarnLine(std::string_view line) { WriteLine(stderr, line); }

base::Result<crypto::Key> ReadSecret(const std::string& path) {
  return server::ReadKeyFile(path, WarnLine);
}

base::Error WriteNewKeyFile(const std::string& path, const crypto::Key& key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return base::Error::New("key file " + path + ": already exists");
    return base::Error::New("key file " + path + ": " + std::strerror(errno));
  }
  std::string text = base::Base64URLEncode(key) + "\n";
  std::string reason;
  // The umask may have taken bits away, never added any; make the mode exact.
  if (::fchmod(fd, 0600) != 0) reason = std::strerror(errno);
  std::size_t done = 0;
  while (reason.empty() && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "short write";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (reason.empty() && ::fsync(fd) != 0) reason = std::strerror(errno);
  if (::close(fd) != 0 && reason.empty()) reason = std::strerror(errno);
  OPENSSL_cleanse(text.data(), text.size());
  if (!reason.empty()) {
    ::unlink(path.c_str());
    return base::Error::New("key file " + path + ": " + reason);
  }
  return {};
}

namespace {

constexpr std::string_view kTypeHelp =
    "key type: x25519 (the server's key), ed25519 (a signing key) or symmetric";

}  // namespace

int Pubkey(const Args& args) {
  std::string keyFile;
  std::string type = "x25519";
  FlagSet fs("pubkey");
  fs.String("key-file", &keyFile, "the private key file", "path");
  fs.String("type", &type, "x25519 (the server's key) or ed25519 (a signing key)", "type");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  KeyType kt{};
  if (!ParseKeyType(type, kt) || kt == KeyType::kSymmetric) {
    fs.Fail("-type must be x25519 or ed25519");
    return kExitUsage;
  }
  if (keyFile.empty()) {
    fs.Fail("-key-file is required");
    return kExitUsage;
  }
  base::Result<crypto::Key> key = ReadSecret(keyFile);
  if (!key) {
    WriteLine(stderr, key.error().Message());
    return kExitFailure;
  }
  base::Result<std::string> pub = PublicKeyText(kt, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!pub) {
    WriteLine(stderr, pub.error().Message());
    return kExitFailure;
  }
  WriteLine(stdout, *pub);
  return 0;
}

int Genkey(const Args& args) {
  std::string keyFile;
  std::string type = "x25519";
  FlagSet fs("genkey");
  fs.String("key-file", &keyFile, "the key file to create (never replaced)", "path");
  fs.String("type", &type, std::string(kTypeHelp), "type");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  KeyType kt{};
  if (!ParseKeyType(type, kt)) {
    fs.Fail("-type must be x25519, ed25519 or symmetric");
    return kExitUsage;
  }
  if (keyFile.empty()) {
    fs.Fail("-key-file is required");
    return kExitUsage;
  }
  crypto::Key key{};
  base::SecureRandom(key);
  base::Result<std::string> pub = PublicKeyText(kt, key);
  base::Error err = pub ? WriteNewKeyFile(keyFile, key) : pub.error();
  OPENSSL_cleanse(key.data(), key.size());
  if (err) {
    WriteLine(stderr, err.Message());
    return kExitFailure;
  }
  if (!pub->empty()) WriteLine(stdout, *pub);
  return 0;
}

}  // namespace mirvak::app
