// The server's front end before authentication, as anyone on the network reaches it: the
// real Server with the defaults a real one has, listening on UDP and TCP on loopback, fed
// datagrams and connections from several source addresses, interleaved with the passing of
// (virtual) time. The target plays the clients: it builds real handshakes (new sessions and
// joins, with the right or a wrong key or secret), replays message 1, proves joins with
// sealed packets of the packet number the input chooses, and sends garbage. The server must
// not crash, its counters must stay sane, and every sealed packet it sends a client must open
// and decode.
//
// Input: one header byte (bits 0-1: listen addresses 127.0.0.1 / every address / 0.0.0.0;
// bit 2: small limits), then records of [op byte][length byte][length bytes of argument];
// (op % 16) % 10 picks the operation, op / 16 the source (see the switch below).
//
// Everything runs inside network and user namespaces of the target's own, on their loopback.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/handshake.h"
#include "crypto/packet.h"
#include "server/server.h"
#include "session_net/driver.h"
#include "session_net/hello.h"
#include "virtual_clock.h"
#include "wire/frame.h"

namespace {

using mirvak::base::Bytes;
using mirvak::base::ByteView;
using mirvak::base::MutableByteView;
namespace crypto = mirvak::crypto;
namespace session = mirvak::session;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "front_end: %s\n", what);
    std::abort();
  }
}

crypto::KeyPair pairOf(std::uint8_t seed) {
  Bytes priv(32);
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(seed + 3 * i);
  auto kp = crypto::KeyPairFromPrivate(priv);
  check(kp.ok(), "key pair");
  return *kp;
}

crypto::RandomSource counterFrom(std::uint32_t start) {
  auto n = std::make_shared<std::uint32_t>(start * 977);
  return [n](MutableByteView out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*n)++ * 29 + 7);
  };
}

bool isolated = false;

void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    (void)::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::close(fd);
}

// A session the clients made: its keys, identity and the client key that made it.
struct Sess {
  std::shared_ptr<crypto::Keys> keys;
  session::hello sh;
  int clientKey = 0;
  std::uint64_t nextPN = 0;
};

// A client socket (UDP source or TCP connection) and what it is doing.
struct Client {
  int fd = -1;
  bool tcp = false;
  std::optional<crypto::ClientStart> hs;  // a handshake waiting for its reply
  int hsSession = -1;                     // for a join: the session it joins
  int hsClientKey = 0;
  Bytes message1;                         // the last message 1 sent
  std::shared_ptr<crypto::Keys> keys;     // this path's keys once answered
  int session = -1;
  Bytes inbox;  // TCP: bytes read and not yet framed
};

struct Harness {
  asio::io_context io;
  std::shared_ptr<mirvak::server::Server> srv;
  mirvak::server::Options opts;
  sockaddr_storage udpTo{}, tcpTo{};
  socklen_t udpToLen = 0, tcpToLen = 0;
  bool v6 = false;  // the listeners take IPv6 too
  std::vector<Client> udp;
  std::vector<Client> tcp;
  std::vector<Sess> sessions;
  std::uint32_t handshakes = 0;
  Bytes scratch;

