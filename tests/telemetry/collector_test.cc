// The collector on disk: sealing, segments and their bound, turning recording off, the
// install ID.
#include "telemetry/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "base/codec.h"
#include "base/json.h"
#include "telemetry/scrub.h"
#include "testing.h"

namespace mirvak::telemetry {
namespace {

using testing::ListDir;
using testing::LogKey;
using testing::OpenedRecords;
using testing::RawRecords;
using testing::TempDir;
using testing::TestClock;

// Unix seconds. Records and the install ID file carry this value as it is; segment names carry it
// in nanoseconds, padded to 20 digits.
constexpr std::int64_t kT0 = 1767000000;

// Opens a collector on dir; a null clock leaves the default time source in place. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Collector> open(const TempDir& dir, const LogKey& key, TestClock* clock) {
  CollectorOptions opts;
  if (clock != nullptr) opts.now = clock->fn();
  base::Result<std::unique_ptr<Collector>> c = Collector::Open(dir.path(), key.pub, opts);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Gives the permission bits, or 0 when the path cannot be examined, which no expected mode here
// equals. The mask keeps the set-ID and sticky bits, so a comparison with 0700 also fails if one
// of those is set.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CollectorTest, OpenChecksTheKeyAndMakesTheLogsDirectory) {
  TempDir dir;
  const LogKey key;
  // One byte short of a full key; the length has to be refused before anything is sealed with it.
  base::Result<std::unique_ptr<Collector>> bad =
      Collector::Open(dir.path(), base::ByteView(key.pub).first(31));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "telemetry: log key must be 32 bytes");

  // Neither a nor a/b exists yet, so Open has to create the parents as well, and the data
  // directory must be as private as the logs directory in it.
  base::Result<std::unique_ptr<Collector>> c = Collector::Open(dir / "a/b", key.pub);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(modeOf(dir / "a/b/logs"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  // Recording starts switched off; the other tests have to call SetEnabled before their events are
  // stored.
  EXPECT_FALSE((*c)->Enabled());

  // A regular file stands where a directory is needed, so creating the logs directory below it
  // fails and the system's reason must reach the caller.
  testing::WriteBytes(dir / "file", base::AsBytes("x"));
  base::Result<std::unique_ptr<Collector>> onFile = Collector::Open(dir / "file", key.pub);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "mkdir " + (dir / "file") + ": Not a directory");
}

TEST(CollectorTest, OpenLogsTakesTheConfigsKeyElseTheFallback) {
  const LogKey config, fallback;
  const std::string configText = base::Base64URLEncode(config.pub);
  const std::string fallbackText = base::Base64URLEncode(fallback.pub);
  // A config key that is not empty decides alone, even when it is unusable: "abcd" decodes to 3
  // bytes and fails although a good fallback is present. The fallback counts only when the config
  // key is empty.
  struct Case {
    std::string configKey, fallbackKey;
    const LogKey* opens;  // null: the open fails
    std::string err;
  } cases[] = {
      {configText, fallbackText, &config, ""},
      {"", fallbackText, &fallback, ""},
      {"", "", nullptr, "log key: key must be 32 bytes, got 0"},
      {"abcd", fallbackText, nullptr, "log key: key must be 32 bytes, got 3"},
      {"ab=d", fallbackText, nullptr, "log key: illegal base64 data at input byte 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.configKey + " / " + k.fallbackKey);
    TempDir dir;
    base::Result<std::unique_ptr<Collector>> c = OpenLogs(dir.path(), k.configKey, k.fallbackKey);
    if (!k.opens) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), k.err);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Message();
    (*c)->SetEnabled(true);
    (*c)->Event("start", {});
    // A record opens only with the private key that belongs to its sealing key, so reading it with
    // k.opens shows which of the two was chosen.
    const std::vector<std::string> texts = OpenedRecords((*c)->logsDir(), k.opens->priv);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0], "");
  }
}

