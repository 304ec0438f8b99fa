#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "sim/link.h"

namespace mirvak::sim {

// The two ends of every path.
enum class Side { kClient = 0, kServer = 1 };
inline Side Other(Side s) { return s == Side::kClient ? Side::kServer : Side::kClient; }
inline int Index(Side s) { return static_cast<int>(s); }

// Path is one virtual connection between the client and the server: a link in each
// direction. Sending from one side hands the packet to the other side's receiver. Failing a
// path tells both ends (as a socket error would), once. Single-threaded, like the simulator.
class Path {
 public:
  virtual ~Path() = default;

  const std::string& Label() const { return label_; }
  // True for the stream kind (reliable, in order), false for the datagram kind.
  virtual bool Reliable() const = 0;
  // The largest packet the session may send on it.
  virtual int MaxPacketSize() const = 0;

  // Sends a packet from `from`; false when the path refuses it (failed).
  virtual bool Send(Side from, base::Bytes packet) = 0;
  // Whether `from` may write without exceeding the path's send buffer; datagram paths are
  // always writable until they fail.
  virtual bool Writable(Side from) const = 0;

  void SetReceiver(Side to, Receiver r);
  // Called on `side` when the path fails; called at most once per side.
  void SetOnFail(Side side, std::function<void()> fn) { onFail_[Index(side)] = std::move(fn); }
  // Called on `side` when it may write again after Writable was false.
  void SetOnWritable(Side side, std::function<void()> fn);

  // Fails both directions and tells both ends.
  void Fail();
  bool Failed() const { return failed_; }

  virtual const LinkCounters& Counters(Side from) const = 0;

 protected:
  explicit Path(std::string label) : label_(std::move(label)) {}
  virtual void setReceiver(Side to, Receiver r) = 0;
  virtual void setOnWritable(Side from, std::function<void()> fn) = 0;
  virtual void failLinks() = 0;

 private:
  std::string label_;
  bool failed_ = false;
  std::array<std::function<void()>, 2> onFail_;
};

// A datagram path: two DatagramLinks with their own settings (usually symmetric, with half
// the round-trip time as the delay of each).
class DatagramPath : public Path {
 public:
  DatagramPath(Simulator& sim, std::string label, const DatagramLinkConfig& up,
               const DatagramLinkConfig& down, int maxPacketSize = 1350);
  bool Reliable() const override { return false; }
  int MaxPacketSize() const override { return maxPacket_; }
  bool Send(Side from, base::Bytes packet) override;
  bool Writable(Side) const override { return !Failed(); }
  const LinkCounters& Counters(Side from) const override { return link(from).Counters(); }

  // The link that carries packets sent by `from` (kClient: client to server).
  DatagramLink& link(Side from) { return *links_[Index(from)]; }
  const DatagramLink& link(Side from) const { return *links_[Index(from)]; }
  // Black-holes both directions.
  void SetBlackHole(bool on);

 protected:
  void setReceiver(Side to, Receiver r) override;
  void setOnWritable(Side, std::function<void()>) override {}
  void failLinks() override;

 private:
  int maxPacket_;
  std::array<std::unique_ptr<DatagramLink>, 2> links_;
};

// A stream path: two StreamLinks.
class StreamPath : public Path {
 public:
  StreamPath(Simulator& sim, std::string label, const StreamLinkConfig& up,
             const StreamLinkConfig& down, int maxPacketSize = 16448);
  bool Reliable() const override { return true; }
  int MaxPacketSize() const override { return maxPacket_; }
  bool Send(Side from, base::Bytes packet) override;
  bool Writable(Side from) const override { return link(from).Writable() && !link(from).Closing(); }
  const LinkCounters& Counters(Side from) const override { return link(from).Counters(); }

  StreamLink& link(Side from) { return *links_[Index(from)]; }
  const StreamLink& link(Side from) const { return *links_[Index(from)]; }
  // Stalls both directions until `until`.
  void StallUntil(TimePoint until);
  // `from` closes its end: what it already sent still arrives, then the path ends for both
  // sides (each is told, as by a failure).
  void CloseFrom(Side from);

 protected:
  void setReceiver(Side to, Receiver r) override;
  void setOnWritable(Side from, std::function<void()> fn) override;
  void failLinks() override;

 private:
  int maxPacket_;
  std::array<std::unique_ptr<StreamLink>, 2> links_;
};

// Symmetric settings for a datagram path: rate and buffer on both directions, each
// direction delayed by half the round-trip time. Loss, jitter and reordering apply to both.
struct DatagramPathSettings {
  double rateBitsPerSecond = 0;
  std::int64_t bufferBytes = 0;  // 0: one bandwidth-delay product
  Duration rtt{};
  Duration jitter{};
  double loss = 0;
  double reorder = 0;
  Duration reorderDelay{};
  // Policer on the client-to-server direction only (where bulk uploads meet it), and on
  // the other direction when policeBoth is set.
  double policerBitsPerSecond = 0;
  std::int64_t policerBucketBytes = 0;
  std::int64_t policerOverheadBytes = 0;
  bool policerAfterQueue = false;  // the policer behind the bottleneck queue (link.h)
  bool policeBoth = false;
};
std::unique_ptr<DatagramPath> MakeDatagramPath(Simulator& sim, std::string label,
                                               const DatagramPathSettings& net);

struct StreamPathSettings {
  double rateBitsPerSecond = 0;
  Duration rtt{};
  std::int64_t unsentLimitBytes = 65536;
};
std::unique_ptr<StreamPath> MakeStreamPath(Simulator& sim, std::string label,
                                           const StreamPathSettings& net);

// The bandwidth-delay product in bytes.
std::int64_t BDPBytes(double bitsPerSecond, Duration rtt);

}  // namespace mirvak::sim
