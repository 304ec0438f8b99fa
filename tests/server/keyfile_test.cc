/*
 * Checks that a server key is read from a text file: the accepted line endings, the warning about
 * loose permissions and the exact error texts. Each test writes a file with writeFile, reads it
 * back through LoadServerKey or ReadKeyFile, and compares the result; warnings are collected
 * through a callback.
 */
#include "server/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"

namespace mirvak::server {
namespace {

// The Noise vector's responder key pair (RFC 7748 test vector style values).
const char* kPrivHex = "6bd0359a2c699765c9c62cfbef1d1a6177eed2fe29f464272ab4f13e554d3ab4";
const char* kPubHex = "f82a24cbb68258df86282560c90b438a9385c0e22375f2ad94fabfbe19ed1056";

// The stream is a temporary, so the file is flushed and closed before chmod runs. chmod is not
// narrowed by the umask, so a mode of 0644 really is 0644 on disk. Truncation lets a loop reuse
// one name.
std::string writeFile(const std::string& name, const std::string& content, mode_t mode) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(KeyFileTest, ReadsKeyWithOrWithoutNewline) {
  base::Bytes priv = *base::HexDecode(kPrivHex);
  std::string text = base::Base64URLEncode(priv);
  for (const std::string& suffix : {std::string(), std::string("\n"), std::string("\r\n")}) {
    std::vector<std::string> warnings;
    std::string path = writeFile("key_ok", text + suffix, 0600);
    base::Result<crypto::KeyPair> kp =
        LoadServerKey(path, [&](std::string_view l) { warnings.emplace_back(l); });
    ASSERT_TRUE(kp) << kp.error().Message();
    // The file holds just the private half, so a match here proves that the public half was
    // derived from it.
    EXPECT_EQ(base::HexEncode(kp->Public), kPubHex);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(KeyFileTest, WarnsWhenOthersCanRead) {
  base::Bytes priv = *base::HexDecode(kPrivHex);
  std::string path = writeFile("key_open", base::Base64URLEncode(priv) + "\n", 0644);
  std::vector<std::string> warnings;
  ASSERT_TRUE(ReadKeyFile(path, [&](std::string_view l) { warnings.emplace_back(l); }));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "warning: key file " + path + " is accessible by other users (mode 0644)");
}

TEST(KeyFileTest, RejectsBadContentWithoutShowingIt) {
  const char* contents[] = {"", "short", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", "secret secret\n\n"};
  for (const char* c : contents) {
    std::string path = writeFile("key_bad", c, 0600);
    base::Result<crypto::Key> k = ReadKeyFile(path, nullptr);
    ASSERT_FALSE(k) << c;
    // Comparing the whole message shows that it carries the path and the expected form but nothing
    // of the file's content.
    EXPECT_EQ(k.error().Message(),
              "key file " + path + ": want 43 characters of unpadded base64url (a 32-byte key)");
  }
  base::Result<crypto::Key> missing = ReadKeyFile("/nonexistent/key", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key file /nonexistent/key: No such file or directory");
}

}  // namespace
}  // namespace mirvak::server
