/*
 * Stores events as sealed records in segment files and uploads them in batches. Event cleans the
 * fields, adds the shared info, encodes and seals the result and appends it to the open segment;
 * when that one is full a new one is started and the oldest files above the size bound are
 * deleted. Upload closes the open segment, then reads and sends the files without holding the
 * lock, and deletes them once the server's reply confirms the record count. Methods ending in
 * Locked expect the caller to hold mu_, which guards the enabled flag, the info, the open
 * descriptor and its size.
 */
#include "telemetry/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/strconv.h"
#include "crypto/key.h"
#include "flow/frame.h"
#include "telemetry/records.h"
#include "telemetry/scrub.h"

namespace mirvak::telemetry {
namespace {

constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMaxReplyLine = 64;

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Creates path and its missing parents with mode; an existing directory is fine.
base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New(sysError("mkdir", path, ENOTDIR));
  }
  const std::size_t slash = path.find_last_of('/');
  // The recursion ends at a path whose only slash is the leading one ("/a") or that has none.
  if (slash != std::string::npos && slash > 0) {
    if (base::Error e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Error::New(sysError("mkdir", path, errno));
  }
  return {};
}

// Reads a whole file; nullopt when it cannot be read.
std::optional<base::Bytes> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::Bytes out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // The part already read is dropped: passed on as a whole file, it could lead Upload to
      // delete records that it had not sent.
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, base::ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, so a descriptor that takes nothing cannot keep the loop
    // spinning.
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A base-10 signed 64-bit number with an optional sign and nothing else.
bool parseInt64(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // 2^63, the magnitude of INT64_MIN, which is one more than the largest positive value.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot pass kLimit. With v = 922337203685477580, the digit 8
    // gives exactly kLimit and is accepted, while 9 lowers the quotient to 922337203685477579 and
    // is refused.
    if (v > (kLimit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v == kLimit) return false;
  // Negating as unsigned avoids signed overflow: for v = 2^63 the result is again 2^63, which
  // converts to INT64_MIN.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Whether the reply line reads "ok N" with N == want: "ok", optional blanks, a decimal
// number (anything after it is ignored).
bool replyConfirms(std::string_view line, std::uint64_t want) {
  if (!line.starts_with("ok")) return false;
  line.remove_prefix(2);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::size_t digits = 0;
  // The sign is counted so that it reaches parseInt64 with the digits. "ok 12 x" yields "12"; "ok"
  // alone or "ok -" yields no number and fails; "ok -1" parses but is refused below, before the
  // cast could turn it into a huge count.
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) digits = 1;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') digits++;
  std::int64_t n = 0;
  if (!parseInt64(line.substr(0, digits), n)) return false;
  return n >= 0 && static_cast<std::uint64_t>(n) == want;
}

// Go's encoder refuses NaN and infinities; such an event is dropped.
bool encodable(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const Value& el : v) {
      // One bad value at any depth rejects the whole event.
      if (!encodable(el)) return false;
    }
  }
  return !v.is_binary();
}

// The segment files' names ("*.seg" in dir), in name order.
std::vector<std::string> segmentNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > 4 && n.ends_with(".seg")) names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, while trimming takes the front as the oldest and openSegmentLocked
  // takes the back as the newest.
  std::sort(names.begin(), names.end());
  return names;
}

// The nanosecond count of a name made by segmentName, or -1.
std::int64_t segmentTime(std::string_view name) {
  // 20 digits and the 4 characters of ".seg".
  if (name.size() != 24 || !name.ends_with(".seg")) return -1;
  std::int64_t v = 0;
  return parseInt64(name.substr(0, 20), v) ? v : -1;
}

std::string segmentName(std::int64_t ns) {
  char buf[32];
  // Padding with zeros makes text order equal to number order; without it "9.seg" would sort after
  // "10.seg". The largest 64-bit value has 19 digits, so 20 places are enough.
  std::snprintf(buf, sizeof buf, "%020lld.seg", static_cast<long long>(ns));
  return buf;
}

