/*
 * Turns a path's recorded send, acknowledgement and receive times into the answers a sender needs:
 * whether it may send now, how long a packet would take, and when silence or a missing
 * acknowledgement counts as trouble. The functions share the path's fields, above all inFlight,
 * rtt and the sent ring, and take the time as an argument. Most only read; pace, busy and
 * onDelivered advance the pacing and goodput state that released and rate then consult. A zero
 * time point means that there is no deadline or no such packet.
 */
#include "session/path.h"

#include <algorithm>

#include "session/bbr.h"

namespace mirvak::session {

using namespace std::chrono_literals;

namespace {

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::Duration fromSeconds(double s) {
  return base::Duration(static_cast<base::Duration::rep>(s * 1e9));
}

}  // namespace

path::path(int id_, std::string label_, bool reliable_, int maxPacketSize,
           std::shared_ptr<crypto::Keys> keys_, base::TimePoint now, base::Duration probeGap_)
    : id(id_), label(std::move(label_)), keys(std::move(keys_)), reliable(reliable_),
      maxPacket(maxPacketSize), maxPlain(maxPacketSize - 24), lastRecv(now), lastSend(now),
      probeGap(probeGap_), joined(now) {
  // The controller keeps a reference to this path's rtt, so the path must stay at one address for
  // as long as cc lives.
  cc = std::make_unique<bbr>(std::min(maxPacketSize, 1500), rtt, !reliable);
}

sentPacket* path::oldest() const {
  for (std::size_t i = 0; i < sent.size(); i++) {
    sentPacket* sp = sent[i];
    // Resolved records can sit behind an outstanding one, since compactSent drops only leading
    // ones, so the scan has to skip them.
    if (!sp->done && sp->ackEliciting) return sp;
  }
  return nullptr;
}

base::TimePoint path::oldestUnacked() const {
  const sentPacket* sp = oldest();
  return sp == nullptr ? base::TimePoint{} : sp->sent;
}

base::Duration path::rttBase() const {
  return std::max(4 * rtt.rttvar, base::Duration(1ms)) + rtt.smoothed;
}

base::Duration path::deadTimeout() const {
  const base::Duration floor = reliable ? base::Duration(6s) : base::Duration(2s);
  // With a smoothed RTT of 1 s and rttvar of 100 ms the base is 1.4 s, giving 4.275 s on a
  // datagram path, while a stream path stays at its 6 s floor.
  return std::min(base::Duration(15s), std::max(floor, 3 * rttBase() + base::Duration(75ms)));
}

base::TimePoint path::keepAliveAt() const {
  base::TimePoint t = lastSend + keepAlive;
  if (!reliable && lastRecvData != base::TimePoint{} && lastRecv - lastRecvData < 10s) {
    t = std::min(t, std::max(lastSend, lastRecv) + base::Duration(1s));
  }
  return t;
}

base::TimePoint path::progress() const { return std::max(oldestUnacked(), lastAcked); }

bool path::queueing() const {
  const base::Duration b = cc->baseRTT();
  return reliable && b > base::Duration(0) && rtt.latest > 2 * b + base::Duration(100ms);
}

base::TimePoint path::silentSince(base::TimePoint newestAck) const {
  if (inFlight == 0) return {};
  base::TimePoint r = lastRecv;
  // Once newestAck is later than this path's last acknowledgement, receiving here no longer counts
  // as a sign of life, and the silence runs from lastAcked.
  if (lastAcked > lastRecv || newestAck > lastAcked) r = lastAcked;
  for (std::size_t i = 0; i < sent.size(); i++) {
    const sentPacket* sp = sent[i];
    if (!sp->done) return std::max(sp->sent, r);
  }
  return {};
}

base::TimePoint path::stallDeadline() const {
  if (!reliable || !alone) return {};
  // The path's own minimum RTT: the controller's windowed minimum expires, and a stall
  // would make it expire towards the stalled samples.
  const base::Duration a = std::max(8 * rtt.min, base::Duration(10s));
  base::TimePoint d{};
  if (queueSince != base::TimePoint{}) d = queueSince + a;
  for (std::size_t i = 0; i < sent.size(); i++) {
    const sentPacket* sp = sent[i];
    if (!sp->done) {
      // Records are in send order, so the first unresolved one has the earliest deadline and the
      // scan can stop.
      d = base::MinTime(d, sp->sent + a);
      break;
    }
  }
  return d;
}

std::int64_t path::window() const {
  if (!reliable) return cc->window();
  if (alone && rtt.hasSample) return 4194304;
  // The floor is two full packets, each maxPlain plus 24 bytes.
  return std::max<std::int64_t>(2 * cc->window(), 2 * maxPlain + 48);
}

double path::rate(base::TimePoint now) const {
  const double r = cc->deliveryRate();
  // A goodput under 10 s old only lowers the controller's estimate or stands in for a missing one;
  // it never raises it.
  if (goodput > 0 && now - gpStamp < 10s && (r == 0 || r > goodput)) return goodput;
  return r;
}

base::Duration path::deliveryTime(std::int64_t size, base::TimePoint now) const {
  base::Duration base = rtt.smoothed;
  if (reliable) {
    const base::TimePoint o = oldestUnacked();
    // A stream keeps order, so new data cannot arrive before the oldest outstanding packet, whose
    // age replaces a smaller smoothed RTT.
    if (o != base::TimePoint{}) base = std::max(base, now - o);
  }
  double r = rate(now);
  if (r == 0) {
    r = static_cast<double>(window()) / seconds(std::max(rtt.smoothed, base::Duration(1ms)));
  }
  return base + fromSeconds(static_cast<double>(size + inFlight) / r);
}

std::size_t path::sendRoom() const {
  if (validated) return static_cast<std::size_t>(maxPlain);
  constexpr std::int64_t kSmall = 64;  // an ACK frame of a few ranges, or a PING
  // With 1200 bytes received and 3000 sent, 576 remain for plaintext. The clamp needs maxPlain to
  // be at least 64.
  const std::int64_t left = 3 * recvBytes - sentBytes - 24;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(left, kSmall, maxPlain));
}

