/*
 * Implements one stream of a session: it puts received pieces in order for Read, and buffers
 * written bytes until the peer acknowledges them. Incoming data passes from onData through
 * pending_ (pieces beyond a gap) into rbuf_. Outgoing data passes from Write into sbuf_, leaves in
 * chunks through nextChunk, and is freed by onAcked or queued again by onLost. Received bytes and
 * out-of-order entries count against totals shared with the session's other streams, and sent
 * bytes are charged to the shared send budget, so each path that drops data must also return its
 * share. An error in err_ is final.
 */
#include "session/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "session/session.h"

namespace mirvak::session {

namespace {

// Whether one range of set holds every number of [lo, hi].
bool covers(const rangeSet& set, std::uint64_t lo, std::uint64_t hi) {
  const std::size_t i = set.find(lo);
  return i != rangeSet::npos && set.ranges()[i].Hi >= hi;
}

}  // namespace

std::string ResetError::Text() const {
  return fmt::format("stream reset {} (code {})", Remote ? "by peer" : "locally", Code);
}

base::Error ResetError::Err() const { return base::Error::Wrap(Text(), kStreamReset); }

// Grants up to n bytes, possibly fewer: with 300 free, a request for 1000 gets 300. A grant of
// zero with ok set means the budget is empty for now; ok false means it is closed.
budget::Grant budget::take(std::size_t n) {
  if (closed_) return {0, false};
  if (free_ <= 0) return {0, true};
  const std::size_t g = std::min<std::size_t>(n, static_cast<std::size_t>(free_));
  free_ -= static_cast<std::int64_t>(g);
  return {g, true};
}

void budget::give(std::int64_t n) {
  if (n <= 0) return;
  free_ += n;
  if (onFree_) onFree_();
}

// Runs the callback although no bytes were freed, so that whoever waits for budget learns that it
// is closed.
void budget::close() {
  closed_ = true;
  if (onFree_) onFree_();
}

Stream::Stream(std::shared_ptr<sessionLink> link, std::uint64_t id, std::string dest,
               std::uint64_t recvWindow, std::uint64_t sendMax)
    : link_(std::move(link)),
      id_(id),
      dest_(std::move(dest)),
      window_(recvWindow),
      recvMax_(recvWindow),
      sendMax_(sendMax) {}

std::string Stream::String() const { return fmt::format("stream {} → {}", id_, dest_); }
std::string Stream::RemoteAddr() const { return fmt::format("stream/{}", id_); }
std::string Stream::LocalAddr() const { return fmt::format("stream/{}", id_); }

// The flag merges repeated calls into one queued notification. Without a session there is nowhere
// to queue it, so the call does nothing.
void Stream::notifyReadable() {
  if (sess() == nullptr || notifyR_) return;
  notifyR_ = true;
  sess()->queueNotify(*this);
}

void Stream::notifyWritable() {
  if (sess() == nullptr || notifyW_) return;
  notifyW_ = true;
  sess()->queueNotify(*this);
}

// Without an error, both directions must be finished. An acknowledged FIN is not enough, because
// its packet can be acknowledged before earlier data, so the send buffer must be empty too.
bool Stream::isDone() const {
  if (err_) return true;
  return finRecv_ && finAcked_ && sbufLen() == 0;
}

// ---- Receive side ----

void Stream::recount() {
  // Reports the change since the last report, not the total. If held_ was 1000 and 400 bytes were
  // read, recvHeld changes by -400. Call it after any change to rbuf_ or pending_. After release
  // it does nothing, so a finished stream cannot be counted again.
  if (released_) return;
  const std::int64_t now = static_cast<std::int64_t>(unread() + pendLen_);
  const std::int64_t entries = static_cast<std::int64_t>(pending_.size());
  if (sess() != nullptr) {
    sess()->recvHeld += now - held_;
    sess()->pendingEntries += entries - heldEntries_;
  }
  held_ = now;
  heldEntries_ = entries;
}

void Stream::release() {
  if (released_) return;
  if (sess() != nullptr) {
    sess()->recvHeld -= held_;
    sess()->pendingEntries -= heldEntries_;
  }
  held_ = 0;
  heldEntries_ = 0;
  released_ = true;
}

// Returns an error when the peer breaks the stream's rules, errRecvBufferFull when the session has
// no room, and otherwise whether the stream is done. Duplicates and overlaps are accepted. The
// limits are checked before anything is stored.
base::Result<bool> Stream::onData(std::uint64_t off, base::ByteView data, bool fin) {
  if (err_) return false;
  const std::uint64_t len = data.size();
  // Checked by subtraction, because off + len could wrap to a small number and pass the window
  // check below.
  if (off > std::numeric_limits<std::uint64_t>::max() - len) {
    return base::Error::New(fmt::format("flow control: offset {} + {} overflows", off, len));
  }
  const std::uint64_t end = off + len;
  if (end > recvMax_) {
    return base::Error::New(fmt::format("flow control: offset {} beyond window {}", end, recvMax_));
  }
  // Data wholly below recvOff_ is exempt, since it will not be stored. For other data the full
  // length counts, even if part of it overlaps bytes already received.
  if (end > recvOff_ && !readDone_ && sess() != nullptr &&
      sess()->recvHeld + static_cast<std::int64_t>(len) > sess()->recvLimit) {
    return errRecvBufferFull;
  }
  // A new out-of-order entry also needs room among the session's entries.
  if (end > recvOff_ && off > recvOff_ && sess() != nullptr && !pending_.contains(off) &&
      sess()->pendingEntries >= sess()->recvLimit / kPendingEntryCost) {
    return errRecvBufferFull;
  }
  // A negative finOff_ means that the final size is unknown. A repeated FIN at the same offset is
  // accepted.
  if (fin) {
    if (finOff_ >= 0 && static_cast<std::uint64_t>(finOff_) != end) {
      return base::Error::New(fmt::format("FIN moved from {} to {}", finOff_, end));
    }
    finOff_ = static_cast<std::int64_t>(end);
  }
  // Data beyond a known final size (or a final size below data already received) breaks
  // the stream's rules as much as a moved FIN does.
  if (finOff_ >= 0 && (end > static_cast<std::uint64_t>(finOff_) ||
                       recvOff_ > static_cast<std::uint64_t>(finOff_))) {
    return base::Error::New(
        fmt::format("FIN moved from {} to {}", finOff_, std::max(end, recvOff_)));
  }
  if (end > recvOff_) {
    if (off > recvOff_) {
      // At equal offsets the longer piece wins: 500 bytes at 2000 followed by 800 bytes at 2000
      // add 300 to pendLen_. Overlapping pieces at different offsets are both kept and counted in
      // full; drainPending trims the overlap later.
      auto it = pending_.find(off);
      if (it == pending_.end()) {
        storePending(off, data);
        pendLen_ += len;
      } else if (it->second.size() < len) {
        pendLen_ += len - it->second.size();
        it->second.assign(data.begin(), data.end());
      }
    } else {
      // Cuts off what was received before: with recvOff_ at 1000, a piece covering 800 to 1200
      // skips 200 bytes and appends 200.
      const std::size_t skip = static_cast<std::size_t>(recvOff_ - off);
      if (!readDone_) {
        if (rhead_ > 0 && rhead_ == rbuf_.size()) {
          rbuf_.clear();
          rhead_ = 0;
        }
        rbuf_.insert(rbuf_.end(), data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
      }
      // Advances even when readDone_ discards the bytes, so that the stream can still reach the
      // peer's FIN.
      recvOff_ = end;
      drainPending();
    }
  }
  // Stands outside the branch above because a bare FIN at recvOff_ brings no new bytes yet
  // completes the receive side.
  if (finOff_ >= 0 && static_cast<std::uint64_t>(finOff_) == recvOff_ && !finRecv_) {
    finRecv_ = true;
    clearPending();
    pendLen_ = 0;
  }
  recount();
  notifyReadable();
  return isDone();
}

void Stream::drainPending() {
  bool changed = true;
  while (changed) {
    changed = false;
    // Relies on pending_ being ordered by offset and stops at the first gap. With recvOff_ at 1000
    // and pieces 1000-1500 and 1400-2000, the first adds 500 bytes, the second skips 100 and adds
    // 500, and recvOff_ ends at 2000.
    for (auto it = pending_.begin(); it != pending_.end() && it->first <= recvOff_;) {
      const std::uint64_t eoff = it->first;
      const base::Bytes& b = it->second;
      const std::uint64_t eend = eoff + b.size();
      if (eend > recvOff_) {
        if (!readDone_) {
          rbuf_.insert(rbuf_.end(), b.begin() + static_cast<std::ptrdiff_t>(recvOff_ - eoff),
                       b.end());
        }
        recvOff_ = eend;
      }
      // Must come before recycle, which gives away the node that b refers to. The successor is
      // also taken first, since extracting the node takes its iterator out of the map.
      pendLen_ -= b.size();
      auto next = std::next(it);
      recycle(pending_.extract(it));
      it = next;
      changed = true;
    }
  }
}

// Prefers a spare node from the session, whose buffer can be refilled without a new allocation,
// and falls back to a fresh entry.
void Stream::storePending(std::uint64_t off, base::ByteView data) {
  pendingNode node;
  if (sess() != nullptr) node = sess()->takePendingNode();
  if (node.empty()) {
    pending_.emplace(off, base::Bytes(data.begin(), data.end()));
    return;
  }
  node.key() = off;
  node.mapped().assign(data.begin(), data.end());
  pending_.insert(std::move(node));
}

void Stream::recycle(pendingNode node) {
  if (sess() != nullptr) sess()->givePendingNode(std::move(node));
}

void Stream::clearPending() {
  while (!pending_.empty()) recycle(pending_.extract(pending_.begin()));
}

// Zero without an error means that nothing is readable yet, or that buf is empty. Buffered bytes
// are handed out before an error or the end of the stream is reported.
base::Result<std::size_t> Stream::Read(base::MutableByteView buf) {
  // Holds back notifications until the outermost operation on the session ends, so no callback
  // runs while the stream is half updated.
  std::optional<Session::Entry> guard;
  if (sess() != nullptr) guard.emplace(*sess());
  const std::size_t avail = unread();
  if (avail == 0) {
    if (err_) return err_;
    if (finRecv_) return kEOF;
    return std::size_t{0};
  }
  const std::size_t n = std::min(avail, buf.size());
  if (n == 0) return std::size_t{0};
  std::memcpy(buf.data(), rbuf_.data() + rhead_, n);
  rhead_ += n;
  if (rhead_ == rbuf_.size()) {
    rbuf_.clear();
    // Compacts once the consumed prefix is at least 64 KiB and half the buffer. The bytes moved
    // are then no more than the bytes dropped, which keeps the copying proportional to what was
    // read.
    rhead_ = 0;
  } else if (rhead_ >= 64 * 1024 && rhead_ * 2 >= rbuf_.size()) {
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rhead_));
    rhead_ = 0;
  }
  readOff_ += n;
  recount();
  // Grants more window once less than half is left. With a window of 1000, reading up to offset
  // 500 grants nothing; reading up to 501 leaves 499 and raises the limit to 1501. After the FIN
  // no more credit is needed.
  if (!finRecv_ && !err_ && recvMax_ - readOff_ < window_ / 2) {
    recvMax_ = readOff_ + window_;
    if (sess() != nullptr) sess()->queueWindow(id_, recvMax_);
  }
  return n;
}

