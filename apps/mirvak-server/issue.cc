// `mirvak-server issue`: tokens for one client key, access keys, and directory certs, made
// with the token package's issuing side and printed as their text forms. Secret inputs (the
// signing key, the access-key encryption key, the access secret) come from key files only.
#include "token/issue.h"

#include <openssl/crypto.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/strconv.h"
#include "commands.h"
#include "core/config.h"
#include "flags.h"
#include "keys.h"
#include "server/destination.h"
#include "token/token.h"

namespace mirvak::app {

namespace {

constexpr std::string_view kIssueUsage = "usage: mirvak-server issue token|access|cert [flags]";
constexpr std::int64_t kDefaultValidity = 30 * 86400;

// Wipes a key when it goes out of scope.
struct wipedKey {
  crypto::Key k{};
  ~wipedKey() { OPENSSL_cleanse(k.data(), k.size()); }
};

bool decodePub(std::string_view text, token::Key32& out) {
  base::Result<token::Key32> k = token::DecodeKeyText(text);
  if (!k) return false;
  out = *k;
  return true;
}

// One endpoint: "HOST:PORT" then ";key=value" items: transports=udp,tcp, udp-port=N,
// reality-pub=KEY, sni=NAME (repeatable), short-id=HEX. An empty text when it is good.
std::string parseEndpoint(std::string_view text, token::Endpoint& e) {
  std::size_t semi = text.find(';');
  std::string_view addr = text.substr(0, semi);
  if (base::Result<server::Destination> d = server::SplitHostPort(addr); !d) {
    return d.error().Message();
  }
  e.Addr = std::string(addr);
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return "item " + base::Quote(item) + ": want key=value";
    std::string_view k = item.substr(0, eq);
    std::string_view v = item.substr(eq + 1);
    if (k == "transports") {
      e.Transports = std::string(v);
    } else if (k == "udp-port") {
      std::int64_t port = 0;
      if (!ParseInt(v, port) || port < 1 || port > 65535) return "udp-port must be 1 to 65535";
      e.UDPPort = static_cast<std::uint32_t>(port);
    } else if (k == "reality-pub") {
      token::Key32 key{};
      if (!decodePub(v, key)) return "reality-pub must be a 32-byte key text";
      e.RealityPub = key;
    } else if (k == "sni") {
      if (v.empty()) return "sni must not be empty";
      e.SNIs.emplace_back(v);
    } else if (k == "short-id") {
      base::Result<base::Bytes> id = base::HexDecode(v);
      if (!id || id->size() > 8) return "short-id must be at most 16 hex digits (8 bytes)";
      e.ShortID = std::move(*id);
    } else {
      return "unknown item " + base::Quote(k);
    }
  }
  return "";
}

// The directory key a cert names (its first tag-1 field of 32 bytes), if it has one.
std::optional<token::Key32> certKey(base::ByteView cert) {
  if (cert.size() < 64) return std::nullopt;
  base::ByteView fields = cert.first(cert.size() - 64);
  while (!fields.empty()) {
    const std::uint8_t tag = fields[0];
    std::size_t used = 0;
    std::optional<std::uint64_t> n = base::ReadUvarint(fields.subspan(1), used);
    if (!n || *n > fields.size() - 1 - used) return std::nullopt;
    base::ByteView value = fields.subspan(1 + used, static_cast<std::size_t>(*n));
    if (tag == 1 && value.size() == 32) {
      token::Key32 k{};
      std::copy(value.begin(), value.end(), k.begin());
      return k;
    }
    fields = fields.subspan(1 + used + value.size());
  }
  return std::nullopt;
}

// Settings shared by tokens and access keys: the server description, the validity and the
// signer.
struct common {
  std::string signingKeyFile;
  std::string serverPub;
  std::string serverKeyFile;
  std::vector<std::string> endpoints;
  std::int64_t serial = 0;
  std::string valid;
  std::int64_t expiry = 0;
  std::string logPub;
  std::string cert;