bool path::ready(base::TimePoint now) const {
  if (out.size() > kReadyQueue) return false;
  if (!canSend()) return false;
  if (reliable && alone && out.size() > 1) return false;
  // A probe may exceed the window but not the pacing rate: it takes its turn in the
  // path's quantum like any packet, so that time-outs do not burst into the queue.
  if (probes > 0) return released(now);
  // An empty path skips this test, so a window smaller than one packet cannot block it for good.
  if (inFlight > 0 && window() < inFlight + maxPlain + 24) return false;
  if (reliable && inFlight > 0 && queueing()) return false;
  return released(now);
}

void path::pace(std::int64_t size, double rate, base::TimePoint now, bool quanta) {
  if (reliable || !(rate > 0)) return;
  if (quanta && now >= releaseEnd && now >= nextSend) {
    const double quantum = std::max(rate * seconds(kPacingQuantum),
                                    static_cast<double>(kQuantumPackets) * maxPacket);
    // At 1 MB/s with 1500-byte packets, 1 ms pays for only 1000 bytes, so the two-packet minimum
    // opens a 3 ms quantum. Two packets of 1.5 ms each then bring an up-to-date nextSend to
    // releaseEnd, which closes it.
    releaseEnd = now + fromSeconds(quantum / rate);
  }
  const base::Duration gap = fromSeconds(static_cast<double>(size) / rate);
  nextSend = std::max(nextSend, now - kPacingLagGaps * gap) + gap;
}

base::TimePoint path::ptoDeadline(bool several) const {
  if (inFlight == 0 || lossTime != base::TimePoint{}) return {};
  int n = std::min(ptoCount, 6);
  base::TimePoint from = lastEliciting;
  if (several) {
    n = std::min(n, 1);
    const base::TimePoint o = oldestUnacked();
    if (o != base::TimePoint{}) from = std::max({o, lastAcked});
  }
  // Measured from the last time-out too: a time-out whose probes did not go out must not
  // fire again at once.
  from = std::max(from, lastPTO);
  const base::Duration unit = rttBase() + base::Duration(25ms);
  // A 95 ms unit after three time-outs waits 760 ms; after five, 3.04 s is cut to 2 s. A unit
  // above 2 s is kept whole.
  return from + std::min(unit * (std::int64_t{1} << n), std::max(unit, base::Duration(2s)));
}

void path::busy(base::TimePoint now) {
  // The whole interval since the last call is judged by the present inFlight, so call this before
  // changing that count.
  if (gpMark != base::TimePoint{} && inFlight >= window() / 2) gpBusy += now - gpMark;
  gpMark = now;
}

void path::onDelivered(std::int64_t bytes, base::TimePoint now) {
  if (gpWall == base::TimePoint{}) gpWall = now;
  gpWallBytes += bytes;
  if (now - gpWall >= 1s) {
    const double w = static_cast<double>(gpWallBytes) / seconds(now - gpWall);
    // Wall time includes idle spells, so this rate can understate the path and is used only to
    // raise an existing estimate.
    if (goodput > 0 && w > goodput) {
      goodput = w;
      gpStamp = now;
    }
    gpWall = now;
    gpWallBytes = 0;
  }
  gpBytes += bytes;
  if (gpBusy >= std::max(2 * rtt.smoothed, base::Duration(1s))) {
    double e = static_cast<double>(gpBytes) / seconds(gpBusy);
    // A recent estimate is averaged in: 3 MB over 1.5 s busy gives 2 MB/s, and with an earlier 1
    // MB/s the result is 1.5 MB/s.
    if (goodput != 0 && now - gpStamp < 10s) e = (e + goodput) / 2;
    goodput = e;
    gpStamp = now;
    gpBytes = 0;
    gpBusy = base::Duration(0);
  }
}

}  // namespace mirvak::session
