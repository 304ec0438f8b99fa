#pragma once

// The stack on the engine's Asio loop: Start builds the sans-I/O IpStack over a Device and
// runs its tasks (the read task: device -> ping hook -> stack; the write task: the stack's
// output queue -> device, waiting when the device is full; one timer at the stack's next
// deadline). Close stops them and closes the device. Lives on the loop: every call, and
// every hook, runs on the loop's thread.
//
//   auto opened = tun::Open("", 1500);                // the platform device, adapted
//   tun::Config cfg;
//   cfg.OnTcp = [&](tun::TcpConn& c) { ...; return true; };   // c.SetEvents(handler)
//   cfg.OnUdp = [&](tun::UdpFlow& f) { ...; return true; };
//   cfg.PingHandle = [&](base::ByteView ipv4) { return false; };  // the echo relay
//   auto stack = tun::Stack::Start(io.get_executor(), std::move(opened->device), cfg);
//   ...
//   (*stack)->Close();                                 // idempotent

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "tun/device.h"
#include "tun/stack.h"

namespace mirvak::tun {

struct Config {
  // MTU of the virtual card; 0 means 1500.
  int MTU = 0;
  base::LogFunc Logf;
  // Every IPv4 packet is offered here before the stack sees it; true means it was taken.
  std::function<bool(base::ByteView packet)> PingHandle;
  // New connections and flows (see IpStack's StackHooks).
  std::function<bool(TcpConn&)> OnTcp;
  std::function<bool(UdpFlow&)> OnUdp;
  // Settings of the stack; its mtu is replaced by MTU.
  StackConfig stack;
  // Device reads and writes on two threads of their own (where the device allows it), so
  // that the kernel's work behind each TUN read and write (on Linux a write runs the
  // receiving TCP inline) runs beside the loop instead of on it. The stack, its handlers
  // and every hook stay on the loop.
  bool ioThreads = true;
};

struct DriverCounters {
  std::uint64_t deviceReads = 0;    // readiness wake-ups that read packets
  std::uint64_t pings = 0;          // packets taken by PingHandle
  std::uint64_t otherVersion = 0;   // neither IPv4 nor IPv6, dropped
  std::uint64_t deviceFull = 0;     // times the device refused a write for now
  std::uint64_t timerWakes = 0;
  std::uint64_t batches = 0;        // batches of packets taken from the reader thread
  // With I/O threads: packets the loop read itself, times it handed reading to the reader
  // thread, packets it wrote itself while the writer thread held none, and packets it
  // handed to the writer thread.
  std::uint64_t loopReads = 0;
  std::uint64_t readerTurns = 0;
  std::uint64_t directWrites = 0;
  std::uint64_t writerPackets = 0;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Builds the stack and starts its tasks. The Stack owns the device from here on.
  static base::Result<std::shared_ptr<Stack>> Start(asio::any_io_executor ex,
                                                    std::unique_ptr<Device> device, Config cfg);
  ~Stack();

  // Stops the tasks, resets every connection (the resets are written out once), closes the
  // device. Idempotent; always succeeds.
  base::Error Close();
  bool closed() const { return closed_; }

  IpStack& core() { return *core_; }
  // A snapshot, with what the writer thread has counted so far.
  DriverCounters counters() const;
  // The read task's buffer: MTU + 64 bytes.
  std::size_t readBufferSize() const { return readBuf_.size(); }
  // Writes one packet straight to the device (echo replies of the ping relay); a packet
  // the device cannot take now is lost.
  void WritePacket(base::ByteView packet);

 private:
  Stack(asio::any_io_executor ex, std::unique_ptr<Device> device, Config cfg);
  struct Threads;
  asio::awaitable<void> readLoop();
  // With I/O threads: the packets the reader made ready, then the written ones back.
  void takeReady();
  void takeWritten();
  // The loop's own reads while traffic is light: reads until the device is empty (then
  // waits for readiness) or a bound is hit (then the reader thread reads).
  void loopRead();
  // One packet read from the device (a UDP super-packet datagram by datagram) into handle.
  void handleRead(base::ByteView p, std::uint16_t udpSegSize, bool trusted, base::TimePoint now);
  // Takes the packets that the writer has written back into the stack's pool.
  void reclaim();
  void stopThreads();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> timerLoop();
  void handle(base::ByteView packet, base::TimePoint now, bool trusted);
  // Writes the output queue to the device until it is empty or the device is full.
  void drain();
  // Re-arms the timer when the stack's deadline moved.
  void rearm();
  // Hook of the stack: output appeared outside the loop's own calls.
  void wake();

  asio::any_io_executor ex_;
  std::unique_ptr<Device> dev_;
  Config cfg_;
  std::unique_ptr<IpStack> core_;
  asio::posix::stream_descriptor desc_;
  asio::steady_timer timer_;
  asio::steady_timer writeSignal_;
  base::TimePoint armed_{};
  std::vector<std::uint8_t> readBuf_;
  DriverCounters counters_;
  bool closed_ = false;
  bool writeBlocked_ = false;
  bool drainPosted_ = false;
  bool loopReadEnded_ = false;  // the loop's device read failed
  std::unique_ptr<Threads> th_;  // the I/O threads, when running
};

}  // namespace mirvak::tun
