#pragma once

// Driver runs one sans-I/O session core over real packet connections on one Asio loop, in
// either role. Per path it runs a receive coroutine (ReadPacket -> the core's onPacket; a
// read error removes the path) and a write coroutine (drains the path's queue of sealed
// packets into its connection; a write error removes the path). One timer is kept at the
// core's next deadline, and the core's hooks wake the sender and retire removed paths.
//
// The client role adds the path keepers and the resume watchdog (keeper.h): ClientMulti
// (handshake.h) builds a client Driver with its first path and one keeper per dial.
//
// Server role, for the operator side: after answering a new-session handshake on an
// accepted connection, make the core with Session::newSession(keys, /*isClient=*/false,
// clientHello.window, cfg, now) (cfg.OnStream serves the streams), wrap it with Driver::New
// and AddPath(conn, keys, label, /*joined=*/false). A later join hello that names the
// session adds its connection with AddPath(conn, keys, label, /*joined=*/true). A server that
// reads a shared UDP socket itself gives each client flow a Conn of its own (a demultiplexed
// view) or feeds packets with Deliver on a path added with startRecv false.
//
// Lives on the loop of its executor: every call must be made on that loop's thread. The
// coroutines hold the Driver (shared_ptr) until they end, which they do once the session has
// ended and the connections are closed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "session_net/context.h"
#include "session_net/dial.h"
#include "session_net/crypto_worker.h"
#include "session/session.h"
#include "transport/conn.h"

namespace mirvak::crypto {
class Keys;
}

namespace mirvak::session {

struct clientState;
class DriverPeer;

// How long the goodbye and the other packets left in a removed path's queue may take to be
// written before its connection is closed.
inline constexpr base::Duration kDrainTimeout = std::chrono::seconds(1);
// How much earlier than the core's deadline the wake-up timer may stay armed, and how often
// at most an armed timer is moved later (see armTimer).
inline constexpr base::Duration kTimerSlack = std::chrono::milliseconds(100);

// The driver's own counters: how often it armed its timer and ran the core, and how the
// packets it wrote were batched (one WritePackets call per batch).
struct DriverStats {
  std::uint64_t TimerArms = 0;       // the wake-up timer set to a new deadline
  std::uint64_t TimerFires = 0;      // rounds the timer brought
  std::uint64_t Services = 0;        // rounds of the core run (timer, wake-ups, inputs)
  std::uint64_t Batches = 0;         // WritePackets calls
  std::uint64_t PacketsWritten = 0;  // packets handed to those calls
  std::uint64_t BytesWritten = 0;    // bytes of those packets
  std::uint64_t Offloaded = 0;       // batches sealed on the seal worker
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Takes the core over; hooks are set here. Call on the loop of ex.
  static std::shared_ptr<Driver> New(asio::any_io_executor ex, std::unique_ptr<Session> core);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ---- Application API ----

  base::Result<std::shared_ptr<Stream>> OpenStream(std::string_view dest) {
    return core_->OpenStream(dest);
  }
  // Says "bye" on every path (written within kDrainTimeout), ends the session with "session
  // closed" and closes every connection. Always returns no error; a second call does nothing.
  base::Error Close();
  bool Done() const { return core_->Done(); }
  // Nothing while the session runs; afterwards the error it ended with.
  base::Error Err() const { return core_->Err(); }
  // Ends when the session ends (the `done` signal).
  const Context& DoneContext() const { return done_; }
  // Returns once the session has ended.
  asio::awaitable<void> Wait() const { return done_.Wait(); }
  session::Stats Stats() { return core_->Stats(base::Now()); }
  const DriverStats& IOStats() const { return io_; }
  int NumStreams() const { return core_->NumStreams(); }
  int NumPaths() const { return core_->NumPaths(); }
  bool TakeNotListed() { return core_->TakeNotListed(); }

  // Client role (keeper.cc). SetDials follows a new dial list: keepers of dials no longer
  // listed stop (their path stays until another path exists), new dials get a keeper that
  // joins at once. Fails with "SetDials: not a client session" or "SetDials: no dials".
  base::Error SetDials(const std::vector<Dial>& dials);
  // After a change of network: every join in progress tries again at once, every path
  // probes.
  void Kick();