// Closes a stream when the upload takes longer than its time limit.
class Watchdog {
 public:
  Watchdog(Stream& s, base::Duration limit)
      : thread_([this, &s, limit] {
          std::unique_lock lock(mu_);
          // The wait returns false when the limit passes with done_ still unset. Close then runs
          // under mu_, so the destructor cannot finish before Close has returned.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) (void)s.Close();
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the mutex keeps the notification from slipping in between the
      // thread's test of done_ and its sleep. The join that follows guarantees that the stream is
      // no longer used once the watchdog is gone.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Must stay the last member: the thread starts during construction and uses the mutex, the
  // condition variable and the flag at once.
  std::thread thread_;
};

// Writes through a buffer of kWriteBuffer bytes.
class BufferedWriter {
 public:
  explicit BufferedWriter(Stream& s) : s_(s) { buf_.reserve(kWriteBuffer); }
  base::Bytes& buffer() { return buf_; }
  // A threshold, not a cap: a frame is appended whole before the size is tested, so the buffer may
  // exceed kWriteBuffer by part of a frame.
  base::Error MaybeFlush() { return buf_.size() >= kWriteBuffer ? Flush() : base::Error{}; }
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error e = s_.Write(buf_);
    buf_.clear();
    return e;
  }

 private:
  Stream& s_;
  base::Bytes buf_;
};

}  // namespace

Collector::Collector(std::string dir, base::ByteView pub, CollectorOptions opts)
    : dir_(std::move(dir)), pub_(pub.begin(), pub.end()), opts_(std::move(opts)) {}

Collector::~Collector() {
  std::lock_guard lock(mu_);
  closeSegmentLocked();
}

base::Result<std::unique_ptr<Collector>> Collector::Open(std::string dir, base::ByteView pub,
                                                         CollectorOptions opts) {
  if (pub.size() != crypto_box_PUBLICKEYBYTES) {
    return base::Error::New("telemetry: log key must be 32 bytes");
  }
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return base::Error::New("telemetry: libsodium cannot start");
  if (base::Error e = mkdirAll(dir + "/logs", 0700)) return e;
  return std::unique_ptr<Collector>(new Collector(std::move(dir), pub, std::move(opts)));
}

std::chrono::system_clock::time_point Collector::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

void Collector::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
  if (on) return;
  // Closed before the files are deleted, so that an event recorded after switching on again opens
  // a new file instead of writing to an unlinked one.
  closeSegmentLocked();
  std::error_code ec;
  // This removes the directory itself as well. It is made again at once because openSegmentLocked
  // creates files but no directories.
  std::filesystem::remove_all(logsDir(), ec);
  (void)mkdirAll(logsDir(), 0700);
}

bool Collector::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Collector::SetInfo(const Fields& info) {
  Fields clean = Clean(info);
  std::lock_guard lock(mu_);
  for (auto& [k, v] : clean) info_[k] = std::move(v);
}

void Collector::Event(std::string_view kind, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  Fields ev = Clean(fields);
  // Later assignments win: info replaces event fields of the same name, and "k" and "t" replace
  // both.
  for (const auto& [k, v] : info_) ev[k] = v;
  ev["k"] = cleanLabel(kind);
  // floor rounds towards the past even before 1970: -0.5 s becomes -1, where a plain cast would
  // give 0.
  ev["t"] = static_cast<std::int64_t>(
      std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count());
  for (const auto& [k, v] : ev) {
    if (!encodable(v)) return;
  }
  const std::string json = base::json::Encode(base::json::SortedObject(ev));
  // A record that no upload could carry would block every later upload: drop it now.
  if (json.size() + kSealOverhead > kMaxRecord) return;
  base::Result<base::Bytes> sealed = SealRecord(json, pub_);
  if (!sealed) return;
  appendLocked(*sealed);
}

// Harmless when nothing is open. With seg_ at -1 the next appendLocked starts a new segment.
void Collector::closeSegmentLocked() {
  if (seg_ >= 0) ::close(seg_);
  seg_ = -1;
  segSize_ = 0;
}

bool Collector::openSegmentLocked() {
  closeSegmentLocked();
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  // Names must sort in order of creation even when the clock stands still or steps back:
  // trimming removes the segments that sort first.
  const std::vector<std::string> names = listSegments();
  if (!names.empty()) {
    const std::int64_t last = segmentTime(names.back());
    // With the newest file named 1000 and the clock at 990, the new one is named 1001. A name that
    // does not parse gives -1 and leaves the clock's value as it is; the INT64_MAX test keeps the
    // addition from overflowing.
    if (last >= 0 && ns <= last && last < INT64_MAX) ns = last + 1;
  }
  const std::string path = logsDir() + "/" + segmentName(ns);
  seg_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (seg_ < 0) return false;
  segSize_ = 0;
  // Runs after the new file exists, so that this file is the last in name order and is the one
  // trimming spares.
  trimLocked();
  return true;
}

