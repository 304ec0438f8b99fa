// The whole telemetry chain against the real mirvak-server: events recorded by a collector,
// uploaded over a session stream to "mirvak:logs", kept by the server in its logs directory,
// and read back with `mirvak-server logs`, line for line what was recorded after scrubbing.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "crypto/key.h"
#include "run_program.h"
#include "server_process.h"
#include "session_net/context.h"
#include "session_net/driver.h"
#include "session_net/handshake.h"
#include "session_net/net_harness.h"
#include "telemetry/collector.h"
#include "telemetry/records.h"
#include "telemetry/session_stream.h"
#include "telemetry/uploader.h"
#include "transport/dialers.h"

namespace mirvak {
namespace {

using namespace std::chrono_literals;
using testing_util::ChildProcess;
using testing_util::RunProgram;

// MIRVAK_BINARY_DIR has to expand to a string literal, because the path is joined by literal
// concatenation at compile time. The tests start this program as a child process, so it must be
// built before they run.
const std::string kProgram = MIRVAK_BINARY_DIR "/apps/mirvak-server/mirvak-server";
// The first test's collector clock returns this instant in seconds, and the expected lines spell
// the same number out in the string t. Change the two together.
constexpr std::int64_t kT = 1767100000;

// Owns a fresh directory and removes it with its whole content on destruction. The tests declare
// it before anything else, so it is destroyed last, after the child process and the collector that
// work inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the template has to
    // be a mutable string and not a literal. Tests running side by side get different directories.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-chain-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the genkey command and returns the first line of its output, which the callers decode as a
// public key. The key file stays at path for later commands. A failed run is recorded as a test
// failure but still returns, and without a newline in the output find gives npos and the whole
// output comes back.
std::string genkey(const std::string& path) {
  testing_util::RunResult r = RunProgram(kProgram, {"genkey", "-key-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// Splits at newlines and drops whatever follows the last one: "a\nb\n" gives {"a", "b"}, while
// "a\nb" gives only {"a"}. A final output line that lacks its newline therefore shows up as a
// missing line in the comparisons.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Returns full paths, sorted because directory_iterator promises no order. The iterator throws
// when dir does not exist, so a caller that is not sure of the directory has to check first.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A client session to the server, its loop run by a thread of its own while the test thread
// uploads (Upload blocks, as it does off the engine's loop).
class Client {
 public:
  // Finishes the handshake through RunTask before the loop thread starts. drv_ is assigned only
  // here, ahead of that thread, so the test thread and the loop can later read the pointer without
  // a lock.
  Client(const std::string& udpAddr, const std::string& serverPub) {
    std::vector<session::Dial> dials = {{std::make_shared<transport::UDP>(udpAddr), "udp"}};
    const crypto::KeyPair me = *crypto::KeyPairFromPrivate(session::testing::Pattern(32, 9));
    session::Context ctx = session::Context::Background(io_.get_executor()).WithTimeout(10s);
    auto r = session::testing::RunTask(
        io_, session::ClientMulti(ctx, dials, *crypto::DecodeKey(serverPub), me, {}));
    // The result has two layers: r is empty on a timeout, and otherwise may hold a connect error.
    // ASSERT macros cannot be used in a constructor, so the failure is only recorded and drv_
    // stays null; that is why the tests assert driver() right after construction.
    if (r && r->ok()) drv_ = **r;
    if (!drv_) ADD_FAILURE() << "connect: " << (r ? r->error().Message() : "timed out");
    loop_ = std::thread([this] { io_.run(); });
  }
  // Close is posted so that it runs on the loop's thread, and the handler's copy of the pointer
  // keeps the driver alive until then. The pause has to come before stop(), which abandons
  // handlers that have not run. The join comes last because destroying a joinable std::thread ends
  // the process, and the loop still uses io_ and drv_.
  ~Client() {
    asio::post(io_, [d = drv_] {
      if (d) (void)d->Close();
    });
    work_.reset();
    std::this_thread::sleep_for(100ms);  // the goodbye goes out
    io_.stop();
    loop_.join();
  }
  const std::shared_ptr<session::Driver>& driver() const { return drv_; }
  // The session's open streams, asked on its loop.
  int Streams() {
    // The handler refers to the local promise, which is sound because get() blocks until the
    // handler has set it. Calling this from the loop's own thread would wait forever, since the
    // handler could never run.
    std::promise<int> n;
    asio::post(io_, [&] { n.set_value(drv_ ? drv_->NumStreams() : 0); });
    return n.get_future().get();
  }

 private:
  asio::io_context io_;
  // Keeps io_.run() from returning while the session has nothing to do. It is built from io_, so
  // it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<session::Driver> drv_;
  std::thread loop_;
};

// Uses two key pairs for different jobs: server.key identifies the server to the client, while the
// public half of log.key goes to the collector and its file is what the logs command opens the
// records with. The server is never given log.key; it only stores what arrives in its uploads
// directory.
TEST(TelemetryChain, RecordedEventsComeBackFromTheServerAsScrubbed) {
  TempDir dir;
  const std::string serverPub = genkey(dir / "server.key");
  const std::string logPub = genkey(dir / "log.key");
  ChildProcess server;
  ASSERT_TRUE(
      server.Start(kProgram, {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0",
                              "-tcp", "127.0.0.1:0", "-logs-dir", dir / "uploads"}));
  std::string udp;
  // Port 0 lets the system choose a free port, so the address is only known from the two lines the
  // server prints at start. The loop picks the line by its prefix and does not depend on their
  // order; substr(4) drops "udp ".
  for (const std::string& l : server.WaitLines(2)) {
    if (l.starts_with("udp ")) udp = l.substr(4);
  }
  ASSERT_FALSE(udp.empty()) << server.Err();

  telemetry::CollectorOptions opts;
  opts.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kT)); };
  auto c = telemetry::Collector::Open(dir / "client", *crypto::DecodeKey(logPub), opts).value();
  c->SetEnabled(true);
  // These four values are expected back in each output line, with one change: "net" returns as
  // plain "wifi", without the '@' and what follows it.
  c->SetInfo({{"app", "1.4.0"},
              {"os", "macOS 14.5"},
              {"model", "Mac14,2"},
              {"net", "wifi@home.example.net"}});
  using telemetry::Value;
  c->Event("start", {{"transports", "udp,tcp"}});
  c->Event("connect_fail",
           {{"ms", 250}, {"err", "dial udp 192.0.2.7:4433: i/o timeout"}, {"count", 1}});
  c->Event("session_up", {{"ms", 80}, {"paths", 2}});
  c->Event("path_down",
           {{"transport", "tcp"},
            {"err", "read tcp 10.0.0.2:51000->203.0.113.9:443: connection reset by peer"}});
  // Covers signed, unsigned and nested values, and zeros, which must be kept and not left out as
  // empty. The nested path_rtt object comes back with its names sorted, so tcp precedes udp.
  c->Event("stats", {{"goroutines", 14},
                     {"heap_mb", 3},
                     {"open_fail", 0},
                     {"path_rtt", Value::object({{"udp", 31}, {"tcp", 40}})},
                     {"sent", std::uint64_t{1000}},
                     {"lost", std::uint64_t{2}},
                     {"resumes", std::uint64_t{0}},
                     {"kb_up", std::uint64_t{4882}},
                     {"kb_down", std::uint64_t{120}},
                     {"streams", 3}});
  c->Event("report", {{"note", "slow since 09:15:00, cdn.example.org at 198.51.100.4 <home>"}});
  // Neither serial nor dials appears in the expected line for this event, so this case checks that
  // such members are dropped while the event itself is kept.
  c->Event("config_update", {{"serial", std::uint64_t{7}}, {"dials", 4}});
  // The stack text is expected back unscrubbed, with its path and hexadecimal addresses; only its
  // line breaks change, to the JSON escape \n.
  c->Event("crash", {{"stack",
                      "fatal signal SIGSEGV: segmentation violation code=1 addr=0x0\n"
                      "thread 7 stack:\n/opt/mirvak/bin/mirvak-mac-helper(+0x1234)[0x5601]\n"},
                     {"state", "fatal"}});
  // Names are sorted within a line, so this piece fits only where no name of the event sorts
  // between model and os. "ms", "note" and "open_fail" do, which is why those lines spell the
  // three members out.
  const std::string info = R"("model":"Mac14,2","net":"wifi","os":"macOS 14.5")";
  const std::string t = R"("t":1767100000)";
  // One line per event in recording order, eight in total. The comparison is exact text, so a
  // change in member order, escaping or scrubbing shows here.
  const std::vector<std::string> want = {
      R"({"app":"1.4.0","k":"start",)" + info + "," + t + R"(,"transports":"udp,tcp"})",
      R"({"app":"1.4.0","count":1,"err":"dial udp [ip]:4433: i/o timeout","k":"connect_fail",)"
      R"("model":"Mac14,2","ms":250,"net":"wifi","os":"macOS 14.5",)" +
          t + "}",
      R"({"app":"1.4.0","k":"session_up","model":"Mac14,2","ms":80,"net":"wifi",)"
      R"("os":"macOS 14.5","paths":2,)" +
          t + "}",
      R"({"app":"1.4.0","err":"read tcp [ip]:51000-\u003e[ip]:443: connection reset by peer",)"
      R"("k":"path_down",)" +
          info + "," + t + R"(,"transport":"tcp"})",
      R"({"app":"1.4.0","goroutines":14,"heap_mb":3,"k":"stats","kb_down":120,"kb_up":4882,)"
      R"("lost":2,"model":"Mac14,2","net":"wifi","open_fail":0,"os":"macOS 14.5",)"
      R"("path_rtt":{"tcp":40,"udp":31},"resumes":0,"sent":1000,"streams":3,)" +
          t + "}",
      R"({"app":"1.4.0","k":"report","model":"Mac14,2","net":"wifi",)"
      R"("note":"slow since [ip], [host] at [ip] \u003chome\u003e","os":"macOS 14.5",)" +
          t + "}",
      R"({"app":"1.4.0","k":"config_update",)" + info + "," + t + "}",
      R"({"app":"1.4.0","k":"crash",)" + info +
          R"(,"stack":"fatal signal SIGSEGV: segmentation violation code=1 addr=0x0\nthread 7 )"
          R"(stack:\n/opt/mirvak/bin/mirvak-mac-helper(+0x1234)[0x5601]\n","state":"fatal",)" +
          t + "}",
  };

