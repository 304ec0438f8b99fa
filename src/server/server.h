#pragma once

// The operator's server: UDP and length-framed TCP listeners, the responder side of the
// session handshake, one server-role session per accepted new-session handshake (further
// paths join it by identity and secret), and the stream destinations: TCP connections, UDP
// flows, echo flows and the reserved "mirvak:" requests.
//
// Everything lives on one Asio loop (the executor given to New): call every operation on
// that loop's thread. Coroutines hold the Server (shared_ptr) until Close has ended them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/key.h"
#include "server/admission.h"
#include "server/answers.h"
#include "server/budget.h"
#include "server/destination.h"
#include "server/reality_listener.h"
#include "server/responder.h"
#include "session/session.h"
#include "transport/conn.h"

namespace mirvak::session {
class Driver;
}

namespace mirvak::server {

// Settings of a server (the command line and the config file fill them).
struct Options {
  crypto::KeyPair key;           // the server's static X25519 pair
  std::vector<std::string> udp;  // listen addresses host:port (":port": every address)
  std::vector<std::string> tcp;
  RealityOptions reality;  // the camouflaged TLS listeners (reality.listen empty: none)
  Answers answers;                  // "mirvak:" request answers
  bool allowPrivate = false;        // allow streams to internal address ranges
  Rewrites rewrites;                // destination rewrites (operator-chosen targets)
  std::set<crypto::Key> notListed;  // client keys whose streams get reset code 4
  std::string logsDir;              // where uploaded log records go; empty: not kept
  base::LogFunc Logf;               // log sink; empty: lines are discarded
  session::Config session;          // settings of every session (OnStream is set here)
  // Limits that keep a flood of handshakes from starving the sessions already served.
  int maxSessions = 4096;       // live sessions
  int maxHalfOpen = 256;        // handshakes in progress / sessions not yet confirmed
  double handshakeRate = 2000;  // handshakes answered per second (burst: a tenth)
  // The share of one source (an IPv4 address, an IPv6 /64) in both.
  int maxHalfOpenPerSource = 32;
  double handshakeRatePerSource = 250;
  // A new session's first packet that authenticates (else it is freed).
  base::Duration confirmTimeout = std::chrono::seconds(10);
  base::Duration helloTimeout = std::chrono::seconds(5);    // a TCP connection's message 1
  base::Duration replayWindow = std::chrono::seconds(60);   // answered ephemerals remembered
  base::Duration resumeTimeout = std::chrono::seconds(300);  // a session without any path
  base::Duration connectTimeout = std::chrono::seconds(10);  // TCP destinations
  base::Duration resolveTimeout = std::chrono::seconds(5);   // each destination name
  base::Duration flowIdle = std::chrono::seconds(120);       // UDP and echo flows
  // Memory and descriptors of streams per session, per client key and server-wide: a new
  // stream over any of them is reset with kResetOverBudget.
  BudgetLimits budget;
  // Live sessions of one client key that is not listed (each is told so on its streams);
  // further new-session handshakes of the key are not answered.
  int maxNotListedSessions = 4;
  // What the log uploads of one client key may store in a day.
  std::int64_t logsQuotaBytes = 64LL << 20;
  int logsQuotaFiles = 2000;
  // The TCP congestion controller of the TCP and camouflaged listeners' connections, so the
  // bulk direction of a TCP path holds up under loss; empty keeps the system's. When the
  // system lacks it the server says so once and keeps the system's.
  std::string tcpCongestion = "bbr";
};

// Sets the TCP congestion controller of a socket (Linux; elsewhere ENOPROTOOPT). Returns 0
// or the errno of the refusal.
int SetTCPCongestion(int fd, const std::string& name);
// The TCP congestion controller of a socket, or empty when it cannot be read.
std::string TCPCongestion(int fd);

// Counters for logs and tests.
struct StreamPolicy;

struct ServerStats {
  std::uint64_t handshakes = 0;    // answered handshakes of any kind
  std::uint64_t dropped = 0;       // first packets dropped (not a handshake, or over a limit)
  std::uint64_t replays = 0;       // of those, message 1s answered before for another place
  std::uint64_t sessions = 0;      // live sessions
  std::uint64_t joins = 0;         // joins proven by a packet and made paths
  std::uint64_t pendingJoins = 0;  // joins answered and waiting for such a packet
  std::uint64_t udpReads = 0;      // reads of the UDP listeners that returned datagrams
  std::uint64_t udpDatagrams = 0;  // datagrams those reads returned
};

// Pending joins kept per session; a further one drops the oldest.
inline constexpr std::size_t kMaxPendingJoins = 4;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Builds a server and opens its listeners; fails with "listen udp %s: %v" /
  // "listen tcp %s: %v" when an address cannot be bound. Call on ex's loop.
  static base::Result<std::shared_ptr<Server>> New(asio::any_io_executor ex, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound addresses (with the port the system chose for port 0), in listen order.
  std::vector<std::string> UDPAddrs() const;
  std::vector<std::string> TCPAddrs() const;
  std::vector<std::string> RealityAddrs() const;

  // Closes the listeners and every session (saying "bye" on their paths).
  void Close();
  ServerStats Stats() const;

  // ---- Used by the listeners (same loop) ----

  // Answers a first packet that arrived on a new connection. On success the reply is in
  // out.reply and the session (new or joined) is ready for AddConn. Refused: over the rate or
  // session limits (kOverLimit), or the handshake failed (its error).
  // The cheap checks come first: a message 1 already answered for another place (src's
  // address and port for UDP, its connection for TCP) is a replay (kReplayed), and src's
  // share of the handshake rate is taken before the server's.
  base::Result<HandshakeOutcome> handshake(base::ByteView message1, const SourceKey& src,
                                           const std::string& place);
  // After the reply was sent: adds conn as a path of the session the outcome names (a new
  // session is created first). startRecv false: the caller feeds packets with Deliver.
  // Returns the driver and the path number, or nothing when the session is gone.
  //
  // A join is not a path yet: message 1 can be replayed by anyone who captured it, so the
  // connection waits as a pending join (a few per session, for confirmTimeout at most) until
  // a packet proves it. attach then returns pending set and pathID -1; the caller passes
  // each packet that arrives meanwhile to joinProves and, once one does, calls completeJoin
  // (and delivers that packet when it reads the connection itself).
  struct PendingJoin;
  struct Attached {
    std::shared_ptr<session::Driver> driver;
    int pathID = -1;
    std::shared_ptr<PendingJoin> pending;
  };
  // A new session holds a half-open place of src until a packet authenticates on it; one
  // whose path ends before that, or that sees no such packet within confirmTimeout, is freed.
  Attached attach(HandshakeOutcome& out, std::unique_ptr<transport::Conn> conn,
                  const std::string& label, bool startRecv, const SourceKey& src);
  // A packet authenticated on the new session `id`: its half-open place is given back.
  void confirmed(const SessionID& id);
  // Whether packet opens with the pending path's keys and is new to the session (a packet
  // the session already has proves nothing: it may be a copy). Leaves packet unchanged.
  bool joinProves(const PendingJoin& pj, base::ByteView packet);
  // Adds a proven pending join as a path of its session (nothing when it was dropped or the
  // session is gone).
  Attached completeJoin(const std::shared_ptr<PendingJoin>& pj);
  // Gives up a pending join and closes its connection.
  void dropPending(const std::shared_ptr<PendingJoin>& pj);
  bool halfOpenAvailable(const SourceKey& src) const {
    return halfOpen_ < opts_.maxHalfOpen && shares_.HalfOpenAvailable(src);
  }
  int halfOpen() const { return halfOpen_; }
  void acquireHalfOpen(const SourceKey& src) {
    halfOpen_++;
    shares_.Acquire(src);
  }
  void releaseHalfOpen(const SourceKey& src) {
    halfOpen_--;
    shares_.Release(src);
  }
  const Options& options() const { return opts_; }
  void countDropped() { ++stats_.dropped; }
  bool closed() const { return closed_; }

 private:
  struct sessionEntry;
  class udpListener;
  class tcpListener;
  friend class udpListener;
  friend class tcpListener;

  Server(asio::any_io_executor ex, Options opts);
  void applyCongestion(asio::ip::tcp::acceptor& acc);
  bool takeToken(base::TimePoint now);
  void releasePlace(sessionEntry& e);
  bool knownSession(const SessionID& id, const JoinSecret& secret, const crypto::Key& client);
  // Forgets a session once it has ended, and ends one that has had no path for
  // resumeTimeout.
  static asio::awaitable<void> watch(std::shared_ptr<Server> self, std::shared_ptr<sessionEntry> e);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<const StreamPolicy> policy_;
  std::map<SessionID, std::shared_ptr<sessionEntry>> sessions_;
  std::vector<std::shared_ptr<udpListener>> udp_;
  std::vector<std::shared_ptr<tcpListener>> tcp_;
  std::vector<std::shared_ptr<tcpListener>> reality_;  // tcp listeners behind the gate
  int halfOpen_ = 0;
  ReplayCache replays_;
  Budget budget_;
  std::map<crypto::Key, int> liveByKey_;  // live sessions per client key
  SourceShares shares_;
  double tokens_ = 0;
  base::TimePoint tokensAt_{};
  bool closed_ = false;
  ServerStats stats_;
};

// A first packet refused because a limit was reached.
inline const base::Error kOverLimit = base::Error::New("server: over the handshake limit");
// A message 1 answered before for another place.
inline const base::Error kReplayed = base::Error::New("server: message 1 replayed");
// Why a new session that no packet authenticated on is freed.
inline const base::Error kSilent = base::Error::New("no packet after the handshake");

}  // namespace mirvak::server