// Also true at the end of the stream and after an error, so that a waiting reader calls Read and
// learns of it.
bool Stream::Readable() const { return unread() > 0 || finRecv_ || err_; }

// ---- Send side ----

std::size_t Stream::writeRoom() const {
  // Takes the tighter of the two per-stream limits. The session's send budget is not considered
  // here, so Write may accept less.
  const std::size_t len = sbufLen();
  const std::uint64_t unsent = sendEnd() - nextOff_;
  if (len >= kMaxUnacked || unsent >= kMaxUnsent) return 0;
  return std::min(kMaxUnacked - len, static_cast<std::size_t>(kMaxUnsent - unsent));
}

bool Stream::writerWorthWaking() const {
  const std::size_t len = sbufLen();
  const std::uint64_t unsent = sendEnd() - nextOff_;
  if (len >= kMaxUnacked || unsent >= kMaxUnsent) return false;
  const std::size_t unackedRoom = kMaxUnacked - len;
  const std::size_t unsentRoom = static_cast<std::size_t>(kMaxUnsent - unsent);
  // Room under the unacknowledged limit comes only with acknowledgements, in their own
  // steps: waiting for more would only hold the writer back (behind a loss, the whole
  // window may be waiting there). Under the unsent limit, room comes a packet at a time.
  if (unackedRoom <= unsentRoom) return true;
  // A small room is worth waiting on only while data can still leave and enlarge it. If the sender
  // has used up the data or the peer's window, the writer is woken for whatever room there is.
  return unsentRoom >= kWriterWakeRoom || nextOff_ >= std::min(sendMax_, sendEnd());
}

