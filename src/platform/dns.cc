#include "platform/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "platform/files.h"
#include "platform/sys_error.h"

namespace mirvak::platform {

namespace {

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

bool IsIPAddress(const std::string& word) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, word.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, word.c_str(), buf) == 1;
}

// ---- darwin: networksetup ----

NetworksetupDns::NetworksetupDns(std::shared_ptr<CommandRunner> runner)
    : runner_(std::move(runner)) {}

base::Result<std::vector<std::string>> NetworksetupDns::List() {
  auto out = Output(*runner_, {"networksetup", "-listallnetworkservices"});
  if (!out) return out.error();
  std::vector<std::string> names;
  auto lines = splitLines(TrimSpace(*out));
  for (std::size_t i = 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '*') continue;
    names.push_back(line);
  }
  return names;
}

std::vector<std::string> NetworksetupDns::Servers(const std::string& service) {
  auto out = Output(*runner_, {"networksetup", "-getdnsservers", service});
  std::vector<std::string> servers;
  if (!out) return servers;
  for (auto& w : fields(*out)) {
    if (IsIPAddress(w)) servers.push_back(std::move(w));
  }
  return servers;
}

base::Error NetworksetupDns::SetServers(const std::string& service,
                                        const std::vector<std::string>& servers) {
  std::vector<std::string> args{"networksetup", "-setdnsservers", service};
  if (servers.empty()) {
    args.emplace_back("Empty");
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  return Run(*runner_, args);
}

void NetworksetupDns::Flush() {
  (void)Run(*runner_, {"dscacheutil", "-flushcache"});
  (void)Run(*runner_, {"killall", "-HUP", "mDNSResponder"});
}

// ---- linux: the resolver configuration file ----

namespace {

bool isNameserverLine(const std::string& line) {
  auto f = fields(line);
  return !f.empty() && f[0] == "nameserver";
}

// A nameserver address as resolv.conf allows it: an IP address, for IPv6 with an optional
// "%zone".
bool isResolvAddress(const std::string& word) {
  if (IsIPAddress(word)) return true;
  auto pct = word.find('%');
  if (pct == std::string::npos || pct + 1 == word.size()) return false;
  // The zone is an interface name or number: no blank, line break or other text can ride on it.
  const std::string zone = word.substr(pct + 1);
  if (zone.size() > 15) return false;
  for (char ch : zone) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') {
      return false;
    }
  }
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, word.substr(0, pct).c_str(), buf) == 1;
}

// True when `path` is the root of a mount of its own, such as a bind-mounted file.
bool isMountPoint(const std::string& path) {
#if defined(__linux__) && defined(STATX_MNT_ID)
  struct statx file {};
  struct statx dir {};
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &file) != 0) return false;
  if (::statx(AT_FDCWD, parent.c_str(), 0, STATX_MNT_ID, &dir) != 0) return false;
  if (!(file.stx_mask & STATX_MNT_ID) || !(dir.stx_mask & STATX_MNT_ID)) return false;
  return file.stx_mnt_id != dir.stx_mnt_id;
#else
  (void)path;
  return false;
#endif
}

base::Error writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace

ResolvConfDns::ResolvConfDns(std::string path, std::shared_ptr<CommandRunner> runner,
                             std::vector<std::vector<std::string>> flushCommands)
    : path_(std::move(path)), runner_(std::move(runner)), flush_(std::move(flushCommands)) {}

base::Result<std::vector<std::string>> ResolvConfDns::List() {
  auto data = ReadFile(path_);
  if (!data) return data.error();
  return std::vector<std::string>{path_};
}

std::vector<std::string> ResolvConfDns::Servers(const std::string& service) {
  std::vector<std::string> servers;
  if (service != path_) return servers;
  auto data = ReadFile(path_);
  if (!data) return servers;
  for (const auto& line : splitLines(*data)) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "nameserver" && isResolvAddress(f[1])) servers.push_back(f[1]);
  }
  return servers;
}

base::Error ResolvConfDns::SetServers(const std::string& service,
                                      const std::vector<std::string>& servers) {
  if (service != path_) {
    return base::Error::New("dns: unknown service " + base::json::EncodeString(service));
  }
  auto data = ReadFile(path_);
  if (!data) return data.error();

  // The new servers take the place of the first nameserver line (the end of the file when
  // there is none); every other line stays.
  std::string out;
  bool placed = false;
  auto put = [&] {
    for (const auto& s : servers) out += "nameserver " + s + "\n";
    placed = true;
  };
  auto lines = splitLines(*data);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final newline
  for (const auto& line : lines) {
    if (isNameserverLine(line)) {
      if (!placed) put();
      continue;
    }
    out += line;
    out += '\n';
  }
  if (!placed) put();

  // Follow a symbolic link so that the link itself stays (resolvers managed by a service
  // point /etc/resolv.conf into their own directory).
  std::string target = path_;
  if (char* real = ::realpath(path_.c_str(), nullptr)) {
    target = real;
    ::free(real);
  }
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // A file that is a mount point of its own (`ip netns exec` and containers bind-mount
  // resolv.conf) cannot be renamed over, and its directory belongs to another file system
  // view: rewrite it in place then.
  if (isMountPoint(target)) return writeInPlace(target, out);
  base::Error err = WriteFileAtomic(target, out, mode);
  if (!err) return {};
  if (base::Error e = writeInPlace(target, out)) return err;
  return {};
}

