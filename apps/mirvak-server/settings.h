#pragma once

// The operator settings of `mirvak-server serve`: what the flags and the JSON config file
// hold, and how they become the server's Options.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "server/server.h"

namespace mirvak::app {

// Every setting, as text, before any file is read.
struct ServeSettings {
  std::string keyFile;                      // the server's X25519 private key file
  std::vector<std::string> udp, tcp;        // listen addresses host:port
  std::string answers;                      // answers file of the "mirvak:" requests
  bool allowPrivate = false;                // allow streams to internal address ranges
  std::vector<std::string> rewrites;        // FROM=TO, both host:port
  std::vector<std::string> notListed;       // client public key texts, or files of them
  std::int64_t registerCode = kCodeUnset;   // refusal code of "register": 0 or 5..9
  std::int64_t emergencyCode = kCodeUnset;  // refusal code of "emergency": 0 or 5..9
  std::string logsDir;                      // where uploaded log records are kept
  std::int64_t maxSessions = 0;             // live sessions at most; 0: the server's default
  std::int64_t handshakeRate = 0;           // handshakes answered per second; 0: the default
  std::int64_t memoryBudgetMiB = 0;         // memory all sessions may hold; 0: the default
  std::vector<std::string> reality;         // camouflaged TLS listen addresses host:port
  std::string realityKeyFile;               // the camouflaged transport's X25519 private key
  std::string realityTarget;                // the real site others are relayed to, host:port
  std::vector<std::string> shortIDs;        // accepted short IDs, hex
  std::int64_t realitySkew = -1;            // accepted clock difference in seconds; -1: 120
  std::string tcpCongestion = "bbr";        // TCP congestion controller; empty: the system's
  bool udpOffload = true;                   // UDP segmentation and receive offload

  // A refusal code left to the answers file.
  static constexpr std::int64_t kCodeUnset = -1;
};

// Reads a config file: one JSON object with the members "key_file", "udp", "tcp" (lists of
// addresses), "answers", "allow_private", "rewrite" (list of "FROM=TO"), "not_listed"
// (list), "register_code", "emergency_code", "logs_dir", "max_sessions", "handshake_rate",
// "memory_budget" (MiB), "reality" (list), "reality_key_file", "reality_target", "short_id"
// (list), "reality_skew", "tcp_congestion", "udp_offload".
// Names match without regard to case; an unknown member is an error (a misspelt setting must not be
// dropped quietly). Relative file and directory paths are taken from the config file's directory.
// Errors read "config PATH: ...".
base::Result<ServeSettings> LoadServeConfig(const std::string& path);

// The largest value of -reality-skew (a day).
inline constexpr std::int64_t kMaxRealitySkew = 86400;

// The largest value of -max-sessions, -handshake-rate and -memory-budget.
inline constexpr std::int64_t kMaxLimit = 1000000;

// Checks a TCP congestion controller name: empty, or 1 to 15 lower-case letters, digits and
// underscores (the system's own names).
bool ValidCongestionName(std::string_view name);

// Checks a refusal code: unset, 0 (answer the request) or 5 to 9.
bool ValidRefusalCode(std::int64_t code);

// Reads the files the settings name (key file, answers, not-listed key files), checks every
// value and fills the server's Options (Logf is left for the caller). `warn` hears about a
// key file that others may read. The first failure is returned, naming the setting or file.
base::Result<server::Options> BuildOptions(const ServeSettings& s, const base::LogFunc& warn);

// The client keys of one not-listed entry: the entry itself when it is a key text (43
// characters of unpadded base64url), else the keys in the file it names, one a line (blank
// lines and lines starting with "#" are skipped).
base::Error AddNotListed(std::set<crypto::Key>& keys, const std::string& entry);

}  // namespace mirvak::app
