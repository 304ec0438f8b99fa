#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sim/path.h"
#include "sim/random.h"
#include "sim/simulator.h"
#include "sim/trace.h"

namespace mirvak::crypto {
class Keys;
}
namespace mirvak::session {
class Session;
}

namespace mirvak::sim {

// A matching pair of packet keys: what the client seals the server opens, and back. Drawn
// from the generator, so a run's keys follow from its seed.
struct KeyPair {
  std::shared_ptr<crypto::Keys> client;
  std::shared_ptr<crypto::Keys> server;
};
KeyPair MakeKeys(Random& rand);

// The error a session path gets when its simulated connection fails.
inline const base::Error kSimPathFailed = base::Error::New("connection failed");

// SessionDriver is the simulator's driver of one session core (either role): it feeds the
// packets that arrive on its side of each attached path into the core, runs the core's
// rounds when it has work or its deadline comes, drains the core's per-path queues into the
// links (honouring a stream link's send buffer), and keeps one timer at the core's next
// deadline. It plays the parts of the receive tasks, the write tasks and the send task's
// timer of a real driver. Single-threaded, on the simulator.
class SessionDriver {
 public:
  SessionDriver(Simulator& sim, Side side, std::unique_ptr<session::Session> s);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  session::Session& session() { return *s_; }
  Side side() const { return side_; }

  // Adds the path to the session under the path's label and starts serving it. Returns the
  // session's path number, or -1 when the session has ended.
  int Attach(Path& path, std::shared_ptr<crypto::Keys> keys, bool joined);

  // Runs the core now if it has work or is due, drains the queues and re-arms the timer.
  void Service();

  // The sender's view of its live paths, for the trace.
  std::vector<PathSample> Samples();
  // Switches the policing detector of every live path's controller off.
  void DisablePolicingDetector();
  // Live paths of the session, by label.
  std::vector<std::string> LivePaths();
  // Paths removed so far, with their reasons.
  const std::vector<std::pair<std::string, base::Error>>& Removed() const { return removed_; }
  // Empty while the driver runs the core; set once the core was found spinning (more than
  // kMaxRoundsAtOnce rounds at one instant of virtual time). The driver then stops serving
  // the core, so the run fails instead of spinning for ever.
  const std::string& Error() const { return err_; }

  // Rounds a core may run at one instant. A round can leave work for another at the same
  // instant a few times (a drained queue, a freed window, several packets arriving), but
  // every deadline the core reports must be one that its round acts upon, and every wake-up
  // must come from new work.
  static constexpr int kMaxRoundsAtOnce = 1000;

 private:
  struct Attached {
    Path* path;
    int id;
    bool open = true;
    // Removed by the core while its queue still held packets (the goodbye) that a full
    // stream connection could not take yet: they go out as it drains, then it is closed.
    bool closing = false;
  };
  void onArrival(std::size_t idx, base::Bytes packet);
  void onRemoved(int id, const base::Error& reason);
  bool drain(Attached& a);  // true when the core's queue had been full enough to block it
  void finishClosing(Attached& a);
  void post();

  Simulator& sim_;
  Side side_;
  std::unique_ptr<session::Session> s_;
  std::vector<Attached> paths_;
  std::vector<std::pair<std::string, base::Error>> removed_;
  Timer timer_;
  bool posted_ = false;
  bool inService_ = false;
  TimePoint roundsAt_{};
  int rounds_ = 0;  // rounds of the core run at roundsAt_
  std::string err_;
  base::Bytes buf_;
};

}  // namespace mirvak::sim