void ResolvConfDns::Flush() {
  for (const auto& cmd : flush_) (void)Run(*runner_, cmd);
}

std::vector<std::vector<std::string>> ResolvConfDns::SystemFlushCommands() {
  std::vector<std::vector<std::string>> cmds;
  struct stat st {};
  if (::stat("/run/systemd/resolve", &st) == 0) cmds.push_back({"resolvectl", "flush-caches"});
  if (::stat("/var/run/nscd/socket", &st) == 0) cmds.push_back({"nscd", "-i", "hosts"});
  return cmds;
}

// ---- save, override, restore ----

base::Result<std::vector<std::string>> services(DnsServices& dns) { return dns.List(); }

base::Error setDNS(DnsServices& dns, const std::string& savedPath, const base::LogFunc& logf) {
  auto names = services(dns);
  if (!names) return names.error();

  // Only when there is no saved file: one left by a crash holds the user's own settings,
  // while the system now shows the override. A failed test other than "absent" counts as
  // present, so that nothing is overwritten on a guess.
  struct stat st {};
  bool absent = ::stat(savedPath.c_str(), &st) != 0 && errno == ENOENT;
  if (absent) {
    std::map<std::string, base::json::Value> saved;  // sorted by service name
    for (const auto& name : *names) {
      auto servers = dns.Servers(name);
      saved[name] = servers.empty() ? base::json::Value(nullptr) : base::json::Value(servers);
    }
    base::json::Value obj = base::json::Value::object();
    for (auto& [name, v] : saved) obj[name] = std::move(v);
    if (base::Error err = WriteFileAtomic(savedPath, base::json::Encode(obj), 0600)) return err;
  }

  for (const auto& name : *names) {
    if (base::Error err = dns.SetServers(name, {kOverrideDNS}))
      base::LogTo(logf, "{}", err.Message());
  }
  flushDNS(dns);
  return {};
}

namespace {

// The saved file's object: service name to its servers (empty for null). Fails on any
// member that is not a list of texts or null.
bool decodeSaved(const std::string& text, std::map<std::string, std::vector<std::string>>& out) {
  auto v = base::json::Parse(text);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [name, list] : v->items()) {
    std::vector<std::string> servers;
    if (list.is_array()) {
      for (const auto& s : list) {
        if (!s.is_string()) return false;
        // Only addresses go back into the system's settings: anything else (a text with a
        // line break, an option) would be written into them as it stands.
        if (isResolvAddress(s.get<std::string>())) servers.push_back(s.get<std::string>());
      }
    } else if (!list.is_null()) {
      return false;
    }
    out[name] = std::move(servers);
  }
  return true;
}

}  // namespace

namespace {

// True when one of `failed` is still a service of the system, so that its saved settings
// may yet be put back; also when the services cannot be listed, since nothing can be ruled
// out then. A service that is gone has no settings left to restore.
bool anyStillListed(DnsServices& dns, const std::vector<std::string>& failed) {
  auto names = services(dns);
  if (!names) return true;
  for (const auto& name : failed) {
    if (std::find(names->begin(), names->end(), name) != names->end()) return true;
  }
  return false;
}

}  // namespace

void restoreSavedDNS(DnsServices& dns, const std::string& savedPath, const base::LogFunc& logf) {
  auto text = ReadFile(savedPath);
  if (!text) return;
  std::map<std::string, std::vector<std::string>> saved;
  bool keep = false;
  if (decodeSaved(*text, saved)) {
    std::vector<std::string> failed;
    for (const auto& [name, servers] : saved) {
      if (base::Error err = dns.SetServers(name, servers)) {
        base::LogTo(logf, "{}", err.Message());
        failed.push_back(name);
      }
    }
    // Removing the file now would lose the user's settings of a service that is still left
    // on the override. Kept whole, it is tried again by the next restore (at the latest the
    // next start); the next override does not save over it, so it still holds the settings from
    // before the first one.
    keep = !failed.empty() && anyStillListed(dns, failed);
  }
  if (keep) {
    base::LogTo(logf, "dns: keeping {} to restore again", savedPath);
  } else {
    ::unlink(savedPath.c_str());
  }
  flushDNS(dns);
}

}  // namespace mirvak::platform