bool Stream::WriteWorthResuming() const {
  if (!Writable()) return false;
  // In these states Write returns its error at once, so there is no room to wait for.
  if (err_ || finQueued_ || sess() == nullptr || sess()->sendBudget.closed()) return true;
  return promised_ > 0 || writerWorthWaking();
}

// True also when Write would fail, so that the caller comes back and collects the error.
bool Stream::Writable() const {
  if (err_ || finQueued_ || sess() == nullptr) return true;
  const std::size_t len = sbufLen();
  const std::uint64_t unsent = sendEnd() - nextOff_;
  if (len >= kMaxUnacked || unsent >= kMaxUnsent) return false;
  return sess()->sendBudget.free() > 0 || sess()->sendBudget.closed();
}

// Takes as much as the limits and the budget allow and returns that count, which may be zero. The
// caller must keep the rest and retry when the stream is writable.
base::Result<std::size_t> Stream::Write(base::ByteView data) {
  std::optional<Session::Entry> guard;
  if (sess() != nullptr) guard.emplace(*sess());
  if (err_) return err_;
  if (finQueued_ || sess() == nullptr) return kClosedConn;
  // A writer woken for the budget is back: what it does not take now goes to the next one.
  struct settle {
    Stream& st;
    // Declared after guard, so it is destroyed first: the claim is settled while the session
    // operation is still open, on every way out from here on.
    ~settle() {
      if (st.promised_ > 0 && st.sess() != nullptr) st.sess()->budgetSettled(st);
    }
  } settleAtEnd{*this};
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t len = sbufLen();
    const std::uint64_t unsent = sendEnd() - nextOff_;
    if (len >= kMaxUnacked || unsent >= kMaxUnsent) break;
    std::size_t n = data.size() - done;
    n = std::min(n, kMaxUnacked - len);
    n = std::min(n, static_cast<std::size_t>(kMaxUnsent - unsent));
    // A partial grant does not end the loop. With 300 bytes free and 1000 wanted, the first pass
    // takes 300, the next gets zero and queues the stream for budget, and Write returns 300.
    const budget::Grant g = sess()->sendBudget.take(n);
    if (!g.ok) {
      // The bytes already accepted must be reported; the closed budget shows up as an error on the
      // next call.
      if (done > 0) break;
      return kClosedConn;
    }
    if (g.n == 0) {
      if (!waitBudget_) {
        waitBudget_ = true;
        // A writer woken for the budget that finds it taken by another keeps its turn.
        sess()->waitBudget(*this, /*first=*/promised_ > 0 && done == 0);
      }
      break;
    }
    if (shead_ > 0 && shead_ == sbuf_.size()) {
      sbuf_.clear();
      shead_ = 0;
    }
    sbuf_.insert(sbuf_.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + g.n));
    // Tracks what this stream owes the budget. onAcked pays it back as bytes are acknowledged, and
    // dropSend returns the remainder.
    charged_ += static_cast<std::int64_t>(g.n);
    done += g.n;
  }
  if (done > 0) sess()->markActive(*this);
  return done;
}

