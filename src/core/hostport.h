#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;
};

// Splits "host:port", "[v6host]:port" or "[v6host%zone]:port" at the last colon, the usual
// way: fails (nullopt) when there is no port, when a host with colons is not bracketed, and
// on stray or unbalanced brackets. The views point into `hostport`.
inline std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  std::size_t j = 0;
  std::size_t k = 0;
  std::string_view host;
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;  // missing ']'
    if (end + 1 != i) return std::nullopt;  // no port, or text between ']' and ':'
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(i + 1)};
}

// "host:port", or "[host]:port" when the host contains a colon.
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace mirvak::core
