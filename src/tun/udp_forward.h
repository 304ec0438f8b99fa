#pragma once

// The UDP forwarder of a Tunnel: one object per flow, datagram by datagram either over a
// session stream in datagram frames ("udp:" + destination) or over a direct UDP socket,
// ended after its idle time without a datagram in either direction. Lives on the loop.

#include <cstddef>
#include <memory>
#include <unordered_set>

#include "base/bytes.h"
#include "tun/stack.h"

namespace mirvak::tun {

class Tunnel;
class UdpFlowBase;

class UdpForward {
 public:
  explicit UdpForward(Tunnel& t);
  ~UdpForward();
  // Takes a new flow: false when it is refused (the stack answers port unreachable).
  bool onUDP(UdpFlow& f);
  // Ends every flow.
  void closeAll();
  std::size_t size() const { return flows_.size(); }

 private:
  friend class UdpFlowBase;
  friend class UdpTunnelFlow;
  friend class UdpDirectFlow;
  Tunnel& t_;
  std::unordered_set<std::shared_ptr<UdpFlowBase>> flows_;
  // Scratch buffers of every flow: one for datagrams from the programs (with room for the
  // frame's length in front), one for bytes read from streams. A flow holds bytes of its
  // own only when a frame is split across reads or writes.
  base::Bytes up_;
  base::Bytes down_;
};

}  // namespace mirvak::tun
