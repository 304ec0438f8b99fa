#pragma once

// The sans-I/O session core: one encrypted, multiplexed conversation with the peer over one
// or more paths. The core takes packets and the current time in, and gives sealed packets
// (one outgoing queue of 64 per path) and the next deadline out. It never reads a clock,
// sleeps or touches a socket; drivers (Runner on the engine's loop, the simulator,
// benchmarks) do.
//
// Driving a session (everything on one thread, the loop that owns the session):
//
//   auto s = Session::newSession(keys, /*isClient=*/true, peerWindow, cfg, now);
//   int p = s->addPath("udp", /*reliable=*/false, /*maxPacketSize=*/1350, keys,
//                      /*joined=*/false, now);
//   // a packet arrived on path p (opened in place, decoded, dispatched):
//   s->onPacket(p, packetBytes, now);
//   // after any input, or when the timer fires:
//   if (s->wakePending() || now >= s->nextWake()) s->onTimer(now);
//   // drain every path's outgoing queue into its connection:
//   while (s->popPacket(p, buf)) conn.write(buf);
//   // arm one timer at s->nextWake().
//   // a read or write error on path p, or the connection ended:
//   s->removePath(p, err, now);
//
// Hooks (SetHooks) tell an event-driven driver when to run onTimer and when a path went away
// (so that it drains what is left in the path's queue and closes its connection). A driver
// that calls onTimer after every input needs no hooks. session_net/runner.h is the Asio driver
// over transport connections.
//
// Streams: OpenStream (either role) or Config::OnStream (server role: streams the peer
// opens) give a Stream whose sans-I/O Read/Write never wait and which signals readiness
// through callbacks; session_net/stream_io.h adds awaitable Read/Write on Asio.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "base/wiped.h"
#include "session/flat_map.h"
#include "session/recv_tracker.h"
#include "session/ring.h"
#include "session/sent_packet.h"
#include "session/stream.h"
#include "wire/frame.h"

namespace mirvak::crypto {
class Keys;
struct Opened;
}

