#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/command.h"

namespace mirvak::platform {

// The DNS server in force for every enabled service while a tunnel is up.
inline constexpr const char* kOverrideDNS = "1.1.1.1";
// Name of the file in the data directory that keeps the user's own DNS settings while the
// override is in force.
inline constexpr const char* kSavedDNSFile = "dns-saved.json";

// The DNS settings of the machine's network services. Implementations are thread-safe.
class DnsServices {
 public:
  virtual ~DnsServices() = default;

  // The names of the enabled network services, in the system's order. Fails when the
  // system cannot list them.
  virtual base::Result<std::vector<std::string>> List() = 0;
  // The DNS server addresses of one service, in the system's order; empty when it has none
  // or cannot be asked.
  virtual std::vector<std::string> Servers(const std::string& service) = 0;
  // Gives a service these DNS servers; an empty list returns it to the servers its network
  // assigns. Fails with the `run` error of the change.
  virtual base::Error SetServers(const std::string& service,
                                 const std::vector<std::string>& servers) = 0;
  // Empties the system's DNS caches. Failures are ignored.
  virtual void Flush() = 0;
};

// darwin: networksetup for the services, dscacheutil and mDNSResponder for the caches. The
// commands are portable (they only go through `runner`), so tests on any system check them.
class NetworksetupDns final : public DnsServices {
 public:
  explicit NetworksetupDns(std::shared_ptr<CommandRunner> runner);

  // "networksetup -listallnetworkservices": the first line is a heading, disabled services
  // begin with "*".
  base::Result<std::vector<std::string>> List() override;
  // "networksetup -getdnsservers <service>": the words of its output that are IP addresses
  // (the system writes a sentence for a service without servers).
  std::vector<std::string> Servers(const std::string& service) override;
  // "networksetup -setdnsservers <service> <server>..." or "... Empty" for no servers.
  base::Error SetServers(const std::string& service,
                         const std::vector<std::string>& servers) override;
  // "dscacheutil -flushcache", then "killall -HUP mDNSResponder".
  void Flush() override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// linux: one service, the resolver configuration file, whose servers are its "nameserver"
// lines. Its name is the file's path. Changing the servers rewrites only the nameserver
// lines (other lines stay as they are) and replaces the file atomically; a symbolic link is
// followed to the file it names.
class ResolvConfDns final : public DnsServices {
 public:
  // `flushCommands` are run in order by Flush, their results ignored; leave it empty for a
  // file that no system resolver reads.
  ResolvConfDns(std::string path, std::shared_ptr<CommandRunner> runner,
                std::vector<std::vector<std::string>> flushCommands);

  // The one service; fails with "open <path>: <reason>" when the file cannot be read.
  base::Result<std::vector<std::string>> List() override;
  std::vector<std::string> Servers(const std::string& service) override;
  // Fails with "dns: unknown service %q" for another name, or with the file error.
  base::Error SetServers(const std::string& service,
                         const std::vector<std::string>& servers) override;
  void Flush() override;

  // The commands that empty the caches of the resolvers found on this system:
  // systemd-resolved ("resolvectl flush-caches") and nscd ("nscd -i hosts").
  static std::vector<std::vector<std::string>> SystemFlushCommands();

 private:
  std::string path_;
  std::shared_ptr<CommandRunner> runner_;
  std::vector<std::vector<std::string>> flush_;
};

// `services`: the enabled services' names.
base::Result<std::vector<std::string>> services(DnsServices& dns);

// `setDNS`: saves the current settings to `savedPath` (only when no saved file exists, so
// a file left by a crash keeps the user's true settings) and points every enabled service
// at 1.1.1.1. Listing the services or writing the saved file failing is returned with
// nothing changed; a service that cannot be set is logged and the others go on.
base::Error setDNS(DnsServices& dns, const std::string& savedPath, const base::LogFunc& logf);

// `restoreSavedDNS`: puts the settings of `savedPath` back (a service saved without servers
// goes back to what its network assigns), then removes the file and flushes the caches.
// Without a readable file it does nothing; a file that does not decode restores nothing but
// is still removed. A service that cannot be restored is logged, the others go on; the file
// is then kept for the next restore (at the latest the next start) to try again, unless every
// failed service is gone from the system's list (a failed listing keeps it). Never fails.
void restoreSavedDNS(DnsServices& dns, const std::string& savedPath, const base::LogFunc& logf);

// `flushDNS`: empties the system's DNS caches.
inline void flushDNS(DnsServices& dns) { dns.Flush(); }

// True when `word` is an IPv4 address in dotted form or an IPv6 address in text form.
bool IsIPAddress(const std::string& word);

}  // namespace mirvak::platform
