#pragma once

// Streams: reliable, ordered, bidirectional byte streams inside a session, with per-stream
// flow control, and the session-wide send budget.
//
// This is the sans-I/O form: Read and Write never wait. A Read that finds nothing returns 0
// bytes, a Write that finds no room buffers fewer bytes (possibly none), and the stream then
// signals readiness through its callbacks. The awaitable adapter (stream_io.h) builds the
// blocking Read/Write of a connection on top of this. Everything here lives on the session's
// loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "session/ranges.h"
#include "session/ring.h"
#include "session/sent_packet.h"

namespace mirvak::session {

class Session;

// Out-of-order received data by offset. Entries are recycled through the session's spare
// nodes (the node and its buffer both), so data that arrives after a loss does not allocate
// per packet once the spares have grown.
using pendingMap = std::map<std::uint64_t, base::Bytes>;
using pendingNode = pendingMap::node_type;

// The stream's way back to its session: the session clears `s` when it is destroyed, so a
// stream that outlives it fails cleanly instead of touching freed memory.
struct sessionLink {
  Session* s = nullptr;
};

// Per-stream limits of the send side.
inline constexpr std::size_t kMaxUnacked = 2 * 1024 * 1024;  // bytes of sbuf before Write waits
inline constexpr std::size_t kMaxUnsent = 64 * 1024;         // written, never sent bytes
inline constexpr std::size_t kShrinkAbove = 256 * 1024;      // send buffer shrink threshold
// A parked writer (stream_io.h) is resumed once one Write could take at least this much, or
// at once when the stream has nothing left that it may send (so the sender never idles for
// want of the writer); see Stream::WriteWorthResuming. Resuming it for every packet's worth
// would cost a wake-up per packet and buffer a packet's worth each time.
inline constexpr std::size_t kWriterWakeRoom = kMaxUnsent / 2;
// What one out-of-order entry is counted as when bounding their number (about the memory of
// a map node and a small buffer): a session holds at most recvLimit / kPendingEntryCost.
inline constexpr std::int64_t kPendingEntryCost = 128;

// Returned by Read once the peer has finished sending and every byte has been read. It is
// the end-of-stream result, not a failure.
inline const base::Error kEOF = base::Error::New("EOF");
// Write after CloseWrite/Close or after the session's budget closed.
inline const base::Error kClosedConn = base::Error::New("use of closed network connection");
// The error of a data frame that would exceed the session's receive limit.
inline const base::Error errRecvBufferFull = base::Error::New("receive buffer full");
// Every ResetError's base::Error wraps this, so base::Is(err, kStreamReset) tells a reset.
inline const base::Error kStreamReset = base::Error::New("stream reset");

// ResetError describes a reset: the code and whether the peer sent it. Its text is
// "stream reset by peer (code 4)" or "stream reset locally (code 0)".
struct ResetError {
  std::uint64_t Code = 0;
  bool Remote = false;

  std::string Text() const;
  // The base::Error form (wrapping kStreamReset).
  base::Error Err() const;
};

// budget is the session-wide send budget: bytes written by the application and not yet
// acknowledged, over all streams. take never waits here: it grants what is free (possibly 0)
// and the stream retries when the budget signals that bytes came back.
class budget {
 public:
  explicit budget(std::int64_t size) : free_(size) {}

  // Grants min(n, free) bytes (0 when nothing is free). ok is false once closed.
  struct Grant {
    std::size_t n = 0;
    bool ok = false;
  };
  Grant take(std::size_t n);
  // Returns n bytes; when n > 0, calls the on-free callback (which wakes waiting writers).
  void give(std::int64_t n);
  // Closes the budget: take fails from now on; waiters are woken.
  void close();

  std::int64_t free() const { return free_; }
  bool closed() const { return closed_; }
  // Called whenever bytes come back or the budget closes.
  void setOnFree(std::function<void()> fn) { onFree_ = std::move(fn); }