  // ---- Driving API (both roles) ----

  // Adds conn as a path with these keys and label (joined: a path after the first) and
  // starts its write coroutine and, when startRecv, its receive coroutine. Returns the
  // path's number, or -1 when the session has ended (conn is then closed).
  int AddPath(std::unique_ptr<transport::Conn> conn, std::shared_ptr<crypto::Keys> keys,
              std::string label, bool joined, bool startRecv = true);
  // A packet for a path whose receive coroutine the owner runs itself (startRecv false).
  void Deliver(int pathID, base::MutableByteView packet);
  // The same for a packet opened already with the path's keys (Session::onOpened).
  void DeliverOpened(int pathID, const crypto::Opened* opened, std::size_t size);
  // The keys of a path, for opening its packets elsewhere (null for an unknown path).
  std::shared_ptr<crypto::Keys> PathKeys(int pathID) const { return core_->pathKeys(pathID); }
  // A path's connection failed (read error, or the owner's own reader gave up): removes the
  // path with err. Nothing once the session has ended; a connection of no live path is
  // closed.
  void connFailed(int pathID, const base::Error& err);
  // Ends the session with err (the watchdog and the keepers use it).
  void closeWithError(const base::Error& err);

  Session& core() { return *core_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // Since when the session has had no path; zero while a path lives.
  base::TimePoint detachedAt() const { return detachedAt_; }
  // Rung whenever the session loses its last path (detachedAt becomes set).
  Bell& detachBell() { return detachBell_; }
  // Ends when the path is removed (already ended for an unknown path).
  Context pathGone(int pathID) const;
  // Whether the path is live.
  bool pathLive(int pathID) const;
  // The smoothed RTT the path had when it was removed, if it had an RTT sample.
  std::optional<base::Duration> pathRTT(int pathID) const;

  clientState* client() { return client_.get(); }
  void setClient(std::unique_ptr<clientState> c);

 private:
  friend class DriverPeer;
  struct pathIO {
    int id = -1;
    std::string label;
    std::unique_ptr<transport::Conn> conn;
    Context gone;
    std::unique_ptr<Bell> bell;
    bool removed = false;
    bool writeFailed = false;
    bool reading = false, writing = false;
    std::optional<base::Duration> srtt;
    // The write coroutine's batches: up to kJobDepth with the seal worker, oldest first.
    std::unique_ptr<sealBatch> batches[kJobDepth];
    // Rung when a job of the receive coroutine is opened.
    std::unique_ptr<Bell> recvBell;
  };

  Driver(asio::any_io_executor ex, std::unique_ptr<Session> core);
  void wire();
  void onWake();
  void service();
  void armTimer();
  void ringWriters();
  void onPathRemoved(int id, const base::Error& reason);
  void onClosed();
  void forget(const std::shared_ptr<pathIO>& p);
  asio::awaitable<void> recvLoop(std::shared_ptr<pathIO> p);
  asio::awaitable<void> writeLoop(std::shared_ptr<pathIO> p);
  // Waits until the batch handed to the worker is sealed, then writes it.
  asio::awaitable<void> finishBatch(pathIO& p, sealBatch& b);
  asio::awaitable<void> writeBatch(pathIO& p, sealBatch& b);
  // Waits until the worker has opened the job, then hands its packets to the core.
  asio::awaitable<void> finishRecv(pathIO& p, openBatch& job);

  asio::any_io_executor ex_;
  std::unique_ptr<Session> core_;
  asio::steady_timer timer_;
  base::TimePoint timerAt_{};
  base::TimePoint movedLater_{};  // when armTimer last moved an armed timer later
  bool servicePosted_ = false;
  DriverStats io_;
  Context done_;
  std::map<int, std::shared_ptr<pathIO>> paths_;
  // Paths removed earlier, kept for their RTT (the keeper asks after their removal).
  std::map<int, std::optional<base::Duration>> goneRTT_;
  base::TimePoint detachedAt_{};
  Bell detachBell_;
  std::unique_ptr<clientState> client_;
  bool offload_ = false;  // batches are sealed and opened on the workers
  bool offloadAll_ = false;  // every batch, not only full ones
};

}  // namespace mirvak::session
