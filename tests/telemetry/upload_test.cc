// Upload against a peer on the far end of a socket pair that reads the upload as the server
// does (the header line, then datagram frames) and answers as each case says.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/json.h"
#include "flow/frame.h"
#include "telemetry/collector.h"
#include "testing.h"

namespace mirvak::telemetry {
namespace {

using testing::ListDir;
using testing::LogKey;
using testing::RawRecords;
using testing::TempDir;

// A blocking Stream over one end of a socket pair.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  base::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked read or write; the fd goes with the object
    return {};
  }
  base::Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  base::Result<std::size_t> Read(base::MutableByteView buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::New(std::string("read: ") + std::strerror(errno));
      if (n == 0) return kEOF;
      return static_cast<std::size_t>(n);
    }
  }
  base::Error Write(base::ByteView data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Error::New(std::string("write: ") + std::strerror(errno));
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

// The server's end: reads the whole upload, then answers. The answer is made from the
// number of records read; nullopt closes without a word. With holdFor set, it waits that long
// (or until the client goes away) before answering.
class Peer {
 public:
  using Answer = std::function<std::optional<std::string>(std::size_t records)>;
  explicit Peer(Answer answer, std::chrono::milliseconds holdFor = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_ = fds[0];
    thread_ = std::thread(
        [this, fd = fds[1], answer = std::move(answer), holdFor] { serve(fd, answer, holdFor); });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }
  // The opener that Upload gets; it may be called once.
  OpenStreamFunc Opener() {
    return [this]() -> base::Result<std::unique_ptr<Stream>> {
      return std::unique_ptr<Stream>(new SocketStream(client_));
    };
  }
  void Wait() { thread_.join(); }
  std::string header;
  std::vector<base::Bytes> records;
  bool partialFrame = false;

 private:
  void serve(int fd, const Answer& answer, std::chrono::milliseconds holdFor) {
    base::Bytes all;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    const auto nl = std::find(all.begin(), all.end(), std::uint8_t{'\n'});
    if (nl != all.end()) {
      header.assign(all.begin(), nl);
      flow::FrameReader frames;
      frames.Feed(base::ByteView(all).subspan(static_cast<std::size_t>(nl - all.begin()) + 1));
      while (auto f = frames.Next()) records.emplace_back(f->begin(), f->end());
      partialFrame = frames.Partial();
    }
    if (holdFor.count() > 0) {
      // Only a hang-up wakes this: the client closing the stream entirely.
      pollfd p{fd, 0, 0};
      (void)::poll(&p, 1, static_cast<int>(holdFor.count()));
    }
    if (std::optional<std::string> a = answer(records.size())) {
      (void)::send(fd, a->data(), a->size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  int client_ = -1;
  std::thread thread_;
};

Peer::Answer okCount() {
  return [](std::size_t n) { return "ok " + std::to_string(n) + "\n"; };
}

std::unique_ptr<Collector> open(const TempDir& dir, const LogKey& key, CollectorOptions opts = {}) {
  base::Result<std::unique_ptr<Collector>> c = Collector::Open(dir.path(), key.pub, opts);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  (*c)->SetEnabled(true);
  return std::move(*c);
}

TEST(UploadTest, SendsEveryRecordAndDeletesThemOnTheServersCount) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key);
  for (int i = 0; i < 5; i++) c->Event("stats", {{"count", i}});
  const std::vector<base::Bytes> stored = RawRecords(c->logsDir());
  ASSERT_EQ(stored.size(), 5u);

  Peer peer(okCount());
  base::Result<std::uint64_t> n = c->Upload(peer.Opener());
  peer.Wait();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(peer.header, R"({"id":")" + c->InstallID() + R"(","v":1})");
  EXPECT_EQ(peer.records, stored);  // the sealed bytes as they were on disk
  EXPECT_FALSE(peer.partialFrame);
  EXPECT_TRUE(ListDir(c->logsDir()).empty());

  // The next event starts a new segment, and the next upload carries only it.
  c->Event("stop", {});
  Peer second(okCount());
  base::Result<std::uint64_t> again = c->Upload(second.Opener());
  second.Wait();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 1u);
  // Nothing stored: nothing opened.
  bool opened = false;
  base::Result<std::uint64_t> none = c->Upload([&]() -> base::Result<std::unique_ptr<Stream>> {
    opened = true;
    return base::Error::New("unused");
  });
  EXPECT_TRUE(none && *none == 0);
  EXPECT_FALSE(opened);
}

TEST(UploadTest, FailuresKeepEverySegment) {
  struct Case {
    const char* name;
    Peer::Answer answer;
    std::string err;
  } cases[] = {
      {"count short", [](std::size_t) { return std::string("ok 3\n"); },
       R"(telemetry: server stored "ok 3" of 4)"},
      {"refusal", [](std::size_t) { return std::string("err disk full \n"); },
       R"(telemetry: server stored "err disk full" of 4)"},
      {"control characters quoted", [](std::size_t) { return std::string("\tno\x01\n"); },
       R"(telemetry: server stored "no\x01" of 4)"},
      {"no reply", [](std::size_t) { return std::nullopt; }, "telemetry: no reply: EOF"},
      {"reply without newline", [](std::size_t) { return std::string("ok 4"); },
       "telemetry: no reply: EOF"},
      {"reply longer than 64 bytes",
       [](std::size_t) { return "ok 4" + std::string(70, ' ') + "\n"; },
       "telemetry: no reply: EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const LogKey key;
    auto c = open(dir, key);
    for (int i = 0; i < 4; i++) c->Event("stats", {{"count", i}});
    const std::vector<base::Bytes> before = RawRecords(c->logsDir());
    const std::vector<std::string> names = ListDir(c->logsDir());
    Peer peer(k.answer);
    base::Result<std::uint64_t> n = c->Upload(peer.Opener());
    peer.Wait();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), k.err);
    EXPECT_EQ(peer.records.size(), 4u);
    EXPECT_EQ(ListDir(c->logsDir()), names);
    EXPECT_EQ(RawRecords(c->logsDir()), before);
    // The next upload sends the same records again, and this time they are confirmed.
    Peer retry(okCount());
    base::Result<std::uint64_t> again = c->Upload(retry.Opener());
    retry.Wait();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, 4u);
    EXPECT_EQ(retry.records, before);
  }
}