TEST(CollectorTest, SealedRecordsOpenWithThePrivateKeyOnly) {
  TempDir dir;
  const LogKey key, other;
  TestClock clock(kT0);
  auto c = open(dir, key, &clock);
  c->SetEnabled(true);
  // These fields are merged into each later record. The expected texts show that an unknown name
  // is left out and that the value of os is cut from the @ sign on, with the blank before it kept.
  c->SetInfo({{"app", "1.2.3"},
              {"os", "macOS 14.1 @ host.example.com"},
              {"model", "Mac14,2"},
              {"bogus", "dropped"}});
  // Covers a clash and two kinds of scrubbing: app keeps the value from SetInfo, the address in
  // err becomes [ip] while its port stays, and host does not appear at all.
  c->Event("session_up", {{"ms", 120},
                          {"paths", 2},
                          {"app", "replaced by the info"},
                          {"err", "dial 10.0.0.1:443 <x> & y"},
                          {"host", "secret.example.com"}});
  clock.Advance(std::chrono::seconds(5));
  // The event name is scrubbed like a value, so it is stored as "oops".
  c->Event("oops@10.9.8.7", {});

  // One segment, named by the creation time in nanoseconds, owner only.
  const std::vector<std::string> names = ListDir(c->logsDir());
  ASSERT_EQ(names, std::vector<std::string>{"01767000000000000000.seg"});
  EXPECT_EQ(modeOf(c->logsDir() + "/" + names[0]), 0600u);

  const std::string want0 =
      R"({"app":"1.2.3","err":"dial [ip]:443 \u003cx\u003e \u0026 y","k":"session_up",)"
      R"("model":"Mac14,2","ms":120,"os":"macOS 14.1 ","paths":2,"t":1767000000})";
  const std::string want1 =
      R"({"app":"1.2.3","k":"oops","model":"Mac14,2","os":"macOS 14.1 ","t":1767000005})";
  const std::vector<base::Bytes> raw = RawRecords(c->logsDir());
  ASSERT_EQ(raw.size(), 2u);
  // Sealing adds a fixed number of bytes, so the length of a record follows exactly from its text.
  EXPECT_EQ(raw[0].size(), want0.size() + kSealOverhead);
  EXPECT_EQ(OpenedRecords(c->logsDir(), key.priv), (std::vector<std::string>{want0, want1}));
  for (const base::Bytes& r : raw) {
    EXPECT_FALSE(OpenRecord(r, other.priv)) << "opened with another key";
    // A changed byte anywhere, or a cut, and the record no longer opens.
    base::Bytes flipped = r;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(OpenRecord(flipped, key.priv));
    EXPECT_FALSE(OpenRecord(base::ByteView(r).first(r.size() - 1), key.priv));
  }
  // Nothing of the text is on disk in the clear.
  const base::Bytes file = testing::ReadBytes(c->logsDir() + "/" + names[0]);
  const std::string_view text = base::AsText(file);
  for (const char* clear : {"session_up", "1.2.3", "Mac14", "oops"}) {
    EXPECT_EQ(text.find(clear), std::string_view::npos) << clear;
  }

  // The same event twice: fresh ephemeral keys, different bytes, the same text.
  c->Event("x", {});
  c->Event("x", {});
  const std::vector<base::Bytes> more = RawRecords(c->logsDir());
  // The first two records are those from above; indexes 2 and 3 are the pair of equal events.
  ASSERT_EQ(more.size(), 4u);
  EXPECT_NE(more[2], more[3]);
  EXPECT_EQ(OpenRecord(more[2], key.priv).value(), OpenRecord(more[3], key.priv).value());
}

