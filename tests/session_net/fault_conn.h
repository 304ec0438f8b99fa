#pragma once

// Fault injection for packet connections in tests: FaultConn wraps a Conn and, as its shared
// Faults say, drops packets, delays them, swallows everything (a black hole) or fails writes.
// FaultDialer wraps a Dialer, gives every connection it makes the dialer's current Faults
// (or fresh ones), and records when each dial started and when each connection closed.
// Lives on the test's loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "transport/conn.h"
#include "transport/dialers.h"

namespace mirvak::session::testing {

// The error of an injected write failure.
inline const base::Error kInjectedWrite = base::Error::New("injected write failure");
inline const base::Error kInjectedDial = base::Error::New("injected dial failure");

// What a FaultConn does; change the fields at any time.
struct Faults {
  bool dropReads = false;       // incoming packets are read and discarded
  int dropFirstReads = 0;       // this many of the next incoming packets are discarded
  bool dropWrites = false;      // outgoing packets are reported sent and discarded
  bool failWrites = false;      // WritePacket(s) fail with kInjectedWrite
  base::Duration readDelay{0};  // each incoming packet is handed over this much later
  // Added one-way latency of incoming packets that does not slow the flow: packets are read
  // on as they come and each is handed over this long after its arrival. Takes effect from
  // the connection's first read.
  base::Duration latency{0};
  // A black hole: both directions are dropped.
  void BlackHole() { dropReads = dropWrites = true; }
  // Written and read packets (after drops), for checks.
  std::uint64_t written = 0, read = 0;
};

class FaultConn final : public transport::Conn {
 public:
  FaultConn(std::unique_ptr<transport::Conn> inner, std::shared_ptr<Faults> f);
  ~FaultConn() override;

  base::Error Close() override;
  transport::Kind Kind() const override { return inner_->Kind(); }
  std::size_t MaxPacketSize() const override { return inner_->MaxPacketSize(); }
  transport::Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) override;
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint deadline) override {
    return inner_->SetDeadline(deadline);
  }
  transport::Task<base::Error> WritePacket(base::ByteView packet) override;
  transport::Task<transport::BatchResult> WritePackets(
      std::span<const base::ByteView> packets) override;

  const std::shared_ptr<Faults>& faults() const { return f_; }
  // The packets read ahead of a connection with latency (fault_conn.cc).
  struct Delayed;
  // Set when Close was called (the time).
  std::shared_ptr<base::TimePoint> closedAt = std::make_shared<base::TimePoint>();

 private:
  // Shared with the reader of a delayed connection, which may outlive this object.
  std::shared_ptr<transport::Conn> inner_;
  std::shared_ptr<Faults> f_;
  std::shared_ptr<Delayed> delayed_;
};

// One dial of a FaultDialer.
struct DialRecord {
  base::TimePoint at;
  std::shared_ptr<Faults> faults;             // of the connection it made (if any)
  std::shared_ptr<base::TimePoint> closedAt;  // zero while open
  base::Error err;
};

class FaultDialer final : public transport::Racer {
 public:
  // flows: what Flows() answers (1: the handshake does not race).
  FaultDialer(std::shared_ptr<transport::Dialer> inner, int flows = 1)
      : inner_(std::move(inner)), flows_(flows) {}

  transport::Task<base::Result<std::unique_ptr<transport::Conn>>> Dial(
      base::TimePoint deadline) const override;
  int Flows() const override { return flows_; }

  // Faults given to the next connections; nullptr (default): fresh ones each.
  std::shared_ptr<Faults> next;
  // Dials fail with kInjectedDial while set.
  bool failDials = false;
  // Every dial so far, in order.
  std::shared_ptr<std::vector<DialRecord>> dials = std::make_shared<std::vector<DialRecord>>();

 private:
  std::shared_ptr<transport::Dialer> inner_;
  int flows_;
};

}  // namespace mirvak::session::testing