// Queues the FIN behind the bytes already buffered. A repeated call, or one after an error, does
// nothing.
base::Error Stream::CloseWrite() {
  std::optional<Session::Entry> guard;
  if (sess() != nullptr) guard.emplace(*sess());
  if (finQueued_ || err_) return {};
  finQueued_ = true;
  if (sess() != nullptr) sess()->budgetSettled(*this);
  notifyWritable();
  // Needed even with an empty buffer, because a bare FIN must still be sent.
  if (sess() != nullptr) sess()->markActive(*this);
  return {};
}

// Ends both directions. If the peer's FIN has arrived, buffered bytes and the FIN still go out.
// Otherwise the stream is reset with code 0, which also discards whatever is left in the send
// buffer.
base::Error Stream::Close() {
  std::optional<Session::Entry> guard;
  if (sess() != nullptr) guard.emplace(*sess());
  (void)CloseWrite();
  readDone_ = true;
  rbuf_.clear();
  rhead_ = 0;
  recount();
  if (!finRecv_ && !err_) Reset(0);
  return {};
}

void Stream::dropSend() {
  sbuf_.clear();
  sbuf_.shrink_to_fit();
  shead_ = 0;
  retx_.clear();
  if (sess() != nullptr) sess()->budgetSettled(*this);
  if (sess() != nullptr && charged_ > 0) sess()->sendBudget.give(charged_);
  charged_ = 0;
}

