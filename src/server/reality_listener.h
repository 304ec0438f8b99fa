#pragma once

// The door of the camouflaged transport: every connection to a reality listen address
// passes here first. The gate reads the first TLS record itself and tests the ClientHello
// (reality_hello.h). One of our clients gets the TLS server of reality_tls.h and comes out
// as a byte stream that the server frames like a TCP path. Anyone else (browsers, probes,
// replays, unknown short IDs, wrong clocks) is spliced byte for byte to the real site, the
// bytes already read included, so that they see that site's own answers.
//
// Lives on the server's loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/log.h"
#include "server/reality_hello.h"
#include "transport/conn.h"

namespace mirvak::server {

// Settings of the camouflaged transport (empty `listen`: none).
struct RealityOptions {
  std::vector<std::string> listen;  // listen addresses host:port
  RealityAuthConfig auth;           // static key, short IDs, skew
  std::string target;               // the real site, host:port
  base::Duration firstRecordTimeout = std::chrono::seconds(10);
  base::Duration handshakeTimeout = std::chrono::seconds(10);
};

class RealityGate : public std::enable_shared_from_this<RealityGate> {
 public:
  RealityGate(RealityOptions opts, base::LogFunc logf);

  // Serves one accepted connection. Returns the TLS byte stream of an authentic client
  // (handshake done), or nothing when the connection went to the target (the splice runs
  // on by itself) or failed.
  asio::awaitable<std::unique_ptr<transport::NetConn>> Accept(asio::ip::tcp::socket sock);

  const RealityOptions& options() const { return opts_; }

 private:
  // Relays sock and what was read from it to the target until both sides have finished.
  static asio::awaitable<void> splice(std::shared_ptr<RealityGate> self,
                                      asio::ip::tcp::socket sock, base::Bytes head);

  RealityOptions opts_;
  base::LogFunc logf_;
  RealityReplayCache replay_;
};

}  // namespace mirvak::server
