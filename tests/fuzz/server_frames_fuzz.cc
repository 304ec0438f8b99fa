// Arbitrary frame sequences from a client after a valid handshake, fed to the server's side
// of a session: the real Server (session core, stream destinations, requests, log intake),
// with the settings a real server has, on connections the target plays the client of.
// Input: one header byte (bit 0: stream-kind path; bit 1: internal destinations refused, as
// by default; else the operator allows them, as a test deployment does), then records of [op byte][length byte][length bytes of argument]; op % 8
// picks what the client does (its upper bits name one of 16 client streams and, for STREAM,
// the end): packets sealed with the session's keys whose plaintext is the argument
// (arbitrary frames) or frames built from it (OPEN to a table of destinations, STREAM, ACK,
// WINDOW, RESET, CLOSE), unsealed garbage, the next packet number, a further path that joins
// (proven, or left pending), which path the next packets take, or letting the loop run and
// (virtual) time pass, so that loss recovery, probes, idle ends and the server's watch over
// pending joins happen. The server must not crash, and every packet it sends must open with
// the client's keys of that path and decode.
//
// Streams connect destinations for real, so the target first moves into network and user
// namespaces of its own (nothing can leave the process's own loopback there), with a TCP and
// a UDP echo on 127.0.0.1:7. Where namespaces are not allowed it makes the client's key "not
// listed" instead, so that no stream connects anything.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/handshake.h"
#include "crypto/packet.h"
#include "server/server.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/hello.h"
#include "virtual_clock.h"
#include "wire/frame.h"

namespace {

using mirvak::base::Bytes;
using mirvak::base::ByteView;
using mirvak::base::MutableByteView;
namespace transport = mirvak::transport;

void check(bool ok) {
  if (!ok) std::abort();
}

mirvak::crypto::KeyPair pairOf(std::uint8_t seed) {
  Bytes priv(32);
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(seed + 3 * i);
  auto kp = mirvak::crypto::KeyPairFromPrivate(priv);
  check(kp.ok());
  return *kp;
}

// Deterministic randomness; each start gives other ephemeral keys (the server refuses a
// message 1 it has answered before).
mirvak::crypto::RandomSource counter(std::uint8_t start = 0) {
  auto n = std::make_shared<std::uint8_t>(static_cast<std::uint8_t>(start * 101));
  return [n](MutableByteView out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*n)++ * 29 + 7);
  };
}

// The server's connection to the client: keeps what the server writes.
class MemConn final : public transport::Conn {
 public:
  MemConn(bool stream, std::shared_ptr<std::vector<Bytes>> out)
      : stream_(stream), out_(std::move(out)) {}
  mirvak::base::Error Close() override {
    if (closed_) return transport::kClosed;
    closed_ = true;
    return {};
  }
  transport::Kind Kind() const override {
    return stream_ ? transport::Kind::kStream : transport::Kind::kDatagram;
  }
  std::size_t MaxPacketSize() const override {
    return stream_ ? transport::kMaxStreamPacket : transport::kMaxUDPPacket;
  }
  transport::Task<mirvak::base::Result<std::size_t>> ReadPacket(MutableByteView) override {
    co_return transport::kClosed;
  }
  std::string RemoteAddr() const override { return "192.0.2.1:1"; }
  mirvak::base::Error SetDeadline(mirvak::base::TimePoint) override { return {}; }
  transport::Task<mirvak::base::Error> WritePacket(ByteView p) override {
    if (closed_) co_return transport::kClosed;
    if (out_->size() < 4096) out_->emplace_back(p.begin(), p.end());
    co_return mirvak::base::Error{};
  }
  transport::Task<transport::BatchResult> WritePackets(std::span<const ByteView> ps) override {
    if (closed_) co_return transport::BatchResult{0, transport::kClosed};
    for (ByteView p : ps) {
      if (out_->size() < 4096) out_->emplace_back(p.begin(), p.end());
    }
    co_return transport::BatchResult{ps.size(), {}};
  }

 private:
  bool stream_;
  std::shared_ptr<std::vector<Bytes>> out_;
  bool closed_ = false;
};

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

