// TCP connections of the stack: the passive side of RFC 9293 with MSS, window scaling
// (RFC 7323, no timestamps), SACK (RFC 2018, RFC 6675 recovery), NewReno (RFC 6582),
// RFC 6298 retransmission timing, persist, delayed ACK, keep-alive and RFC 5961 checks.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "tun/checksum.h"
#include "tun/stack.h"

namespace mirvak::tun {

namespace {

constexpr std::uint32_t kMaxCwnd = 64u << 20;
constexpr std::size_t kMinSendGrowth = 4096;  // the first send buffer WritableViews makes
constexpr int kMaxProbes = 3;  // tail loss probes before the retransmission timer's turn

// The smallest window-scale shift that lets `limit` bytes be advertised.
std::uint8_t shiftFor(std::size_t limit) {
  std::uint8_t s = 0;
  while (s < 14 && (std::size_t{65535} << s) < limit) s++;
  return s;
}

}  // namespace

TcpConn::TcpConn(IpStack& stack, const Tuple& t, const TcpSegment& syn, std::uint32_t iss,
                 base::TimePoint now)
    : stack_(stack),
      tuple_(t),
      serial_(++stack.connSerial_),
      iss_(iss),
      sndUna_(iss),
      sndNxt_(iss + 1),
      sndMax_(iss + 1),
      bufSeq_(iss + 1),
      irs_(syn.seq),
      rcvNxt_(syn.seq + 1),
      rcvAdv_(syn.seq + 1) {
  const StackConfig& cfg = stack_.cfg_;
  const bool v6 = t.src.addr.v6;
  ourMss_ = static_cast<std::uint32_t>(cfg.mtu - IpHeaderSize(v6) - kTcpHeaderSize);
  // RFC 9293 3.7.1: without the option, 536 (IPv4) or 1220 (IPv6).
  std::uint32_t peerMss = syn.mss > 0 ? static_cast<std::uint32_t>(syn.mss) : (v6 ? 1220u : 536u);
  mss_ = std::max<std::uint32_t>(64, std::min(peerMss, ourMss_));
  // With segmentation the device cuts at the MSS: whole segments up to 64 KiB in all.
  segMax_ = cfg.segmentation
                ? static_cast<std::uint32_t>((65535 - IpHeaderSize(v6) - kTcpHeaderSize - 40) /
                                             mss_ * mss_)
                : mss_;
  wsOk_ = syn.wscale >= 0;
  sndShift_ = wsOk_ ? static_cast<std::uint8_t>(syn.wscale) : 0;
  rcvShift_ = wsOk_ ? shiftFor(cfg.bufMax) : 0;
  sackOk_ = cfg.sack && syn.sackPermitted;
  sndWnd_ = syn.window;  // never scaled in a SYN (RFC 7323 2.2)
  maxSndWnd_ = sndWnd_;
  sndWl1_ = syn.seq;
  sndWl2_ = iss;
  rcvLimit_ = wsOk_ ? cfg.bufDefault : std::min<std::size_t>(cfg.bufDefault, 65535);
  sndLimit_ = cfg.bufDefault;
  cwnd_ = 10 * mss_;  // RFC 6928
  rto_ = cfg.initialRto;
  lastRecv_ = now;
  // The handshake gives the first round-trip sample (the SYN-ACK is timed).
  rttPending_ = true;
  rttSeq_ = iss + 1;
  rttStart_ = now;
  pendingCounted_ = true;
  recover_ = iss;
}

std::size_t TcpConn::Writable() const {
  if (reset_ || closeWrite_ || state_ == TcpState::kClosed) return 0;
  const std::size_t n = sndLimit_ > sndBuf_.size() ? sndLimit_ - sndBuf_.size() : 0;
  if (n == 0) writeBlocked_ = true;  // the caller waits for OnWritable now
  return n;
}

void TcpConn::markDirty() {
  if (dirty_) return;
  dirty_ = true;
  stack_.dirty_.push_back(this);
}

// ---- handler calls ----

IoResult TcpConn::Read(base::MutableByteView buf) {
  if (rcvBuf_.size() == 0) {
    if (reset_) return {0, Io::kReset};
    if (finRecv_) return {0, Io::kEof};
    return {0, Io::kWouldBlock};
  }
  if (buf.empty()) return {0, Io::kOk};
  stack_.enter();
  const std::size_t n = std::min(buf.size(), rcvBuf_.size());
  rcvBuf_.Peek(0, buf.first(n));
  readDone(n);
  stack_.leave();
  return {n, Io::kOk};
}

std::array<base::ByteView, 2> TcpConn::ReadableViews() {
  auto v = rcvBuf_.Views(0, rcvBuf_.size());
  return {base::ByteView(v[0]), base::ByteView(v[1])};
}

void TcpConn::Consume(std::size_t n) {
  n = std::min(n, rcvBuf_.size());
  if (n == 0) return;
  stack_.enter();
  readDone(n);
  stack_.leave();
}

std::array<base::MutableByteView, 2> TcpConn::WritableViews(std::size_t want) {
  if (reset_ || closeWrite_ || state_ == TcpState::kClosed) return {};
  const std::size_t space = sndLimit_ > sndBuf_.size() ? sndLimit_ - sndBuf_.size() : 0;
  std::size_t n = std::min(space, want);
  if (n == 0) {
    writeBlocked_ = true;
    return {};
  }
  // The caller asks before it knows how much it will write (a splice asks for room, then
  // reads its source into it), so the ring grows only when it is full or the caller filled
  // the whole room it was last given, and then by one doubling: a connection that carries a
  // few bytes keeps a 4 KiB buffer (a thousand idle connections would otherwise hold `want`
  // bytes each), while a bulk one reaches its full size within a few calls.
  const std::size_t free = sndBuf_.capacity() - sndBuf_.size();
  if (n > free && (free == 0 || viewFilled_)) {
    const std::size_t grown = std::max<std::size_t>(2 * sndBuf_.capacity(), kMinSendGrowth);
    sndBuf_.Reserve(std::min(sndBuf_.size() + n, grown));
  }
  viewFilled_ = false;
  n = std::min(n, sndBuf_.capacity() - sndBuf_.size());
  viewOffered_ = n;
  return sndBuf_.Views(sndBuf_.size(), n);
}

IoResult TcpConn::Commit(std::size_t n) {
  if (reset_) return {0, Io::kReset};
  if (closeWrite_ || state_ == TcpState::kClosed) return {0, Io::kClosed};
  // Only what WritableViews reserved can have been written.
  n = std::min({n, sndBuf_.capacity() - sndBuf_.size(),
                sndLimit_ > sndBuf_.size() ? sndLimit_ - sndBuf_.size() : std::size_t{0}});
  if (n == 0) return {0, Io::kOk};
  viewFilled_ = n >= viewOffered_;
  stack_.enter();
  sndBuf_.Commit(n);
  markDirty();
  stack_.leave();
  return {n, Io::kOk};
}

void TcpConn::readDone(std::size_t n) {
  rcvBuf_.Consume(n);
  // All read and no segment held beyond a hole: a ring of the first size is given back (an
  // idle connection holds no buffer), a larger one starts over at the front of its memory.
  if (rcvBuf_.size() == 0 && ooo_.empty()) {
    rcvBuf_.ReleaseSmall();
    rcvBuf_.Rewind();
  }
  const base::TimePoint now = stack_.now_;
  // Auto-tuning: when the reader drains at least half the window per round trip, the
  // window (not the reader) limits the peer, so it doubles.
  if (tuneStart_ == base::TimePoint{}) tuneStart_ = now;
  tuneBytes_ += n;
  const base::Duration rtt = std::max<base::Duration>(srtt_, std::chrono::milliseconds(1));
  const base::Duration elapsed = now - tuneStart_;
  if (elapsed >= rtt) {
    const double perRtt = static_cast<double>(tuneBytes_) * static_cast<double>(rtt.count()) /
                          static_cast<double>(std::max<std::int64_t>(elapsed.count(), 1));
    if (wsOk_ && perRtt * 2 >= static_cast<double>(rcvLimit_) && rcvLimit_ < stack_.cfg_.bufMax) {
      rcvLimit_ = std::min(rcvLimit_ * 2, stack_.cfg_.bufMax);
    }
    tuneStart_ = now;
    tuneBytes_ = 0;
  }
  // A window update when the advertised window had become small and reading reopened at
  // least one segment (RFC 9293 3.8.6.2.2).
  if (!finRecv_ && (state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 ||
                    state_ == TcpState::kFinWait2)) {
    const std::uint32_t adv = SeqGt(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0;
    const std::size_t free = rcvLimit_ > rcvBuf_.size() ? rcvLimit_ - rcvBuf_.size() : 0;
    if (adv < rcvLimit_ / 2 && free >= adv + mss_) {
      ackNow_ = true;
      markDirty();
    }
  }
}

IoResult TcpConn::Write(base::ByteView data) {
  if (reset_) return {0, Io::kReset};
  if (closeWrite_ || state_ == TcpState::kClosed) return {0, Io::kClosed};
  const std::size_t space = sndLimit_ > sndBuf_.size() ? sndLimit_ - sndBuf_.size() : 0;
  if (space == 0) {
    writeBlocked_ = true;
    return {0, Io::kWouldBlock};
  }
  if (data.empty()) return {0, Io::kOk};
  stack_.enter();
  const std::size_t n = std::min(space, data.size());
  sndBuf_.Append(data.first(n));
  if (n < data.size()) writeBlocked_ = true;
  markDirty();
  stack_.leave();
  return {n, Io::kOk};
}

void TcpConn::CloseWrite() {
  if (closeWrite_ || reset_ || state_ == TcpState::kClosed) return;
  stack_.enter();
  closeWrite_ = true;
  if (state_ == TcpState::kEstablished) {
    state_ = TcpState::kFinWait1;
  } else if (state_ == TcpState::kCloseWait) {
    state_ = TcpState::kLastAck;
  }
  markDirty();
  stack_.leave();
}

void TcpConn::Reset() {
  if (state_ == TcpState::kClosed) return;
  stack_.enter();
  abort(true);
  stack_.leave();
}

void TcpConn::Close() {
  stack_.enter();
  const bool held = handlerHolds_;
  handlerHolds_ = false;
  events_ = nullptr;
  if (held) {
    if (state_ == TcpState::kClosed) {
      stack_.release(this);
    } else if (rcvBuf_.size() > 0) {
      abort(true);  // unread bytes: as close(2), a reset tells the peer they were lost
    } else {
      if (!closeWrite_) {
        closeWrite_ = true;
        if (state_ == TcpState::kEstablished) state_ = TcpState::kFinWait1;
        if (state_ == TcpState::kCloseWait) state_ = TcpState::kLastAck;
      }
      if (state_ == TcpState::kFinWait2) {
        waitAt_ = stack_.now_ + kOrphanFinWait;
        rearm();
      }
      markDirty();
    }
  }
  stack_.leave();
}

// ---- input ----

void TcpConn::onSegment(const TcpSegment& seg, base::TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  if (state_ == TcpState::kSynReceived) {
    if (seg.flags & kRst) {
      if (seg.seq == rcvNxt_) abort(false);
      return;
    }
    if (seg.flags & kSyn) {
      // A retransmitted SYN: the SYN-ACK was lost, send it again.
      if (!(seg.flags & kAck) && seg.seq == irs_) {
        sendSegment(iss_, kSyn | kAck, 0, 0, true);
      }
      return;
    }
    if (!(seg.flags & kAck)) return;
    if (seg.ack != iss_ + 1) {
      sendRstAt(seg.ack);  // RFC 9293 3.10.7.3: an unacceptable ACK gets <SEQ=SEG.ACK><RST>
      return;
    }
    state_ = closeWrite_ ? TcpState::kFinWait1 : TcpState::kEstablished;
    pendingCounted_ = false;
    stack_.pendingSyn_--;
    sndUna_ = seg.ack;
    sndWnd_ = static_cast<std::uint32_t>(seg.window) << sndShift_;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    sndWl1_ = seg.seq;
    sndWl2_ = seg.ack;
    if (rttPending_ && backoff_ == 0) updateRtt(now - rttStart_);
    rttPending_ = false;
    backoff_ = 0;
    rtxAt_ = {};
    notifyWrite();
  }
  lastRecv_ = now;
  keepSent_ = 0;

  // RFC 9293 3.10.7.4: is the segment within the window we advertised?
  const std::uint32_t wnd = SeqGt(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0;
  const std::uint32_t len = seg.seqLen();
  auto inWindow = [&](std::uint32_t s) {
    return SeqLe(rcvNxt_, s) && SeqLt(s, rcvNxt_ + wnd);
  };
  bool ok;
  if (len == 0) {
    ok = wnd == 0 ? seg.seq == rcvNxt_ : inWindow(seg.seq);
  } else {
    ok = wnd != 0 && (inWindow(seg.seq) || inWindow(seg.seq + len - 1));
  }
  if (!ok) {
    if (!(seg.flags & kRst)) {
      // Out of window (a keep-alive, a zero-window probe, an old duplicate): answer with
      // an ACK that states where we are.
      ackNow_ = true;
      if (state_ == TcpState::kTimeWait && (seg.flags & kFin)) restartTimeWait(now);
      markDirty();
    }
    return;
  }
  if (seg.flags & kRst) {
    // RFC 5961 3.2: only a reset exactly at RCV.NXT is taken; others in the window get a
    // challenge ACK.
    if (seg.seq == rcvNxt_) {
      abort(false);
    } else {
      ackNow_ = true;
      markDirty();
    }
    return;
  }
  if (seg.flags & kSyn) {
    ackNow_ = true;  // RFC 5961 4.2: a SYN in a synchronized state gets a challenge ACK
    markDirty();
    return;
  }
  if (!(seg.flags & kAck)) return;
  if (!onAck(seg, now)) return;
  if (state_ == TcpState::kClosed) return;
  if (!seg.data.empty()) {
    if (state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 ||
        state_ == TcpState::kFinWait2) {
      if (!handlerHolds_) {
        abort(true);  // nobody will read it: reset, as a closed socket does
        return;
      }
      onData(seg, now);
    } else {
      ackNow_ = true;  // data after the peer's FIN: just acknowledge where we are
    }
  }
  if (seg.flags & kFin) {
    const std::uint32_t finSeq = seg.seq + static_cast<std::uint32_t>(seg.data.size());
    if (finRecv_) {
      ackNow_ = true;  // a retransmitted FIN: our ACK was lost
      if (state_ == TcpState::kTimeWait) restartTimeWait(now);
    } else if (finSeq == rcvNxt_) {
      onFin(now);
    } else if (SeqGt(finSeq, rcvNxt_)) {
      finPending_ = true;
      finSeq_ = finSeq;
    }
  }
  markDirty();
}

bool TcpConn::onAck(const TcpSegment& seg, base::TimePoint now) {
  const std::uint32_t ack = seg.ack;
  if (SeqGt(ack, sndMax_)) {
    ackNow_ = true;  // acknowledges what was never sent
    markDirty();
    return false;
  }
  // RFC 5961 5.2: an ACK older than one maximum window is dropped with an ACK.
  const std::uint32_t oldest = sndUna_ - std::max<std::uint32_t>(maxSndWnd_, 65535);
  if (SeqLt(ack, oldest)) {
    ackNow_ = true;
    markDirty();
    return false;
  }
  const std::uint32_t prevWnd = sndWnd_;
  bool newSack = false;
  if (sackOk_) {
    const std::uint64_t before = sacked_.Bytes();
    for (int i = 0; i < seg.sackCount; i++) {
      std::uint32_t l = seg.sack[i].left, r = seg.sack[i].right;
      if (!SeqLt(l, r) || !SeqLt(sndUna_, r) || SeqGt(r, sndMax_)) continue;  // RFC 2018 bounds
      if (SeqLt(l, sndUna_)) l = sndUna_;
      sacked_.Add(l, r);
    }
    newSack = sacked_.Bytes() > before;
    sacked_.RemoveBelow(SeqMax(ack, sndUna_));
  }
  // Data newly SACKed is an answer to what was sent, a loss probe included (RFC 8985 7.3:
  // the probe is acknowledged, selectively): the next silence may be probed again. Without
  // this, a retransmission lost after a probe's SACK began the recovery waited for the
  // retransmission timer.
  if (newSack) {
    tlpCount_ = 0;
    tlpAt_ = now + probeTimeout(flight());
  }
  // Window update (RFC 9293 3.10.7.4, SND.WL1/WL2 rule).
  if (SeqLt(sndWl1_, seg.seq) || (sndWl1_ == seg.seq && SeqLe(sndWl2_, ack))) {
    sndWnd_ = static_cast<std::uint32_t>(seg.window) << sndShift_;
    sndWl1_ = seg.seq;
    sndWl2_ = ack;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
  }
  if (sndWnd_ != 0 && prevWnd == 0) {
    persistAt_ = {};
    persistBackoff_ = 0;
    if (probing_) {
      probing_ = false;
      if (!SeqGt(ack, sndUna_)) sndNxt_ = sndUna_;  // the probe byte was not taken: again
    }
    markDirty();
  }

  if (SeqGt(ack, sndUna_)) {
    const std::uint32_t acked = ack - sndUna_;
    std::size_t dataAcked = 0;
    if (SeqGt(ack, bufSeq_)) {
      dataAcked = std::min<std::size_t>(ack - bufSeq_, sndBuf_.size());
      sndBuf_.Consume(dataAcked);
      sndBuf_.ReleaseSmall();  // all acknowledged: an idle connection holds no buffer
      bufSeq_ += static_cast<std::uint32_t>(dataAcked);
    }
    sndUna_ = ack;
    if (SeqLt(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
    if (rttPending_ && SeqGe(ack, rttSeq_)) {
      updateRtt(now - rttStart_);
      rttPending_ = false;
    }
    // New data acknowledged: the backed-off timer collapses to the estimate (as BSD
    // stacks do; on a one-hop link a late sample after a time-out would keep it high).
    if (backoff_ > 0) {
      backoff_ = 0;
      rto_ = rtoFromEstimate();
    }
    if (probing_ && sndWnd_ != 0) probing_ = false;
    if (inRecovery_) {
      if (SeqGe(ack, recover_)) {
        inRecovery_ = false;  // full acknowledgement (RFC 6582 3.2 step 3)
        cwnd_ = std::max(ssthresh_, 2 * mss_);
        dupAcks_ = 0;
      } else {
        // Partial acknowledgement: the next hole is lost too and goes at once (RFC 6582
        // 3.2 step 5).
        forceRtx_ = true;
        if (SeqLt(rtxNext_, sndUna_)) rtxNext_ = sndUna_;
        if (!sackOk_ || sacked_.empty()) {
          rtxNext_ = sndUna_;
          rtxEnd_ = sndUna_ + std::min(mss_, flight());
        }
      }
    } else {
      dupAcks_ = 0;
      if (cwnd_ < ssthresh_) {
        // Slow start, bytes counted (RFC 3465), up to one device segment per ACK.
        cwnd_ += std::min(acked, std::max(4 * mss_, segMax_));
      } else {
        caBytes_ += acked;
        if (caBytes_ >= cwnd_) {
          caBytes_ -= cwnd_;
          cwnd_ += mss_;
        }
      }
      cwnd_ = std::min(cwnd_, kMaxCwnd);
    }
    rtxAt_ = flight() == 0 ? base::TimePoint{} : now + rto_;  // RFC 6298 5.2, 5.3
    tlpCount_ = 0;
    tlpAt_ = flight() == 0 ? base::TimePoint{} : now + probeTimeout(flight());
    // The send buffer grows while the windows would let more be in flight than it holds.
    if (sndLimit_ < stack_.cfg_.bufMax && std::min(sndWnd_, cwnd_) >= sndLimit_ / 2) {
      sndLimit_ = std::min(sndLimit_ * 2, stack_.cfg_.bufMax);
    }
    if (dataAcked > 0 && writeBlocked_) {
      writeBlocked_ = false;
      notifyWrite();
    }
    // Our FIN acknowledged?
    if (finSent_ && SeqGt(ack, dataEnd())) {
      switch (state_) {
        case TcpState::kFinWait1:
          state_ = TcpState::kFinWait2;
          if (!handlerHolds_) waitAt_ = now + kOrphanFinWait;
          break;
        case TcpState::kClosing:
          enterTimeWait(now);
          break;
        case TcpState::kLastAck:
          finish();
          return true;
        default:
          break;
      }
    }
    markDirty();
  } else if (ack == sndUna_ && seg.data.empty() && !(seg.flags & (kSyn | kFin)) &&
             flight() > 0 && sndWnd_ == prevWnd && sndWnd_ != 0) {
    dupAcks_++;  // RFC 5681 2: a duplicate acknowledgement
    markDirty();
  }
  // With SACK, data sent after this round's retransmissions SACKed while a hole they
  // should have filled stays means a retransmission was lost (the local hop does not
  // reorder, RFC 8985's reasoning): a new round over the holes.
  if (inRecovery_ && sackOk_ && !sacked_.empty() && SeqGt(rtxNext_, sndUna_) &&
      SeqGt(sacked_.High(), roundMark_)) {
    rtxNext_ = sndUna_;
    roundMark_ = sndMax_;
    forceRtx_ = true;
    markDirty();
  }
  // Fast retransmit (RFC 5681 3.2: three duplicates), once per window (RFC 6582 4: not
  // before `recover`). With SACK one segment SACKed above the hole is enough: the TUN hop
  // delivers in order, so a hole below SACKed data is a loss, not a reordering (as
  // RFC 8985 concludes from time instead of counts), and small windows need no time-out.
  if (!inRecovery_ && flight() > 0 && SeqGe(sndUna_, recover_) &&
      (dupAcks_ >= 3 || (sackOk_ && !sacked_.empty()))) {
    inRecovery_ = true;
    stack_.counters_.fastRecoveries++;
    recover_ = sndMax_;
    ssthresh_ = std::max(flight() / 2, 2 * mss_);
    cwnd_ = ssthresh_;
    rtxNext_ = sndUna_;
    rtxEnd_ = sndUna_ + std::min(mss_, flight());
    forceRtx_ = true;     // the first lost segment goes regardless of the pipe
    roundMark_ = sndMax_;
    rttPending_ = false;  // Karn: no sample across a retransmission
    rtxAt_ = now + rto_;
    markDirty();
  }
  return true;
}

void TcpConn::onData(const TcpSegment& seg, base::TimePoint now) {
  std::uint32_t seq = seg.seq;
  base::ByteView data = seg.data;
  if (SeqLt(seq, rcvNxt_)) {
    const std::uint32_t skip = rcvNxt_ - seq;
    if (skip >= data.size()) {
      ackNow_ = true;  // a duplicate: acknowledge at once (RFC 5681 4.2)
      return;
    }
    data = data.subspan(skip);
    seq = rcvNxt_;
  }
  if (!SeqLt(seq, rcvAdv_)) {
    ackNow_ = true;
    return;
  }
  if (data.size() > rcvAdv_ - seq) data = data.first(rcvAdv_ - seq);
  const std::size_t off = seq - rcvNxt_;
  rcvBuf_.Reserve(rcvBuf_.size() + off + data.size());
  rcvBuf_.WriteAt(rcvBuf_.size() + off, data);
  if (off == 0) {
    const bool hadHoles = !ooo_.empty();
    std::uint32_t next = rcvNxt_ + static_cast<std::uint32_t>(data.size());
    if (hadHoles) {
      ooo_.RemoveBelow(next);
      next = ooo_.TakeFrom(next);
    }
    rcvBuf_.Commit(next - rcvNxt_);
    unacked_ += next - rcvNxt_;
    rcvNxt_ = next;
    if (hadHoles || unacked_ >= 2 * mss_) {
      ackNow_ = true;  // a filled hole at once; otherwise every second segment
    } else if (delackAt_ == base::TimePoint{}) {
      delackAt_ = now + stack_.cfg_.delayedAck;
    }
    notifyRead();
    if (finPending_ && rcvNxt_ == finSeq_) onFin(now);
  } else {
    if (ooo_.Add(seq, seq + static_cast<std::uint32_t>(data.size()))) lastOooLeft_ = seq;
    ackNow_ = true;  // out of order: a duplicate ACK with SACK blocks at once
  }
}

void TcpConn::onFin(base::TimePoint now) {
  finRecv_ = true;
  finPending_ = false;
  rcvNxt_++;
  ackNow_ = true;
  notifyRead();
  switch (state_) {
    case TcpState::kEstablished:
      state_ = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      state_ = TcpState::kClosing;
      break;
    case TcpState::kFinWait2:
      enterTimeWait(now);
      break;
    default:
      break;
  }
}

void TcpConn::enterTimeWait(base::TimePoint now) {
  state_ = TcpState::kTimeWait;
  rtxAt_ = persistAt_ = keepAt_ = tlpAt_ = {};
  restartTimeWait(now);
}

void TcpConn::restartTimeWait(base::TimePoint now) {
  waitAt_ = now + stack_.cfg_.timeWait;
  rearm();
}

// ---- timers ----

void TcpConn::updateRtt(base::Duration sample) {
  // RFC 6298 2.2 and 2.3.
  if (sample < base::Duration{0}) sample = base::Duration{0};
  if (!hasRtt_) {
    hasRtt_ = true;
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    const base::Duration err = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (3 * rttvar_ + err) / 4;
    srtt_ = (7 * srtt_ + sample) / 8;
  }
  rto_ = rtoFromEstimate();
}

base::Duration TcpConn::probeTimeout(std::uint32_t inFlight) const {
  // RFC 8985 7.2: two round trips, and room for a delayed ACK when a single segment is
  // out; never beyond the retransmission timer. Floored for the event loop's timer grain
  // (2 ms, not the 10 ms of a kernel's clock tick: on a hop of a tenth of a millisecond
  // those waits were a large part of a lossy transfer's time), and never below the
  // estimate plus four deviations, so that a young or jittery estimate does not probe
  // before the ACK could be back.
  base::Duration pto = hasRtt_ ? std::max(2 * srtt_, srtt_ + 4 * rttvar_)
                               : std::chrono::milliseconds(200);
  pto = std::max<base::Duration>(pto, std::chrono::milliseconds(2));
  if (inFlight <= mss_) pto += stack_.cfg_.delayedAck;
  return std::min(pto, rto_);
}

base::Duration TcpConn::rtoFromEstimate() const {
  if (!hasRtt_) return stack_.cfg_.initialRto;
  const base::Duration r =
      srtt_ + std::max<base::Duration>(std::chrono::milliseconds(1), 4 * rttvar_);
  return std::clamp(r, stack_.cfg_.minRto, stack_.cfg_.maxRto);
}

void TcpConn::armRto(base::TimePoint now) {
  if (rtxAt_ == base::TimePoint{}) rtxAt_ = now + rto_;
}

void TcpConn::rearm() {
  if (state_ == TcpState::kClosed) return;
  const bool open = state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait;
  if (open && keepAt_ == base::TimePoint{}) keepAt_ = lastRecv_ + stack_.cfg_.keepIdle;
  base::TimePoint t = base::MinTime(rtxAt_, delackAt_);
  t = base::MinTime(t, tlpAt_);
  t = base::MinTime(t, persistAt_);
  t = base::MinTime(t, keepAt_);
  t = base::MinTime(t, waitAt_);
  stack_.heapSet(this, t);
}

void TcpConn::onTimer(base::TimePoint now) {
  const StackConfig& cfg = stack_.cfg_;
  auto due = [&](base::TimePoint& at) {
    if (at == base::TimePoint{} || at > now) return false;
    at = {};
    return true;
  };
  if (due(waitAt_)) {
    if (state_ == TcpState::kTimeWait) {
      finish();
      return;
    }
    if (state_ == TcpState::kFinWait2 && !handlerHolds_) {
      abort(true);  // orphaned and the peer never closed
      return;
    }
  }
  if (due(rtxAt_)) {
    if (state_ == TcpState::kSynReceived) {
      if (backoff_ >= cfg.maxSynAckRetransmits) {
        abort(false);
        return;
      }
      backoff_++;
      rttPending_ = false;
      rto_ = std::min(rto_ * 2, cfg.maxRto);
      sendSegment(iss_, kSyn | kAck, 0, 0, true);
      retransmits_++;
      stack_.counters_.retransmits++;
      rtxAt_ = now + rto_;
    } else if (flight() > 0 && !probing_) {
      if (backoff_ >= cfg.maxRetransmits) {
        abort(true);
        return;
      }
      // RFC 6298 5.4 to 5.6, RFC 5681 3.1 (4): back off and go back to SND.UNA.
      tlpAt_ = {};
      if (backoff_ == 0) ssthresh_ = std::max(flight() / 2, 2 * mss_);
      backoff_++;
      stack_.counters_.rtoTimeouts++;
      cwnd_ = mss_;
      caBytes_ = 0;
      inRecovery_ = false;
      dupAcks_ = 0;
      // The SACK scoreboard stays: going back over SND.UNA skips what the peer holds.
      recover_ = sndMax_;
      sndNxt_ = sndUna_;
      rttPending_ = false;
      rto_ = std::min(rto_ * 2, cfg.maxRto);
      markDirty();
    }
  }
  if (due(tlpAt_) && canSendData() && flight() > 0 && !probing_ && tlpCount_ < kMaxProbes) {
    // A tail loss probe (RFC 8985 7), so that a lost tail, a lost retransmission or lost
    // ACKs draw an answer instead of waiting out the retransmission timer. The probe is the
    // last segment sent, again, even when new data could go (RFC 8985 prefers new data):
    // a receiver that holds a delayed ACK answers a duplicate at once, and one beyond a
    // hole with a SACK at once, but a new in-order segment only with its delayed ACK, a
    // single ACK whose loss left nothing but the retransmission timer. Up to three probes,
    // each unanswered one followed by the next after twice the wait (RFC 8985 sends one):
    // with loss both ways a probe or its answer is lost often enough (one in ten at 5%),
    // and the timer's 200 ms are a thousand round trips on this hop.
    tlpCount_++;
    stack_.counters_.tailProbes++;
    if (inRecovery_ && sackOk_ && !sacked_.empty()) {
      // In SACK recovery, a probe timeout of silence after the last transmission means the
      // retransmissions of this round (or every ACK for them) were lost: the hop delivers
      // in order, so a later one could not have overtaken them. A new round over the holes,
      // the first at once and the others as the pipe allows, instead of the retransmission
      // timer's wait and its collapse of the window.
      rtxNext_ = sndUna_;
      roundMark_ = sndMax_;
      forceRtx_ = true;
      markDirty();
    }
    const std::uint32_t end = SeqMin(sndMax_, dataEnd());
    const bool fin = finSent_ && sndMax_ == dataEnd() + 1;
    const std::uint32_t s = SeqMax(sndUna_, end - std::min(mss_, end - sndUna_));
    (void)sendData(s, SeqLt(s, end) ? end - s : 0, fin, now);
    rtxAt_ = now + rto_;
    if (tlpCount_ < kMaxProbes) tlpAt_ = now + probeTimeout(flight()) * (1 << tlpCount_);
  }
  if (due(delackAt_)) {
    ackNow_ = true;
    markDirty();
  }
  if (due(persistAt_)) {
    if (sndWnd_ == 0 && canSendData() && bufferedUnsent(sndUna_) > 0) {
      // RFC 9293 3.8.6.1: a one-byte probe beyond the zero window, backing off.
      if (sendData(sndUna_, 1, false, now) >= 0) {
        sndNxt_ = SeqMax(sndNxt_, sndUna_ + 1);
        sndMax_ = SeqMax(sndMax_, sndNxt_);
        probing_ = true;
        rtxAt_ = {};
      }
      persistBackoff_ = std::min(persistBackoff_ + 1, 12);
      base::Duration d = std::max(rto_, cfg.minRto) * (1 << std::min(persistBackoff_, 8));
      persistAt_ = now + std::min(d, cfg.maxRto);
    }
  }
  if (due(keepAt_)) {
    const bool open = state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait;
    if (open) {
      const base::TimePoint idleUntil = lastRecv_ + cfg.keepIdle + keepSent_ * cfg.keepInterval;
      if (now < idleUntil) {
        keepAt_ = idleUntil;
      } else if (keepSent_ >= cfg.keepProbes) {
        abort(true);
        return;
      } else if (flight() == 0) {
        // RFC 1122 4.2.3.6: an ACK one below SND.UNA draws the peer's ACK.
        sendSegment(sndUna_ - 1, kAck, 0, 0, false);
        keepSent_++;
        keepAt_ = now + cfg.keepInterval;
      } else {
        keepAt_ = now + cfg.keepInterval;  // retransmissions are probing already
      }
    }
  }
  rearm();
}

// ---- output ----

bool TcpConn::canSendData() const {
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
    case TcpState::kFinWait1:
    case TcpState::kClosing:
    case TcpState::kLastAck:
      return true;
    default:
      return false;
  }
}

std::size_t TcpConn::bufferedUnsent(std::uint32_t from) const {
  const std::uint32_t end = dataEnd();
  return SeqLt(from, end) ? end - from : 0;
}

std::uint64_t TcpConn::pipe() const {
  // RFC 6675 4 (simplified): bytes in flight, less those SACKed and those deemed lost
  // and not yet sent again (every un-SACKed byte below the highest SACK, or without SACK
  // the range the duplicate ACKs point at).
  std::uint64_t p = flight();
  std::uint64_t lost = 0;
  if (sackOk_ && !sacked_.empty()) {
    p -= std::min<std::uint64_t>(p, sacked_.Bytes());
    const std::uint32_t from = SeqMax(rtxNext_, sndUna_);
    const std::uint32_t high = sacked_.High();
    if (SeqLt(from, high)) {
      lost = high - from;
      for (std::size_t i = 0; i < sacked_.size(); i++) {
        const auto& r = sacked_[i];
        const std::uint32_t l = SeqMax(r.left, from);
        if (SeqLt(l, r.right)) lost -= r.right - l;
      }
    }
  } else {
    p -= std::min<std::uint64_t>(p, std::uint64_t{static_cast<std::uint32_t>(dupAcks_)} * mss_);
    if (SeqLt(rtxNext_, rtxEnd_)) lost = rtxEnd_ - rtxNext_;
  }
  return p - std::min(p, lost);
}

void TcpConn::output(base::TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  if (outputBlocked_) return;
  bool sentAny = false;
  if (state_ == TcpState::kSynReceived) {
    if (ackNow_) ackNow_ = false;  // nothing but the SYN-ACK before the handshake ends
    rearm();
    return;
  }
  if (canSendData()) {
    for (int guard = 0; guard < 4096; guard++) {
      if (inRecovery_) {
        const std::uint64_t inPipe = pipe();
        if (inPipe >= cwnd_ && !forceRtx_) break;
        // Retransmit the next hole first.
        const std::uint32_t holeEnd =
            (sackOk_ && !sacked_.empty()) ? sacked_.High() : rtxEnd_;
        std::uint32_t s = SeqMax(rtxNext_, sndUna_);
        while (const SeqRanges::Range* r = sacked_.Find(s)) s = r->right;
        if (SeqLt(s, holeEnd) && SeqLt(s, sndMax_)) {
          std::uint32_t len = std::min<std::uint32_t>(mss_, holeEnd - s);
          for (std::size_t i = 0; i < sacked_.size(); i++) {
            if (SeqGt(sacked_[i].left, s)) {
              len = std::min(len, sacked_[i].left - s);
              break;
            }
          }
          const std::size_t data = bufferedUnsent(s);
          const bool fin = closeWrite_ && data <= len && finSent_;
          const std::uint32_t dlen = static_cast<std::uint32_t>(std::min<std::size_t>(len, data));
          if (dlen == 0 && !fin) {
            rtxNext_ = holeEnd;
            continue;
          }
          const long n = sendData(s, dlen, fin, now);
          if (n < 0) break;
          rtxNext_ = s + static_cast<std::uint32_t>(n) + (fin && n == long(dlen) ? 1 : 0);
          forceRtx_ = false;
          sentAny = true;
          continue;
        }
        forceRtx_ = false;
        if (inPipe >= cwnd_) break;
        // No hole left to repair: new data as the pipe allows.
        const std::size_t avail = bufferedUnsent(sndNxt_);
        const std::uint32_t room =
            SeqLt(sndNxt_, sndUna_ + sndWnd_) ? sndUna_ + sndWnd_ - sndNxt_ : 0;
        std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            {avail, segMax_, room, cwnd_ - inPipe}));
        if (len == 0) {
          if (avail == 0 && closeWrite_ && sndNxt_ == dataEnd()) {
            if (sendData(sndNxt_, 0, true, now) < 0) break;
            sndNxt_++;
            sndMax_ = SeqMax(sndMax_, sndNxt_);
            sentAny = true;
          }
          break;
        }
        const bool fin = closeWrite_ && len == avail;
        const long n = sendData(sndNxt_, len, fin, now);
        if (n < 0) break;
        sndNxt_ += static_cast<std::uint32_t>(n) + (fin && n == long(len) ? 1 : 0);
        sndMax_ = SeqMax(sndMax_, sndNxt_);
        sentAny = true;
        continue;
      }
      // Normal sending (and going back over SND.UNA after a time-out, past what the peer
      // has SACKed).
      std::uint32_t sackLimit = 0xffffffffu;
      if (SeqLt(sndNxt_, sndMax_) && !sacked_.empty()) {
        while (const SeqRanges::Range* r = sacked_.Find(sndNxt_)) sndNxt_ = r->right;
        for (std::size_t i = 0; i < sacked_.size(); i++) {
          if (SeqGt(sacked_[i].left, sndNxt_)) {
            sackLimit = sacked_[i].left - sndNxt_;
            break;
          }
        }
      }
      const std::size_t avail = bufferedUnsent(sndNxt_);
      const std::uint32_t edge = sndUna_ + std::min(sndWnd_, cwnd_);
      const std::uint32_t room = SeqLt(sndNxt_, edge) ? edge - sndNxt_ : 0;
      std::uint32_t len =
          static_cast<std::uint32_t>(std::min<std::size_t>({avail, segMax_, room, sackLimit}));
      if (len == 0) {
        if (avail == 0 && closeWrite_ && sndNxt_ == dataEnd()) {
          if (sendData(sndNxt_, 0, true, now) < 0) break;
          sndNxt_++;
          sndMax_ = SeqMax(sndMax_, sndNxt_);
          sentAny = true;
        }
        break;
      }
      // Sender silly-window avoidance (RFC 9293 3.8.6.2.1): a short segment only when it
      // empties the buffer, or fills at least half of the largest window seen.
      if (len < mss_ && len < avail && len < maxSndWnd_ / 2 && len != sackLimit) break;
      const bool fin = closeWrite_ && len == avail;
      const long n = sendData(sndNxt_, len, fin, now);
      if (n < 0) break;
      sndNxt_ += static_cast<std::uint32_t>(n) + (fin && n == long(len) ? 1 : 0);
      sndMax_ = SeqMax(sndMax_, sndNxt_);
      sentAny = true;
    }
    // Zero window with bytes waiting: the persist timer probes (RFC 9293 3.8.6.1).
    if (sndWnd_ == 0 && bufferedUnsent(sndUna_) > 0 && (flight() == 0 || probing_)) {
      if (persistAt_ == base::TimePoint{}) persistAt_ = now + std::max(rto_, stack_.cfg_.minRto);
      rtxAt_ = {};
    } else if (sndWnd_ != 0) {
      persistAt_ = {};
    }
  }
  if (ackNow_ && !sentAny) sendSegment(sndNxt_, kAck, 0, 0, false);
  rearm();
}

long TcpConn::sendData(std::uint32_t seq, std::size_t len, bool fin, base::TimePoint now) {
  std::uint8_t flags = kAck;
  if (fin) flags |= kFin;
  if (len && seq + len == dataEnd()) flags |= kPsh;
  const bool retransmit = SeqLt(seq, sndMax_);
  const std::size_t sent = sendSegment(seq, flags, seq - bufSeq_, len, false);
  if (sent == kSendFailed) return -1;
  if (sent < len) {
    fin = false;  // cut by the options: the rest (and the FIN) follow
    len = sent;
  }
  if (fin) finSent_ = true;
  if (retransmit) {
    retransmits_++;
    stack_.counters_.retransmits++;
    if (rttPending_ && SeqLt(seq, rttSeq_)) rttPending_ = false;  // Karn's rule
  } else if (!rttPending_ && len > 0) {
    rttPending_ = true;
    rttSeq_ = seq + static_cast<std::uint32_t>(len);
    rttStart_ = now;
  }
  armRto(now);
  // The callers move SND.NXT and SND.MAX after this returns: the flight the probe waits on
  // includes this segment (two segments out draw an ACK at once; only one waits for a
  // delayed ACK).
  const std::uint32_t out = SeqMax(sndMax_, seq + static_cast<std::uint32_t>(len)) - sndUna_;
  if (tlpCount_ == 0) tlpAt_ = now + probeTimeout(out);
  return static_cast<long>(len);
}

std::uint16_t TcpConn::windowField() {
  const std::size_t free = rcvLimit_ > rcvBuf_.size() ? rcvLimit_ - rcvBuf_.size() : 0;
  const std::size_t maxWnd = std::size_t{65535} << rcvShift_;
  std::uint32_t edge = rcvNxt_ + static_cast<std::uint32_t>(std::min(free, maxWnd));
  // Receiver silly-window avoidance: move the edge only by a useful amount; never move it
  // back (RFC 9293 3.8.6.2.2).
  if (SeqLt(edge, rcvAdv_) ||
      (SeqGt(edge, rcvAdv_) && edge - rcvAdv_ < std::min<std::size_t>(rcvLimit_ / 2, mss_) &&
       SeqGe(rcvAdv_, rcvNxt_) && edge - rcvNxt_ < rcvLimit_)) {
    edge = SeqGe(rcvAdv_, rcvNxt_) ? rcvAdv_ : rcvNxt_;
  }
  const std::uint32_t field = std::min<std::uint32_t>((edge - rcvNxt_) >> rcvShift_, 65535);
  rcvAdv_ = SeqMax(rcvAdv_, rcvNxt_ + (field << rcvShift_));
  return static_cast<std::uint16_t>(field);
}

std::size_t TcpConn::sendSegment(std::uint32_t seq, std::uint8_t flags, std::size_t dataOff,
                                 std::size_t len, bool synOptions) {
  const bool v6 = tuple_.src.addr.v6;
  std::uint8_t opts[40];
  std::size_t olen = 0;
  if (synOptions) {
    opts[olen++] = 2;
    opts[olen++] = 4;
    Store16(opts + olen, static_cast<std::uint16_t>(ourMss_));
    olen += 2;
    if (wsOk_) {
      opts[olen++] = 1;
      opts[olen++] = 3;
      opts[olen++] = 3;
      opts[olen++] = rcvShift_;
    }
    if (sackOk_) {
      opts[olen++] = 1;
      opts[olen++] = 1;
      opts[olen++] = 4;
      opts[olen++] = 2;
    }
  } else if (sackOk_ && !ooo_.empty() && (flags & kAck)) {
    // RFC 2018 4: the block with the latest segment first, then the others.
    std::size_t n = std::min<std::size_t>(ooo_.size(), 4);
    opts[olen++] = 1;
    opts[olen++] = 1;
    opts[olen++] = 5;
    opts[olen++] = static_cast<std::uint8_t>(2 + 8 * n);
    const SeqRanges::Range* first = ooo_.Find(lastOooLeft_);
    std::size_t written = 0;
    auto put = [&](const SeqRanges::Range& r) {
      Store32(opts + olen, r.left);
      Store32(opts + olen + 4, r.right);
      olen += 8;
      written++;
    };
    if (first) put(*first);
    for (std::size_t i = ooo_.size(); i-- > 0 && written < n;) {
      if (&ooo_[i] != first) put(ooo_[i]);
    }
  }
  const std::size_t h = IpHeaderSize(v6);
  const std::size_t thl = kTcpHeaderSize + olen;
  const bool seg = stack_.cfg_.segmentation;
  // Options take room from the data, never the MTU (nor, cut by the device, each piece).
  const std::size_t pieceMax = stack_.cfg_.mtu - h - thl;
  const std::size_t maxLen = seg ? 65535 - h - thl : pieceMax;
  if (len > maxLen) {
    len = maxLen;
    flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
  }
  // Only plain segments without options join or are joined: the device cuts a joined one
  // into pieces that all carry its header.
  const bool plain = seg && olen == 0 && (flags & kAck) && !(flags & (kSyn | kFin | kRst));
  if (plain && len > 0 && joinTail(seq, flags, dataOff, len)) return len;
  OutPacket* p = stack_.allocOut(h + thl + len);
  if (!p) {
    if (!outputBlocked_) {
      outputBlocked_ = true;
      stack_.blocked_.push_back(this);
    }
    return kSendFailed;
  }
  std::uint8_t* b = p->data();
  WriteIpHeader(b, tuple_.dst.addr, tuple_.src.addr, kProtoTcp, thl + len);
  std::uint8_t* t = b + h;
  Store16(t, tuple_.dst.port);
  Store16(t + 2, tuple_.src.port);
  Store32(t + 4, seq);
  Store32(t + 8, (flags & kAck) ? rcvNxt_ : 0);
  t[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  t[13] = flags;
  std::uint16_t wnd;
  if (flags & kSyn) {
    const std::size_t free = std::min<std::size_t>(rcvLimit_, 65535);
    wnd = static_cast<std::uint16_t>(free);
    rcvAdv_ = rcvNxt_ + wnd;
  } else {
    wnd = windowField();
  }
  Store16(t + 14, wnd);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  std::memcpy(t + kTcpHeaderSize, opts, olen);
  // Without segmentation the checksum is ours: summed while the data is copied in.
  std::uint32_t dataSum = 0;
  if (len && seg) sndBuf_.Peek(dataOff, {t + thl, len});
  if (len && !seg) dataSum = sndBuf_.PeekAndSum(dataOff, {t + thl, len});
  const std::uint32_t ps = PseudoHeaderSum(tuple_.dst.addr.view(), tuple_.src.addr.view(),
                                           kProtoTcp, static_cast<std::uint32_t>(thl + len));
  if (seg) {
    // Partial: the pseudo-header sum, which the device completes over the segment (and
    // over each piece it cuts at gsoSize).
    Store16(t + 16, static_cast<std::uint16_t>(ps));
    p->partialCsum = true;
    p->hdrLen = static_cast<std::uint16_t>(h + thl);
    const std::size_t piece = std::min<std::size_t>(mss_, pieceMax);
    if (len > piece) p->gsoSize = static_cast<std::uint16_t>(piece);
  } else {
    Store16(t + 16, Finish(SumAt(Sum({t, thl}, ps), dataSum, thl)));
  }
  p->len = h + thl + len;
  if (plain) {
    p->joinConn = serial_;
    p->joinSeq = seq + static_cast<std::uint32_t>(len);
  }
  stack_.pushOut(p);
  if (flags & kAck) {
    ackNow_ = false;
    unacked_ = 0;
    delackAt_ = {};
  }
  return len;
}

bool TcpConn::joinTail(std::uint32_t seq, std::uint8_t flags, std::size_t dataOff,
                       std::size_t len) {
  // Data that a handler commits in pieces (a splice fed one tunnel packet at a time) would
  // otherwise go out as one small segment per piece, and the device write of each runs
  // the receiving program's whole TCP path: joined while the queue holds them, many pieces
  // cost one write and one acknowledgement.
  OutPacket* tail = stack_.tailOut();
  if (!tail || tail->joinConn != serial_ || tail->joinSeq != seq) return false;
  const bool v6 = tuple_.src.addr.v6;
  const std::size_t h = IpHeaderSize(v6);
  const std::size_t have = tail->len - h - kTcpHeaderSize;
  const std::size_t total = have + len;
  if (total > 65535 - h - kTcpHeaderSize) return false;
  if (tail->cap < h + kTcpHeaderSize + total) tail = stack_.growTail();
  std::uint8_t* b = tail->data();
  std::uint8_t* t = b + h;
  sndBuf_.Peek(dataOff, {t + kTcpHeaderSize + have, len});
  WriteIpHeader(b, tuple_.dst.addr, tuple_.src.addr, kProtoTcp, kTcpHeaderSize + total);
  // The newest acknowledgement and window stand for the whole segment.
  Store32(t + 8, rcvNxt_);
  t[13] |= flags;
  Store16(t + 14, windowField());
  const std::uint32_t ps =
      PseudoHeaderSum(tuple_.dst.addr.view(), tuple_.src.addr.view(), kProtoTcp,
                      static_cast<std::uint32_t>(kTcpHeaderSize + total));
  Store16(t + 16, static_cast<std::uint16_t>(ps));
  tail->len = h + kTcpHeaderSize + total;
  const std::size_t piece = std::min<std::size_t>(mss_, stack_.cfg_.mtu - h - kTcpHeaderSize);
  tail->gsoSize = total > piece ? static_cast<std::uint16_t>(piece) : 0;
  tail->joinSeq = seq + static_cast<std::uint32_t>(len);
  stack_.counters_.bytesOut += len;
  stack_.counters_.segmentsJoined++;
  ackNow_ = false;
  unacked_ = 0;
  delackAt_ = {};
  return true;
}

void TcpConn::sendRstAt(std::uint32_t seq) {
  OutPacket* p = stack_.allocOut();
  if (!p) return;
  const bool v6 = tuple_.src.addr.v6;
  const std::size_t h = IpHeaderSize(v6);
  std::uint8_t* b = p->data();
  WriteIpHeader(b, tuple_.dst.addr, tuple_.src.addr, kProtoTcp, kTcpHeaderSize);
  std::uint8_t* t = b + h;
  Store16(t, tuple_.dst.port);
  Store16(t + 2, tuple_.src.port);
  Store32(t + 4, seq);
  Store32(t + 8, 0);
  t[12] = 5 << 4;
  t[13] = kRst;
  Store16(t + 14, 0);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  const std::uint32_t ps = PseudoHeaderSum(tuple_.dst.addr.view(), tuple_.src.addr.view(),
                                           kProtoTcp, kTcpHeaderSize);
  Store16(t + 16, Finish(Sum({t, kTcpHeaderSize}, ps)));
  p->len = h + kTcpHeaderSize;
  stack_.pushOut(p);
}

// ---- ending ----

void TcpConn::abort(bool sendReset) {
  if (state_ == TcpState::kClosed) return;
  if (sendReset && state_ != TcpState::kSynReceived && state_ != TcpState::kTimeWait) {
    sendRstAt(sndNxt_);  // RFC 9293 3.10.4: <SEQ=SND.NXT><CTL=RST>
  }
  reset_ = true;
  notifyRead();
  notifyWrite();
  finish();
}

void TcpConn::finish() {
  if (pendingCounted_) {
    pendingCounted_ = false;
    stack_.pendingSyn_--;
  }
  state_ = TcpState::kClosed;
  rtxAt_ = delackAt_ = persistAt_ = keepAt_ = waitAt_ = tlpAt_ = {};
  stack_.heapRemove(this);
  if (outputBlocked_) {
    auto& bl = stack_.blocked_;
    bl.erase(std::remove(bl.begin(), bl.end(), this), bl.end());
    outputBlocked_ = false;
  }
  if (inTable_) {
    inTable_ = false;
    auto it = stack_.tcp_.find(tuple_);
    assert(it != stack_.tcp_.end() && it->second.get() == this);
    std::unique_ptr<TcpConn> self = std::move(it->second);
    stack_.tcp_.erase(it);
    if (stack_.lastConn_ == this) stack_.lastConn_ = nullptr;
    if (handlerHolds_) {
      stack_.detached_.push_back(std::move(self));
    } else {
      stack_.graveyard_.push_back(std::move(self));
    }
  }
}

}  // namespace mirvak::tun
