#pragma once

// The packet stack with its forwarders: Tunnel::Start runs the stack's driver on a device
// and decides, for every TCP connection and UDP flow the stack captures, whether it is
// refused, dialled directly outside the tunnel, or carried as a stream of the session; IPv4
// echo requests go to the ping relay. This is what the engine serves a TUN device with.
//
//   tun::TunnelConfig cfg;
//   cfg.Dial = [&](std::string dest) { return engine.Dial(dest); };   // a session stream
//   cfg.Direct = ...; cfg.DialDirect = transport::DialDirect; cfg.NoIPv6 = ...;
//   auto t = tun::Tunnel::Start(loop, std::move(device), cfg);
//   ...
//   (*t)->Close();   // idempotent
//
// TCP: the local handshake completes at once; then Dial (or DialDirect) reaches the far
// side and relay::Pipe splices the two, half-closes and resets included. A failed dial
// closes the local connection ("tcp %s: %v" is logged for stream dials).
// UDP: each flow (source and destination pair) becomes one stream to "udp:" + destination
// carrying its datagrams in frames, or one direct UDP socket; it ends after 15 s (port 53)
// or 60 s of silence both ways, or when either side fails.
//
// Lives on the loop: Start, Close and every callback run on the loop's thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/bytes.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "relay/pipe.h"
#include "session/stream.h"
#include "transport/conn.h"
#include "tun/device.h"
#include "tun/driver.h"

namespace mirvak::tun {

class Pinger;
class UdpForward;

struct TunnelConfig {
  // MTU of the virtual card; 0 means 1500.
  int MTU = 0;
  // Opens a stream through the tunnel to a destination text: "host:port" for TCP,
  // "udp:host:port" for UDP, "icmp:a.b.c.d" for echo.
  std::function<asio::awaitable<base::Result<std::shared_ptr<session::Stream>>>(std::string)>
      Dial;
  // True when the destination (4 or 16 address bytes as the packet carried them, port) is
  // to be reached outside the tunnel.
  std::function<bool(base::ByteView addr, std::uint16_t port)> Direct;
  // Dials network "tcp" or "udp" to an address text outside the tunnel.
  std::function<asio::awaitable<base::Result<std::unique_ptr<transport::NetConn>>>(
      std::string network, std::string address)>
      DialDirect;
  // True while IPv6 destinations are to be refused.
  std::function<bool()> NoIPv6;
  base::LogFunc Logf;
  // UDP idle times: for destination port 53, and for every other port.
  base::Duration UdpIdleDNS = std::chrono::seconds(15);
  base::Duration UdpIdle = std::chrono::seconds(60);
  // Settings of the stack (its mtu is replaced by MTU).
  StackConfig stack;
};

struct TunnelCounters {
  std::uint64_t tcpRefused = 0;
  std::uint64_t tcpDirect = 0;
  std::uint64_t tcpStreams = 0;
  std::uint64_t tcpDialFailed = 0;
  std::uint64_t udpRefused = 0;
  std::uint64_t udpDirect = 0;
  std::uint64_t udpStreams = 0;
  std::uint64_t udpDialFailed = 0;
  std::uint64_t udpIdleEnds = 0;
  std::uint64_t udpDropped = 0;  // datagrams the stack could not send to the program
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Builds the stack on the device and starts its tasks. The Tunnel owns the device from
  // here on (a device that Start refused stays the caller's... it is closed).
  static base::Result<std::shared_ptr<Tunnel>> Start(asio::any_io_executor ex,
                                                     std::unique_ptr<Device> device,
                                                     TunnelConfig cfg);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Ends every connection and flow (local sides reset, streams and sockets closed), closes
  // the ping relay and the stack and closes the device. Idempotent; always succeeds.
  base::Error Close();
  bool closed() const { return closed_; }

  const TunnelCounters& counters() const { return counters_; }
  Stack& stack() { return *stack_; }
  Pinger& pings() { return *pings_; }
  std::size_t liveConnections() const { return pipes_.size() + dialing_; }
  std::size_t liveFlows() const;
  const TunnelConfig& config() const { return cfg_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class UdpForward;
  friend class UdpFlowBase;
  friend class UdpTunnelFlow;
  friend class UdpDirectFlow;
  friend class Pinger;
  Tunnel(asio::any_io_executor ex, TunnelConfig cfg);

  bool direct(const Endpoint& dst) const;
  bool refused(const Endpoint& dst) const;
  bool onTCP(TcpConn& c);
  bool onUDP(UdpFlow& f);
  asio::awaitable<void> dialTCP(std::unique_ptr<relay::Conn> local, std::string dest,
                                bool direct);
  void startPipe(std::unique_ptr<relay::Conn> local, std::unique_ptr<relay::Conn> far);

  asio::any_io_executor ex_;
  TunnelConfig cfg_;
  std::shared_ptr<Stack> stack_;
  relay::Relay relay_;
  std::unique_ptr<UdpForward> udp_;
  std::shared_ptr<Pinger> pings_;
  struct PipeEntry;
  std::unordered_set<std::shared_ptr<PipeEntry>> pipes_;
  std::size_t dialing_ = 0;
  TunnelCounters counters_;
  bool closed_ = false;
};

}  // namespace mirvak::tun