// The local peers of the destinations table, on the loop of one input.
asio::awaitable<void> tcpEcho(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(mirvak::session::kAsTuple);
    if (ec) co_return;
    asio::co_spawn(
        acc.get_executor(),
        [](asio::ip::tcp::socket conn) -> asio::awaitable<void> {
          Bytes buf(4096);
          for (;;) {
            auto [rec, n] =
                co_await conn.async_read_some(asio::buffer(buf), mirvak::session::kAsTuple);
            if (rec) co_return;
            auto [wec, m] = co_await asio::async_write(conn, asio::buffer(buf.data(), n),
                                                       mirvak::session::kAsTuple);
            (void)m;
            if (wec) co_return;
          }
        }(std::move(s)),
        asio::detached);
  }
}

asio::awaitable<void> udpEcho(asio::ip::udp::socket& sock) {
  Bytes buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await sock.async_receive_from(asio::buffer(buf), from, mirvak::session::kAsTuple);
    if (ec) co_return;
    (void)co_await sock.async_send_to(asio::buffer(buf.data(), n), from, mirvak::session::kAsTuple);
  }
}

const char* const kDests[] = {
    "127.0.0.1:7",       "udp:127.0.0.1:7", "icmp:127.0.0.1",  "mirvak:version",
    "mirvak:logs",       "mirvak:place",    "mirvak:register", "mirvak:account",
    "127.0.0.1:9",       "203.0.113.5:80",  "udp:[::1]:7",     "localhost:7",
    "not a destination", "mirvak:",         "icmp:10.0.0.1",   "udp:127.0.0.1:0",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolated = ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
  if (isolated) {
    bringLoopbackUp();
  } else {
    std::fprintf(stderr, "server_frames_fuzz: no network namespace; the client is not listed\n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mirvak::crypto::KeyPair serverKeys = pairOf(5);
  static const mirvak::crypto::KeyPair clientKeys = pairOf(77);
  static bool initialized = [] {
    // Replays run without the fuzzer's initialisation hook.
    if (!isolated) LLVMFuzzerInitialize(nullptr, nullptr);
    return true;
  }();
  (void)initialized;
  if (size < 1) return 0;
  const bool stream = data[0] & 1;

  asio::io_context io;
  asio::ip::tcp::acceptor acc(io);
  asio::ip::udp::socket usock(io);
  if (isolated) {
    asio::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 7);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(16, ec);
    if (!ec) asio::co_spawn(io, tcpEcho(acc), asio::detached);
    usock.open(asio::ip::udp::v4(), ec);
    if (!ec) usock.bind(asio::ip::udp::endpoint(ep.address(), 7), ec);
    if (!ec) asio::co_spawn(io, udpEcho(usock), asio::detached);
  }

  // A real server's settings; internal destinations allowed only where the header says so.
  mirvak::server::Options opts;
  opts.key = serverKeys;
  opts.allowPrivate = isolated && !(data[0] & 2);
  if (!isolated) opts.notListed.insert(clientKeys.Public);
  opts.answers.byName = {{"version", "2.0"}, {"place", "[\"a\"]"}, {"account", "{}"}};
  opts.answers.registerCode = 6;
  auto srv = mirvak::server::Server::New(io.get_executor(), opts);
  check(srv.ok());

  mirvak::session::hello ch;
  ch.window = 64 * 1024;
  auto start =
      mirvak::crypto::NewClientHandshake(clientKeys.Private, clientKeys.Public, serverKeys.Public,
                                         mirvak::session::encode(ch, false), counter());
  check(start.ok());
  auto out = (*srv)->handshake(start->message, mirvak::server::SourceKey{}, "fuzz");
  check(out.ok());
  auto fin = start->hs.Finish(out->reply);
  check(fin.ok());
  auto sessionKeys = std::make_shared<mirvak::crypto::Keys>(std::move(fin->keys));
  auto serverHello = mirvak::session::parseHello(fin->payload, /*server=*/true);
  check(serverHello.ok());
  // The client's paths: what the server wrote on each and the keys that open it.
  struct clientPath {
    std::shared_ptr<std::vector<Bytes>> sent = std::make_shared<std::vector<Bytes>>();
    std::shared_ptr<mirvak::crypto::Keys> keys;
    std::size_t opened = 0;  // packets opened so far
    int id = -1;             // the server's path number
  };
  std::vector<clientPath> paths(1);
  paths[0].keys = sessionKeys;
  auto a = (*srv)->attach(*out, std::make_unique<MemConn>(stream, paths[0].sent), "fuzz",
                          /*startRecv=*/false, mirvak::server::SourceKey{});
  check(a.driver && a.pathID >= 0);
  paths[0].id = a.pathID;
  std::size_t cur = 0;  // the path the next packets take
  std::vector<std::shared_ptr<mirvak::server::Server::PendingJoin>> pendings;
  std::uint8_t joins = 0;

  std::uint64_t pn = 0;
  std::map<std::uint64_t, std::uint64_t> offsets;  // client stream -> next offset
  std::uint64_t largest = 0;                       // largest server packet number seen
  bool any = false;
  Bytes plain, pkt;

  // Opens and decodes what the server sent: it must all be well formed.
  auto drain = [&] {
    for (clientPath& cp : paths) {
      for (; cp.opened < cp.sent->size(); cp.opened++) {
        Bytes p = (*cp.sent)[cp.opened];
        auto o = cp.keys->Open(p);
        check(o.ok());
        check(mirvak::wire::Parse(o->Plaintext).ok());
        if (!any || o->PN > largest) largest = o->PN;
        any = true;
      }
    }
  };
  auto send = [&](ByteView plaintext) {
    if (a.driver->Done() || paths[cur].id < 0) return;
    pkt.clear();
    paths[cur].keys->Seal(pkt, pn++, plaintext);
    a.driver->Deliver(paths[cur].id, pkt);
  };
  // A further path: a join handshake (its own keys when keepKeys), then, when prove, a ping
  // on it that makes it a path; otherwise it stays pending until the server gives it up.
  auto join = [&](bool keepKeys, bool prove) {
    if (paths.size() >= 4 || a.driver->Done()) return;
    mirvak::session::hello jh;
    jh.window = 64 * 1024;
    jh.mode = mirvak::session::kModeJoin;
    jh.id = serverHello->id;
    jh.secret = serverHello->secret;
    jh.pathKeys = keepKeys;
    auto js = mirvak::crypto::NewClientHandshake(clientKeys.Private, clientKeys.Public,
                                                 serverKeys.Public,
                                                 mirvak::session::encode(jh, false),
                                                 counter(++joins));
    check(js.ok());
    auto jout = (*srv)->handshake(js->message, mirvak::server::SourceKey{},
                                  "fuzz join " + std::to_string(paths.size()));
    if (!jout) return;
    auto jfin = js->hs.Finish(jout->reply);
    check(jfin.ok());
    auto jsh = mirvak::session::parseHello(jfin->payload, /*server=*/true);
    check(jsh.ok());
    clientPath cp;
    cp.keys = jsh->pathKeys ? std::make_shared<mirvak::crypto::Keys>(std::move(jfin->keys))
                            : sessionKeys;
    auto ja = (*srv)->attach(*jout, std::make_unique<MemConn>(stream, cp.sent), "fuzz-join",
                             /*startRecv=*/false, mirvak::server::SourceKey{});
    if (!ja.pending) return;
    if (!prove) {
      pendings.push_back(ja.pending);
      return;
    }
    Bytes ping;
    mirvak::wire::Frame f;
    f.Type = mirvak::wire::kTypePing;
    mirvak::wire::Append(ping, f);
    pkt.clear();
    cp.keys->Seal(pkt, pn++, ping);
    if (!(*srv)->joinProves(*ja.pending, pkt)) {
      (*srv)->dropPending(ja.pending);
      return;
    }
    auto done = (*srv)->completeJoin(ja.pending);
    if (done.pathID < 0) return;
    cp.id = done.pathID;
    a.driver->Deliver(cp.id, pkt);
    paths.push_back(std::move(cp));
  };
  static const std::chrono::milliseconds kSteps[] = {
      std::chrono::milliseconds(1),    std::chrono::milliseconds(30),
      std::chrono::milliseconds(250),  std::chrono::milliseconds(1000),
      std::chrono::milliseconds(3000), std::chrono::milliseconds(10001),
      std::chrono::milliseconds(31000), std::chrono::milliseconds(61000)};

  std::size_t i = 1;
  int steps = 0;
  while (i + 2 <= size && steps++ < 2000) {
    const std::uint8_t op = data[i];
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const ByteView arg(data + i + 2, n);
    i += 2 + n;
    plain.clear();
    switch (op % 8) {
      case 0:
      case 1:  // arbitrary frames
        send(arg);
        break;
      case 2: {  // OPEN to a destination of the table, with the first data
        mirvak::wire::Frame f;
        f.Type = mirvak::wire::kTypeOpen;
        f.StreamID = static_cast<std::uint64_t>(op / 8 % 16) * 2;
        f.Dest = kDests[(n > 0 ? arg[0] : 0) % std::size(kDests)];
        mirvak::wire::Append(plain, f);
        mirvak::wire::Frame d;
        d.Type = mirvak::wire::kTypeStream;
        d.StreamID = f.StreamID;
        d.Offset = offsets[f.StreamID];
        d.Data = n > 1 ? arg.subspan(1) : ByteView{};
        d.FIN = n > 0 && (arg[0] & 0x80);
        offsets[f.StreamID] += d.Data.size();
        mirvak::wire::Append(plain, d);
        send(plain);
        break;
      }
      case 3: {  // more data on a stream, perhaps its end
        mirvak::wire::Frame d;
        d.Type = mirvak::wire::kTypeStream;
        d.StreamID = static_cast<std::uint64_t>(op / 8 % 16) * 2;
        d.Offset = offsets[d.StreamID];
        d.Data = arg;
        d.FIN = op & 0x80;
        offsets[d.StreamID] += arg.size();
        mirvak::wire::Append(plain, d);
        send(plain);
        break;
      }
      case 4: {  // acknowledge everything the server sent, and grant window
        drain();
        if (any) {
          mirvak::wire::Frame f;
          f.Type = mirvak::wire::kTypeAck;
          f.Ranges.push_back({0, largest});
          mirvak::wire::Append(plain, f);
        }
        for (int k = 0; k < 4; k++) {
          mirvak::wire::Frame w;
          w.Type = mirvak::wire::kTypeWindow;
          w.StreamID = static_cast<std::uint64_t>(k) * 2;
          w.Offset = 1u << 20;
          mirvak::wire::Append(plain, w);
        }
        if (!plain.empty()) send(plain);
        break;
      }
      case 5: {  // RESET or CLOSE
        mirvak::wire::Frame f;
        if (op & 0x80) {
          f.Type = mirvak::wire::kTypeClose;
          f.Code = n;
          f.Reason = "fuzz";
        } else {
          f.Type = mirvak::wire::kTypeReset;
          f.StreamID = static_cast<std::uint64_t>(op / 8 % 16) * 2;
          f.Code = n;
        }
        mirvak::wire::Append(plain, f);
        send(plain);
        break;
      }
      case 6:
        switch (op / 8 % 4) {
          case 0: {  // a packet that is not sealed with the session's keys
            Bytes raw(arg.begin(), arg.end());
            if (!a.driver->Done() && paths[cur].id >= 0) a.driver->Deliver(paths[cur].id, raw);
            break;
          }
          case 1:  // the next packet number: any, old or far ahead
            pn = 0;
            for (std::size_t k = 0; k < n && k < 8; k++) pn = pn << 8 | arg[k];
            break;
          case 2:  // a further path joins
            join(n > 0 && (arg[0] & 1), !(n > 0 && (arg[0] & 2)));
            break;
          case 3:  // the next packets take another path
            cur = (n > 0 ? arg[0] : 0) % paths.size();
            break;
        }
        break;
      case 7:  // the loop runs: local destinations answer at once, timers fire
        for (std::size_t k = 0; k < 1 + n % 16; k++) {
          io.restart();
          io.poll();
        }
        if (op & 0x80) {  // time passes: timers, loss recovery, probes, idle ends
          mirvak::fuzz::AdvanceClock(kSteps[n % 8]);
          io.restart();
          io.poll();
        }
        break;
    }
    io.restart();
    io.poll();
    drain();
  }
  io.restart();
  io.poll();
  drain();
  for (auto& pj : pendings) (*srv)->dropPending(pj);
  (*srv)->Close();
  for (int k = 0; k < 12; k++) {  // the goodbyes drain within the server's drain time
    mirvak::fuzz::AdvanceClock(std::chrono::milliseconds(100));
    io.restart();
    io.poll();
  }
  drain();
  return 0;
}