TEST(CollectorTest, DisabledRecordsNothingAndTurningOffDeletesEverything) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key, nullptr);
  c->Event("start", {{"transports", "udp"}});
  EXPECT_TRUE(ListDir(c->logsDir()).empty());
  bool opened = false;
  // With recording off and nothing stored, Upload succeeds with a count of 0 and must not even
  // call the function that opens the stream.
  base::Result<std::uint64_t> n = c->Upload([&]() -> base::Result<std::unique_ptr<Stream>> {
    opened = true;
    return base::Error::New("must not open");
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(opened);

  c->SetEnabled(true);
  // Enough to fill several segments.
  for (int i = 0; i < 100; i++) c->Event("report", {{"note", std::string(8000, 'n')}});
  // The notes alone come to 800,000 bytes. Several files are needed so that turning off is seen to
  // delete finished segments as well as the one being written.
  ASSERT_GT(ListDir(c->logsDir()).size(), 2u);
  c->SetEnabled(false);
  EXPECT_FALSE(c->Enabled());
  EXPECT_TRUE(ListDir(c->logsDir()).empty());
  // Only the contents go; the directory stays, with its mode unchanged.
  EXPECT_EQ(modeOf(c->logsDir()), 0700u);
  c->Event("stop", {});
  EXPECT_TRUE(ListDir(c->logsDir()).empty());

  // The segment in use was deleted, so recording has to begin a new one, which holds just the new
  // event.
  c->SetEnabled(true);
  c->Event("start", {});
  EXPECT_EQ(RawRecords(c->logsDir()).size(), 1u);
}

TEST(CollectorTest, SegmentsStayWithinTheBound) {
  TempDir dir;
  const LogKey key;
  TestClock clock(kT0);  // a clock that stands still: names must still sort in order
  auto c = open(dir, key, &clock);
  c->SetEnabled(true);
  const std::string note(8000, 'n');
  // The note plus 200 bytes of room for everything else that a record takes on disk.
  const std::uint64_t recordBound = note.size() + 200;
  std::vector<std::string> firstNames;
  // 900 notes of 8000 bytes are 7.2 MB, enough to pass the bound and force old segments out. The
  // count field numbers the events for the check at the end.
  for (int i = 0; i < 900; i++) {
    c->Event("report", {{"note", note}, {"count", i}});
    const std::uint64_t total = testing::TotalSize(c->logsDir());
    // Checked after every event, since the bound must hold throughout the run. The total may
    // exceed kMaxLogBytes by at most one segment and one record.
    ASSERT_LE(total, kMaxLogBytes + kSegmentSize + recordBound) << "after event " << i;
    if (i == 0) firstNames = ListDir(c->logsDir());
  }
  const std::vector<std::string> names = ListDir(c->logsDir());
  for (const std::string& n : names) {
    EXPECT_LE(std::filesystem::file_size(c->logsDir() + "/" + n), kSegmentSize + recordBound);
  }
  // The oldest segments went, the total stayed close to the bound, and what is left is the
  // newest events without a gap.
  EXPECT_NE(names.front(), firstNames.front());
  // The lower limit catches trimming that removes more than it needs to.
  EXPECT_GT(testing::TotalSize(c->logsDir()), kMaxLogBytes - kSegmentSize - recordBound);
  const std::vector<std::string> texts = OpenedRecords(c->logsDir(), key.priv);
  ASSERT_FALSE(texts.empty());
  // -1 means no record has been seen yet: how many events were trimmed is not fixed, so the first
  // count found is accepted and each later one must be one higher.
  std::int64_t expect = -1;
  for (const std::string& t : texts) {
    base::Result<base::json::Value> v = base::json::Parse(t);
    ASSERT_TRUE(v) << t.substr(0, 80);
    const std::int64_t count = (*v)["count"].get<std::int64_t>();
    if (expect >= 0) {
      EXPECT_EQ(count, expect);
    }
    expect = count + 1;
  }
  // The last record read was therefore event 899, the newest.
  EXPECT_EQ(expect, 900);
}

TEST(CollectorTest, TrimRemovesTheOldestUntilWithinTheBound) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key, nullptr);
  // Segments left by an earlier run: 3 MiB and 3 MiB.
  const base::Bytes three(3 << 20, 0);
  // These small numbers sort before a name made from the present time, so 1 is the oldest segment
  // and 2 the next. Together they exceed the bound, while one of them with the new event fits.
  testing::WriteBytes(c->logsDir() + "/00000000000000000001.seg", three);
  testing::WriteBytes(c->logsDir() + "/00000000000000000002.seg", three);
  testing::WriteBytes(c->logsDir() + "/notes.txt", three);  // not a segment: not counted
  c->SetEnabled(true);
  c->Event("start", {});
  const std::vector<std::string> names = ListDir(c->logsDir());
  // What remains is segment 2, the segment with the new event, and the text file, which sorts last
  // because digits come before letters.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "00000000000000000002.seg");
  EXPECT_EQ(names[2], "notes.txt");
}

TEST(CollectorTest, EventsThatCannotBeStoredOrUploadedAreDropped) {
  TempDir dir;
  const LogKey key;
  auto c = open(dir, key, nullptr);
  c->SetEnabled(true);
  // Too large for one upload frame.
  Value many = Value::array();
  // 2000 strings of 64 characters make more than 128,000 bytes of JSON in a single event.
  for (int i = 0; i < 2000; i++) many.push_back(std::string(64, 'a' + i % 26));
  c->Event("stats", {{"transports", many}});
  // Not a number JSON can hold.
  c->Event("stats", {{"rtt_ms", std::nan("")}});
  // The infinity sits inside an array, so looking at top-level values alone would not find it.
  c->Event("stats", {{"paths", Value::array({INFINITY})}});
  // Event reports no failure to its caller; that nothing was stored is the only sign of a drop.
  EXPECT_TRUE(RawRecords(c->logsDir()).empty());
  // The same event name and field with an ordinary number is stored, so the value was the cause
  // and earlier drops do not block later events.
  c->Event("stats", {{"rtt_ms", 1.5}});
  EXPECT_EQ(RawRecords(c->logsDir()).size(), 1u);
}