TEST(UploadTest, AServerThatNeverAnswersIsCutOffByTheTimer) {
  TempDir dir;
  const LogKey key;
  CollectorOptions opts;
  opts.uploadTimeout = std::chrono::milliseconds(200);
  auto c = open(dir, key, opts);
  c->Event("start", {});
  // The peer would confirm after 20 s, unless the client closes the stream first.
  Peer peer(okCount(), std::chrono::seconds(20));
  base::Result<std::uint64_t> n = c->Upload(peer.Opener());
  ASSERT_FALSE(n) << "the upload waited for the late answer";
  EXPECT_EQ(n.error().Message(), "telemetry: no reply: EOF");
  peer.Wait();
  EXPECT_EQ(RawRecords(c->logsDir()).size(), 1u);
}

TEST(UploadTest, ACutOffLastRecordIsLeftOutAndDeletedWithItsFile) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key);
  base::Bytes file;
  std::vector<base::Bytes> sealed;
  for (const char* text : {R"({"k":"a","t":1})", R"({"k":"b","t":2})", R"({"k":"c","t":3})"}) {
    sealed.push_back(SealRecord(text, key.pub).value());
  }
  AppendRecord(file, sealed[0]);
  AppendRecord(file, sealed[1]);
  base::Bytes third;
  AppendRecord(third, sealed[2]);
  file.insert(file.end(), third.begin(), third.begin() + 30);  // a crash during the write
  testing::WriteBytes(c->logsDir() + "/00000000000000000001.seg", file);
  Peer peer(okCount());
  base::Result<std::uint64_t> n = c->Upload(peer.Opener());
  peer.Wait();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(peer.records, (std::vector<base::Bytes>{sealed[0], sealed[1]}));
  EXPECT_TRUE(ListDir(c->logsDir()).empty());
}

TEST(UploadTest, OneUploadReadsSegmentsUntilOneMebibyteIsPassed) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key);
  int i = 0;
  while (ListDir(c->logsDir()).size() < 6)
    c->Event("report", {{"note", std::string(8000, 'n')}, {"count", i++}});
  const std::vector<std::string> names = ListDir(c->logsDir());
  // Which files the first upload takes: up to and including the one that passes 1 MiB.
  std::size_t take = 0, records = 0;
  std::uint64_t total = 0;
  while (take < names.size() && total <= kMaxUploadBytes) {
    const base::Bytes f = testing::ReadBytes(c->logsDir() + "/" + names[take++]);
    total += f.size();
    records += SplitSegment(f).records.size();
  }
  ASSERT_LT(take, names.size());
  Peer peer(okCount());
  base::Result<std::uint64_t> n = c->Upload(peer.Opener());
  peer.Wait();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, records);
  EXPECT_EQ(
      ListDir(c->logsDir()),
      std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(take), names.end()));
}

TEST(UploadTest, ErrorsBeforeTheReply) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key);
  // An opener that fails: its error, untouched files.
  c->Event("start", {});
  base::Result<std::uint64_t> n = c->Upload(
      []() -> base::Result<std::unique_ptr<Stream>> { return base::Error::New("no session"); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "no session");
  EXPECT_EQ(RawRecords(c->logsDir()).size(), 1u);

  // A record too large for a frame (written by something else): "flow: datagram too large".
  base::Bytes big;
  AppendRecord(big, base::Bytes(70000, 1));
  testing::WriteBytes(c->logsDir() + "/00000000000000000001.seg", big);
  Peer peer([](std::size_t) { return std::nullopt; });
  n = c->Upload(peer.Opener());
  peer.Wait();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "flow: datagram too large");
  EXPECT_EQ(ListDir(c->logsDir()).size(), 2u);
}

TEST(UploadTest, SegmentsWithoutRecordsAreRemovedWithoutAnUpload) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key);
  testing::WriteBytes(c->logsDir() + "/00000000000000000001.seg", base::Bytes{});
  testing::WriteBytes(c->logsDir() + "/00000000000000000002.seg", base::Bytes{0, 0});
  bool opened = false;
  base::Result<std::uint64_t> n = c->Upload([&]() -> base::Result<std::unique_ptr<Stream>> {
    opened = true;
    return base::Error::New("unused");
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(ListDir(c->logsDir()).empty());
}

}  // namespace
}  // namespace mirvak::telemetry