// Returns the stream's receive share and zeroes held_ and heldEntries_, so a later release
// subtracts nothing twice. Unlike release, it leaves the accounting active.
void Stream::dropRecv() {
  rbuf_.clear();
  rbuf_.shrink_to_fit();
  rhead_ = 0;
  clearPending();
  pendLen_ = 0;
  if (!released_) {
    if (sess() != nullptr) {
      sess()->recvHeld -= held_;
      sess()->pendingEntries -= heldEntries_;
    }
    held_ = 0;
    heldEntries_ = 0;
  }
}

void Stream::fail(const base::Error& err) {
  err_ = err;
  notifyReadable();
  notifyWritable();
}

// Drops both directions first, then records the error and has the session reset the stream by
// number. The first error wins; a later Reset changes nothing.
void Stream::Reset(std::uint64_t code) {
  std::optional<Session::Entry> guard;
  if (sess() != nullptr) guard.emplace(*sess());
  if (err_) return;
  reset_ = ResetError{code, false};
  dropSend();
  dropRecv();
  fail(reset_->Err());
  if (sess() != nullptr) sess()->resetStream(id_, code);
}

void Stream::onReset(std::uint64_t code) {
  if (err_) return;
  reset_ = ResetError{code, true};
  dropSend();
  dropRecv();
  fail(reset_->Err());
}

// Keeps the receive buffer, so the application can still read what arrived before it sees err.
void Stream::sessionClosed(const base::Error& err) {
  if (err_) return;
  dropSend();
  fail(err);
}

// Lost chunks ignore sendMax_, as they were within it when first sent. A bare FIN carries no bytes
// and needs no window either.
bool Stream::hasData() const {
  if (err_) return false;
  if (!retx_.empty()) return true;
  if (nextOff_ < std::min(sendMax_, sendEnd())) return true;
  return finQueued_ && !finSent_ && nextOff_ == sendEnd();
}

// The limit moves only upwards, so an old or duplicate grant arriving late is ignored. True means
// that the stream now has something to send.
bool Stream::onWindow(std::uint64_t off) {
  if (sendMax_ >= off) return false;
  sendMax_ = off;
  return hasData();
}

// Picks the next piece of at most m bytes: lost chunks first, then new data within the peer's
// window, then a bare FIN. The piece's data is a view, not a copy, so it must be used before the
// send buffer changes.
std::optional<Stream::Piece> Stream::nextChunk(std::size_t m) {
  if (err_ || m < 1) return std::nullopt;
  while (!retx_.empty()) {
    streamChunk& c = retx_.front();
    // An empty chunk exactly at sbase_ is a lost bare FIN, not acknowledged data. It must not
    // count as below, and falls through to be sent again with zero bytes.
    const bool wholeBelow = c.off + c.len <= sbase_ && (c.len > 0 || c.off < sbase_);
    const bool covered = c.len > 0 && covers(acked_, c.off, c.off + c.len - 1);
    if (wholeBelow || covered) {
      if (c.fin && !finAcked_) {
        // The bytes are acknowledged but the FIN is not: send the FIN alone at the end.
        const streamChunk f{id_, c.off + c.len, 0, true};
        retx_.pop_front();
        return Piece{f, {}};
      }
      retx_.pop_front();
      continue;
    }
    // For a lost chunk 1000-2500 with a FIN, sbase_ at 1200 and m of 1000, this sends 1200-2200
    // without the FIN and leaves 2200-2500 with the FIN at the front of the list.
    std::uint64_t start = std::max(c.off, sbase_);
    const std::uint64_t end = c.off + c.len;
    const std::uint64_t rest = end - start;
    const std::uint64_t n = std::min<std::uint64_t>(m, rest);
    Piece out;
    out.c = streamChunk{id_, start, n, c.fin && n == rest};
    out.data = base::ByteView(n > 0 ? sendBytes(start) : nullptr, static_cast<std::size_t>(n));
    if (n == rest) {
      retx_.pop_front();
    } else {
      c.off = start + n;
      c.len = end - c.off;
    }
    return out;
  }
  const std::uint64_t end = std::min(sendMax_, sendEnd());
  if (nextOff_ < end) {
    const std::uint64_t n = std::min<std::uint64_t>(m, end - nextOff_);
    Piece out;
    out.c = streamChunk{id_, nextOff_, n, false};
    out.data = base::ByteView(sendBytes(nextOff_), static_cast<std::size_t>(n));
    nextOff_ += n;
    notifyWritable();
    // Lets the FIN travel with the last bytes, which saves a separate frame.
    if (finQueued_ && nextOff_ == sendEnd()) {
      finSent_ = true;
      out.c.fin = true;
    }
    return out;
  }
  if (finQueued_ && !finSent_ && nextOff_ == sendEnd()) {
    finSent_ = true;
    return Piece{streamChunk{id_, nextOff_, 0, true}, {}};
  }
  return std::nullopt;
}