  {
    // The client lives only in this block: its destructor ends the session before the directories
    // are examined. The upload itself runs on the test thread while the client's loop thread
    // drives the session.
    Client client(udp, serverPub);
    ASSERT_TRUE(client.driver());
    base::Result<std::uint64_t> n = c->Upload(telemetry::LogsOpener(client.driver()));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, want.size());
  }
  EXPECT_TRUE(filesIn(c->logsDir()).empty()) << "confirmed records stay on the client";
  const std::vector<std::string> stored = filesIn(dir / "uploads");
  ASSERT_EQ(stored.size(), 1u);
  // The 17 characters compared are an install ID of 16 plus the dash, so a change in the ID's
  // length has to be made here too.
  EXPECT_EQ(std::filesystem::path(stored[0]).filename().string().substr(0, 17),
            c->InstallID() + "-");

  testing_util::RunResult r =
      RunProgram(kProgram, {"logs", "-key-file", dir / "log.key", dir / "uploads"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines(r.out), want);

  // A second upload: a second file; both read back, named one by one, in order.
  c->Event("stop", {});
  {
    // A new session with the same collector. The first eight records were confirmed and removed,
    // so this upload must count only the new "stop" record.
    Client client(udp, serverPub);
    ASSERT_TRUE(client.driver());
    base::Result<std::uint64_t> n = c->Upload(telemetry::LogsOpener(client.driver()));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1u);
  }
  const std::vector<std::string> both = filesIn(dir / "uploads");
  ASSERT_EQ(both.size(), 2u);
  // filesIn sorts by name, which need not be the order of the uploads, so the new file is found as
  // the one that is not stored[0].
  const std::string& second = both[0] == stored[0] ? both[1] : both[0];
  r = RunProgram(kProgram, {"logs", "-key-file", dir / "log.key", stored[0], second});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all = want;
  all.push_back(R"({"app":"1.4.0","k":"stop",)" + info + "," + t + "}");
  EXPECT_EQ(lines(r.out), all);

  // Another key opens nothing: every record is named on standard error, status 1.
  genkey(dir / "other.key");
  // The file holds a single record, so one error line is expected. Records are numbered from 1.
  r = RunProgram(kProgram, {"logs", "-key-file", dir / "other.key", second});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, second + ": record 1: telemetry: record does not open with this key\n");

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The engine's upload task on a real session: a Kick uploads once, a burst of them too, and
// without a session nothing is sent.
TEST(TelemetryChain, TheUploadTaskSendsAfterAKick) {
  TempDir dir;
  const std::string serverPub = genkey(dir / "server.key");
  const std::string logPub = genkey(dir / "log.key");
  ChildProcess server;
  ASSERT_TRUE(
      server.Start(kProgram, {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0",
                              "-tcp", "127.0.0.1:0", "-logs-dir", dir / "uploads"}));
  std::string udp;
  for (const std::string& l : server.WaitLines(2)) {
    if (l.starts_with("udp ")) udp = l.substr(4);
  }
  ASSERT_FALSE(udp.empty()) << server.Err();
  auto c = telemetry::Collector::Open(dir / "client", *crypto::DecodeKey(logPub)).value();
  c->SetEnabled(true);

  Client client(udp, serverPub);
  ASSERT_TRUE(client.driver());
  // Guards current and logged, which the Uploader's callbacks use while the test thread changes or
  // reads them. The callbacks hold references, so these variables and the client must be declared
  // before the Uploader and so outlive it.
  std::mutex mu;
  std::shared_ptr<session::Driver> current;  // none at first
  std::vector<std::string> logged;
  std::condition_variable cv;
  telemetry::Uploader::Timing timing;
  timing.period = std::chrono::hours(1);  // only kicks upload in this test
  timing.spread = std::chrono::seconds(1);
  timing.settle = std::chrono::milliseconds(50);
  telemetry::Uploader up(
      *c,
      [&] {
        // Returns a copy of the shared pointer made under the lock, so the driver stays alive for
        // the upload after the lock is released.
        std::lock_guard lock(mu);
        return current;
      },
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
        cv.notify_all();
      },
      timing);

  c->Event("report", {{"note", "slow"}});
  up.Kick();  // no session yet: the round passes
  std::this_thread::sleep_for(300ms);
  // The server may not have created the uploads directory yet, and filesIn throws on a missing
  // one, so existence is tested first. Either state means that nothing was uploaded.
  EXPECT_FALSE(std::filesystem::exists(dir / "uploads") && !filesIn(dir / "uploads").empty());
  {
    std::lock_guard lock(mu);
    current = client.driver();
  }
  // The report from the round without a session is still waiting, so together with this event the
  // upload carries the two records that the log line names.
  c->Event("session_up", {{"ms", 5}});
  for (int i = 0; i < 5; i++) up.Kick();  // a burst: one upload
  {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so a line logged before this point is not missed.
    // The limit of 10 seconds turns a lost upload into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !logged.empty(); }));
  }
  // Gives a wrongly repeated upload time to appear. The checks below would then see a second log
  // line or a second file.
  std::this_thread::sleep_for(300ms);
  up.Stop();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(logged, std::vector<std::string>{"log upload: 2 records"});
  }
  EXPECT_EQ(filesIn(dir / "uploads").size(), 1u);
  EXPECT_TRUE(filesIn(c->logsDir()).empty());
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Stopping the upload task while its upload waits for a server that does not answer (the
// process is paused) closes the stream at once instead of waiting for the 60-second timer.
TEST(TelemetryChain, StoppingTheUploadTaskCutsAnUploadInFlight) {
  TempDir dir;
  const std::string serverPub = genkey(dir / "server.key");
  const std::string logPub = genkey(dir / "log.key");
  ChildProcess server;
  ASSERT_TRUE(
      server.Start(kProgram, {"serve", "-key-file", dir / "server.key", "-udp", "127.0.0.1:0",
                              "-tcp", "127.0.0.1:0", "-logs-dir", dir / "uploads"}));
  std::string udp;
  for (const std::string& l : server.WaitLines(2)) {
    if (l.starts_with("udp ")) udp = l.substr(4);
  }
  ASSERT_FALSE(udp.empty()) << server.Err();
  auto c = telemetry::Collector::Open(dir / "client", *crypto::DecodeKey(logPub)).value();
  c->SetEnabled(true);
  c->Event("report", {{"note", "stuck"}});
  Client client(udp, serverPub);
  ASSERT_TRUE(client.driver());
  std::mutex mu;
  std::vector<std::string> logged;
  telemetry::Uploader::Timing timing;
  timing.period = std::chrono::hours(1);
  timing.spread = std::chrono::seconds(1);
  timing.settle = std::chrono::milliseconds(10);
  // Held by pointer so that the test can destroy the uploader by hand before it stops the server.
  auto up = std::make_unique<telemetry::Uploader>(
      *c, [&] { return client.driver(); },
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
      },
      timing);
  // The pause must come after the handshake, which needs a live server, and before the kick. The
  // client can go on sending to the paused process but gets no answer.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  up->Kick();
  // Once the upload's stream is open, it writes and then waits for the reply.
  for (int i = 0; i < 500 && client.Streams() == 0; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(client.Streams(), 1);
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  up->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // A paused process cannot act on SIGTERM, so the server has to run again before the final Stop
  // can see it exit with 0.
  kill(server.pid(), SIGCONT);
  EXPECT_LT(took, 10s) << "Stop waited for the upload's own timer";
  {
    std::lock_guard lock(mu);
    // Cut while it waits for the reply ("telemetry: no reply: ...") or, on a slow machine,
    // while it still writes.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("log upload: ")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with("use of closed network connection")) << logged[0];
  }
  // Nothing was confirmed: the record stays for the next upload.
  EXPECT_EQ(filesIn(c->logsDir()).size(), 1u);
  up.reset();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the child
// process then reads a complete file. An existing file is replaced.
void writeBytes(const std::string& path, base::ByteView data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// What the logs command makes of files that are not what an upload leaves.
TEST(ServerLogsCommand, BadInputIsNamedAndTheRestStillPrinted) {
  TempDir dir;
  const crypto::Key pub = *crypto::DecodeKey(genkey(dir / "log.key"));
  auto seal = [&](const std::string& text) { return telemetry::SealRecord(text, pub).value(); };
  // Anyone can seal to the public key: a record that is not a JSON object, or holds a raw
  // newline, must not reach the output as it is.
  base::Bytes file;
  telemetry::AppendRecord(file, seal(R"({"k":"a","t":1})"));
  // Parsing fails at the second character: 'n' begins the literal null, so 'u' is expected where
  // 'o' stands. The text also holds a terminal escape sequence, which must not reach the output.
  telemetry::AppendRecord(file, seal("not json\n\x1b[2J"));
  telemetry::AppendRecord(file, seal("[1,2]"));
  // The raw newline lies between tokens, where JSON allows whitespace, so record 4 is valid. It is
  // printed re-encoded as {"k":"b","t":2} on one line and is absent from the errors.
  telemetry::AppendRecord(file, seal("{\"k\":\n\"b\",\"t\":2}"));
  telemetry::AppendRecord(file, base::Bytes(20, 7));  // shorter than a sealed box
  base::Bytes cut;
  telemetry::AppendRecord(cut, seal(R"({"k":"c","t":3})"));
  // Only the first 10 bytes of a sixth record are appended, so the file ends inside it. The
  // command reports this once, after counting the 5 complete records.
  file.insert(file.end(), cut.begin(), cut.begin() + 10);
  const std::string seg = dir / "mixed.seg";
  writeBytes(seg, file);
  testing_util::RunResult r = RunProgram(kProgram, {"logs", "-key-file", dir / "log.key", seg});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"k\":\"a\",\"t\":1}\n{\"k\":\"b\",\"t\":2}\n");
  EXPECT_EQ(lines(r.err),
            (std::vector<std::string>{
                seg + ": record 2: not a JSON event: invalid character 'o' in literal null "
                      "(expecting 'u')",
                seg + ": record 3: not a JSON event",
                seg + ": record 5: telemetry: record does not open with this key",
                seg + ": ends inside a record after 5 records"}));

  // A directory: its .seg files in name order, nothing else (not an upload still being
  // written); a missing file is named and the others still read.
  std::filesystem::create_directory(dir / "up");
  base::Bytes one, two;
  telemetry::AppendRecord(one, seal(R"({"k":"one"})"));
  telemetry::AppendRecord(two, seal(R"({"k":"two"})"));
  // The files are written in reverse name order, so the expected order cannot come from creation
  // time. The two files that should be skipped hold the same valid record as a.seg; reading either
  // would print "one" again.
  writeBytes(dir / "up/b.seg", two);
  writeBytes(dir / "up/a.seg", one);
  writeBytes(dir / "up/.c.seg.part", one);
  writeBytes(dir / "up/notes.txt", one);
  r = RunProgram(kProgram, {"logs", "-key-file", dir / "log.key", dir / "missing.seg", dir / "up"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"k\":\"one\"}\n{\"k\":\"two\"}\n");
  EXPECT_EQ(r.err, dir / "missing.seg" + ": No such file or directory\n");

  // Malformed command lines: status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"logs", dir / "up"},
        std::vector<std::string>{"logs", "-key-file", dir / "log.key"},
        std::vector<std::string>{"logs", "-key", dir / "log.key", dir / "up"}}) {
    // The three cases are a missing -key-file, no input path, and an unknown flag. Each must leave
    // standard output empty.
    r = RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "");
  }
  r = RunProgram(kProgram, {"logs", dir / "up"});
  // Only the first error line is compared. at(0) throws if there is none, which fails the test
  // instead of reading past the end.
  EXPECT_EQ(lines(r.err).at(0), "-key-file is required");
  // The command line is well formed and only the key file is absent, so the status is 1 and not 2.
  r = RunProgram(kProgram, {"logs", "-key-file", dir / "missing.key", dir / "up"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace mirvak
