#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "session_net/dial.h"
#include "token/token.h"

namespace mirvak::core {

// A wall-clock instant for credential expiry. The zero value (the Unix epoch) means "no
// time": passed as `now` it turns the expiry tests off, returned by Expiry it means "unset".
using WallTime = token::WallTime;

// One server to dial, as the dial list consumes it.
struct endpoint {
  std::string addr;                     // host:port, an IPv6 host in brackets
  std::vector<std::string> transports;  // transport names offered; empty: every kind
  std::int64_t udpPort = 0;             // replaces the port for "udp"; 0 keeps it
  base::Bytes realityPub;               // 32 bytes, or empty
  std::string sni;
  std::array<std::uint8_t, 8> shortID{};
};

struct Config;

// The client's own check of a token's server part: builds the dial list that a client would
// build from the token's endpoints and fails with the message that client would give (an
// unknown transport, reality without its key or site name, too many pairs). The issuing side
// runs it so that it never signs endpoints that no client accepts.
base::Error CheckTokenEndpoints(const token::Token& t);

// The client config: which server to reach, how, and with which keys. Version 1 names the
// server itself; version 2 carries the client key, the operator key and a token or access
// key, from which the server fields are filled in when the config is parsed. Kept by the
// app as a "mirvak://" URI (see URI and ParseConfig).
//
// A plain value: copy it freely. Not synchronised; share a copy, not a reference, between
// threads.
struct Config {
  // Fields in the order of their JSON members; the key is in the comment.
  std::int64_t V = 0;       // "v": 1 or 2
  std::string Name;         // "n"
  std::string Server;       // "s": comma-separated host:port list
  std::string ServerPub;    // "sp": server's static key text
  std::string Key;          // "k": client's static private key text
  std::string Transports;   // "t": comma-separated transport names
  std::int64_t UDPPort = 0; // "up"
  std::string RealityPub;   // "rp"
  std::string SNI;          // "sni"
  std::string ShortID;      // "sid": hex, at most 16 digits
  std::string FakeSNI;      // "fsni"
  std::int64_t FakeTTL = 0; // "fttl"
  std::string LogPub;       // "lp"
  std::string Operator;     // "op": operator's Ed25519 public key text
  std::string Token;        // "tok"
  std::string Access;       // "acc"

  // The "mirvak://" URI of this config. For version 2 the fields derived from the
  // credential (s, sp, t, lp) are left out.
  std::string URI() const;

  // A new config that uses the given token (white space in it is ignored), opened with the
  // current time so that an expired token is refused. Only a version-2 config, or a
  // version-1 config with an operator key, may take a token; the result is version 2. A
  // token whose serial is below the current one is refused. The receiver is unchanged.
  base::Result<Config> ImportToken(std::string_view token) const;

  // The registration string "subscription:secret" of the access key this config holds
  // (expiry not tested), or the error of opening it.
  base::Result<std::string> RegisterRequest() const;

  // True when the config was made from an access key and has no token yet (only version 2
  // opens one; an "acc" member of a version-1 config is carried, never used).
  bool NeedsRegister() const { return V == 2 && !Access.empty() && Token.empty(); }

  // Serial of the token in use; 0 for version 1 and for access-key configs.
  std::uint64_t Serial() const { return serial_; }
  // Expiry of the credential in use; the zero WallTime for version 1.
  WallTime Expiry() const { return expiry_; }

  // The dial list for a comma-separated transports text: one entry per pair of endpoint
  // and transport name (endpoint first, then transport), at most 4. Fails with the first
  // problem found and returns no list. Does not change the config.
  base::Result<std::vector<session::Dial>> dials(std::string_view transports) const;

 private:
  friend class ConfigPeer;  // tests
  friend base::Error CheckTokenEndpoints(const token::Token& t);
  friend base::Result<Config> ParseConfig(std::string_view text);
  friend base::Result<Config> FromAccessKey(std::string_view accessKey,
                                            std::string_view operatorKey);

  base::Error endpointsV1();
  base::Error openToken(std::string_view token, WallTime now);
  base::Error openAccess(WallTime now);
  base::Result<token::OpenedAccess> access(WallTime now) const;
  void fill(const token::Token& t);

  std::uint64_t serial_ = 0;
  WallTime expiry_{};
  std::vector<endpoint> eps_;
};

// Reads a config URI of either version. White space anywhere in the text is ignored, a
// "#fragment" is dropped and trailing "=" tolerated. Expiry is not tested, so a saved
// config whose credential has run out still parses. Fails with the exact texts of the
// config, token and dial-list checks.
base::Result<Config> ParseConfig(std::string_view text);

// A new version-2 config named "Mirvak" with a fresh client key, the given operator key
// and the access key (white space removed), opened with the current time.
base::Result<Config> FromAccessKey(std::string_view accessKey, std::string_view operatorKey);

// The text without any white-space character (Unicode white space, as in the usual
// "is space" test), wherever it occurs. Bytes that are not valid UTF-8 are kept.
std::string RemoveSpace(std::string_view text);
// The text with white space removed from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace mirvak::core