  ~Harness() {
    for (auto& c : udp) ::close(c.fd);
    for (auto& c : tcp) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  void poll() {
    for (int i = 0; i < 4; i++) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  void checkCounters() {
    if (!srv) return;
    check(srv->halfOpen() >= 0, "half-open count below zero");
    auto st = srv->Stats();
    check(st.sessions <= static_cast<std::uint64_t>(opts.maxSessions), "over the session limit");
    check(st.pendingJoins <= st.sessions * mirvak::server::kMaxPendingJoins,
          "pending joins over their limit");
  }

  static void setAddr(sockaddr_storage& ss, socklen_t& len, bool six, std::uint16_t port,
                      std::uint8_t last) {
    std::memset(&ss, 0, sizeof ss);
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(0x7f000000u | last);
      len = sizeof *a;
    }
  }

  bool start(std::uint8_t header) {
    static const crypto::KeyPair serverKeys = pairOf(5);
    opts.key = serverKeys;
    const int listen = header & 3;
    const std::string host = listen == 1 ? "" : listen == 2 ? "0.0.0.0" : "127.0.0.1";
    opts.udp = {host + ":0"};
    opts.tcp = {host + ":0"};
    if (header & 4) {
      opts.maxSessions = 2;
      opts.maxHalfOpen = 3;
      opts.handshakeRate = 50;  // a burst of 5
    }
    if (std::getenv("FRONT_END_TRACE")) {
      opts.Logf = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      };
    }
    auto s = mirvak::server::Server::New(io.get_executor(), opts);
    if (!s.ok()) return false;
    srv = *s;
    v6 = listen == 1;
    auto portOf = [](const std::string& a) {
      return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    const std::uint16_t up = portOf(srv->UDPAddrs()[0]);
    const std::uint16_t tp = portOf(srv->TCPAddrs()[0]);
    setAddr(udpTo, udpToLen, false, up, 1);
    setAddr(tcpTo, tcpToLen, false, tp, 1);
    // Four IPv4 sources and, with a dual-stack listener, one IPv6 source.
    for (int i = 0; i < (v6 ? 5 : 4); i++) {
      const bool six = i == 4;
      Client c;
      c.fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) return false;
      sockaddr_storage from;
      socklen_t fromLen;
      setAddr(from, fromLen, six, 0, static_cast<std::uint8_t>(2 + i));
      if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) {
        ::close(c.fd);
        return false;
      }
      udp.push_back(std::move(c));
    }
    return true;
  }

  // ---- what the clients send ----

  void sendUDP(Client& c, ByteView b) {
    sockaddr_storage to = udpTo;
    socklen_t len = udpToLen;
    if (&c == &udp.back() && v6) setAddr(to, len, true, ntohs(reinterpret_cast<sockaddr_in*>(&udpTo)->sin_port), 0);
    (void)::sendto(c.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  }

  void sendTCP(Client& c, ByteView b, bool framed) {
    if (c.fd < 0) return;
    Bytes out;
    if (framed) {
      out.push_back(static_cast<std::uint8_t>(b.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(b.size()));
    }
    out.insert(out.end(), b.begin(), b.end());
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void send(Client& c, ByteView b) {
    if (c.tcp) {
      sendTCP(c, b, true);
    } else {
      sendUDP(c, b);
    }
  }

  // A new-session (session < 0) or join hello, from client key clientKey; flags: 1 pathKeys,
  // 2 a wrong secret.
  void hello(Client& c, int clientKey, int sessionIdx, std::uint8_t flags, double pad) {
    static const crypto::KeyPair clientKeys[3] = {pairOf(77), pairOf(78), pairOf(79)};
    static const crypto::KeyPair serverKeys = pairOf(5);
    session::hello ch;
    ch.window = 1 + (flags >> 2) * 4096;
    if (sessionIdx >= 0) {
      const Sess& s = sessions[static_cast<std::size_t>(sessionIdx)];
      ch.mode = session::kModeJoin;
      ch.id = s.sh.id;
      ch.secret = s.sh.secret;
      if (flags & 2) ch.secret[0] ^= 1;
      ch.pathKeys = flags & 1;
    }
    const crypto::KeyPair& me = clientKeys[clientKey % 3];
    auto st = crypto::NewClientHandshake(me.Private, me.Public, serverKeys.Public,
                                         session::encode(ch, false, [pad] { return pad; }),
                                         counterFrom(++handshakes));
    check(st.ok(), "client handshake");
    c.message1 = st->message;
    c.hsSession = sessionIdx;
    c.hsClientKey = clientKey % 3;
    c.hs.emplace(std::move(*st));
    send(c, c.message1);
  }

  // A packet sealed with the keys of c's path (or of a session the input picks, for a client
// without).
  void packet(Client& c, ByteView arg) {
    std::shared_ptr<crypto::Keys> keys = c.keys;
    if (sessions.empty()) return;
    // Packet numbers count per session, over all its paths, as the client's do.
    Sess* s = &sessions[(arg.empty() ? 0 : arg[0]) % sessions.size()];
    if (keys) {
      s = &sessions[static_cast<std::size_t>(c.session)];
    } else {
      keys = s->keys;
    }
    std::uint64_t pn = s->nextPN++;
    if (arg.size() >= 3 && (arg[0] & 0x80)) {
      pn = static_cast<std::uint64_t>(arg[1]) << 8 | arg[2];  // the input's packet number
    }
    Bytes plain;
    if (arg.size() >= 1 && (arg[0] & 1)) {
      plain.assign(arg.begin() + 1, arg.end());  // arbitrary frames
    } else {
      mirvak::wire::Frame f;
      f.Type = mirvak::wire::kTypePing;
      mirvak::wire::Append(plain, f);
    }
    scratch.clear();
    keys->Seal(scratch, pn, plain);
    send(c, scratch);
  }

  // ---- what the server sends ----

  void take(Client& c, MutableByteView d) {
    if (c.keys) {
      Bytes copy(d.begin(), d.end());
      auto o = c.keys->Open(copy);
      if (o.ok()) {
        check(mirvak::wire::Parse(o->Plaintext).ok(), "server packet does not decode");
        return;
      }
    }
    if (!c.hs) return;
    auto fin = c.hs->hs.Finish(d);
    c.hs.reset();
    if (!fin.ok()) return;
    auto sh = session::parseHello(fin->payload, /*server=*/true);
    check(sh.ok(), "server hello does not decode");
    auto keys = std::make_shared<crypto::Keys>(std::move(fin->keys));
    if (sh->mode == session::kModeNew) {
      bool unknown = true;
      for (std::uint8_t b : sh->id) unknown = unknown && b == 0;
      if (c.hsSession >= 0 && unknown) return;  // the server does not know that session
      check(c.hsSession < 0, "a join answered as a new session");
      Sess s;
      s.keys = keys;
      s.sh = *sh;
      s.clientKey = c.hsClientKey;
      if (sessions.size() >= 8) return;
      sessions.push_back(s);
      c.keys = keys;
      c.session = static_cast<int>(sessions.size()) - 1;
      return;
    }
    check(c.hsSession >= 0, "a new session answered as a join");
    const Sess& s = sessions[static_cast<std::size_t>(c.hsSession)];
    c.keys = sh->pathKeys ? keys : s.keys;
    c.session = c.hsSession;
  }

  void readAll() {
    Bytes buf(70000);
    for (Client& c : udp) {
      for (int k = 0; k < 64; k++) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        take(c, MutableByteView(buf.data(), static_cast<std::size_t>(n)));
      }
    }
    for (Client& c : tcp) {
      if (c.fd < 0) continue;
      for (;;) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        c.inbox.insert(c.inbox.end(), buf.data(), buf.data() + n);
      }
      while (c.inbox.size() >= 2) {
        std::size_t len = static_cast<std::size_t>(c.inbox[0]) << 8 | c.inbox[1];
        if (c.inbox.size() < 2 + len) break;
        Bytes one(c.inbox.begin() + 2, c.inbox.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        c.inbox.erase(c.inbox.begin(), c.inbox.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        take(c, one);
      }
    }
  }

  void connectTCP(int src) {
    if (tcp.size() >= 8) return;
    Client c;
    c.tcp = true;
    const bool six = v6 && src == 4;
    c.fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    sockaddr_storage from, to = tcpTo;
    socklen_t fromLen, toLen = tcpToLen;
    setAddr(from, fromLen, six, 0, static_cast<std::uint8_t>(2 + src % 4));
    if (six) setAddr(to, toLen, true, ntohs(reinterpret_cast<sockaddr_in*>(&tcpTo)->sin_port), 0);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
      ::close(c.fd);
      return;
    }
    tcp.push_back(std::move(c));
  }

  void closeTCP(Client& c) {
    if (c.fd < 0) return;
    linger l{1, 0};  // a reset: no time-wait left behind
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c.fd);
    c.fd = -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolated = ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
  if (isolated) {
    bringLoopbackUp();
  } else {
    std::fprintf(stderr, "front_end_fuzz: no network namespace; nothing is run\n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool initialized = [] {
    // Replays run without the fuzzer's initialisation hook.
    if (!isolated) LLVMFuzzerInitialize(nullptr, nullptr);
    return true;
  }();
  (void)initialized;
  if (!isolated || size < 1) return 0;
  static const std::chrono::milliseconds kSteps[] = {1ms,    20ms,    250ms,  1000ms,
                                                     3000ms, 10001ms, 65000ms, 301000ms};

  Harness h;
  if (!h.start(data[0])) return 0;
  std::size_t i = 1;
  int steps = 0;
  while (i + 2 <= size && steps++ < 400) {
    const std::uint8_t op = data[i];
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const ByteView arg(data + i + 2, n);
    i += 2 + n;
    const std::size_t src = static_cast<std::size_t>(op >> 4);
    Client& u = h.udp[src % h.udp.size()];
    const std::uint8_t a0 = n > 0 ? arg[0] : 0;
    const std::uint8_t a1 = n > 1 ? arg[1] : 0;
    switch ((op & 0xf) % 10) {
      case 0:  // UDP: a new session's hello (client key, padding)
        h.hello(u, a0, -1, 0, a1 / 256.0);
        break;
      case 1:  // UDP: message 1 again, as after a lost reply, or replayed from elsewhere
        if (a0 & 1) {
          Client& from = h.udp[(src + 1 + a1) % h.udp.size()];
          if (!from.message1.empty() && &from != &u) h.sendUDP(u, from.message1);
        } else if (!u.message1.empty()) {
          h.sendUDP(u, u.message1);
        }
        break;
      case 2:  // UDP: a join of a known session (pathKeys, wrong secret, another client key)
        if (!h.sessions.empty()) {
          const std::size_t s = a0 % h.sessions.size();
          const int key = h.sessions[s].clientKey + ((a1 & 0x80) ? 1 : 0);
          h.hello(u, key, static_cast<int>(s), a1, 0);
        }
        break;
      case 3:  // UDP: a sealed packet (packet number and frames from the input)
        h.packet(u, arg);
        break;
      case 4: {  // UDP: garbage, perhaps of a message 1's length
        Bytes raw(arg.begin(), arg.end());
        if ((a0 & 1) && n > 0) {
          raw.resize(mirvak::server::kMinMessage1 + a1 * 4);
          for (std::size_t k = n; k < raw.size(); k++) raw[k] = arg[k % n];
        }
        h.sendUDP(u, raw);
        break;
      }
      case 5:  // TCP: a connection from a source
        h.connectTCP(static_cast<int>(src % 5));
        break;
      case 6: {  // TCP: something on a connection
        if (h.tcp.empty()) break;
        Client& c = h.tcp[src % h.tcp.size()];
        switch (a0 % 6) {
          case 0:
            h.hello(c, a1, -1, 0, 0);
            break;
          case 1:
            if (!h.sessions.empty()) {
              const std::size_t s = a1 % h.sessions.size();
              h.hello(c, h.sessions[s].clientKey, static_cast<int>(s), a1 >> 4, 0);
            }
            break;
          case 2:
            h.packet(c, arg.subspan(1));
            break;
          case 3:  // bytes as they are: a length cut short, a frame split across writes
            h.sendTCP(c, arg.subspan(1), false);
            break;
          case 4:
            h.sendTCP(c, arg.subspan(1), true);
            break;
          case 5:
            h.closeTCP(c);
            break;
        }
        break;
      }
      case 7:  // time passes
        mirvak::fuzz::AdvanceClock(kSteps[a0 % 8] + std::chrono::milliseconds(a1));
        break;
      case 8:  // the clients read what the server sent
        h.poll();
        h.readAll();
        break;
      case 9:  // the operator stops the server
        if (a0 == 0x5a && h.srv) h.srv->Close();
        break;
    }
    h.poll();
    h.checkCounters();
  }
  h.poll();
  h.readAll();
  h.checkCounters();
  if (std::getenv("FRONT_END_TRACE")) {  // for writing seeds: how far an input got
    auto st = h.srv->Stats();
    std::fprintf(stderr, "handshakes %llu dropped %llu sessions %llu joins %llu pending %llu; "
                 "client sessions %zu\n",
                 static_cast<unsigned long long>(st.handshakes),
                 static_cast<unsigned long long>(st.dropped),
                 static_cast<unsigned long long>(st.sessions),
                 static_cast<unsigned long long>(st.joins),
                 static_cast<unsigned long long>(st.pendingJoins), h.sessions.size());
  }
  h.srv->Close();
  for (int k = 0; k < 30; k++) {
    mirvak::fuzz::AdvanceClock(100ms);
    h.poll();
  }
  h.readAll();
  h.srv.reset();
  h.poll();
  return 0;
}
