#pragma once

// The operating system's TUN device: whole IP packets read and written in batches on a
// non-blocking descriptor. Each buffer keeps `offset` bytes of headroom in front of the
// packet, where the platform puts or finds its per-packet header (darwin's 4-byte address
// family). linux_tun.cc (/dev/net/tun) and darwin_tun.cc (utun) implement it. An object
// lives on one thread (the loop that reads and writes it).

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace mirvak::platform {

// The headroom every buffer given to a TunDevice keeps in front of its packet.
inline constexpr std::size_t kTunHeadroom = 16;

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The interface name the system gave (for instance tun3 or utun4).
  virtual const std::string& Name() const = 0;
  // The most packets one Read may return.
  virtual std::size_t BatchSize() const = 0;
  // Bytes of the virtio-net header in front of every packet read or written (linux with
  // offloads: 10; otherwise 0). The header sits at the end of the headroom.
  virtual std::size_t VnetHeaderSize() const { return 0; }
  // True when the kernel takes and gives TCP segments of up to 64 KiB (TSO4/TSO6 with
  // checksum offload); false when it refused and every packet is one MTU-sized packet.
  virtual bool Segmentation() const { return false; }
  // True when the kernel's receive work for the packets written (IP, the receiving
  // program's TCP) runs in a kernel thread of its own (linux: threaded NAPI) instead of
  // inside each write.
  virtual bool ReceiveThread() const { return false; }
  // Reads up to bufs.size() packets without waiting, packet i into bufs[i] from `offset`
  // on, its length into sizes[i]. Returns the number read: 0 when none is waiting; an
  // error when the device failed or was closed.
  virtual base::Result<std::size_t> Read(std::span<base::MutableByteView> bufs,
                                         std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Writes packets (each from `offset` to the end of its buffer) without waiting; returns
  // how many were taken: fewer than given when the device's queue is full.
  virtual base::Result<std::size_t> Write(std::span<base::MutableByteView> bufs,
                                          std::size_t offset) = 0;
  // The descriptor to wait on for readiness; -1 after Close.
  virtual int Fd() const = 0;
  // Closes the descriptor; idempotent.
  virtual base::Error Close() = 0;
};

// Creates a TUN device. linux: `name` empty or ending in no digit lets the kernel pick
// (tunN); darwin: "utun" lets the system pick the unit, "utunN" asks for unit N. The MTU
// is set on the interface. With `offload` (linux only) the device carries a virtio-net
// header and asks for checksum and TCP segmentation offload (TUNSETOFFLOAD with TSO4,
// TSO6, and USO4/USO6 where the kernel has them: packets read may then be UDP super-packets
// of several datagrams, gsoType kGsoUdpL4, which the reader splits). With `receiveThread`
// (linux only) the device is made with IFF_NAPI and its NAPI instance threaded, so that a
// write only queues the packet and a kernel thread runs the receive path (with GRO) beside
// the writer; a kernel or namespace that refuses either gets the plain device. Errors:
// "tun: <operation>: <errno text>".
base::Result<std::unique_ptr<TunDevice>> CreateTUN(std::string_view name, int mtu,
                                                   bool offload = false, bool receiveThread = true);

// The virtio-net header (little-endian, 10 bytes) of a packet crossing a TUN device with
// offloads.
struct VnetHeader {
  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoUdp = 3;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::size_t kSize = 10;
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
  void Put(std::uint8_t* p) const;
  static VnetHeader Get(const std::uint8_t* p);
};

// darwin's utun puts a 4-byte address family (big-endian AF_INET 2 or AF_INET6 30) in
// front of every packet. Writes that header into the 4 bytes before `packet` (which the
// caller's headroom holds); false when the packet's version nibble is neither 4 nor 6.
bool PutUtunFamily(std::uint8_t* packet, std::size_t len);
// Checks the header in front of a packet read from utun: the packet without it, or an
// empty view when the header is not a family we carry.
base::ByteView StripUtunFamily(base::ByteView withHeader);

inline constexpr std::uint32_t kDarwinAfInet = 2;
inline constexpr std::uint32_t kDarwinAfInet6 = 30;

}  // namespace mirvak::platform
