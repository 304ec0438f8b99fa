// mirvak-server as a separate process: the test starts the built program on loopback with
// port 0, reads the addresses it prints, and talks to it only through the wire, with a
// client session made by ClientMulti over UDP and over TCP. Streams go to echo servers that
// the test runs itself; bytes are compared end to end.
#include "server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/rand.h"
#include "crypto/key.h"
#include "flow/frame.h"
#include "fixtures/tcp_echo.h"
#include "session_net/net_harness.h"
#include "run_program.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/stream_io.h"
#include "transport/dialers.h"

namespace mirvak {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using session::testing::Pattern;
using session::testing::RoundTrip;
using session::testing::RunTask;
using testing::HasSubstr;
using testing_util::ChildProcess;
using testing_util::RunProgram;

const std::string kProgram = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";
constexpr auto kTuple = session::kAsTuple;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-srv-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A key file made by the program itself; returns the public key text it printed.
std::string genkey(const std::string& path) {
  testing_util::RunResult r = RunProgram(kProgram, {"genkey", "-key-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// A TCP echo (half-closes after the client's end) and a UDP echo on loopback, on the test's
// loop.
class Echoes {
 public:
  explicit Echoes(asio::io_context& io)
      : acc_(std::make_shared<tcp::acceptor>(io,
                                             tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        udp_(
            std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(io, testing_util::EchoAcceptLoop(acc_), asio::detached);
    asio::co_spawn(io, udpLoop(udp_), asio::detached);
  }
  ~Echoes() {
    asio::error_code ec;
    acc_->close(ec);
    udp_->close(ec);
  }
  std::string tcpAddr() const {
    return "127.0.0.1:" + std::to_string(acc_->local_endpoint().port());
  }
  std::string udpAddr() const {
    return "127.0.0.1:" + std::to_string(udp_->local_endpoint().port());
  }

 private:
  static asio::awaitable<void> udpLoop(std::shared_ptr<udp::socket> s) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, kTuple);
    }
  }

  std::shared_ptr<tcp::acceptor> acc_;
  std::shared_ptr<udp::socket> udp_;
};

// The running program and the addresses it printed.
struct Server {
  ChildProcess proc;
  std::string udp, tcp;

  // Starts `serve` with args and reads its two address lines.
  bool Start(const std::vector<std::string>& args) {
    if (!proc.Start(kProgram, args)) return false;
    for (const std::string& line : proc.WaitLines(2)) {
      if (line.starts_with("udp ")) udp = line.substr(4);
      if (line.starts_with("tcp ")) tcp = line.substr(4);
    }
    return !udp.empty() && !tcp.empty();
  }
};

std::shared_ptr<session::Driver> connect(asio::io_context& io, const std::string& label,
                                         const std::string& addr, const std::string& serverPub,
                                         const crypto::KeyPair& client, session::Config cfg = {},
                                         bool expectFailure = false) {
  std::vector<session::Dial> dials;
  if (label == "udp") {
    dials.push_back({std::make_shared<transport::UDP>(addr), "udp"});
  } else {
    dials.push_back({std::make_shared<transport::TCP>(addr), "tcp"});
  }
  session::Context ctx = session::Context::Background(io.get_executor()).WithTimeout(10s);
  auto r = RunTask(
      io, session::ClientMulti(ctx, dials, *crypto::DecodeKey(serverPub), client, std::move(cfg)));
  if (expectFailure) {
    EXPECT_TRUE(r && !r->ok()) << label << " connected";
    return nullptr;
  }
  if (!r || !r->ok()) {
    ADD_FAILURE() << label << " connect: " << (r ? r->error().Message() : "timed out");
    return nullptr;
  }
  return **r;
}

// Sends each datagram on a "udp:" stream and reads as many frames back, compared in order.
asio::awaitable<base::Error> udpRoundTrip(std::shared_ptr<session::Driver> d, std::string dest,
                                          std::vector<base::Bytes> datagrams,
                                          std::shared_ptr<std::vector<base::Bytes>> got) {
  auto st = d->OpenStream(dest);
  if (!st) co_return st.error();
  session::StreamIO io(d->executor(), *st);
  base::Bytes out;
  for (const auto& g : datagrams) {
    if (base::Error e = flow::AppendFrame(out, g)) co_return e;
  }
  session::WriteResult w = co_await io.Write(out);
  if (w.err) co_return w.err;
  flow::FrameReader reader;
  base::Bytes buf(65536);
  while (got->size() < datagrams.size()) {
    auto r = co_await io.Read(buf);
    if (!r) co_return r.error();
    reader.Feed(base::ByteView(buf.data(), *r));
    while (auto f = reader.Next()) got->emplace_back(f->begin(), f->end());
  }
  (void)io.Close();
  co_return base::Error{};
}

// The reset code in a stream error's text, or -1.
int resetCode(const base::Error& e) {
  std::smatch m;
  const std::string& text = e.Message();
  if (std::regex_search(text, m, std::regex(R"(stream reset by peer \(code (\d+)\))"))) {
    return std::stoi(m[1]);
  }
  return -1;
}

// A request stream: writes body, half-closes, reads the answer.
asio::awaitable<base::Result<base::Bytes>> request(std::shared_ptr<session::Driver> d,
                                                   std::string name, std::string body) {
  return RoundTrip(std::move(d), "mirvak:" + name, base::Bytes(body.begin(), body.end()));
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A telemetry upload: the header line, then each record behind its 2-byte length.
base::Bytes upload(const std::string& install, const std::vector<base::Bytes>& records) {
  const std::string header = R"({"id":")" + install +
                             R"(","v":1})"
                             "\n";
  base::Bytes out(header.begin(), header.end());
  for (const auto& r : records) EXPECT_FALSE(flow::AppendFrame(out, r));
  return out;
}

// How the server keeps records: each behind its 4-byte big-endian length.
base::Bytes storedForm(const std::vector<base::Bytes>& records) {
  base::Bytes out;
  for (const auto& r : records) {
    const auto n = static_cast<std::uint32_t>(r.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The files of dir whose names start with prefix.
std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

base::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), {});
}

TEST(ServerProcess, StreamsOverUDPAndTCPThroughRewrites) {
  TempDir dir;
  asio::io_context io;
  Echoes echoes(io);
  const std::string serverPub = genkey(dir / "server.key");
  Server srv;
  // No -allow-private: the operator's rewrites may point at loopback, the clients may not.
  ASSERT_TRUE(srv.Start({"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0", "-tcp",
                         "127.0.0.1:0", "-rewrite", "203.0.113.5:80=" + echoes.tcpAddr(),
                         "-rewrite", "203.0.113.5:53=" + echoes.udpAddr()}))
      << srv.proc.Err();
  const crypto::KeyPair client = *crypto::KeyPairFromPrivate(Pattern(32, 1));

  for (const std::string label : {"udp", "tcp"}) {
    SCOPED_TRACE(label);
    auto d = connect(io, label, label == "udp" ? srv.udp : srv.tcp, serverPub, client);
    ASSERT_TRUE(d);
    const base::Bytes data = Pattern(3 << 20, label == "udp" ? 11 : 12);
    auto got = RunTask(io, RoundTrip(d, "203.0.113.5:80", data), 30s);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().Message();
    EXPECT_TRUE(**got == data) << "got " << (*got)->size() << " bytes of " << data.size();

    std::vector<base::Bytes> grams;
    for (std::size_t n : {1, 17, 512, 1200, 8000, 1400}) grams.push_back(Pattern(n, n));
    auto back = std::make_shared<std::vector<base::Bytes>>();
    auto uerr = RunTask(io, udpRoundTrip(d, "udp:203.0.113.5:53", grams, back));
    ASSERT_TRUE(uerr.has_value());
    EXPECT_FALSE(*uerr) << uerr->Message();
    EXPECT_EQ(*back, grams);

    // The echo servers' own addresses are loopback: refused by the exit-node policy.
    for (const std::string& dest : {echoes.tcpAddr(), "udp:" + echoes.udpAddr()}) {
      auto refused = RunTask(io, RoundTrip(d, dest, Pattern(10, 3)));
      ASSERT_TRUE(refused.has_value());
      ASSERT_FALSE(refused->ok()) << dest;
      EXPECT_EQ(resetCode(refused->error()), 16) << refused->error().Message();
    }
    // Without a logs directory an upload is read and nothing is confirmed as kept.
    auto logs = RunTask(io, RoundTrip(d, "mirvak:logs", upload("inst", {Pattern(40, 1)})));
    ASSERT_TRUE(logs.has_value() && logs->ok());
    EXPECT_EQ(text(**logs), "ok 0\n");
    // A request that the operator gave no answer for.
    auto unknown = RunTask(io, request(d, "account", ""));
    ASSERT_TRUE(unknown.has_value());
    ASSERT_FALSE(unknown->ok());
    EXPECT_EQ(resetCode(unknown->error()), 1);
    (void)d->Close();
    session::testing::RunFor(io, 100ms);
  }

  EXPECT_EQ(srv.proc.Stop(SIGTERM), 0);
  const std::string err = srv.proc.Err();
  EXPECT_THAT(err, HasSubstr(" listening on udp " + srv.udp + "\n"));
  EXPECT_THAT(err, HasSubstr(" listening on tcp " + srv.tcp + "\n"));
  EXPECT_THAT(err, HasSubstr(" signal terminated: closing\n"));
  EXPECT_TRUE(err.ends_with(" closed\n")) << err;
  // Every log line carries the date and time.
  std::istringstream lines(err);
  int sessions = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << line;
    if (line.find(": new from 127.0.0.1:") != std::string::npos) sessions++;
  }
  EXPECT_GE(sessions, 2) << err;  // a spare handshake of the UDP race may add one
  // The server's stdout holds only the address lines.
  EXPECT_EQ(srv.proc.Out(), "udp " + srv.udp + "\ntcp " + srv.tcp + "\n");
}

