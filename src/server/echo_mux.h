#pragma once

// One raw ICMP socket for every echo flow of the server, where the system has no
// unprivileged ICMP sockets: a raw socket sees every ICMP message of the host, so a socket per
// flow would make each flow read every reply of every other. Each flow gets an identifier
// the server assigns (unique among the live flows), its requests carry it, and each echo reply
// is handed to the flow that owns its identifier, when it comes from that flow's destination.
// The socket is open while any flow is. Lives on the server's loop; no locks.

#include <netinet/in.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"

namespace mirvak::server {

class EchoMux : public std::enable_shared_from_this<EchoMux> {
 public:
  // Called with each echo reply of the flow, as a frame payload (sequence, then data).
  using Sink = std::function<void(base::ByteView payload)>;

  explicit EchoMux(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~EchoMux();
  EchoMux(const EchoMux&) = delete;
  EchoMux& operator=(const EchoMux&) = delete;

  // Registers a flow to the IPv4 address `to`; returns its identifier, or nullopt when no
  // raw socket can be opened (errno tells why) or every identifier is taken.
  std::optional<std::uint16_t> Open(const sockaddr_in& to, Sink sink);
  // Ends a flow; its identifier may be given again.
  void Close(std::uint16_t id);
  // Sends an echo request of flow id. A full send buffer or an unreachable host loses it, as
  // the network would.
  void Send(std::uint16_t id, std::uint16_t seq, base::ByteView data);
  std::size_t Flows() const { return flows_.size(); }
  // Whether the shared socket is open (tests).
  bool SocketOpen() const { return sock_ != nullptr; }

 private:
  struct flow {
    sockaddr_in to{};
    Sink sink;
  };
  static asio::awaitable<void> readLoop(std::shared_ptr<EchoMux> self,
                                        std::shared_ptr<asio::posix::stream_descriptor> sock);

  asio::any_io_executor ex_;
  std::shared_ptr<asio::posix::stream_descriptor> sock_;
  std::unordered_map<std::uint16_t, flow> flows_;
  std::uint16_t next_ = 0;  // where the search for a free identifier starts
};

}  // namespace mirvak::server
