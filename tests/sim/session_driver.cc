#include "sim/session_driver.h"

#include <fmt/format.h>

#include "crypto/key.h"
#include "crypto/noise.h"
#include "crypto/packet.h"
#include "session/bbr.h"
#include "session/path.h"
#include "session/session.h"

namespace mirvak::session {

// Test access to the session's paths and their controllers, for the simulator's trace.
class SessionPeer {
 public:
  static std::vector<path*> Paths(Session& s) {
    std::vector<path*> out;
    for (auto& p : s.paths_) out.push_back(p.get());
    return out;
  }
};

// Test access to the controller's policing detector.
class bbrPeer {
 public:
  // Keeps the detector off for good (its off-until round never comes).
  static void DisableDetector(bbr& b) { b.policeOff_ = ~std::uint64_t{0}; }
  static bool Candidate(const bbr& b) { return b.policedBw_ > 0 && b.policedHold_ == 0; }
  static double PolicedBw(const bbr& b) { return b.policedBw_; }
  static bool Off(const bbr& b) { return b.round_ < b.policeOff_; }
};

}  // namespace mirvak::session

namespace mirvak::sim {

namespace {

std::string StateName(session::bbrState s) {
  switch (s) {
    case session::bbrState::startup:
      return "startup";
    case session::bbrState::drain:
      return "drain";
    case session::bbrState::probeBw:
      return "probe_bw";
  }
  return "?";
}

// The detector's state in a few characters: "-" nothing found, "cand <Mbit/s>" a candidate
// rate, "hold <Mbit/s>" capping, "off" switched off.
std::string PolicerText(const session::bbr& b) {
  using session::bbrPeer;
  if (b.heldRate() > 0) return fmt::format("hold {:.2f}", b.heldRate() * 8 / 1e6);
  if (bbrPeer::Off(b)) return "off";
  if (bbrPeer::Candidate(b)) return fmt::format("cand {:.2f}", bbrPeer::PolicedBw(b) * 8 / 1e6);
  return "-";
}

}  // namespace

KeyPair MakeKeys(Random& rand) {
  crypto::Key c2s{}, s2c{};
  for (auto& b : c2s) b = static_cast<std::uint8_t>(rand.Next());
  for (auto& b : s2c) b = static_cast<std::uint8_t>(rand.Next());
  crypto::noise::CipherState a, b;
  a.InitializeKey(c2s);
  b.InitializeKey(s2c);
  auto client = crypto::newKeys(a, b);
  auto server = crypto::newKeys(b, a);
  if (!client || !server) return {};
  return {std::make_shared<crypto::Keys>(std::move(*client)),
          std::make_shared<crypto::Keys>(std::move(*server))};
}

SessionDriver::SessionDriver(Simulator& sim, Side side, std::unique_ptr<session::Session> s)
    : sim_(sim), side_(side), s_(std::move(s)), timer_(sim, [this] { Service(); }) {
  session::Hooks h;
  h.Wake = [this] { post(); };
  h.PathRemoved = [this](int id, const base::Error& reason) { onRemoved(id, reason); };
  s_->SetHooks(std::move(h));
}

SessionDriver::~SessionDriver() {
  timer_.Stop();
  for (Attached& a : paths_) {
    a.path->SetReceiver(side_, {});
    a.path->SetOnFail(side_, {});
    a.path->SetOnWritable(side_, {});
  }
}

int SessionDriver::Attach(Path& path, std::shared_ptr<crypto::Keys> keys, bool joined) {
  const int id = s_->addPath(path.Label(), path.Reliable(), path.MaxPacketSize(), std::move(keys),
                             joined, sim_.Now());
  if (id < 0) return id;
  const std::size_t idx = paths_.size();
  paths_.push_back(Attached{&path, id});
  path.SetReceiver(side_, [this, idx](base::Bytes b) { onArrival(idx, std::move(b)); });
  path.SetOnFail(side_, [this, id] {
    s_->removePath(id, kSimPathFailed, sim_.Now());
    Service();
  });
  path.SetOnWritable(side_, [this] { post(); });
  post();
  return id;
}

void SessionDriver::post() {
  if (posted_) return;
  posted_ = true;
  sim_.After(Duration{0}, [this] {
    posted_ = false;
    Service();
  });
}

void SessionDriver::onArrival(std::size_t idx, base::Bytes packet) {
  Attached& a = paths_[idx];
  if (!a.open || s_->Done()) return;
  s_->onPacket(a.id, base::MutableByteView(packet.data(), packet.size()), sim_.Now());
  Service();
}

void SessionDriver::onRemoved(int id, const base::Error& reason) {
  for (Attached& a : paths_) {
    if (a.id != id || !a.open) continue;
    drain(a);  // what the core left for the connection (a goodbye) still goes out
    a.open = false;
    removed_.emplace_back(a.path->Label(), reason);
    // A stream connection that one side closes ends for the other side too, after what was
    // written arrived; a datagram socket that one side closes goes unnoticed by the other.
    // What a full send buffer could not take yet is written as it drains, then it closes;
    // a connection given up as silent or stalled is closed at once with what it has taken.
    auto* sp = dynamic_cast<StreamPath*>(a.path);
    if (sp == nullptr || sp->Failed()) continue;
    if (base::Is(reason, session::kPathSilent) || base::Is(reason, session::kPathStalled)) {
      sp->CloseFrom(side_);
    } else {
      a.closing = true;
      finishClosing(a);
    }
  }
}

void SessionDriver::finishClosing(Attached& a) {
  if (!a.closing) return;
  auto* sp = dynamic_cast<StreamPath*>(a.path);
  if (sp == nullptr || sp->Failed()) {
    a.closing = false;
    return;
  }
  drain(a);
  if (s_->queued(a.id) > 0) return;  // the writable callback brings the rest
  a.closing = false;
  sp->CloseFrom(side_);
}

bool SessionDriver::drain(Attached& a) {
  const std::size_t before = s_->queued(a.id);
  bool popped = false;
  while (a.path->Writable(side_) && s_->popPacket(a.id, buf_)) {
    popped = true;
    a.path->Send(side_, std::move(buf_));
    buf_ = base::Bytes();
  }
  if (a.path->Failed()) {  // nothing more will be written; drop what is left
    while (s_->popPacket(a.id, buf_)) {
    }
  }
  // The write task wakes the sender when the queue falls to its ready level again.
  return popped && (before > 54 || (a.path->Reliable() && before > 1));
}

void SessionDriver::Service() {
  if (!err_.empty()) return;
  if (inService_) {
    post();
    return;
  }
  inService_ = true;
  const TimePoint now = sim_.Now();
  for (int round = 0; round < 100; round++) {
    if (!s_->Done() && (s_->wakePending() || now >= s_->nextWake())) {
      // Virtual time does not move while the core keeps asking to run (through its
      // deadline or its wake-up), so a core that keeps asking at one instant would spin
      // here for ever where a real driver would burn a CPU: count its rounds at one
      // instant and fail the run.
      rounds_ = roundsAt_ == now ? rounds_ + 1 : 1;
      roundsAt_ = now;
      if (rounds_ > kMaxRoundsAtOnce) {
        err_ = fmt::format("{}: the session ran {} rounds at one instant ({:.9f} s)",
                           side_ == Side::kClient ? "client" : "server", rounds_,
                           std::chrono::duration<double>(now - Simulator::Start()).count());
        timer_.Stop();
        inService_ = false;
        return;
      }
      s_->onTimer(now);
    }
    bool again = false;
    for (Attached& a : paths_) {
      if (a.open && drain(a)) again = true;  // (an ended session's goodbyes go out too)
      if (a.closing) finishClosing(a);
    }
    if (!again || s_->Done()) break;
  }
  if (!s_->Done()) {
    timer_.Set(s_->nextWake());
  } else {
    timer_.Stop();
  }
  inService_ = false;
}

std::vector<PathSample> SessionDriver::Samples() {
  std::vector<PathSample> out;
  std::int64_t largest = 0;  // the scheduler compares paths on the larger packet size
  for (session::path* p : session::SessionPeer::Paths(*s_)) {
    largest = std::max<std::int64_t>(largest, p->maxPlain);
  }
  for (session::path* p : session::SessionPeer::Paths(*s_)) {
    PathSample s;
    s.label = p->label;
    s.smoothedRTT = p->rtt.smoothed;
    s.minRTT = p->cc->baseRTT();
    s.window = p->cc->window();
    s.inFlight = p->inFlight;
    s.pacingRate = p->cc->pacingRate();
    s.ptos = p->ptos;
    s.deliveryTime = p->deliveryTime(largest, sim_.Now());
    if (auto* b = dynamic_cast<session::bbr*>(p->cc.get())) {
      s.bbrState = StateName(b->state());
      s.policer = PolicerText(*b);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void SessionDriver::DisablePolicingDetector() {
  for (session::path* p : session::SessionPeer::Paths(*s_)) {
    if (auto* b = dynamic_cast<session::bbr*>(p->cc.get())) session::bbrPeer::DisableDetector(*b);
  }
}

std::vector<std::string> SessionDriver::LivePaths() {
  std::vector<std::string> out;
  for (session::path* p : session::SessionPeer::Paths(*s_)) out.push_back(p->label);
  return out;
}

}  // namespace mirvak::sim