// Duplicates data of a chunk sent earlier without touching retx_, nextOff_ or the FIN state.
// Chunks without bytes or already acknowledged give nothing, and the FIN is set only if the rest
// of the chunk fits into m.
std::optional<Stream::Piece> Stream::copyChunk(const streamChunk& c, std::size_t m) {
  if (err_ || c.len == 0 || m < 1) return std::nullopt;
  if (c.off + c.len <= sbase_) return std::nullopt;
  if (covers(acked_, c.off, c.off + c.len - 1)) return std::nullopt;
  const std::uint64_t start = std::max(c.off, sbase_);
  const std::uint64_t rest = c.off + c.len - start;
  const std::uint64_t n = std::min<std::uint64_t>(m, rest);
  Piece out;
  out.c = streamChunk{id_, start, n, c.fin && m >= rest};
  out.data = base::ByteView(sendBytes(start), static_cast<std::size_t>(n));
  return out;
}

// Acknowledgements may come in any order. With sbase_ at 0, acknowledging 1000-1999 frees nothing;
// acknowledging 0-999 then joins the ranges, moves sbase_ to 2000 and returns 2000 bytes to the
// budget.
bool Stream::onAcked(const streamChunk& c) {
  const std::uint64_t start = std::max(c.off, sbase_);
  const std::uint64_t end = c.off + c.len;
  if (end > start) acked_.add(start, end - 1);
  if (c.fin) finAcked_ = true;
  // Every byte below sbase is acknowledged, so the lowest range always starts at 0 and
  // grows with sbase; ranges wholly below sbase never remain beside it.
  const wire::AckRange* low = acked_.empty() ? nullptr : &acked_.ranges().back();
  if (low != nullptr && low->Lo <= sbase_ && low->Hi >= sbase_) {
    // The cap matters after dropSend: the buffer is empty then, so a late acknowledgement gives n
    // = 0 and cannot return bytes to the budget twice.
    const std::uint64_t n =
        std::min<std::uint64_t>(low->Hi + 1 - sbase_, static_cast<std::uint64_t>(sbufLen()));
    shead_ += static_cast<std::size_t>(n);
    sbase_ += n;
    if (sess() != nullptr) sess()->sendBudget.give(static_cast<std::int64_t>(n));
    charged_ -= static_cast<std::int64_t>(n);
    const std::size_t len = sbufLen();
    if (len == 0) {
      sbuf_.clear();
      shead_ = 0;
    } else if (sbuf_.capacity() > kShrinkAbove && sbuf_.capacity() > 4 * len) {
      // Copies the remainder into a new buffer, since erasing from the old one would keep its
      // large capacity.
      base::Bytes next(sbuf_.begin() + static_cast<std::ptrdiff_t>(shead_), sbuf_.end());
      sbuf_ = std::move(next);
      shead_ = 0;
    } else if (shead_ >= 64 * 1024 && shead_ * 2 >= sbuf_.size()) {
      sbuf_.erase(sbuf_.begin(), sbuf_.begin() + static_cast<std::ptrdiff_t>(shead_));
      shead_ = 0;
    }
    // clear keeps the capacity, so a large buffer is released explicitly once all its bytes are
    // acknowledged.
    if (len == 0 && sbuf_.capacity() > kShrinkAbove) {
      sbuf_.shrink_to_fit();
    }
    notifyWritable();
  }
  return isDone();
}

// Queues a lost chunk for nextChunk unless nothing in it is still needed.
void Stream::onLost(const streamChunk& c) {
  if (err_) return;
  streamChunk k = c;
  if (k.fin && finAcked_) k.fin = false;
  // A chunk whose FIN is still unacknowledged is queued even if its bytes have arrived; nextChunk
  // then reduces it to the FIN alone.
  if (!k.fin) {
    if (k.off + k.len <= sbase_) return;
    if (k.len > 0 && covers(acked_, k.off, k.off + k.len - 1)) return;
    if (k.len == 0) return;
  }
  // A packet's contents may be handed back more than once (a time-out, then its loss); the
  // list holds each chunk once.
  for (std::size_t i = 0; i < retx_.size(); i++) {
    if (retx_[i] == k) return;
  }
  retx_.push_back(k);
}

}  // namespace mirvak::session
