#include "settings.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/strconv.h"
#include "platform/files.h"
#include "server/answers.h"
#include "server/destination.h"
#include "server/keyfile.h"
#include "transport/dialers.h"

namespace mirvak::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A path from the config file, taken relative to the file's directory.
std::string relativeTo(const std::string& dir, const std::string& p) {
  if (p.empty() || p[0] == '/' || dir.empty()) return p;
  return dir + "/" + p;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

base::Error typeError(std::string_view name, std::string_view want) {
  return base::Error::New("setting " + base::Quote(name) + " must be " + std::string(want));
}

base::Error readString(const base::json::Value& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return typeError(name, "a string");
  out = v.get<std::string>();
  return {};
}

base::Error readList(const base::json::Value& v, std::string_view name,
                     std::vector<std::string>& out) {
  if (!v.is_array()) return typeError(name, "a list of strings");
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return typeError(name, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Error readCode(const base::json::Value& v, std::string_view name, std::int64_t& out) {
  if (!v.is_number_integer() || !ValidRefusalCode(v.get<std::int64_t>()) ||
      v.get<std::int64_t>() < 0) {
    return typeError(name, "0 or a reset code from 5 to 9");
  }
  out = v.get<std::int64_t>();
  return {};
}

base::Error parseConfig(std::string_view text, const std::string& dir, ServeSettings& s) {
  base::Result<base::json::Value> doc = base::json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::Error::New("want a JSON object");
  for (const auto& [key, v] : doc->items()) {
    const std::string k = lower(key);
    base::Error err;
    if (k == "key_file") {
      err = readString(v, key, s.keyFile);
      s.keyFile = relativeTo(dir, s.keyFile);
    } else if (k == "udp") {
      err = readList(v, key, s.udp);
    } else if (k == "tcp") {
      err = readList(v, key, s.tcp);
    } else if (k == "answers") {
      err = readString(v, key, s.answers);
      s.answers = relativeTo(dir, s.answers);
    } else if (k == "allow_private") {
      if (!v.is_boolean()) {
        err = typeError(key, "true or false");
      } else {
        s.allowPrivate = v.get<bool>();
      }
    } else if (k == "udp_offload") {
      if (!v.is_boolean()) {
        err = typeError(key, "true or false");
      } else {
        s.udpOffload = v.get<bool>();
      }
    } else if (k == "rewrite") {
      err = readList(v, key, s.rewrites);
    } else if (k == "not_listed") {
      err = readList(v, key, s.notListed);
      for (std::string& e : s.notListed) {
        if (!crypto::DecodeKey(e)) e = relativeTo(dir, e);
      }
    } else if (k == "register_code") {
      err = readCode(v, key, s.registerCode);
    } else if (k == "emergency_code") {
      err = readCode(v, key, s.emergencyCode);
    } else if (k == "max_sessions" || k == "handshake_rate" || k == "memory_budget") {
      std::int64_t& out = k == "max_sessions"     ? s.maxSessions
                          : k == "handshake_rate" ? s.handshakeRate
                                                  : s.memoryBudgetMiB;
      if (!v.is_number_integer() || v.get<std::int64_t>() < 1 ||
          v.get<std::int64_t>() > kMaxLimit) {
        err = typeError(key, "an integer from 1 to " + std::to_string(kMaxLimit));
      } else {
        out = v.get<std::int64_t>();
      }
    } else if (k == "reality") {
      err = readList(v, key, s.reality);
    } else if (k == "reality_key_file") {
      err = readString(v, key, s.realityKeyFile);
      s.realityKeyFile = relativeTo(dir, s.realityKeyFile);
    } else if (k == "reality_target") {
      err = readString(v, key, s.realityTarget);
    } else if (k == "short_id") {
      err = readList(v, key, s.shortIDs);
    } else if (k == "reality_skew") {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
          v.get<std::int64_t>() > kMaxRealitySkew) {
        err = typeError(key, "an integer from 0 to " + std::to_string(kMaxRealitySkew));
      } else {
        s.realitySkew = v.get<std::int64_t>();
      }
    } else if (k == "tcp_congestion") {
      err = readString(v, key, s.tcpCongestion);
      if (!err && !ValidCongestionName(s.tcpCongestion)) {
        err = typeError(key, "a congestion controller name like \"bbr\", or empty");
      }
    } else if (k == "logs_dir") {
      err = readString(v, key, s.logsDir);
      s.logsDir = relativeTo(dir, s.logsDir);
    } else {
      err = base::Error::New("unknown setting " + base::Quote(key));
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

bool ValidCongestionName(std::string_view name) {
  if (name.size() > 15) return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

bool ValidRefusalCode(std::int64_t code) {
  return code == ServeSettings::kCodeUnset || code == 0 || (code >= 5 && code <= 9);
}

base::Result<ServeSettings> LoadServeConfig(const std::string& path) {
  base::Result<std::string> content = platform::ReadFile(path);
  if (!content) {
    return base::Error::New("config " + path + ": cannot read: " + content.error().Message());
  }
  std::string dir;
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  ServeSettings s;
  if (base::Error e = parseConfig(*content, dir, s)) {
    return base::Error::Wrap("config " + path + ": " + e.Message(), e);
  }
  return s;
}

base::Error AddNotListed(std::set<crypto::Key>& keys, const std::string& entry) {
  if (base::Result<crypto::Key> k = crypto::DecodeKey(entry)) {
    keys.insert(*k);
    return {};
  }
  std::ifstream in(entry);
  if (!in) {
    return base::Error::New("not-listed " + base::Quote(entry) +
                            ": neither a public key text nor a readable file of keys");
  }
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    base::Result<crypto::Key> k = crypto::DecodeKey(t);
    if (!k) {
      return base::Error::New("not-listed " + entry + " line " + std::to_string(n) + ": " +
                              k.error().Message());
    }
    keys.insert(*k);
  }
  return {};
}

base::Result<server::Options> BuildOptions(const ServeSettings& s, const base::LogFunc& warn) {
  server::Options o;
  if (s.keyFile.empty()) return base::Error::New("no key file");
  if (s.udp.empty() && s.tcp.empty() && s.reality.empty()) {
    return base::Error::New("no listen address");
  }
  base::Result<crypto::KeyPair> key = server::LoadServerKey(s.keyFile, warn);
  if (!key) return key.error();
  o.key = *key;
  o.udp = s.udp;
  o.tcp = s.tcp;
  if (!ValidCongestionName(s.tcpCongestion)) {
    return base::Error::New("tcp congestion " + base::Quote(s.tcpCongestion) +
                            ": not a controller name");
  }
  o.tcpCongestion = s.tcpCongestion;
  if (!s.answers.empty()) {
    base::Result<server::Answers> a = server::LoadAnswers(s.answers);
    if (!a) return a.error();
    o.answers = std::move(*a);
  }
  if (!ValidRefusalCode(s.registerCode)) {
    return base::Error::New("register code must be 0 or from 5 to 9");
  }
  if (!ValidRefusalCode(s.emergencyCode)) {
    return base::Error::New("emergency code must be 0 or from 5 to 9");
  }
  if (s.registerCode != ServeSettings::kCodeUnset) {
    o.answers.registerCode = static_cast<std::uint64_t>(s.registerCode);
  }
  if (s.emergencyCode != ServeSettings::kCodeUnset) {
    o.answers.emergencyCode = static_cast<std::uint64_t>(s.emergencyCode);
  }
  o.allowPrivate = s.allowPrivate;
  for (const std::string& r : s.rewrites) {
    if (base::Error e = server::AddRewrite(o.rewrites, r)) return e;
  }
  for (const std::string& n : s.notListed) {
    if (base::Error e = AddNotListed(o.notListed, n)) return e;
  }
  o.logsDir = s.logsDir;
  for (std::int64_t v : {s.maxSessions, s.handshakeRate, s.memoryBudgetMiB}) {
    if (v < 0 || v > kMaxLimit) {
      return base::Error::New("limits must be from 1 to " + std::to_string(kMaxLimit));
    }
  }
  if (!s.reality.empty()) {
    if (s.realityKeyFile.empty()) return base::Error::New("reality needs a key file");
    if (s.realityTarget.empty()) return base::Error::New("reality needs a target");
    if (s.shortIDs.empty()) return base::Error::New("reality needs at least one short ID");
    auto hp = server::SplitHostPort(s.realityTarget);
    if (!hp) return base::Error::New("reality target: " + hp.error().Message());
    base::Result<crypto::KeyPair> rk = server::LoadServerKey(s.realityKeyFile, warn);
    if (!rk) return rk.error();
    o.reality.listen = s.reality;
    o.reality.target = s.realityTarget;
    o.reality.auth.key = *rk;
    for (const std::string& text : s.shortIDs) {
      base::Result<transport::ShortIDBytes> id = transport::ParseShortID(text);
      if (!id) return id.error();
      o.reality.auth.shortIDs.push_back(*id);
    }
    if (s.realitySkew > kMaxRealitySkew) {
      return base::Error::New("reality skew must be from 0 to " + std::to_string(kMaxRealitySkew));
    }
    if (s.realitySkew >= 0) o.reality.auth.skew = std::chrono::seconds(s.realitySkew);
  }
  if (s.maxSessions > 0) o.maxSessions = static_cast<int>(s.maxSessions);
  if (s.handshakeRate > 0) o.handshakeRate = static_cast<double>(s.handshakeRate);
  if (s.memoryBudgetMiB > 0) o.budget.server = s.memoryBudgetMiB << 20;
  return o;
}

}  // namespace mirvak::app