  void add(FlagSet& fs) {
    fs.String("signing-key-file", &signingKeyFile,
              "file with the Ed25519 signing seed (the operator's, or a directory's with -cert)",
              "path");
    fs.String("server-pub", &serverPub, "the server's public key text", "key");
    fs.String("server-key-file", &serverKeyFile,
              "the server's key file (its public key is used instead of -server-pub)", "path");
    fs.List("endpoint", &endpoints,
            "a server: HOST:PORT[;transports=udp,tcp][;udp-port=N][;reality-pub=KEY][;sni=NAME]"
            "...[;short-id=HEX]",
            "endpoint");
    fs.Int("serial", &serial, "serial number, above 0");
    fs.String("valid", &valid, "validity from now, e.g. 720h or 30d (default 30d)", "duration");
    fs.Int("expiry", &expiry, "expiry as Unix seconds (instead of -valid)");
    fs.String("log-pub", &logPub, "the telemetry log public key text (optional)", "key");
    fs.String("cert", &cert, "directory cert text, when a directory key signs", "text");
  }
};

// The validity end from -valid / -expiry; an error text for the usage message.
std::string expiryOf(const FlagSet& fs, const std::string& valid, std::int64_t expiry,
                     token::WallTime& out) {
  if (fs.Seen("valid") && fs.Seen("expiry")) return "give -valid or -expiry, not both";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::int64_t at = 0;
  if (fs.Seen("expiry")) {
    at = expiry;
  } else {
    std::int64_t d = kDefaultValidity;
    if (fs.Seen("valid") && !ParseDurationSeconds(valid, d)) {
      return "invalid value " + base::Quote(valid) +
             " for flag -valid: want a duration such as 720h or 30d";
    }
    at = now.time_since_epoch().count() + std::min<std::int64_t>(d, std::int64_t{1} << 41);
  }
  if (at <= now.time_since_epoch().count()) return "the expiry is not in the future";
  if (static_cast<std::uint64_t>(at) > token::kMaxExpiry)
    return "the expiry is beyond 2^40 seconds";
  out = token::WallTime(std::chrono::seconds(at));
  return "";
}

// Fills the token's server part. A usage error yields 2, a file error 1; -1 when good.
int fillToken(const FlagSet& fs, const common& c, token::Token& t) {
  if (c.signingKeyFile.empty()) return usageError(fs, "-signing-key-file is required");
  if (c.serial <= 0) return usageError(fs, "-serial is required and must be above 0");
  t.Serial = static_cast<std::uint64_t>(c.serial);
  if (std::string e = expiryOf(fs, c.valid, c.expiry, t.Expiry); !e.empty()) {
    return usageError(fs, e);
  }
  if (c.serverPub.empty() == c.serverKeyFile.empty()) {
    return usageError(fs, "give one of -server-pub and -server-key-file");
  }
  if (!c.serverPub.empty()) {
    if (!decodePub(c.serverPub, t.ServerPub)) {
      return usageError(fs, "-server-pub must be a 32-byte key text");
    }
  } else {
    base::Result<crypto::Key> k = ReadSecret(c.serverKeyFile);
    if (!k) return failure(k.error().Message());
    base::Result<crypto::KeyPair> pair = crypto::KeyPairFromPrivate(*k);
    OPENSSL_cleanse(k->data(), k->size());
    if (!pair) return failure(pair.error().Message());
    t.ServerPub = pair->Public;
    OPENSSL_cleanse(pair->Private.data(), pair->Private.size());
  }
  if (!c.logPub.empty()) {
    token::Key32 k{};
    if (!decodePub(c.logPub, k)) return usageError(fs, "-log-pub must be a 32-byte key text");
    t.LogPub = k;
  }
  if (c.endpoints.empty()) return usageError(fs, "at least one -endpoint is required");
  for (const std::string& desc : c.endpoints) {
    token::Endpoint e;
    if (std::string err = parseEndpoint(desc, e); !err.empty()) {
      return usageError(fs, "-endpoint " + base::Quote(desc) + ": " + err);
    }
    t.Endpoints.push_back(std::move(e));
  }
  if (!c.cert.empty()) {
    base::Result<base::Bytes> cert = base::Base64URLDecode(c.cert);
    if (!cert || cert->size() < 64) return usageError(fs, "-cert must be a directory cert text");
    t.Cert = std::move(*cert);
  }
  // Sign nothing that a client would refuse: the client's own dial-list check, its message.
  if (base::Error e = core::CheckTokenEndpoints(t)) return failure(e.Message());
  return -1;
}

// Reads the signing seed and, with a cert, checks that the cert names this signer (a token
// signed by another key would be refused by every client).
int readSigner(const common& c, const token::Token& t, wipedKey& seed) {
  base::Result<crypto::Key> k = ReadSecret(c.signingKeyFile);
  if (!k) return failure(k.error().Message());
  seed.k = *k;
  OPENSSL_cleanse(k->data(), k->size());
  if (!t.Cert.empty()) {
    base::Result<token::Key32> pub = token::Ed25519PublicKey(seed.k);
    if (!pub) return failure(pub.error().Message());
    if (certKey(t.Cert) != *pub) {
      WriteLine(stderr, "issue: the cert is not for the key in " + c.signingKeyFile);
      return kExitFailure;
    }
  }
  return -1;
}

int issueToken(const Args& args) {
  common c;
  std::string client;
  FlagSet fs("issue token");
  c.add(fs);
  fs.String("client", &client, "the client's X25519 public key text", "key");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  token::Key32 clientPub{};
  if (client.empty()) return usageError(fs, "-client is required");
  if (!decodePub(client, clientPub)) return usageError(fs, "-client must be a 32-byte key text");
  token::Token t;
  if (int rc = fillToken(fs, c, t); rc >= 0) return rc;
  wipedKey seed;
  if (int rc = readSigner(c, t, seed); rc >= 0) return rc;
  base::Result<base::Bytes> sealed = token::IssueToken(t, clientPub, seed.k);
  if (!sealed) return failure(sealed.error().Message());
  WriteLine(stdout, base::Base64URLEncode(*sealed));
  return 0;
}

int issueAccess(const Args& args) {
  common c;
  std::string accessKeyFile;
  std::int64_t keyID = 1;
  std::string subscription;
  std::string secretFile;
  bool uri = false;
  FlagSet fs("issue access");
  c.add(fs);
  fs.String("access-key-file", &accessKeyFile,
            "file with the access-key encryption key of the apps' build settings", "path");
  fs.Int("key-id", &keyID, "the identifier of that key in the apps' table (0 to 255)");
  fs.String("subscription", &subscription, "the subscription identifier", "id");
  fs.String("secret-file", &secretFile, "file with the subscription's access secret", "path");
  fs.Bool("uri", &uri, "print the key as a mirvak://sub/ link");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  if (accessKeyFile.empty()) return usageError(fs, "-access-key-file is required");
  if (keyID < 0 || keyID > 255) return usageError(fs, "-key-id must be 0 to 255");
  if (subscription.empty()) return usageError(fs, "-subscription is required");
  if (secretFile.empty()) return usageError(fs, "-secret-file is required");
  token::Token t;
  if (int rc = fillToken(fs, c, t); rc >= 0) return rc;
  wipedKey seed;
  if (int rc = readSigner(c, t, seed); rc >= 0) return rc;
  wipedKey accessKey;
  wipedKey secret;
  for (auto [path, out] :
       {std::pair{&accessKeyFile, &accessKey}, std::pair{&secretFile, &secret}}) {
    base::Result<crypto::Key> k = ReadSecret(*path);
    if (!k) return failure(k.error().Message());
    out->k = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }
  base::Result<std::string> text = token::IssueAccessKey(
      t, subscription, secret.k, static_cast<std::uint8_t>(keyID), accessKey.k, seed.k);
  if (!text) return failure(text.error().Message());
  WriteLine(stdout, (uri ? "mirvak://sub/" : "") + *text);
  return 0;
}

int issueCert(const Args& args) {
  std::string signingKeyFile;
  std::string directoryPub;
  std::string valid;
  std::int64_t expiry = 0;
  FlagSet fs("issue cert");
  fs.String("signing-key-file", &signingKeyFile, "file with the operator's Ed25519 signing seed",
            "path");
  fs.String("directory-pub", &directoryPub, "the directory's Ed25519 public key text", "key");
  fs.String("valid", &valid, "validity from now, e.g. 720h or 30d (default 30d)", "duration");
  fs.Int("expiry", &expiry, "expiry as Unix seconds (instead of -valid)");
  if (std::optional<int> done = ParseFlags(fs, args)) return *done;
  if (signingKeyFile.empty()) return usageError(fs, "-signing-key-file is required");
  token::Key32 dir{};
  if (directoryPub.empty()) return usageError(fs, "-directory-pub is required");
  if (!decodePub(directoryPub, dir))
    return usageError(fs, "-directory-pub must be a 32-byte key text");
  token::WallTime until{};
  if (std::string e = expiryOf(fs, valid, expiry, until); !e.empty()) return usageError(fs, e);
  base::Result<crypto::Key> seed = ReadSecret(signingKeyFile);
  if (!seed) return failure(seed.error().Message());
  base::Result<base::Bytes> cert = token::MakeCert(dir, until, *seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!cert) return failure(cert.error().Message());
  WriteLine(stdout, base::Base64URLEncode(*cert));
  return 0;
}

}  // namespace

int Issue(const Args& args) {
  if (args.empty()) {
    WriteLine(stderr, kIssueUsage);
    return kExitUsage;
  }
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "token") return issueToken(rest);
  if (args[0] == "access") return issueAccess(rest);
  if (args[0] == "cert") return issueCert(rest);
  WriteLine(stderr, "issue: unknown kind " + base::Quote(args[0]));
  WriteLine(stderr, kIssueUsage);
  return kExitUsage;
}

}  // namespace mirvak::app
