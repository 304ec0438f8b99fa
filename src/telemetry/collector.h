#pragma once

// The telemetry collector: events are scrubbed (scrub.h), encoded as JSON, sealed to the
// operator's log public key and appended to segment files under <dir>/logs, so that nothing
// on disk can be read by anyone but the operator. Segments stay within a size bound and are
// handed to the server by Upload. Recording is off until SetEnabled(true); turning it off
// deletes everything recorded. The collector also keeps the install ID, a random identifier
// renewed every 30 days.
//
// Files under dir:
//   logs/                 mode 0700, the segment files
//   logs/%020d.seg        mode 0600, named by the Unix time in nanoseconds at creation;
//                         records, each a 4-byte big-endian length and a sealed event
//   install_id            mode 0600, "<16 hex digits> <Unix seconds>\n"
// A sealed event is libsodium's anonymous sealed box of the event's JSON (the ephemeral
// X25519 public key, the Poly1305 tag, the XSalsa20 ciphertext): 48 bytes more than the JSON.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "telemetry/fields.h"

namespace mirvak::telemetry {

// Segment rotation size, the bound on all segments together, and the most bytes of
// segments that one upload reads.
inline constexpr std::uint64_t kSegmentSize = 256 * 1024;
inline constexpr std::uint64_t kMaxLogBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kMaxUploadBytes = 1024 * 1024;
// An install ID older than this is replaced.
inline constexpr std::chrono::seconds kInstallIDLifetime{30 * 24 * 3600};
// The longest record that an upload can carry (one datagram frame).
inline constexpr std::size_t kMaxRecord = 65535;

// The end of a telemetry Stream as Upload reports it when the reply line runs past its
// limit; Stream implementations return their own end-of-stream error, passed on unchanged.
inline const base::Error kEOF = base::Error::New("EOF");

// What Upload needs of the connection to the server. Blocking; Upload calls Read and Write
// from its own thread, and Close also from a timer thread while a Read or Write blocks,
// which must make that call fail.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends both directions; wakes a blocked Read or Write.
  virtual base::Error Close() = 0;
  // Ends the sending direction only.
  virtual base::Error CloseWrite() = 0;
  // Waits for at least one byte; the end of the stream is an error ("EOF").
  virtual base::Result<std::size_t> Read(base::MutableByteView buf) = 0;
  // Writes all of data or fails.
  virtual base::Error Write(base::ByteView data) = 0;
};

// Opens a stream to the server's "mirvak:logs".
using OpenStreamFunc = std::function<base::Result<std::unique_ptr<Stream>>()>;

// The wall clock; tests give their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct CollectorOptions {
  WallClock now;                                            // empty: the system clock
  base::Duration uploadTimeout = std::chrono::seconds(60);  // closes a hanging upload
};

// Thread-safe: any thread may call any operation; one mutex serialises them, and Upload
// holds it only while it lists the segments.
class Collector final : public Recorder {
 public:
  // Opens the collector for dir with the 32-byte log public key. Fails with
  // "telemetry: log key must be 32 bytes", or when <dir>/logs cannot be created (mode
  // 0700, parents too). The collector starts disabled with no info.
  static base::Result<std::unique_ptr<Collector>> Open(std::string dir, base::ByteView pub,
                                                       CollectorOptions opts = {});
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Turns recording on or off. Off also closes the open segment and deletes every segment.
  void SetEnabled(bool on);
  bool Enabled() const;
  // Cleans info and merges it into the facts added to every event (same names replaced,
  // nothing removed).
  void SetInfo(const Fields& info);
  // Records one event: the cleaned fields, then the info, then "k" (the kind as a label)
  // and "t" (Unix seconds). Does nothing while disabled; an event that cannot be encoded,
  // sealed or stored is dropped.
  void Event(std::string_view kind, const Fields& fields) override;
  // The install ID: the stored one while it is younger than 30 days, else a new one.
  std::string InstallID();
  // Always a new install ID.
  std::string ResetID();
  // Sends the stored records (at most about kMaxUploadBytes of segments) over a stream from
  // open: a header line {"id":...,"v":1}, then each record as a datagram frame; then waits
  // for the server's "ok N". Returns the number of records the server confirmed; the
  // segments sent are deleted only then. Disabled or nothing stored: 0 and no error.
  // Errors: open's error; a write error; "flow: datagram too large"; "telemetry: no
  // reply: %w"; "telemetry: server stored %q of %d". The stream is closed after
  // uploadTimeout whatever the state. Blocks; call it off any event loop.
  base::Result<std::uint64_t> Upload(const OpenStreamFunc& open);

  const std::string& dir() const { return dir_; }
  std::string logsDir() const { return dir_ + "/logs"; }

 private:
  Collector(std::string dir, base::ByteView pub, CollectorOptions opts);
  std::chrono::system_clock::time_point now() const;
  std::string installIDLocked(bool reset);
  void closeSegmentLocked();
  void appendLocked(base::ByteView record);
  bool openSegmentLocked();
  void trimLocked();
  std::vector<std::string> listSegments() const;

  const std::string dir_;
  base::Bytes pub_;
  const CollectorOptions opts_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  Fields info_;
  int seg_ = -1;
  std::uint64_t segSize_ = 0;
};

// The collector of a data directory, as the daemon and the engine open it: the log key is the
// client config's key text when it is not empty, else the fallback (the built-in key).
// Fails with "log key: %v" and the key decoder's error, or with Open's error.
base::Result<std::unique_ptr<Collector>> OpenLogs(const std::string& dir,
                                                  std::string_view configKey,
                                                  std::string_view fallbackKey,
                                                  CollectorOptions opts = {});

}  // namespace mirvak::telemetry