void Collector::appendLocked(base::ByteView record) {
  // The size is tested before the write, so a record is not split between segments and a segment
  // may end past kSegmentSize: one holding 262143 bytes still takes another whole record.
  if (seg_ < 0 || segSize_ >= kSegmentSize) {
    if (!openSegmentLocked()) return;
  }
  base::Bytes buf;
  buf.reserve(4 + record.size());
  AppendRecord(buf, record);
  // One write, so that a crash leaves at most a cut-off last record.
  ssize_t w;
  do {
    w = ::write(seg_, buf.data(), buf.size());
  } while (w < 0 && errno == EINTR);
  segSize_ += buf.size();
}

std::vector<std::string> Collector::listSegments() const { return segmentNames(logsDir()); }

void Collector::trimLocked() {
  const std::vector<std::string> names = listSegments();
  std::vector<std::uint64_t> sizes(names.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); i++) {
    struct stat st {};
    if (::stat((logsDir() + "/" + names[i]).c_str(), &st) == 0) {
      sizes[i] = static_cast<std::uint64_t>(st.st_size);
    }
    total += sizes[i];
  }
  // Deletes from the oldest on until the total fits. The bound i + 1 < names.size() spares the
  // newest file, which is the one just opened for writing. A file whose stat failed counts as 0
  // bytes.
  for (std::size_t i = 0; total > kMaxLogBytes && i + 1 < names.size(); i++) {
    ::unlink((logsDir() + "/" + names[i]).c_str());
    total -= sizes[i];
  }
}

std::string Collector::InstallID() {
  std::lock_guard lock(mu_);
  return installIDLocked(false);
}

std::string Collector::ResetID() {
  std::lock_guard lock(mu_);
  return installIDLocked(true);
}

// Returns the stored ID when the file parses, the ID has 16 characters and its age is under the
// limit. In every other case, or on reset, it makes a new ID and tries to store it with the
// current time.
std::string Collector::installIDLocked(bool reset) {
  const std::string path = dir_ + "/install_id";
  const std::int64_t nowSec =
      std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  if (!reset) {
    if (std::optional<base::Bytes> data = readFile(path)) {
      const std::string_view text = trimSpace(base::AsText(*data));
      const std::size_t blank = text.find(' ');
      std::int64_t made = 0;
      if (blank != std::string_view::npos && parseInt64(text.substr(blank + 1), made)) {
        const std::string_view id = text.substr(0, blank);
        // A time in the future counts as valid.
        std::int64_t age = 0;
        // On overflow the age takes the extreme on its true side: a hugely negative time counts as
        // expired, a hugely positive one as young. Without overflow, now = 1000 and made = 5000
        // give -4000, which is under the limit, so the ID is kept.
        if (__builtin_sub_overflow(nowSec, made, &age)) age = made < 0 ? INT64_MAX : INT64_MIN;
        if (age < kInstallIDLifetime.count() && id.size() == 16) return std::string(id);
      }
    }
  }
  // 8 bytes give the 16 hex digits that the length test above expects.
  base::Bytes raw(8);
  base::SecureRandom(raw);
  const std::string id = base::HexEncode(raw);
  const std::string line = id + " " + std::to_string(nowSec) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode passed to open applies just to a file that it creates; fchmod also sets it on one
  // that was already there.
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    (void)writeAll(fd, base::AsBytes(line));
    ::close(fd);
  }
  return id;
}