 private:
  std::int64_t free_;
  bool closed_ = false;
  std::function<void()> onFree_;
};

// Stream is one stream of a session. The application holds it by shared_ptr; the session
// keeps its own reference while the stream is registered. Lives on the session's loop; none
// of its operations may be called from another thread. After the session is destroyed every
// operation fails with the session's closing error.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<sessionLink> link, std::uint64_t id, std::string dest,
         std::uint64_t recvWindow, std::uint64_t sendMax);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // ---- Application side ----

  // Copies up to buf.size() received bytes into buf and returns the count. Returns 0 when no
  // byte is buffered yet (wait for the readable callback), kEOF once the peer finished and
  // everything was read, or the stream's error (a reset, or the session's closing error)
  // after the bytes already buffered have been read.
  base::Result<std::size_t> Read(base::MutableByteView buf);
  // Buffers as many bytes of data as the stream's buffers and the session's budget allow now
  // and returns the count (0 when nothing fits: wait for the writable callback). Fails with
  // the stream's error, or kClosedConn after CloseWrite/Close or once the budget closed.
  base::Result<std::size_t> Write(base::ByteView data);
  // Ends the write side; the FIN follows the buffered data. Always succeeds.
  base::Error CloseWrite();
  // Ends both sides; resets the stream with code 0 if the peer has not finished. Always
  // succeeds.
  base::Error Close();
  // Aborts the stream with a code; sends a RESET frame. No effect once the stream has failed.
  void Reset(std::uint64_t code);

  // True when Read would return something other than 0 (bytes, the end or an error).
  bool Readable() const;
  // True when Write would buffer at least one byte or fail.
  bool Writable() const;
  // Whether a writer that waits for room is worth resuming now: Write would fail, or take at
  // least kWriterWakeRoom bytes, or the stream has nothing left that it may send (the sender
  // waits for the writer), or the writer was woken for the session's budget. Adapters that
  // park a writer (stream_io.h) check it in the writable callback, so that a writer is not
  // resumed for every packet's worth of room.
  bool WriteWorthResuming() const;
  // The terminal error: none while the stream is healthy.
  const base::Error& Err() const { return err_; }
  // The reset that ended the stream, if it was reset.
  std::optional<ResetError> ResetInfo() const { return reset_; }

  // Readiness callbacks, for event-driven users (splices, the awaitable adapter). Each is
  // called on the loop after something changed that may make the stream readable (or
  // writable); the callee checks Readable()/Writable(). They are never called from inside a
  // stream or session operation that the application invoked, only after it returns.
  void SetReadableCallback(std::function<void()> fn) { onReadable_ = std::move(fn); }
  void SetWritableCallback(std::function<void()> fn) { onWritable_ = std::move(fn); }

  std::uint64_t ID() const { return id_; }
  const std::string& Dest() const { return dest_; }
  // "stream %d → %s" with number and destination.
  std::string String() const;
  // The stream's number as an address: network "mirvak", text "stream/%d".
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

  // ---- Session side (called by the session on the loop) ----

  // A received STREAM frame. Returns whether the stream is now finished in both directions,
  // or the flow-control error that makes the session reset the stream.
  base::Result<bool> onData(std::uint64_t off, base::ByteView data, bool fin);
  // The peer raised the send limit. Returns whether the stream now has data to send.
  bool onWindow(std::uint64_t off);
  // The peer reset the stream.
  void onReset(std::uint64_t code);
  // The session closed with err.
  void sessionClosed(const base::Error& err);
  // The stream has something to send.
  bool hasData() const;

  // The next piece of data to send, at most m bytes: retransmissions first, then new data,
  // then a FIN alone. The view points into the send buffer and is valid until the next call
  // that changes the stream.
  struct Piece {
    streamChunk c;
    base::ByteView data;
  };
  std::optional<Piece> nextChunk(std::size_t m);
  // A copy of chunk c (at most m bytes) for hedging and stale-path probes; changes nothing.
  std::optional<Piece> copyChunk(const streamChunk& c, std::size_t m);
  // Chunk c was acknowledged. Returns whether the stream is now finished.
  bool onAcked(const streamChunk& c);
  // Chunk c was declared lost.
  void onLost(const streamChunk& c);
  // Both directions are finished (or the stream failed).
  bool isDone() const;

  // Stops counting against the session's receive limit (when the session forgets it).
  void release();

  // Set while the stream is on the session's active list (the session manages it).
  bool queued = false;
  // Set when a peer-opened stream's OPEN frame has arrived (server role); data may arrive
  // before it.
  bool opened = true;

  // Test and statistics access.
  std::uint64_t recvMax() const { return recvMax_; }
  std::uint64_t readOff() const { return readOff_; }
  std::uint64_t sendMax() const { return sendMax_; }
  std::uint64_t sbase() const { return sbase_; }
  std::size_t sbufLen() const { return sbuf_.size() - shead_; }
  std::size_t sbufCapacity() const { return sbuf_.capacity(); }
  std::int64_t held() const { return held_; }
  std::int64_t charged() const { return charged_; }
  std::size_t retxCount() const { return retx_.size(); }

 private:
  friend class Session;
  void setDest(std::string dest) { dest_ = std::move(dest); }
  void drainPending();
  void storePending(std::uint64_t off, base::ByteView data);
  void recycle(pendingNode node);
  void clearPending();
  void recount();
  void dropSend();
  void dropRecv();
  void fail(const base::Error& err);
  void notifyReadable();
  void notifyWritable();
  std::size_t unread() const { return rbuf_.size() - rhead_; }
  std::uint64_t sendEnd() const { return sbase_ + sbufLen(); }
  const std::uint8_t* sendBytes(std::uint64_t off) const {
    return sbuf_.data() + shead_ + (off - sbase_);
  }

  Session* sess() const { return link_->s; }

  std::shared_ptr<sessionLink> link_;
  std::uint64_t id_;
  std::string dest_;
  std::uint64_t window_;  // the session's StreamWindow (re-grant size)

  // Receive side.
  base::Bytes rbuf_;  // unread in-order bytes start at rhead_
  std::size_t rhead_ = 0;
  pendingMap pending_;  // out-of-order data by offset
  std::uint64_t recvOff_ = 0;
  std::uint64_t readOff_ = 0;
  std::uint64_t recvMax_;
  std::int64_t finOff_ = -1;
  bool finRecv_ = false;
  bool readDone_ = false;
  std::uint64_t pendLen_ = 0;
  std::int64_t held_ = 0;
  std::int64_t heldEntries_ = 0;  // pending_ entries counted in the session's pendingEntries
  bool released_ = false;

  // Send side.
  base::Bytes sbuf_;  // unacknowledged bytes start at shead_; sbuf_[shead_] is at sbase_
  std::size_t shead_ = 0;
  std::uint64_t sbase_ = 0;
  std::uint64_t nextOff_ = 0;
  rangeSet acked_;
  Ring<streamChunk> retx_;
  std::uint64_t sendMax_;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool finAcked_ = false;
  std::int64_t charged_ = 0;
  bool waitBudget_ = false;    // a Write found the budget empty
  std::int64_t promised_ = 0;  // budget bytes held for this woken writer (0: none)
  std::uint64_t promiseRound_ = 0;
  // The most that one Write could buffer now, under the stream's own limits.
  std::size_t writeRoom() const;
  // Whether the room there is now is worth resuming a parked writer for (kWriterWakeRoom).
  bool writerWorthWaking() const;

  base::Error err_;
  std::optional<ResetError> reset_;

  std::function<void()> onReadable_;
  std::function<void()> onWritable_;
  bool notifyR_ = false;  // a readable notification is queued
  bool notifyW_ = false;
};

}  // namespace mirvak::session
