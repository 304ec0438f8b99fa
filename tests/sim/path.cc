/*
 * Joins two one-way links into a path between a client and a server, with a datagram and a stream
 * variant. Slot 0 carries what the client sends and slot 1 what the server sends, so a send goes
 * to the sender's own link while a receiver is attached to the opposite side's link. Failure is
 * shared: it takes down both directions and then tells both ends. The Make functions turn settings
 * for a whole path, such as its round-trip time, into one configuration per direction.
 */
#include "sim/path.h"

namespace mirvak::sim {

void Path::SetReceiver(Side to, Receiver r) { setReceiver(to, std::move(r)); }

void Path::SetOnWritable(Side side, std::function<void()> fn) {
  setOnWritable(side, std::move(fn));
}

void Path::Fail() {
  if (failed_) return;
  // Set before the links fail and the callbacks run, so a callback that calls Fail() again returns
  // at once and each end is told only once.
  failed_ = true;
  failLinks();
  // Copies: a callback may drop the path's callbacks while running.
  auto client = onFail_[0];
  auto server = onFail_[1];
  if (client) client();
  if (server) server();
}

DatagramPath::DatagramPath(Simulator& sim, std::string label, const DatagramLinkConfig& up,
                           const DatagramLinkConfig& down, int maxPacketSize)
    : Path(std::move(label)), maxPacket_(maxPacketSize) {
  // The order of the two draws matters: swapping them would give each direction the other's seed
  // and change the outcome of a seeded run.
  links_[0] = std::make_unique<DatagramLink>(sim, up, sim.NewSeed());
  links_[1] = std::make_unique<DatagramLink>(sim, down, sim.NewSeed());
}

bool DatagramPath::Send(Side from, base::Bytes packet) {
  // Sent even on a failed path, so that the link counts the packet among its failDrops. The result
  // reports only the path's state: a packet lost to a queue or policer still returns true.
  link(from).Send(std::move(packet));
  return !Failed();
}

void DatagramPath::SetBlackHole(bool on) {
  links_[0]->SetBlackHole(on);
  links_[1]->SetBlackHole(on);
}

void DatagramPath::setReceiver(Side to, Receiver r) { link(Other(to)).SetReceiver(std::move(r)); }

void DatagramPath::failLinks() {
  links_[0]->Fail();
  links_[1]->Fail();
}

StreamPath::StreamPath(Simulator& sim, std::string label, const StreamLinkConfig& up,
                       const StreamLinkConfig& down, int maxPacketSize)
    : Path(std::move(label)), maxPacket_(maxPacketSize) {
  links_[0] = std::make_unique<StreamLink>(sim, up);
  links_[1] = std::make_unique<StreamLink>(sim, down);
}

bool StreamPath::Send(Side from, base::Bytes packet) { return link(from).Send(std::move(packet)); }

void StreamPath::StallUntil(TimePoint until) {
  links_[0]->StallUntil(until);
  links_[1]->StallUntil(until);
}

void StreamPath::CloseFrom(Side from) {
  // The callback holds a bare `this`, so the path must still exist when the link finishes closing.
  link(from).Close([this] { Fail(); });
}

void StreamPath::setReceiver(Side to, Receiver r) { link(Other(to)).SetReceiver(std::move(r)); }

void StreamPath::setOnWritable(Side from, std::function<void()> fn) {
  link(from).SetOnWritable(std::move(fn));
}

void StreamPath::failLinks() {
  links_[0]->Fail();
  links_[1]->Fail();
}

std::int64_t BDPBytes(double bitsPerSecond, Duration rtt) {
  // For example, 10 Mbit/s and 20 ms give 1,250,000 * 0.02 = 25,000 bytes; a fraction of a byte is
  // cut off.
  return static_cast<std::int64_t>(bitsPerSecond / 8 * std::chrono::duration<double>(rtt).count());
}

std::unique_ptr<DatagramPath> MakeDatagramPath(Simulator& sim, std::string label,
                                               const DatagramPathSettings& net) {
  DatagramLinkConfig c;
  c.rateBitsPerSecond = net.rateBitsPerSecond;
  // A buffer of 0 selects one bandwidth-delay product. With a rate of 0 that is 0 too.
  c.bufferBytes = net.bufferBytes != 0 ? net.bufferBytes : BDPBytes(net.rateBitsPerSecond, net.rtt);
  c.delay = net.rtt / 2;
  c.jitter = net.jitter;
  c.loss = net.loss;
  c.reorder = net.reorder;
  c.reorderDelay = net.reorderDelay;
  DatagramLinkConfig up = c;
  up.policerBitsPerSecond = net.policerBitsPerSecond;
  up.policerBucketBytes = net.policerBucketBytes;
  up.policerOverheadBytes = net.policerOverheadBytes;
  up.policerAfterQueue = net.policerAfterQueue;
  DatagramLinkConfig down = c;
  // Without policeBoth, only the client's sending direction is policed.
  if (net.policeBoth) {
    down.policerBitsPerSecond = net.policerBitsPerSecond;
    down.policerBucketBytes = net.policerBucketBytes;
    down.policerOverheadBytes = net.policerOverheadBytes;
    down.policerAfterQueue = net.policerAfterQueue;
  }
  return std::make_unique<DatagramPath>(sim, std::move(label), up, down);
}

std::unique_ptr<StreamPath> MakeStreamPath(Simulator& sim, std::string label,
                                           const StreamPathSettings& net) {
  StreamLinkConfig c;
  c.rateBitsPerSecond = net.rateBitsPerSecond;
  c.delay = net.rtt / 2;
  c.unsentLimitBytes = net.unsentLimitBytes;
  return std::make_unique<StreamPath>(sim, std::move(label), c, c);
}

}  // namespace mirvak::sim
