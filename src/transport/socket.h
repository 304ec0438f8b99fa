#pragma once

// Asio-facing helpers of the transports: wrapping sockets that another component made
// (the server's accepted connections, tests) into this package's connections. Includes
// Asio; keep it out of headers that many translation units include.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "transport/conn.h"
#include "transport/udp_batch.h"

namespace mirvak::transport {

// A plain TCP socket connection over a connected socket (takes ownership).
std::unique_ptr<NetConn> WrapTCPSocket(asio::ip::tcp::socket sock);
// A plain connection over a connected UDP socket: one datagram per Read/WriteV.
std::unique_ptr<NetConn> WrapUDPSocket(asio::ip::udp::socket sock);
// A datagram-kind packet connection over a connected UDP socket (no buffer tuning).
std::unique_ptr<Conn> NewUDPConn(asio::ip::udp::socket sock);

// The offloads a UDP packet connection uses now (segmentation goes off for good once the
// kernel refuses a super-datagram); none for any other connection.
std::optional<UDPOffload> OffloadOf(const Conn& conn);

// Waits until the socket has a datagram (or an error) to read, without taking it. Unlike
// async_wait, this does not register the socket with the reactor again on every call (an
// Asio wait re-arms the epoll interest each time); it first looks without waiting. Returns
// the error of the socket, operation_aborted when cancelled or closed.
Task<std::error_code> WaitReadable(asio::ip::udp::socket& sock);

// "host:port" with an IPv6 host in brackets.
std::string JoinHostPort(const asio::ip::address& ip, std::uint16_t port);

}  // namespace mirvak::transport