base::Result<std::uint64_t> Collector::Upload(const OpenStreamFunc& open) {
  std::vector<std::string> names;
  std::string installID;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return std::uint64_t{0};
    // Later events go to a new segment, so the files listed next no longer grow while they are
    // read without the lock, and deleting them after the upload loses no newer record.
    closeSegmentLocked();
    names = listSegments();
    installID = installIDLocked(false);
  }
  if (names.empty()) return std::uint64_t{0};

  // Read whole files up to the upload bound; a file that cannot be read stays for later.
  std::vector<std::string> uploaded;
  // The views in records point into these buffers, so contents has to live until the last frame
  // has been appended.
  std::vector<base::Bytes> contents;
  std::vector<base::ByteView> records;
  std::uint64_t total = 0;
  contents.reserve(names.size());
  for (const std::string& name : names) {
    const std::string path = logsDir() + "/" + name;
    std::optional<base::Bytes> data = readFile(path);
    if (!data) continue;
    contents.push_back(std::move(*data));
    const base::Bytes& b = contents.back();
    // A record cut short by a crash during a write is left out.
    SegmentRecords split = SplitSegment(b);
    records.insert(records.end(), split.records.begin(), split.records.end());
    uploaded.push_back(path);
    total += b.size();
    // Tested after the file is added, because files are sent and deleted whole. Four files of
    // 262200 bytes make 1048800, just over the bound of 1048576, and the loop stops there.
    if (total > kMaxUploadBytes) break;
  }
  auto removeUploaded = [&uploaded] {
    for (const std::string& p : uploaded) ::unlink(p.c_str());
  };
  // Files without a complete record are deleted without opening a stream, as there is nothing to
  // send from them.
  if (records.empty()) {
    removeUploaded();
    return std::uint64_t{0};
  }

  // Calling an empty std::function would throw, so a missing opener becomes an ordinary error.
  base::Result<std::unique_ptr<Stream>> opened = open ? open() : base::Error::New("no stream");
  if (!opened) return opened.error();
  std::unique_ptr<Stream> stream = std::move(*opened);
  // Locals are destroyed in reverse order, and each return below relies on it: the watchdog's
  // thread is joined first, then closer closes the stream, then the stream is freed. After a
  // timeout Close is therefore called twice.
  struct Closer {
    Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};
  Watchdog watchdog(*stream, opts_.uploadTimeout);

  BufferedWriter w(*stream);
  base::json::Value header = base::json::Value::object();
  header["id"] = installID;
  header["v"] = 1;
  const std::string headerLine = base::json::Encode(header) + "\n";
  // The header goes into the same buffer as the frames, so it leaves with the first flush and not
  // in a write of its own.
  w.buffer().assign(headerLine.begin(), headerLine.end());
  for (base::ByteView r : records) {
    if (base::Error e = flow::AppendFrame(w.buffer(), r)) return e;
    if (base::Error e = w.MaybeFlush()) return e;
  }
  if (base::Error e = w.Flush()) return e;
  // Ends just the sending side, after the last flush; the reply still has to come in on the other.
  if (base::Error e = stream->CloseWrite()) return e;

  std::string line;
  std::uint8_t buf[kMaxReplyLine];
  for (;;) {
    // Each read asks for no more than the room left, so line holds at most 64 bytes: after 60, the
    // next read takes up to 4. A newline as the 64th byte is still found, since the search comes
    // before this test.
    if (line.size() >= kMaxReplyLine) return base::Wrapf("telemetry: no reply", kEOF);
    base::Result<std::size_t> n =
        stream->Read(base::MutableByteView(buf, kMaxReplyLine - line.size()));
    if (!n) return base::Wrapf("telemetry: no reply", n.error());
    line.append(reinterpret_cast<const char*>(buf), *n);
    const std::size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  // The server must confirm the exact count. On a mismatch, as on every earlier error, the files
  // stay, so a later upload can send the same records again.
  if (!replyConfirms(line, records.size())) {
    return base::Error::New("telemetry: server stored " + base::Quote(trimSpace(line)) + " of " +
                            std::to_string(records.size()));
  }
  removeUploaded();
  return static_cast<std::uint64_t>(records.size());
}

base::Result<std::unique_ptr<Collector>> OpenLogs(const std::string& dir,
                                                  std::string_view configKey,
                                                  std::string_view fallbackKey,
                                                  CollectorOptions opts) {
  // The fallback stands in for an empty key only; a configured key that does not decode is an
  // error and does not fall back.
  const std::string_view text = configKey.empty() ? fallbackKey : configKey;
  base::Result<crypto::Key> key = crypto::DecodeKey(text);
  if (!key) return base::Wrapf("log key", key.error());
  return Collector::Open(dir, *key, std::move(opts));
}

}  // namespace mirvak::telemetry
