#pragma once

// The packet device under the stack and the adapter that Open returns: batched reads from
// the platform's TUN device handed out one packet at a time, and one write buffer. Lives on
// the loop that drives the stack.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/tun_device.h"
#include "tun/stack.h"

namespace mirvak::tun {

// A packet device: one whole IP packet per Read and Write, never waiting. Fd() is the
// descriptor to wait on for readiness.
class Device {
 public:
  virtual ~Device() = default;
  // Copies the next packet into buf (its first buf.size() bytes when it is longer) and
  // returns the number copied; 0 when no packet waits; an error when the device failed.
  virtual base::Result<std::size_t> Read(base::MutableByteView buf) = 0;
  // Writes one packet: its full length, or 0 when the device's queue is full (wait for
  // Fd() to become writable); an error when the device failed.
  virtual base::Result<std::size_t> Write(base::ByteView packet) = 0;
  virtual int Fd() const = 0;
  // Closes the device; idempotent, always succeeds.
  virtual base::Error Close() = 0;

  // The next packet, in the device's own buffer where it has one (valid until the next
  // call), else copied into scratch; an empty view when none waits.
  virtual base::Result<base::ByteView> Next(base::MutableByteView scratch) {
    auto r = Read(scratch);
    if (!r) return r.error();
    return base::ByteView(scratch.first(*r));
  }

  // Offloads (linux): the device takes and gives TCP segments of up to 64 KiB.
  virtual bool Segmentation() const { return false; }
  // The kernel's receive work for written packets runs in a thread of its own (linux).
  virtual bool ReceiveThread() const { return false; }
  // Whether the packet of the latest Read came from the kernel with its checksums left to
  // the device (or already checked): the stack then trusts it.
  virtual bool LastReadTrusted() const { return false; }
  // Writes one output packet of the stack, using its headroom for the device's per-packet
  // header (no copy where the device allows); as Write otherwise.
  virtual base::Result<std::size_t> WriteOut(OutPacket& p) { return Write(p.bytes()); }
  // Writes output packets in order as WriteOut does, as many as the device takes now: the
  // number taken (written, or refused by the device and lost alone), fewer than given when
  // its queue filled; an error when the first one failed (that one is lost). The adapter
  // hands the whole batch to the platform device at once.
  virtual base::Result<std::size_t> WriteOutBatch(std::span<const std::unique_ptr<OutPacket>> ps) {
    std::size_t n = 0;
    for (const auto& p : ps) {
      auto r = WriteOut(*p);
      if (!r) {
        if (n > 0) return n;
        return r.error();
      }
      if (*r == 0) break;
      n++;
    }
    return n;
  }

  // Reads one packet into buf from offset kHeadroom on (the bytes in front are the
  // device's, for its per-packet header), bypassing any batch of Read and Next: its length,
  // 0 when none waits, an error when the device failed; `trusted` as LastReadTrusted;
  // `udpSegSize` the datagram size when the packet is a UDP super-packet (USO) that the
  // caller must hand out datagram by datagram (UdpSegment), else 0. For a reader thread that
  // is the device's only reader.
  virtual base::Result<std::size_t> ReadDirect(base::MutableByteView buf, bool& trusted,
                                               std::uint16_t& udpSegSize) {
    trusted = false;
    udpSegSize = 0;
    return Read(buf.subspan(kHeadroom));
  }
  // Whether ReadDirect and WriteOut may run on threads of their own (each on one thread),
  // beside the loop's Write: true for devices over a descriptor that the kernel serialises.
  virtual bool ThreadSafeIo() const { return false; }
};

// The adapter over a platform TUN device: BatchSize() read buffers of 65,551 bytes (65,535
// and 16 bytes of headroom), one length per buffer, a cursor into the current batch, and
// one write buffer of the same size.
class Adapter final : public Device {
 public:
  explicit Adapter(std::unique_ptr<platform::TunDevice> d);
  base::Result<std::size_t> Read(base::MutableByteView buf) override;
  base::Result<base::ByteView> Next(base::MutableByteView scratch) override;
  base::Result<std::size_t> Write(base::ByteView packet) override;
  int Fd() const override { return d_->Fd(); }
  base::Error Close() override { return d_->Close(); }
  bool Segmentation() const override { return d_->Segmentation(); }
  bool ReceiveThread() const override { return d_->ReceiveThread(); }
  bool LastReadTrusted() const override { return lastTrusted_; }
  base::Result<std::size_t> WriteOut(OutPacket& p) override;
  base::Result<std::size_t> WriteOutBatch(std::span<const std::unique_ptr<OutPacket>> ps) override;
  base::Result<std::size_t> ReadDirect(base::MutableByteView buf, bool& trusted,
                                       std::uint16_t& udpSegSize) override;
  bool ThreadSafeIo() const override { return true; }
  // Device reads made so far (each fetches a whole batch).
  std::uint64_t batchReads() const { return batchReads_; }

 private:
  static constexpr std::size_t kBufSize = 65535 + platform::kTunHeadroom;
  std::unique_ptr<platform::TunDevice> d_;
  std::vector<std::unique_ptr<std::uint8_t[]>> bufs_;
  std::vector<base::MutableByteView> views_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::size_t have_ = 0;
  std::unique_ptr<std::uint8_t[]> wbuf_;
  std::uint64_t batchReads_ = 0;
  std::size_t vnet_ = 0;  // virtio-net header bytes in front of each packet
  bool lastTrusted_ = false;
  bool drained_ = false;  // the latest batch read emptied the device
  // A UDP super-packet (USO) being handed out one datagram at a time.
  std::uint8_t lastGso_ = 0;
  std::uint16_t lastGsoSize_ = 0;
  base::ByteView segSuper_;
  std::size_t segSize_ = 0, segNext_ = 0, segCount_ = 0;
  std::unique_ptr<std::uint8_t[]> segBuf_;
  // Puts the device's per-packet header (the virtio-net header with offloads) in front of p.
  void putHeader(OutPacket& p);
  // Advances to the next packet of the batch (reading a new batch when needed): its
  // index, or SIZE_MAX when none waits.
  base::Result<std::size_t> advance();
};

struct Opened {
  std::unique_ptr<Device> device;
  std::string name;  // the name the system gave
};

// Creates the TUN device (name, MTU, offload and receive thread as platform::CreateTUN
// takes them) and wraps it in the adapter. A failure of the platform is returned as its
// error.
base::Result<Opened> Open(std::string_view name, int mtu, bool offload = false,
                          bool receiveThread = true);

}  // namespace mirvak::tun