// The same operator settings given as flags and as a config file (with flags that override
// some of its members) make the same server.
TEST(ServerProcess, OperatorSettingsFromFlagsOrConfigFile) {
  TempDir dir;
  asio::io_context io;
  Echoes echoes(io);
  const std::string serverPub = genkey(dir / "server.key");
  const crypto::KeyPair listed = *crypto::KeyPairFromPrivate(Pattern(32, 2));
  const crypto::KeyPair unlisted = *crypto::KeyPairFromPrivate(Pattern(32, 3));
  const crypto::KeyPair alsoUnlisted = *crypto::KeyPairFromPrivate(Pattern(32, 4));
  writeFile(dir / "answers.json",
            R"({"account":{"plan":"gold","days":30},"version":"1.2.3","register":"ok"})");
  writeFile(dir / "unlisted.txt",
            "# refused clients\n\n" + base::Base64URLEncode(unlisted.Public) + "\n");
  const std::string alsoText = base::Base64URLEncode(alsoUnlisted.Public);
  writeFile(dir / "server.json", R"({
    "Key_File": "server.key", "udp": ["127.0.0.1:99999"], "tcp": ["127.0.0.1:0"],
    "answers": "answers.json", "allow_private": true, "not_listed": ["unlisted.txt", ")" +
                                     alsoText + R"("],
    "register_code": 7, "emergency_code": 0, "logs_dir": "uploads"})");

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"flags",
       {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0", "-tcp", "127.0.0.1:0",
        "-answers", dir / "answers.json", "-allow-private", "-not-listed", dir / "unlisted.txt",
        "-not-listed", alsoText, "-register-code", "7", "-logs-dir", dir / "uploads"}},
      // The config file's UDP address cannot be bound; the flag replaces it.
      {"config file", {"serve", "-config", dir / "server.json", "-udp", "127.0.0.1:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "uploads");
    Server srv;
    ASSERT_TRUE(srv.Start(c.args)) << srv.proc.Err();
    struct stat st {};
    ASSERT_EQ(stat((dir / "uploads").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (const std::string label : {"udp", "tcp"}) {
      SCOPED_TRACE(label);
      const std::string addr = label == "udp" ? srv.udp : srv.tcp;
      auto d = connect(io, label, addr, serverPub, listed);
      ASSERT_TRUE(d);
      // -allow-private: loopback destinations are served.
      const base::Bytes data = Pattern(200000, 5);
      auto got = RunTask(io, RoundTrip(d, echoes.tcpAddr(), data));
      ASSERT_TRUE(got.has_value() && got->ok()) << (got ? got->error().Message() : "timeout");
      EXPECT_TRUE(**got == data);
      auto account = RunTask(io, request(d, "account", ""));
      ASSERT_TRUE(account.has_value() && account->ok());
      EXPECT_EQ(text(**account), R"({"plan":"gold","days":30})");
      auto version = RunTask(io, request(d, "version", ""));
      ASSERT_TRUE(version.has_value() && version->ok());
      EXPECT_EQ(text(**version), "1.2.3");
      // The refusal code replaces the answer the file has.
      auto reg = RunTask(io, request(d, "register", "sub:secret"));
      ASSERT_TRUE(reg.has_value());
      ASSERT_FALSE(reg->ok());
      EXPECT_EQ(resetCode(reg->error()), 7);
      // A log upload lands in the logs directory, record by record.
      const std::string install = "inst-" + label;
      const std::vector<base::Bytes> records = {Pattern(300, 21), Pattern(1, 22),
                                                Pattern(5000, 23)};
      auto stored = RunTask(io, RoundTrip(d, "mirvak:logs", upload(install, records)));
      ASSERT_TRUE(stored.has_value() && stored->ok());
      EXPECT_EQ(text(**stored), "ok 3\n");
      const std::vector<std::string> files = filesIn(dir / "uploads", install);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(readAll(files[0]), storedForm(records));
      (void)d->Close();

      // Clients not listed (from the file and by key) get reset code 4 for their streams.
      for (const crypto::KeyPair* k : {&unlisted, &alsoUnlisted}) {
        auto u = connect(io, label, addr, serverPub, *k);
        ASSERT_TRUE(u);
        auto refused = RunTask(io, RoundTrip(u, echoes.tcpAddr(), data));
        ASSERT_TRUE(refused.has_value());
        ASSERT_FALSE(refused->ok());
        EXPECT_EQ(resetCode(refused->error()), 4);
        (void)u->Close();
      }
    }
    session::testing::RunFor(io, 100ms);
    EXPECT_EQ(srv.proc.Stop(SIGINT), 0);
    EXPECT_THAT(srv.proc.Err(), HasSubstr(" signal interrupt: closing\n"));
  }
}

// SIGTERM closes the server in order: its sessions say goodbye, so clients learn at once
// instead of after their idle time-out.
TEST(ServerProcess, SignalEndsSessionsWithAGoodbye) {
  TempDir dir;
  asio::io_context io;
  const std::string serverPub = genkey(dir / "server.key");
  Server srv;
  ASSERT_TRUE(srv.Start(
      {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0", "-tcp", "127.0.0.1:0"}))
      << srv.proc.Err();
  const crypto::KeyPair client = *crypto::KeyPairFromPrivate(Pattern(32, 9));
  auto u = connect(io, "udp", srv.udp, serverPub, client);
  auto t = connect(io, "tcp", srv.tcp, serverPub, client);
  ASSERT_TRUE(u && t);
  session::testing::RunFor(io, 100ms);
  ASSERT_FALSE(u->Done() || t->Done());
  // The signal goes out from another thread while this one runs the clients' loop.
  std::thread stopper([&] { EXPECT_EQ(srv.proc.Stop(SIGTERM), 0); });
  EXPECT_TRUE(session::testing::RunUntil(
      io, [&] { return u->Done() && t->Done(); }, 5s));
  stopper.join();
  EXPECT_EQ(u->Err().Message(), "closed by peer: bye");
  EXPECT_EQ(t->Err().Message(), "closed by peer: bye");
}

// -max-sessions bounds the live sessions: a further new session is not answered until one
// has ended.
TEST(ServerProcess, MaxSessionsBoundsLiveSessions) {
  TempDir dir;
  asio::io_context io;
  const std::string serverPub = genkey(dir / "server.key");
  Server srv;
  ASSERT_TRUE(srv.Start({"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0", "-tcp",
                         "127.0.0.1:0", "-max-sessions", "1"}))
      << srv.proc.Err();
  session::Config quick;
  quick.HandshakeTimeout = 700ms;
  auto first = connect(io, "tcp", srv.tcp, serverPub, *crypto::KeyPairFromPrivate(Pattern(32, 5)));
  ASSERT_TRUE(first);
  for (const std::string label : {"udp", "tcp"}) {
    connect(io, label, label == "udp" ? srv.udp : srv.tcp, serverPub,
            *crypto::KeyPairFromPrivate(Pattern(32, 6)), quick, /*expectFailure=*/true);
  }
  (void)first->Close();
  // The server forgets an ended session within a second.
  session::testing::RunFor(io, 1500ms);
  auto next = connect(io, "udp", srv.udp, serverPub, *crypto::KeyPairFromPrivate(Pattern(32, 6)));
  ASSERT_TRUE(next);
  (void)next->Close();
  session::testing::RunFor(io, 50ms);
  EXPECT_EQ(srv.proc.Stop(SIGTERM), 0);
}

TEST(ServerProcess, WarnsAboutAKeyFileOthersCanRead) {
  TempDir dir;
  genkey(dir / "server.key");
  chmod((dir / "server.key").c_str(), 0644);
  Server srv;
  ASSERT_TRUE(srv.Start(
      {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0", "-tcp", "127.0.0.1:0"}))
      << srv.proc.Err();
  EXPECT_TRUE(srv.proc.WaitErr("serving"));
  EXPECT_EQ(srv.proc.Stop(SIGTERM), 0);
  const std::string err = srv.proc.Err();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: key file .*server\.key is )"
                      R"(accessible by other users \(mode 0644\)\n)")))
      << err;
}

TEST(ServerProcess, AddressInUseIsFatal) {
  TempDir dir;
  genkey(dir / "server.key");
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  testing_util::RunResult r =
      RunProgram(kProgram, {"serve", "-key-file", dir / "server.key", "-tcp", addr});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("listen tcp " + addr + ": "));
}

}  // namespace
}  // namespace mirvak