// Returns a copy, because AsText only views the bytes of b, which end with this function.
std::string readText(const std::string& path) {
  const base::Bytes b = testing::ReadBytes(path);
  return std::string(base::AsText(b));
}

TEST(CollectorTest, InstallIDRenewsAfter30Days) {
  TempDir dir;
  const LogKey key;
  TestClock clock(kT0);
  auto c = open(dir, key, &clock);
  const std::string id1 = c->InstallID();
  ASSERT_EQ(id1.size(), 16u);
  EXPECT_EQ(id1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readText(dir / "install_id"), id1 + " " + std::to_string(kT0) + "\n");
  EXPECT_EQ(modeOf(dir / "install_id"), 0600u);

  // One second short of the lifetime the ID is kept; the next second makes its age equal to the
  // lifetime, and that already renews it.
  clock.Advance(kInstallIDLifetime - std::chrono::seconds(1));
  EXPECT_EQ(c->InstallID(), id1);
  clock.Advance(std::chrono::seconds(1));
  const std::string id2 = c->InstallID();
  EXPECT_NE(id2, id1);
  // The new ID is stamped with the time of its renewal, so its own lifetime starts from there.
  const std::int64_t t2 = kT0 + kInstallIDLifetime.count();
  EXPECT_EQ(readText(dir / "install_id"), id2 + " " + std::to_string(t2) + "\n");
  EXPECT_EQ(c->InstallID(), id2);

  // A reset replaces the ID at once, whatever its age, and the replacement must be the one that
  // later calls return.
  const std::string id3 = c->ResetID();
  EXPECT_NE(id3, id2);
  EXPECT_EQ(c->InstallID(), id3);
}

TEST(CollectorTest, InstallIDFileIsKeptOnlyWhenWellFormedAndYoung) {
  const std::string t = std::to_string(kT0);
  struct Case {
    std::string file;
    // True: the ID in the file is returned and the file stays byte for byte as it was. False: a
    // new ID is made and the file is rewritten with the current time.
    bool kept;
  } cases[] = {
      {"0123456789abcdef " + t + "\n", true},
      {"  0123456789abcdef " + t + "  \n\n", true},                         // white space trimmed
      {"0123456789abcdef " + std::to_string(kT0 + 86400) + "\n", true},     // future: valid
      {"0123456789abcdef +" + t + "\n", true},                              // a sign is a number
      {"ZZZZZZZZZZZZZZZZ " + t + "\n", true},                               // any 16 bytes
      {"0123456789abcdef " + std::to_string(kT0 - 2592000) + "\n", false},  // 30 days old
      {"0123456789abcdef\n", false},                                        // no time
      {"0123456789abcdef \n", false},                                       // empty time
      {"0123456789abcdef  " + t + "\n", false},                             // two blanks
      {"0123456789abcdef x\n", false},
      {"0123456789abcdef 99999999999999999999\n", false},  // not 64-bit
      {"0123456789abcdef -9223372036854775808\n", false},  // long ago
      {"0123456789abcde " + t + "\n", false},              // 15 bytes
      {"0123456789abcdef0 " + t + "\n", false},            // 17 bytes
      {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    TempDir dir;
    const LogKey key;
    TestClock clock(kT0);
    auto c = open(dir, key, &clock);
    // Written after Open, so InstallID has to look at the file when it is called and not rely on
    // what was there at opening.
    testing::WriteBytes(dir / "install_id", base::AsBytes(k.file));
    const std::string id = c->InstallID();
    if (k.kept) {
      const std::string_view f = k.file;
      // Skips leading blanks: in the second case the ID begins at index 2.
      EXPECT_EQ(id, f.substr(f.find_first_not_of(' '), 16));
      EXPECT_EQ(readText(dir / "install_id"), k.file);
    } else {
      EXPECT_EQ(id.size(), 16u);
      // The clock has not moved since kT0, so the new time is t, even where the old file held
      // another one.
      EXPECT_EQ(readText(dir / "install_id"), id + " " + t + "\n");
    }
  }
}

}  // namespace
}  // namespace mirvak::telemetry
