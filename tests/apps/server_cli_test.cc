// The mirvak-server command line, run as the built program: usage errors and exit statuses,
// key files, and the credentials that `issue` prints, opened by the client's own readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/rand.h"
#include "core/config.h"
#include "crypto/key.h"
#include "mirvak/build_settings.h"
#include "run_program.h"
#include "token/issue.h"
#include "token/token.h"

namespace mirvak {
namespace {

using testing::HasSubstr;
using testing_util::RunProgram;
using testing_util::RunResult;

const std::string kProgram = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";
const std::string kUsage =
    "usage: mirvak-server serve -key-file PATH [flags] | pubkey -key-file PATH | genkey -key-file "
    "PATH | issue token|access|cert [flags] | logs -key-file PATH FILE|DIR... | version\n";

const nlohmann::json& fixtureKeys() {
  static const nlohmann::json v = [] {
    std::ifstream in(MIRVAK_SOURCE_DIR "/tests/fixtures/keys.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-cli-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A key file holding key as the programs write it.
std::string keyFile(const TempDir& dir, const std::string& name, base::ByteView key) {
  const std::string p = dir / name;
  writeFile(p, base::Base64URLEncode(key) + "\n");
  return p;
}

crypto::Key randomKey() {
  crypto::Key k{};
  base::SecureRandom(k);
  return k;
}

std::string keyText(base::ByteView k) { return base::Base64URLEncode(k); }

// The operator's signing seed of the build settings (its private half is a test fixture).
std::string operatorSeedFile(const TempDir& dir) {
  auto seed = base::HexDecode(fixtureKeys()["operator_ed25519_seed"].get<std::string>());
  EXPECT_TRUE(seed.ok());
  return keyFile(dir, "operator.key", *seed);
}

token::Key32 operatorPub() { return token::BuiltInOperatorKey(); }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

token::WallTime now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// ---- usage and statuses ----

struct CliCase {
  const char* name;
  std::vector<std::string> args;  // "{key}" is replaced by a good key file, "{dir}" by the dir
  int status;
  std::string errHas;  // text standard error must contain
};

TEST(ServerCli, UsageErrorsAndFailures) {
  TempDir dir;
  const std::string key = keyFile(dir, "server.key", randomKey());
  writeFile(dir / "bad.key", "not a key\n");
  writeFile(dir / "unknown.json", R"({"key_file":"server.key","udp":["127.0.0.1:0"],"upd":[]})");
  writeFile(dir / "typed.json", R"({"key_file":"server.key","udp":"127.0.0.1:0"})");
  writeFile(dir / "code.json",
            R"({"key_file":"server.key","udp":["127.0.0.1:0"],"register_code":4})");
  writeFile(dir / "notjson.json", "{");
  writeFile(dir / "afile", "x");
  const std::vector<CliCase> cases = {
      {"unknown command", {"bogus"}, 2, kUsage},
      {"serve without key file", {"serve", "-udp", "127.0.0.1:0"}, 2, "-key-file is required"},
      {"serve without listeners",
       {"serve", "-key-file", "{key}"},
       2,
       "at least one -udp, -tcp or -reality listen address is required"},
      {"undefined flag",
       {"serve", "-nope"},
       2,
       "flag provided but not defined: -nope\nUsage of serve:"},
      {"missing value", {"serve", "-udp"}, 2, "flag needs an argument: -udp"},
      {"bad flag syntax", {"serve", "---udp"}, 2, "bad flag syntax: ---udp"},
      {"extra argument",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:0", "extra"},
       2,
       "unexpected argument extra"},
      {"register code out of range",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:0", "-register-code", "4"},
       2,
       "invalid value \"4\" for flag -register-code: want 0 or a reset code from 5 to 9"},
      {"emergency code not a number",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:0", "-emergency-code=x"},
       2,
       "invalid value \"x\" for flag -emergency-code: parse error"},
      {"congestion controller not a name",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-tcp-congestion", "../bbr"},
       2,
       "invalid value \"../bbr\" for flag -tcp-congestion: want a controller name like bbr"},
      {"no sessions allowed",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:0", "-max-sessions", "0"},
       2,
       "invalid value \"0\" for flag -max-sessions: want 1 to 1000000"},
      {"handshake rate too high",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:0", "-handshake-rate=1000001"},
       2,
       "invalid value \"1000001\" for flag -handshake-rate: want 1 to 1000000"},
      {"bad boolean",
       {"serve", "-allow-private=maybe"},
       2,
       "invalid boolean value \"maybe\" for -allow-private: parse error"},
      {"missing key file",
       {"serve", "-key-file", "{dir}/none.key", "-udp", "127.0.0.1:0"},
       1,
       "key file {dir}/none.key: No such file or directory"},
      {"pubkey of a directory",
       {"pubkey", "-key-file", "{dir}/."},
       1,
       "key file {dir}/.: is a directory, not a key file"},
      {"malformed key file",
       {"serve", "-key-file", "{dir}/bad.key", "-udp", "127.0.0.1:0"},
       1,
       "key file {dir}/bad.key: want 43 characters of unpadded base64url (a 32-byte key)"},
      {"unbindable address",
       {"serve", "-key-file", "{key}", "-udp", "127.0.0.1:99999"},
       1,
       "listen udp 127.0.0.1:99999"},
      {"bad rewrite",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-rewrite", "nope"},
       1,
       "rewrite \"nope\": want FROM=TO"},
      {"bad not-listed entry",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-not-listed", "{dir}/none"},
       1,
       "not-listed \"{dir}/none\": neither a public key text nor a readable file of keys"},
      {"not-listed file with a bad line",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-not-listed", "{dir}/bad.key"},
       1,
       "not-listed {dir}/bad.key line 1: "},
      {"missing answers",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-answers", "{dir}/a.json"},
       1,
       "answers {dir}/a.json: cannot read: open {dir}/a.json: no such file or directory"},
      {"missing config",
       {"serve", "-config", "{dir}/none.json"},
       1,
       "config {dir}/none.json: cannot read: open {dir}/none.json: no such file or directory"},
      {"unknown config setting",
       {"serve", "-config", "{dir}/unknown.json"},
       1,
       "config {dir}/unknown.json: unknown setting \"upd\""},
      {"wrongly typed config setting",
       {"serve", "-config", "{dir}/typed.json"},
       1,
       "config {dir}/typed.json: setting \"udp\" must be a list of strings"},
      {"config code out of range",
       {"serve", "-config", "{dir}/code.json"},
       1,
       "setting \"register_code\" must be 0 or a reset code from 5 to 9"},
      {"config not JSON",
       {"serve", "-config", "{dir}/notjson.json"},
       1,
       "config {dir}/notjson.json: unexpected end of JSON input"},
      {"logs dir is a file",
       {"serve", "-key-file", "{key}", "-tcp", "127.0.0.1:0", "-logs-dir", "{dir}/afile"},
       1,
       "logs dir {dir}/afile: not a directory"},
      {"pubkey without key file", {"pubkey"}, 2, "-key-file is required\nUsage of pubkey:"},
      {"pubkey of a symmetric key",
       {"pubkey", "-key-file", "{key}", "-type", "symmetric"},
       2,
       "-type must be x25519 or ed25519"},
      {"pubkey of a missing file",
       {"pubkey", "-key-file", "{dir}/none.key"},
       1,
       "key file {dir}/none.key: No such file or directory"},
      {"genkey of an unknown type",
       {"genkey", "-key-file", "{dir}/n.key", "-type", "rsa"},
       2,
       "-type must be x25519, ed25519 or symmetric"},
      {"genkey over an existing file",
       {"genkey", "-key-file", "{key}"},
       1,
       "key file {key}: already exists"},
      {"issue without a kind",
       {"issue"},
       2,
       "usage: mirvak-server issue token|access|cert [flags]"},
      {"issue of an unknown kind", {"issue", "deed"}, 2, "issue: unknown kind \"deed\""},
  };
  const std::string d = dir / "";
  auto subst = [&](std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{key}", key}, {"{dir}/", d}}) {
      for (std::size_t at; (at = s.find(from)) != std::string::npos;)
        s.replace(at, from.size(), to);
    }
    return s;
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(subst(a));
    RunResult r = RunProgram(kProgram, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(subst(c.errHas)));
    EXPECT_EQ(r.out, "");
  }
  // A refused genkey leaves the existing file as it was.
  std::ifstream in(key);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content.size(), 44u);
}

TEST(ServerCli, NoArgumentsHelpAndVersion) {
  RunResult r = RunProgram(kProgram, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kUsage);
  r = RunProgram(kProgram, {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(build::kVersion) + "\n");
  // A stray argument is a malformed command line, as for every other command.
  r = RunProgram(kProgram, {"version", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("version takes no arguments, got \"x\""));
  // Asking for help is not an error: the usage line on standard output, status 0.
  for (const char* help : {"-h", "-help", "--help", "help"}) {
    r = RunProgram(kProgram, {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, kUsage) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  for (const char* cmd : {"serve", "pubkey", "genkey"}) {
    r = RunProgram(kProgram, {cmd, "-h"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_THAT(r.err, HasSubstr(std::string("Usage of ") + cmd + ":\n  -")) << cmd;
  }
  r = RunProgram(kProgram, {"serve", "-help"});
  for (const char* flag :
       {"-allow-private\n", "-answers file", "-config file", "-emergency-code int",
        "-key-file path", "-logs-dir dir", "-not-listed key|file", "-register-code int",
        "-rewrite FROM=TO", "-tcp host:port", "-udp host:port"}) {
    EXPECT_THAT(r.err, HasSubstr(std::string("  ") + flag)) << flag;
  }
}

// ---- key files ----

TEST(ServerCli, GenkeyAndPubkey) {
  TempDir dir;
  struct Case {
    const char* type;
    bool hasPublic;
  };
  for (Case c : {Case{"x25519", true}, Case{"ed25519", true}, Case{"symmetric", false}}) {
    SCOPED_TRACE(c.type);
    const std::string p = dir / (std::string(c.type) + ".key");
    RunResult g = RunProgram(kProgram, {"genkey", "-key-file", p, "-type", c.type});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.err, "");
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(text.size(), 44u);
    ASSERT_EQ(text.back(), '\n');
    auto priv = crypto::DecodeKey(text.substr(0, 43));
    ASSERT_TRUE(priv.ok());
    if (!c.hasPublic) {
      EXPECT_EQ(g.out, "");
      continue;
    }
    // The printed public key is the one of the stored private key.
    std::string want;
    if (std::string(c.type) == "x25519") {
      want = keyText(crypto::KeyPairFromPrivate(*priv)->Public);
    } else {
      want = keyText(*token::Ed25519PublicKey(*priv));
    }
    EXPECT_EQ(g.out, want + "\n");
    RunResult pk = RunProgram(kProgram, {"pubkey", "-key-file", p, "-type", c.type});
    EXPECT_EQ(pk.status, 0);
    EXPECT_EQ(pk.out, want + "\n");
    EXPECT_EQ(pk.err, "");
  }
  // Two keys made one after the other differ.
  RunResult a = RunProgram(kProgram, {"pubkey", "-key-file", dir / "x25519.key"});
  RunProgram(kProgram, {"genkey", "-key-file", dir / "other.key"});
  RunResult b = RunProgram(kProgram, {"pubkey", "-key-file", dir / "other.key"});
  EXPECT_NE(a.out, b.out);
}

TEST(ServerCli, PubkeyOfAKnownKeyAndLooseModeWarning) {
  TempDir dir;
  crypto::Key priv{};
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string want = keyText(crypto::KeyPairFromPrivate(priv)->Public) + "\n";
  const std::string text = keyText(priv);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool warns;
  };
  for (const Case& c :
       {Case{"newline", text + "\n", 0600, false}, Case{"no newline", text, 0400, false},
        Case{"crlf", text + "\r\n", 0600, false}, Case{"group readable", text + "\n", 0640, true},
        Case{"world readable", text + "\n", 0644, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = dir / "k";
    std::filesystem::remove(p);
    writeFile(p, c.content, c.mode);
    RunResult r = RunProgram(kProgram, {"pubkey", "-key-file", p});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(r.err, c.warns ? "warning: key file " + p + " is accessible by other users (mode " +
                                   mode + ")\n"
                             : "");
    // The key itself never shows on standard error.
    EXPECT_THAT(r.err, testing::Not(HasSubstr(text)));
  }
}

// ---- issue ----

// The fields every issued credential in these tests carries.
std::vector<std::string> serverFlags(const std::string& serverKey, const std::string& serial) {
  return {"-server-key-file",
          serverKey,
          "-serial",
          serial,
          "-endpoint",
          "203.0.113.5:443;transports=udp,tcp;udp-port=4433;sni=a.example;sni=b.example;short-id="
          "0a0b0c",
          "-endpoint",
          "[2001:db8::5]:8443;transports=tcp"};
}

void expectServerFields(const token::Token& t, const crypto::Key& serverPriv,
                        std::uint64_t serial) {
  EXPECT_EQ(t.Serial, serial);
  EXPECT_EQ(t.ServerPub, crypto::KeyPairFromPrivate(serverPriv)->Public);
  ASSERT_EQ(t.Endpoints.size(), 2u);
  EXPECT_EQ(t.Endpoints[0].Addr, "203.0.113.5:443");
  EXPECT_EQ(t.Endpoints[0].Transports, "udp,tcp");
  EXPECT_EQ(t.Endpoints[0].UDPPort, 4433u);
  EXPECT_EQ(t.Endpoints[0].SNIs, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(t.Endpoints[0].ShortID, (base::Bytes{0x0a, 0x0b, 0x0c}));
  EXPECT_FALSE(t.Endpoints[0].RealityPub.has_value());
  EXPECT_EQ(t.Endpoints[1].Addr, "[2001:db8::5]:8443");
  EXPECT_EQ(t.Endpoints[1].Transports, "tcp");
  EXPECT_EQ(t.Endpoints[1].UDPPort, 0u);
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ServerCli, IssueTokenOpensForItsClientOnly) {
  TempDir dir;
  const std::string op = operatorSeedFile(dir);
  const crypto::Key serverPriv = randomKey();
  const std::string serverKey = keyFile(dir, "server.key", serverPriv);
  const crypto::KeyPair client = *crypto::KeyPairFromPrivate(randomKey());
  const crypto::KeyPair other = *crypto::KeyPairFromPrivate(randomKey());
  const crypto::Key logPriv = randomKey();
  const std::string logPub = keyText(crypto::KeyPairFromPrivate(logPriv)->Public);

  RunResult r =
      RunProgram(kProgram, concat({"issue", "token", "-signing-key-file", op, "-client",
                                   keyText(client.Public), "-valid", "48h", "-log-pub", logPub},
                                  serverFlags(serverKey, "7")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.back(), '\n');
  auto bytes = base::Base64URLDecode(firstLine(r.out));
  ASSERT_TRUE(bytes.ok());
  auto t = token::Open(*bytes, client.Private, operatorPub(), now());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  expectServerFields(*t, serverPriv, 7);
  EXPECT_NEAR(static_cast<double>((t->Expiry - now()).count()), 48 * 3600.0, 5);
  ASSERT_TRUE(t->LogPub.has_value());
  EXPECT_EQ(keyText(*t->LogPub), logPub);
  EXPECT_TRUE(t->Cert.empty());

  auto wrong = token::Open(*bytes, other.Private, operatorPub(), now());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), token::kErrDamaged);

  // An absolute expiry is kept to the second.
  const std::int64_t at = now().time_since_epoch().count() + 3600;
  r = RunProgram(kProgram,
                 concat({"issue", "token", "-signing-key-file", op, "-client",
                         keyText(client.Public), "-expiry", std::to_string(at), "-server-pub",
                         keyText(crypto::KeyPairFromPrivate(serverPriv)->Public)},
                        {"-serial", "9", "-endpoint", "198.51.100.1:443"}));
  ASSERT_EQ(r.status, 0) << r.err;
  t = token::Open(*base::Base64URLDecode(firstLine(r.out)), client.Private, operatorPub(), now());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Expiry.time_since_epoch().count(), at);
  EXPECT_EQ(t->Serial, 9u);
  EXPECT_FALSE(t->LogPub.has_value());
}

TEST(ServerCli, IssuedAccessKeyAndTokenMakeAClientConfig) {
  TempDir dir;
  const std::string op = operatorSeedFile(dir);
  const crypto::Key serverPriv = randomKey();
  const std::string serverKey = keyFile(dir, "server.key", serverPriv);
  auto accessKey = token::DecodeKeyText(fixtureKeys()["access_keys"]["1"].get<std::string>());
  ASSERT_TRUE(accessKey.ok());
  const std::string accessFile = keyFile(dir, "access.key", *accessKey);
  const crypto::Key secret = randomKey();
  const std::string secretFile = keyFile(dir, "sub.secret", secret);

  for (bool uri : {false, true}) {
    SCOPED_TRACE(uri ? "uri" : "bare");
    std::vector<std::string> args = {
        "issue",         "access", "-signing-key-file", op,        "-access-key-file", accessFile,
        "-subscription", "sub-42", "-secret-file",      secretFile};
    if (uri) args.push_back("-uri");
    RunResult r = RunProgram(kProgram, concat(args, serverFlags(serverKey, "1")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = firstLine(r.out);
    EXPECT_EQ(text.starts_with("mirvak://sub/"), uri);
    auto opened = token::OpenAccess(text, operatorPub(), now());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened->subscription, "sub-42");
    EXPECT_EQ(opened->secret, base::Bytes(secret.begin(), secret.end()));
    expectServerFields(opened->token, serverPriv, 1);

    // The client's import: a new config with a fresh client key, then a token for that key.
    auto cfg = core::FromAccessKey(text, base::Base64URLEncode(token::BuiltInOperatorKey()));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->V, 2);
    auto reg = cfg->RegisterRequest();
    ASSERT_TRUE(reg.ok());
    EXPECT_EQ(*reg, "sub-42:" + base::Base64URLEncode(secret));
    auto clientPriv = crypto::DecodeKey(cfg->Key);
    ASSERT_TRUE(clientPriv.ok());
    const std::string clientPub = keyText(crypto::KeyPairFromPrivate(*clientPriv)->Public);
    RunResult tr = RunProgram(
        kProgram, concat({"issue", "token", "-signing-key-file", op, "-client", clientPub},
                         serverFlags(serverKey, "2")));
    ASSERT_EQ(tr.status, 0) << tr.err;
    auto next = cfg->ImportToken(firstLine(tr.out));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->Token, firstLine(tr.out));
    EXPECT_EQ(next->ServerPub, keyText(crypto::KeyPairFromPrivate(serverPriv)->Public));
    EXPECT_THAT(next->Server, HasSubstr("203.0.113.5:443"));
  }
}

TEST(ServerCli, DirectoryCertVouchesForADirectoryKey) {
  TempDir dir;
  const std::string op = operatorSeedFile(dir);
  const std::string dirKey = dir / "directory.key";
  RunResult g = RunProgram(kProgram, {"genkey", "-key-file", dirKey, "-type", "ed25519"});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string dirPub = firstLine(g.out);
  RunResult c = RunProgram(kProgram, {"issue", "cert", "-signing-key-file", op, "-directory-pub",
                                      dirPub, "-valid", "2h"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string certText = firstLine(c.out);
  auto certBytes = base::Base64URLDecode(certText);
  ASSERT_TRUE(certBytes.ok());
  auto cert = token::OpenCert(*certBytes, operatorPub(), now());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(keyText(cert->Key), dirPub);
  EXPECT_NEAR(static_cast<double>((cert->Expiry - now()).count()), 7200.0, 5);

  const crypto::Key serverPriv = randomKey();
  const std::string serverKey = keyFile(dir, "server.key", serverPriv);
  const crypto::KeyPair client = *crypto::KeyPairFromPrivate(randomKey());
  const std::vector<std::string> base = {"issue", "token", "-client", keyText(client.Public),
                                         "-cert", certText};
  RunResult r = RunProgram(
      kProgram, concat(concat(base, {"-signing-key-file", dirKey}), serverFlags(serverKey, "3")));
  ASSERT_EQ(r.status, 0) << r.err;
  auto t =
      token::Open(*base::Base64URLDecode(firstLine(r.out)), client.Private, operatorPub(), now());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Cert, *certBytes);
  expectServerFields(*t, serverPriv, 3);

  // Signed by another key than the cert names, the token would be refused by every client:
  // issue refuses to make it.
  r = RunProgram(kProgram,
                 concat(concat(base, {"-signing-key-file", op}), serverFlags(serverKey, "3")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "issue: the cert is not for the key in " + op + "\n");
}

TEST(ServerCli, IssueRefusesBadInput) {
  TempDir dir;
  const std::string op = operatorSeedFile(dir);
  const std::string serverKey = keyFile(dir, "server.key", randomKey());
  const std::string client = keyText(crypto::KeyPairFromPrivate(randomKey())->Public);
  const std::string past = std::to_string(now().time_since_epoch().count() - 10);
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // after "issue token -client C -server-key-file S"
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no signing key", {"-serial", "1", "-endpoint", "h:1"}, 2, "-signing-key-file is required"},
      {"no serial",
       {"-signing-key-file", op, "-endpoint", "h:1"},
       2,
       "-serial is required and must be above 0"},
      {"zero serial",
       {"-signing-key-file", op, "-serial", "0", "-endpoint", "h:1"},
       2,
       "-serial is required and must be above 0"},
      {"no endpoint",
       {"-signing-key-file", op, "-serial", "1"},
       2,
       "at least one -endpoint is required"},
      {"endpoint without port",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "nohost"},
       2,
       "-endpoint \"nohost\": address \"nohost\": missing port"},
      {"udp port too large",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;udp-port=65536"},
       2,
       "udp-port must be 1 to 65535"},
      {"short id too long",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;short-id=001122334455667788"},
       2,
       "short-id must be at most 16 hex digits (8 bytes)"},
      {"bad reality key",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;reality-pub=abc"},
       2,
       "reality-pub must be a 32-byte key text"},
      {"unknown endpoint item",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;color=red"},
       2,
       "unknown item \"color\""},
      // Endpoints that parse but that no client would dial: the client's own message.
      {"a transport no client knows",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;transports=quic"},
       1,
       "config: unknown transport \"quic\""},
      {"reality without its key",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1;transports=reality;sni=a.test"},
       1,
       "config: reality needs the server's Reality key"},
      {"reality without a site name",
       {"-signing-key-file", op, "-serial", "1", "-endpoint",
        "h:1;transports=reality;reality-pub=MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s"},
       1,
       "config: reality needs a site name"},
      {"more pairs than a client dials",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "a:1;transports=udp,tcp",
        "-endpoint", "b:1;transports=udp,tcp", "-endpoint", "c:1;transports=udp"},
       1,
       "config: 5 transport and address pairs, at most 4"},
      {"both expiries",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-valid", "1h", "-expiry",
        "99999999999"},
       2,
       "give -valid or -expiry, not both"},
      {"expiry in the past",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-expiry", past},
       2,
       "the expiry is not in the future"},
      {"expiry beyond 2^40",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-expiry", "1099511627777"},
       2,
       "the expiry is beyond 2^40 seconds"},
      {"bad duration",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-valid", "soon"},
       2,
       "invalid value \"soon\" for flag -valid"},
      {"two server keys",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-server-pub", client},
       2,
       "give one of -server-pub and -server-key-file"},
      {"missing signing key file",
       {"-signing-key-file", dir / "none", "-serial", "1", "-endpoint", "h:1"},
       1,
       "key file " + (dir / "none") + ": No such file or directory"},
      {"bad cert",
       {"-signing-key-file", op, "-serial", "1", "-endpoint", "h:1", "-cert", "AAAA"},
       2,
       "-cert must be a directory cert text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram(
        kProgram,
        concat({"issue", "token", "-client", client, "-server-key-file", serverKey}, c.extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  RunResult r = RunProgram(kProgram, {"issue", "token", "-client", "short", "-serial", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-client must be a 32-byte key text"));
  r = RunProgram(kProgram,
                 {"issue", "access", "-signing-key-file", op, "-access-key-file", serverKey,
                  "-key-id", "256", "-subscription", "s", "-secret-file", serverKey});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-key-id must be 0 to 255"));
  r = RunProgram(kProgram, {"issue", "cert", "-signing-key-file", op});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-directory-pub is required"));
}

}  // namespace
}  // namespace mirvak
