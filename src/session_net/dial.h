#pragma once

#include <memory>
#include <string>

namespace mirvak::transport {
class Dialer;
}

namespace mirvak::session {

// Dial is one way to reach the server: a transport dialer and the label that names it in
// path records, status and telemetry ("udp", "tcp", "reality", with "6" for IPv6 hosts).
struct Dial {
  std::shared_ptr<transport::Dialer> Dialer;
  std::string Label;
};

}  // namespace mirvak::session
