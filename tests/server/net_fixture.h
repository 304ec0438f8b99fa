#pragma once

// Test helpers for the server over loopback: a Server on the test's loop, client sessions
// made by ClientMulti or by single handshakes, and local destinations (a TCP echo with
// half-closes, a UDP echo) that the server's streams connect to.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "session_net/net_harness.h"
#include "server/server.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session/stream.h"

namespace mirvak::server::testing {

using namespace std::chrono_literals;
using session::testing::Pattern;
using session::testing::RunFor;
using session::testing::RunTask;
using session::testing::RunUntil;

// Options of a server that listens on loopback UDP and TCP with the fixed test key.
Options LoopbackOptions(std::vector<std::string>* logs = nullptr);

// The whole of a stream's conversation as the client saw it.
struct Exchange {
  base::Bytes got;                     // everything read before the end
  std::optional<std::uint64_t> reset;  // the reset code when the stream was reset
  std::string err;                     // the error that ended reading (empty at EOF)
};

// A server on a loop, and what the tests do with it.
class ServerFixture {
 public:
  explicit ServerFixture(Options opts = LoopbackOptions());
  // A fixture whose server starts later (Start), once the test's destinations exist.
  explicit ServerFixture(std::nullptr_t) {}
  ~ServerFixture();
  void Start(Options opts);

  asio::io_context io;
  std::shared_ptr<Server> srv;
  std::vector<std::string> logs;

  std::string udpAddr() const { return srv->UDPAddrs().at(0); }
  std::string tcpAddr() const { return srv->TCPAddrs().at(0); }
  session::Dial udpDial(int race = 1) const;
  session::Dial tcpDial() const;

  // A client session by ClientMulti over the dials; fails the test when it cannot be made.
  std::shared_ptr<session::Driver> Connect(std::vector<session::Dial> dials,
                                           session::Config cfg = {},
                                           const crypto::KeyPair* clientKeys = nullptr);
  // One handshake with hello ch over dial (no session is made on the client side).
  base::Result<session::handshakeResult> Handshake(const session::Dial& dial,
                                                   const session::hello& ch,
                                                   const crypto::KeyPair* clientKeys = nullptr);

  // Opens a stream to dest, writes data, half-closes and reads until the stream ends.
  Exchange Talk(const std::shared_ptr<session::Driver>& d, const std::string& dest,
                const base::Bytes& data, base::Duration limit = 20s);
  // Several Talks at once, each on its own stream; the results in the order given.
  std::vector<Exchange> TalkAll(const std::shared_ptr<session::Driver>& d,
                                const std::vector<std::pair<std::string, base::Bytes>>& talks,
                                base::Duration limit = 20s);
  // As Talk, but without the half-close: reads until `expect` bytes have come (or the
  // stream ended), then closes the stream. For flows that the client ends by closing.
  Exchange TalkExpect(const std::shared_ptr<session::Driver>& d, const std::string& dest,
                      const base::Bytes& data, std::size_t expect, base::Duration limit = 20s,
                      bool failOnTimeout = true);
};

// A client key pair other than the fixed one.
crypto::KeyPair OtherClientKeys();

// A loopback TCP server: each connection is served by `behaviour`. Echo reads until the
// peer's FIN, echoing every byte, then sends its own FIN. Banner sends `banner`, half-closes
// at once, then keeps reading until the peer's FIN and records what it got.
class TCPPeer {
 public:
  enum class Behaviour { kEcho, kBanner };
  TCPPeer(asio::io_context& io, Behaviour b, base::Bytes banner = {});
  ~TCPPeer();
  std::uint16_t port() const;
  std::string addr() const;  // 127.0.0.1:port
  int accepted = 0;
  // What each finished connection received, in order of finishing.
  std::vector<base::Bytes> received;

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket s);
  asio::ip::tcp::acceptor acc_;
  Behaviour b_;
  base::Bytes banner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A loopback UDP echo: every datagram goes back to its sender unchanged.
class UDPEcho {
 public:
  explicit UDPEcho(asio::io_context& io);
  ~UDPEcho();
  std::uint16_t port() const;
  std::string addr() const;
  int datagrams = 0;

 private:
  asio::awaitable<void> loop();
  asio::ip::udp::socket sock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Frames datagrams the way UDP and echo flows carry them (2-byte length, then the bytes).
base::Bytes Frames(const std::vector<base::Bytes>& datagrams);
// Splits a framed byte stream back into datagrams; nullopt when it ends inside a frame.
std::optional<std::vector<base::Bytes>> Unframe(const base::Bytes& stream);

}  // namespace mirvak::server::testing
