#pragma once

// Test helpers for the session core: key pairs without a handshake, packets crafted and read
// back with the peer's keys, private access (SessionPeer), and a client/server pair joined by
// in-memory paths.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "crypto/noise.h"
#include "crypto/packet.h"
#include "session/path.h"
#include "session/session.h"
#include "wire/frame.h"

namespace mirvak::session {

// n bytes of a fixed pseudo-random sequence chosen by key, to compare end to end.
base::Bytes Pattern(std::size_t n, std::uint64_t key);

// Private access for tests.
class SessionPeer {
 public:
  static std::vector<std::unique_ptr<path>>& paths(Session& s) { return s.paths_; }
  static path& pathAt(Session& s, std::size_t i) { return *s.paths_.at(i); }
  static Ring<wire::Frame>& control(Session& s) { return s.control_; }
  static flatMap<std::uint64_t, std::uint64_t>& windowUpd(Session& s) { return s.windowUpd_; }
  static recvTracker& rx(Session& s) { return s.rx_; }
  static std::size_t active(Session& s) { return s.active_.size(); }
  static std::uint64_t sendPN(Session& s) { return s.sendPN_; }
  static void detectLost(Session& s, path& p, base::TimePoint now) {
    Session::Entry g(s);
    s.detectLost(p, now);
  }
  static void onPTO(Session& s, path& p, base::TimePoint now) {
    Session::Entry g(s);
    s.onPTO(p, now);
  }
  static base::TimePoint nextWake(Session& s, base::TimePoint now) { return s.nextWake(now); }
  static std::pair<path*, bool> choosePath(Session& s, base::TimePoint now) {
    return s.choosePath(now);
  }
  static std::size_t poolSize(Session& s) { return s.pool_.size(); }
  static std::size_t pendingSpares(Session& s) { return s.pendingSpares_.size(); }
  static std::size_t peerSeenRanges(Session& s) { return s.peerSeen_.size(); }
  static void requeueFrames(Session& s, sentPacket& sp) {
    Session::Entry g(s);
    s.requeueFrames(sp);
  }
};

using namespace std::chrono_literals;

// A start time far from zero, so that "zero time" never collides with a real one.
inline base::TimePoint T0() { return base::TimePoint(std::chrono::hours(1000)); }

// The two directions' keys: client.Seal pairs with server.Open and the other way round.
struct KeyPairs {
  std::shared_ptr<crypto::Keys> client, server;
};
KeyPairs MakeKeys(std::uint8_t seed = 1);

// Seals frames as packet pn with keys (the peer's sending side).
base::Bytes SealFrames(crypto::Keys& keys, std::uint64_t pn,
                       const std::vector<wire::Frame>& frames);
// Opens a packet with keys and parses its frames; the frames' Data is copied into `store`
// so that it outlives the packet. Fails the test on error.
struct Decoded {
  std::uint64_t pn = 0;
  std::vector<wire::Frame> frames;
  std::size_t plainLen = 0;
  std::vector<base::Bytes> store;
  // Whether the plaintext carries zero padding after the frames.
  bool padded = false;
  bool Has(wire::Type t) const;
  int Count(wire::Type t) const;
};
Decoded Decode(crypto::Keys& keys, base::Bytes packet);

// Drains one path's queue of a session and decodes every packet with the peer's keys.
std::vector<Decoded> DrainDecoded(Session& s, int pathID, crypto::Keys& peer);

wire::Frame Ping();
wire::Frame StreamF(std::uint64_t id, std::uint64_t off, std::string_view data, bool fin = false);
wire::Frame WindowF(std::uint64_t id, std::uint64_t off);
wire::Frame ResetF(std::uint64_t id, std::uint64_t code);
wire::Frame CloseF(std::string reason);
wire::Frame OpenF(std::uint64_t id, std::string dest);
wire::Frame AckF(std::vector<wire::AckRange> ranges, std::uint64_t delayMicros = 0);

// A client session with paths, fed by hand with packets sealed by the "server" keys.
struct Single {
  explicit Single(Config cfg = {}, int paths = 1, bool reliable = false, bool isClient = true);
  // Seals frames with the next peer packet number and delivers them on path i.
  void Deliver(const std::vector<wire::Frame>& frames, int pathIndex = 0);
  void DeliverPN(std::uint64_t pn, const std::vector<wire::Frame>& frames, int pathIndex = 0);
  // Runs one onTimer at now and decodes what each path queued.
  std::vector<Decoded> Run(int pathIndex = 0);
  void Tick() { s->onTimer(now); }
  // Runs rounds at the session's wake times (so that the pacer lets packets go) for at most
  // d of virtual time, and decodes what path i queued.
  std::vector<Decoded> RunPaced(base::Duration d, int pathIndex = 0);

  KeyPairs keys;
  std::unique_ptr<Session> s;
  std::vector<int> ids;
  base::TimePoint now = T0();
  std::uint64_t peerPN = 0;
};

// A client and a server session joined by in-memory paths. Deliver moves queued packets to
// the other side after a fixed one-way delay; a drop function may lose packets.
class Pair {
 public:
  struct Link {
    int cid = -1, sid = -1;
    bool reliable = false;
    base::Duration delay = 10ms;
    double loss = 0;
    bool up = true;
  };
  explicit Pair(Config ccfg = {}, Config scfg = {}, std::uint64_t seed = 7);
  int AddLink(bool reliable = false, base::Duration delay = 10ms, double loss = 0,
              int maxPacket = 1350);
  // Runs the pair in virtual time for d (events at packet arrivals and wake times).
  void RunFor(base::Duration d);
  // Runs until pred holds or the time limit passes; returns pred().
  bool RunUntil(const std::function<bool()>& pred, base::Duration limit);

  KeyPairs keys;
  std::unique_ptr<Session> client, server;
  std::vector<Link> links;
  // When set, asked for every sealed packet that leaves a side (toServer: the client sent
  // it); true loses the packet.
  std::function<bool(bool toServer, const base::Bytes& packet)> drop;
  std::vector<std::shared_ptr<Stream>> accepted;
  base::TimePoint now = T0();
  std::uint64_t delivered = 0, dropped = 0;

 private:
  struct InFlight {
    base::TimePoint at;
    bool toServer;
    std::size_t link;
    base::Bytes pkt;
  };
  void step();
  double unit();
  std::uint64_t rng_;
  std::vector<InFlight> wire_;
};

}  // namespace mirvak::session
