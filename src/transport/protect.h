#pragma once

// Process-wide hooks of the transports, and direct dialling outside the tunnel.
// Light header: names Asio's awaitable by forward declaration only.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "transport/conn.h"

namespace mirvak::transport {

// Receives the descriptor of every socket that this package opens, after the socket is
// made and before it is bound or connected; an error fails the dial with that error
// (wrapped with the dial's context, so base::Is finds it). The helper sets it to its
// protect function (bind to the physical interface) once at start-up.
using ProtectFunc = std::function<base::Error(int fd)>;

// Replaces every stream dial of this package (TCP, Reality): (network "tcp", address,
// deadline) -> byte stream. Local address and Protect play no part then. For tests and
// special builds; the helper never sets it.
using DialTCPFunc = std::function<Task<base::Result<std::unique_ptr<NetConn>>>(
    std::string network, std::string address, base::TimePoint deadline)>;

// Both hooks start unset. Thread rule: written once at start-up, before any dial, and
// only read afterwards (a dialer copies Protect when it is built).
extern ProtectFunc Protect;
extern DialTCPFunc DialTCPOverride;

// Time-out of DialDirect.
inline constexpr base::Duration kDirectDialTimeout = std::chrono::seconds(10);

// DialDirect opens a plain connection outside the tunnel, for the packet stack's direct
// flows: network "tcp" (a TCP stream) or "udp" (a connected UDP socket), address host
// and port. Protect applies if set; the dial times out after 10 s and also ends when the
// awaiting coroutine is cancelled. Other networks fail with "dial %s %s: unknown network
// %s".
Task<base::Result<std::unique_ptr<NetConn>>> DialDirect(std::string network, std::string address);

// NewTCPConn frames packets over any byte stream (TCP, or TLS of the camouflaged
// transport): each packet behind its 2-byte big-endian length. For a plain TCP socket it
// first turns TCP_NODELAY on and applies LimitUnsent. Takes ownership of conn.
std::unique_ptr<Conn> NewTCPConn(std::unique_ptr<NetConn> conn);

// LimitUnsent caps the unsent data that a plain TCP socket keeps in the kernel at 64 KiB
// (TCP_NOTSENT_LOWAT); anything else is left alone. Errors are ignored.
void LimitUnsent(NetConn& conn);

// The unsent-data cap of LimitUnsent and the UDP socket buffer sizes.
inline constexpr int kUnsentLowat = 65536;
inline constexpr int kUDPSocketBuffer = 4 * 1024 * 1024;

}  // namespace mirvak::transport
