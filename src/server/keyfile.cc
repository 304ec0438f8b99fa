#include "server/keyfile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mirvak::server {

base::Result<crypto::Key> ReadKeyFile(const std::string& path, const base::LogFunc& warn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("key file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Error::New("key file " + path + ": is a directory, not a key file");
  }
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    base::LogTo(warn, "warning: key file {} is accessible by other users (mode {:04o})", path,
                st.st_mode & 07777);
  }
  char buf[128];
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + used, sizeof(buf) - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof(buf)) break;
  }
  ::close(fd);
  std::string_view text(buf, used);
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with("\n")) {
    text.remove_suffix(1);
  }
  base::Result<crypto::Key> key = crypto::DecodeKey(text);
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!key) {
    return base::Error::New("key file " + path +
                            ": want 43 characters of unpadded base64url (a 32-byte key)");
  }
  return key;
}

base::Result<crypto::KeyPair> LoadServerKey(const std::string& path, const base::LogFunc& warn) {
  base::Result<crypto::Key> key = ReadKeyFile(path, warn);
  if (!key) return key.error();
  base::Result<crypto::KeyPair> pair = crypto::KeyPairFromPrivate(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

}  // namespace mirvak::server