namespace mirvak::session {

struct path;

// Defaults of Config (withDefaults fills zero fields with them).
inline constexpr std::uint64_t kDefaultStreamWindow = 8 * 1024 * 1024;
inline constexpr std::int64_t kDefaultSessionBuffer = 16 * 1024 * 1024;
inline constexpr std::int64_t kDefaultRecvBuffer = 64 * 1024 * 1024;
inline constexpr int kDefaultMaxStreams = 1024;
// Capacity of each path's outgoing queue of sealed packets.
inline constexpr std::size_t kQueueCap = 64;
// A session never keeps more paths than this.
inline constexpr std::size_t kMaxPaths = 6;
// The most control frames (OPEN, RESET) a session owes before a peer that makes it owe
// another (a RESET for a stream the peer may not open or has broken) is given up on.
inline constexpr std::size_t kMaxControl = 4096;
// The longest destination OpenStream takes: its OPEN frame must fit into one datagram
// packet (1326 bytes of plaintext on UDP) with room to spare. A longer one could never be
// sent and would hold up every control frame queued behind it.
inline constexpr std::size_t kMaxDestLen = 1024;

// Errors that callers tell apart.
inline const base::Error kSessionClosed = base::Error::New("session closed");
inline const base::Error kIdleTimeout = base::Error::New("idle timeout");
inline const base::Error kPathSilent = base::Error::New("path silent");
inline const base::Error kPathStalled = base::Error::New("path stalled");
inline const base::Error kTooManyPaths = base::Error::New("too many paths");
inline const base::Error kDestTooLong = base::Error::New("destination too long");
inline const base::Error kAckNeverSent =
    base::Error::New("protocol violation: ack of a packet never sent");
inline const base::Error kControlOverflow =
    base::Error::New("protocol violation: the peer made the session owe too many control frames");
// The reason a path is removed once its dial has left the dial list. Such a removal says
// nothing about the path's health, so it never counts as a path that died young.
inline const base::Error kEndpointDropped = base::Error::New("endpoint dropped from the config");
inline const base::Error kResumeTimeout =
    base::Error::New("could not resume within the resume timeout");

// Config of a session. All fields are optional; withDefaults fills the zero ones.
struct Config {
  std::uint64_t StreamWindow = 0;     // per-stream receive window (8 MiB)
  std::int64_t SessionBuffer = 0;     // session-wide send budget (16 MiB)
  std::int64_t RecvBuffer = 0;        // session-wide limit on unread received bytes (64 MiB)
  int MaxStreams = 0;                 // streams the peer may have open (server role; 1024)
  base::Duration KeepAlive{};         // keep-alive interval of each path, jittered (15 s)
  base::Duration IdleTimeout{};       // close when nothing arrived for this long (60 s)
  base::Duration HandshakeTimeout{};  // bound of handshakes and joins (15 s)
  bool SharedPathKeys = false;        // joined paths ask to use the session's keys
  base::Duration ResumeTimeout{};     // how long the session may live without a path (300 s)
  bool NoPadding = false;             // no packet padding
  // Queue packets unsealed (with room for header and tag) and leave sealing to whoever
  // pops them with the Unsealed form of popPacket: a driver that seals off the loop thread
  // sets it. Every counter (bytes sent, packet sizes) is the same either way.
  bool DeferSeal = false;
  base::LogFunc Logf;                 // log sink; absent: lines are discarded
  // Called when a path comes up (up true, no error) or goes down (up false, the reason).
  std::function<void(std::string_view label, bool up, const base::Error& err)> OnPath;
  // Server role: called with every stream that the peer opens, once its OPEN frame arrived.
  // The owner keeps the stream and serves its destination (Stream::Dest).
  std::function<void(std::shared_ptr<Stream>)> OnStream;
  // Source of uniform numbers in [0, 1) for jitter and padding lengths; absent: the
  // process's generator. The simulator sets a seeded one to make runs repeatable.
  std::function<double()> Rand;
};

// withDefaults copies cfg with the default in every zero field (an absent Logf discards).
Config withDefaults(const Config& cfg);

// Statistics of one listed path.
struct PathStats {
  int ID = 0;
  std::string Label;
  base::Duration SmoothedRTT{};
  std::int64_t InFlight = 0;
  std::int64_t Window = 0;
  std::uint64_t PacketsSent = 0;
  int PTOs = 0;
};

// A snapshot of the session's counters.
struct Stats {
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsLost = 0;
  std::uint64_t PacketsRecv = 0;
  std::uint64_t Resumes = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  base::Duration SmoothedRTT{};  // smallest among the listed paths
  std::int64_t Window = 0;       // sum of the listed paths' windows
  double PacingRate = 0;         // sum of the listed paths' pacing rates
  std::vector<PathStats> Paths;
};

// Callbacks for an event-driven driver. Each is called after the session operation that
// caused it has finished (never from inside), on the loop.
struct Hooks {
  // Work appeared (data written, a packet received, a window granted...): call onTimer soon.
  // Several wake-ups before the next onTimer coalesce into one call.
  std::function<void()> Wake;
  // A path was removed with this reason. Packets still in its queue may be drained (the
  // session's goodbye, for instance) before the connection is closed.
  std::function<void(int pathID, const base::Error& reason)> PathRemoved;
  // The session ended (Err() tells why).
  std::function<void()> Closed;
};

class SessionPeer;

// Session lives on one loop: every operation, and every operation of its streams, must be
// called on the thread that owns it. It owns its paths' send state and queues, not their
// connections.
class Session {
 public:
  // newSession makes a session with no path. isClient picks the role: the client numbers its
  // streams 0, 2, 4, ..., the server 1, 3, 5, ... and only the server admits streams opened by
  // the peer (up to MaxStreams, handed to Config::OnStream). peerWindow is the per-stream
  // window the peer granted in its hello: the initial send limit of every stream.
  static std::unique_ptr<Session> newSession(std::shared_ptr<crypto::Keys> keys, bool isClient,
                                             std::uint64_t peerWindow, const Config& cfg,
                                             base::TimePoint now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Application API ----

  // Opens a stream to dest (queues an OPEN frame). Fails with the closing error once the
  // session has ended ("session closed" when none is recorded), and with kDestTooLong for a
  // destination longer than kMaxDestLen bytes.
  base::Result<std::shared_ptr<Stream>> OpenStream(std::string_view dest);
  // Closes the session: queues a CLOSE frame "bye" on every path, then ends the session with
  // "session closed". Always returns no error; a second call does nothing.
  base::Error Close(base::TimePoint now);
  // Whether the session has ended, and the error it ended with (none while it runs).
  bool Done() const { return done_; }
  const base::Error& Err() const { return err_; }
  // A snapshot of the counters and of the listed paths (a label whose paths keep dying
  // young is left out until one of its paths has lived 12 s at `now`).
  session::Stats Stats(base::TimePoint now);
  // Streams currently open (0 once closed), paths currently live.
  int NumStreams() const;
  int NumPaths() const { return static_cast<int>(paths_.size()); }
  // Reads and clears the flag that the peer reset a stream with code 4 (key not listed).
  bool TakeNotListed();
  bool isClient() const { return isClient_; }
  const Config& config() const { return cfg_; }
  // Sets Config::DeferSeal for the packets queued from now on (a driver that seals them
  // itself turns it on when it takes the core over).
  void setDeferSeal(bool on) { cfg_.DeferSeal = on; }

  // ---- Driving API ----

  void SetHooks(Hooks h) { hooks_ = std::move(h); }

  // Adds a path: its label, whether its connection is of the stream kind (reliable), the
  // largest packet its connection takes, and its keys (the session's or its own). joined
  // counts it as a resumption. Returns the path's number, or -1 when the session has ended.
  // A seventh path removes the live path that received least recently ("too many paths").
  int addPath(std::string label, bool reliable, int maxPacketSize,
              std::shared_ptr<crypto::Keys> keys, bool joined, base::TimePoint now);
  // Removes a path (a read or write error, or the driver gave it up). Its in-flight data
  // goes out again on the other paths. Safe to call more than once.
  void removePath(int pathID, const base::Error& reason, base::TimePoint now);

  // One packet arrived on a path: opens it with the path's keys (in place), decodes and
  // dispatches its frames. A packet that fails to open is dropped on a datagram path and
  // fails a stream path; a packet whose frames fail to decode, or a CLOSE frame, ends the
  // session.
  void onPacket(int pathID, base::MutableByteView packet, base::TimePoint now);
  // The same for a packet already opened elsewhere with the path's keys (pathKeys):
  // opened is what Open gave, or null when the packet did not authenticate; size is the
  // packet's length on the wire. Everything after the open is as in onPacket.
  void onOpened(int pathID, const crypto::Opened* opened, std::size_t size,
                base::TimePoint now);
  // Whether a packet with this number was received already (or lies below what is kept).
  bool receivedPN(std::uint64_t pn) const { return rx_.isDuplicate(pn); }
  // One round of the sender (and its timers): loss and probe time-outs, path health, ACKs,
  // data, keep-alives. Queues sealed packets on the paths. Call it when wakePending() is set
  // and at nextWake().
  void onTimer(base::TimePoint now);
  // When onTimer must run next (a time point; meaningful after the first onTimer).
  base::TimePoint nextWake() const { return wakeAt_; }
  // Work appeared since the last onTimer: run it now.
  bool wakePending() const { return wakePending_; }

  // Takes the oldest sealed packet of a path's queue into out (swapping buffers, so that the
  // caller's old buffer is reused for a later packet). False when the queue is empty. A
  // removed path's queue can still be drained; it is forgotten once empty.
  bool popPacket(int pathID, base::Bytes& out);
  // The same, but a packet queued unsealed (Config::DeferSeal) is handed out as it is, with
  // what sealing it needs in `seal`: the caller must seal it in place with
  // seal.keys->SealInPlace(out, seal.pn) before it goes anywhere. seal.keys is null for a
  // packet sealed already. The keys are the path's (pathKeys), which the caller keeps alive
  // while it holds unsealed packets.
  struct Unsealed {
    crypto::Keys* keys = nullptr;
    std::uint64_t pn = 0;
  };
  bool popPacket(int pathID, base::Bytes& out, Unsealed& seal);
  // The keys of a live or draining path (null for an unknown number).
  std::shared_ptr<crypto::Keys> pathKeys(int pathID) const;
  // Packets waiting in a path's queue.
  std::size_t queued(int pathID) const;

  // After a change of network: every path owes at least one probe, so that dead paths are
  // found quickly. Kick is the same (the name the path keepers use).
  void probeAll();
  void Kick() { probeAll(); }

  // The smoothed RTT of a path that has an RTT sample; nothing for a path without one or an
  // unknown number. A removed path still answers while its queue drains, which includes the
  // PathRemoved hook.
  std::optional<base::Duration> pathSmoothedRTT(int pathID) const;

  // Identity of the session, kept for joins (set by the handshake).
  void setIdentity(base::ByteView id, base::ByteView secret);

  // ---- Internal operations (used by streams and tests) ----

  void closeWithError(const base::Error& err);
  void markActive(Stream& st);
  void queueWindow(std::uint64_t id, std::uint64_t off);
  void resetStream(std::uint64_t id, std::uint64_t code);
  // The session's receive accounting, shared by its streams.
  std::int64_t recvHeld = 0;
  std::int64_t recvLimit = 0;
  // Out-of-order entries held by all streams. Each costs memory beyond its bytes, so their
  // number is bounded too (recvLimit / kPendingEntryCost): a peer that sends many tiny
  // pieces with gaps between them cannot make the session hold far more than recvLimit.
  std::int64_t pendingEntries = 0;
  budget sendBudget;
  // Queues a stream's readiness notification for delivery after the current operation.
  void queueNotify(Stream& st);
  void wake();
  // A stream found the budget empty: notify it when bytes come back. Waiters are woken in
  // the order they queued (first: ahead of all), only as many as the free bytes can serve
  // (see wakeBudgetWaiters).
  void waitBudget(Stream& st, bool first = false);
  // A stream woken for the budget wrote, closed or failed: its claim on the free bytes ends.
  void budgetSettled(Stream& st);
  // Spare entries for the streams' out-of-order data (an empty node when none is left).
  pendingNode takePendingNode();
  void givePendingNode(pendingNode node);

  // Guard of every operation that the application or the driver calls: notifications,
  // accepted streams and hooks are delivered when the outermost one ends.
  class Entry {
   public:
    explicit Entry(Session& s) : s_(s) { s_.depth_++; }
    ~Entry() {
      if (--s_.depth_ == 0 && s_.hasEvents()) s_.flush();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Session& s_;
  };

 private:
  friend class SessionPeer;
  friend class Stream;

  Session(std::shared_ptr<crypto::Keys> keys, bool isClient, std::uint64_t peerWindow,
          const Config& cfg, base::TimePoint now);

  void flush();
  // Whether flush has anything to deliver: checked inline at the end of every operation, so
  // that the many operations that raise nothing (a packet popped, a read) cost no call.
  bool hasEvents() const {
    return !notify_.empty() || !accepted_.empty() || !removedEvents_.empty() ||
           !upEvents_.empty() || closedEvent_ || (wakePending_ && !wakeHooked_ && !done_);
  }
  bool registered(const Stream& st) const;
  bool peerOpened(std::uint64_t id) const;

  // A packet of a live path after its open (opened null: it did not authenticate).
  void received(path& p, const crypto::Opened* opened, std::size_t size, base::TimePoint now);
  // Dispatch (onPacket of the frames of one packet).
  base::Error onFrames(path& p, std::uint64_t pn, std::size_t size,
                       const std::vector<wire::Frame>& frames, base::TimePoint now);
  void onStreamFrame(const wire::Frame& f);
  // Whether the peer may make the session owe one more control frame; closes the session
  // with kControlOverflow when it may not.
  bool controlRoom();
  void onOpenFrame(const wire::Frame& f);
  std::shared_ptr<Stream> peerStream(std::uint64_t id, bool create);
  void removeLocked(std::uint64_t id);

  // Acknowledgements and loss detection.
  // Fails with kAckNeverSent (and changes nothing) when the frame acknowledges a number not
  // sent yet or one the sender skipped.
  base::Error onAck(base::TimePoint now, const wire::Frame& f);
  // Whether the ACK frame covers a number that was never sent.
  bool acksNeverSent(const wire::Frame& f) const;
  // Draws whether the next packet on p skips a packet number (server role, see seal).
  bool skipNext(const path& p);
  double skipRand();
  void detectLost(path& p, base::TimePoint now);
  void requeueFrames(sentPacket& sp);
  void requeueControl(sentPacket& sp);
  void reactivate(std::uint64_t id);

  // Sender.
  struct Round {
    bool progress = false;
    base::TimePoint wake{};
    std::vector<path*> remove;
    base::Error err;
  };
  void prepare(base::TimePoint now, Round& r);
  std::pair<path*, bool> choosePath(base::TimePoint now);
  bool better(path& a, path& b, base::TimePoint now);
  bool pacedAndBusy(const path& p, base::TimePoint now) const;
  path* ackPath();
  path* ackBackup(path* a, base::TimePoint now);
  bool buildPacket(path& p, base::TimePoint now, bool data);
  bool probeOnly(path& p);
  bool probeStale(base::TimePoint now);
  bool buildCopy(path& p, base::TimePoint now);
  void seal(path& p, sentPacket* sp, base::TimePoint now);
  void onPTO(path& p, base::TimePoint now);
  void hedge(path& p, base::TimePoint now);
  base::TimePoint hedgeAt(path& p);
  base::Duration hedgeDelay(path& p, bool& ok);
  base::TimePoint nextWake(base::TimePoint now);
  base::TimePoint lastAcked() const;
  bool hasWork() const { return !control_.empty() || !windowUpd_.empty() || !active_.empty(); }
  bool hasControl() const { return !control_.empty() || !windowUpd_.empty(); }
  base::Duration jitter(base::Duration d);
  double rand();
  bool offer(path& p);  // commits the packet sealed into the queue's next slot
  sentPacket* newRecord();
  void freeRecord(sentPacket* sp);
  void removePathPtr(path* p, const base::Error& reason, base::TimePoint now);
  path* findPath(int id);
  const path* findAnyPath(int id) const;  // live or draining
  void wakeBudgetWaiters();
  void expirePromises();

  std::shared_ptr<crypto::Keys> keys_;
  bool isClient_;
  Config cfg_;
  std::uint64_t peerWindow_;
  base::Bytes id_;
  base::Wiped<base::Bytes> secret_;  // the join secret, cleansed when the session goes
  bool notListed_ = false;

  std::vector<std::unique_ptr<path>> paths_;
  int nextPathID_ = 0;
  base::TimePoint detachedAt_{};
  std::map<std::string, int> sick_;
  // Queues of removed paths that still hold packets, by path number.
  std::map<int, std::unique_ptr<path>> draining_;

  std::shared_ptr<sessionLink> link_;
  bool closed_ = false;  // the streams table is gone
  int peerOpen_ = 0;     // registered streams that the peer opened
  std::unordered_map<std::uint64_t, std::shared_ptr<Stream>> streams_;
  std::uint64_t nextID_;
  // Peer-opened stream numbers (halved) ever admitted or reset. Kept to 1024 ranges: numbers
  // below the lowest range kept count as seen, so a peer that skips numbers cannot make it
  // grow without bound.
  rangeSet peerSeen_{1024};
  bool peerSeen(std::uint64_t id) const;
  Ring<std::shared_ptr<Stream>> active_;
  Ring<wire::Frame> control_;
  flatMap<std::uint64_t, std::uint64_t> windowUpd_;

  std::uint64_t sendPN_ = 0;
  // Packet numbers the sender skipped, so that a peer that acknowledges what it has not
  // received (to make the sender send faster) is caught: the most recent kSkipsKept, oldest
  // first. The server role skips one every few hundred packets, and often while a path is not
  // yet valid (a gap in the numbers seen elsewhere then tells nothing).
  static constexpr std::size_t kSkipsKept = 32;
  std::array<std::uint64_t, kSkipsKept> skipped_{};
  std::size_t skippedN_ = 0, skippedHead_ = 0;
  std::uint64_t nextSkip_ = 0;  // the packet number after which the next periodic skip falls
  recvTracker rx_;
  base::TimePoint lastRecv_;
  session::Stats stats_;

  bool done_ = false;
  base::Error err_;

  // Spare out-of-order entries of all streams, with their buffers; kept to kPendingSpares.
  std::vector<pendingNode> pendingSpares_;
  std::size_t pendingSpareBytes_ = 0;
  bool pendingSpareUsed_ = false;
  base::TimePoint pendingSpareStamp_{};
  static constexpr base::Duration kPendingSpareIdle = std::chrono::seconds(2);
  void trimPendingSpares(base::TimePoint now);
  // Scratch storage reused for every packet.
  std::vector<wire::Frame> rxFrames_;
  wire::Frame ackFrame_;
  wire::Frame scratchFrame_;
  base::Bytes plain_;
  std::vector<sentPacket*> pool_;
  std::vector<sentPacket*> acked_;
  std::vector<sentPacket*> lost_;

  // Driver state.
  Hooks hooks_;
  bool wakePending_ = true;
  bool wakeHooked_ = false;
  base::TimePoint wakeAt_{};
  int depth_ = 0;
  std::vector<std::shared_ptr<Stream>> notify_;
  std::vector<std::shared_ptr<Stream>> accepted_;
  struct removedEvent {
    int id;
    std::string label;
    base::Error reason;
  };
  std::vector<removedEvent> removedEvents_;
  std::vector<std::pair<int, std::string>> upEvents_;
  // Streams waiting for send budget, first come first served. A woken writer is promised
  // the bytes it may take (promised_ in all) until it writes; promises that were not used
  // within two sender rounds expire, so a writer that never comes back blocks nobody.
  Ring<std::shared_ptr<Stream>> budgetWaiters_;
  std::int64_t promised_ = 0;
  struct promise {
    std::shared_ptr<Stream> st;
    std::uint64_t round;
  };
  Ring<promise> promises_;
  std::uint64_t rounds_ = 0;  // onTimer calls so far
  bool closedEvent_ = false;
  bool flushing_ = false;
};

}  // namespace mirvak::session
