#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirvak::server {

// Reset codes the server uses beyond the session's own table (0 and 2 to 9): they are not
// interpreted by clients, which see them as a plain stream reset.
inline constexpr std::uint64_t kResetUnreachable = 1;   // the destination could not be reached
inline constexpr std::uint64_t kResetNotAllowed = 16;   // exit-node policy refused the destination
inline constexpr std::uint64_t kResetOverBudget = 17;   // over a memory or descriptor budget

// What a stream's destination text asks for.
enum class DestKind { kTCP, kUDP, kICMP, kRequest };

// A parsed destination text: "host:port" (IPv6 host in brackets), "udp:host:port",
// "icmp:a.b.c.d" or "mirvak:name".
struct Destination {
  DestKind kind = DestKind::kTCP;
  std::string host;      // without brackets; empty for requests
  std::uint16_t port = 0;
  std::string name;      // request name after "mirvak:"
};

// Parses a destination text; fails with "destination %q: <reason>".
base::Result<Destination> ParseDestination(std::string_view text);

// SplitHostPort splits "host:port" at the last colon; a host with colons must be bracketed.
// Fails with "address %q: missing port" / "address %q: too many colons" /
// "address %q: bad port".
base::Result<Destination> SplitHostPort(std::string_view text);

// JoinHostPort writes host and port back, bracketing an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Rewrites map a destination "host:port" (as the client sent it) onto another one, so tests
// can send a public-looking destination to a local test host. Keys and values are host:port.
using Rewrites = std::map<std::string, std::string>;

// Parses one "FROM=TO" rule into rewrites; fails with a clear message naming the rule.
base::Error AddRewrite(Rewrites& rewrites, std::string_view rule);

// Applies the rewrite for host:port, if any, to d (which keeps its kind).
void ApplyRewrite(const Rewrites& rewrites, Destination& d);

// IsInternalAddress reports whether a numeric IPv4 or IPv6 address (text) is one that an exit
// node must not connect clients to: loopback, unspecified, private (RFC 1918, unique local
// fc00::/7, deprecated site-local fec0::/10), shared (100.64.0.0/10), link-local and
// multicast. IPv6 forms that carry an IPv4 address (mapped, compatible, translated, NAT64,
// 6to4, Teredo) are judged by that address; the rest of the local-use NAT64 prefix
// 64:ff9b:1::/48 is internal. Non-numeric text is false (resolve names first and judge every
// address).
bool IsInternalAddress(std::string_view address);

// IsHostAddress reports whether a numeric address is one of this host's own, on any
// interface (a service bound to the wildcard address answers there). The list is read from
// the system at most once a second. Thread-safe.
bool IsHostAddress(std::string_view address);

// What the exit-node policy refuses: internal ranges and the host's own addresses.
bool IsRefusedAddress(std::string_view address);

}  // namespace mirvak::server
