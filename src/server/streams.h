#pragma once

// Serving one stream that a client opened: its destination text decides what the server
// connects. "host:port" is a TCP connection relayed both ways with half-closes; "udp:host:port"
// a UDP flow in datagram frames; "icmp:a.b.c.d" an echo flow; "mirvak:name" a request answered
// from the answers file, and "mirvak:logs" the log upload.
//
// Refusals reset the stream: kResetNotAllowed for destinations the exit-node policy keeps
// out, kResetUnreachable for destinations that do not parse, resolve or connect, code 4 for
// clients whose key is not listed, and the configured codes 5 to 9 for requests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "server/answers.h"
#include "server/budget.h"
#include "server/destination.h"
#include "session/stream.h"

namespace mirvak::server {

class EchoMux;
class Resolver;

// Reset code for every stream of a client whose key is not listed.
inline constexpr std::uint64_t kResetNotListed = 4;
// The most request bytes read before a request is answered.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

// What a stream's service needs to know; shared by all streams of the server.
struct StreamPolicy {
  Answers answers;
  Rewrites rewrites;
  bool allowPrivate = false;
  std::string logsDir;
  base::Duration connectTimeout = std::chrono::seconds(10);
  base::Duration flowIdle = std::chrono::seconds(120);
  base::LogFunc Logf;
  // Where the log uploads' file work (writes, fsync, rename) runs, off the loop; null: on it.
  std::shared_ptr<asio::thread_pool> files;
  // Looks up destination names (null: the system's resolver, one name at a time), each
  // within resolveTimeout.
  std::shared_ptr<Resolver> resolver;
  base::Duration resolveTimeout = std::chrono::seconds(5);
  // The shared raw ICMP socket of echo flows (where there are no unprivileged ones); null:
  // such flows are refused.
  std::shared_ptr<EchoMux> echo;
  // What each client key's uploads may store in a day; null: no bound.
  std::shared_ptr<UploadQuota> quota;
};

// The most record bytes of one log upload (each record counted with its 4-byte length): what
// a client's collector can hold (5 MiB of segments and the newest segment of 256 KiB) with
// room to spare. A longer upload is reset and nothing of it is kept.
inline constexpr std::uint64_t kMaxUploadBytes = 6 * 1024 * 1024;

// Logs a session's refused streams for the operator: the reset code and the kind of refusal,
// never the destination (the user's business), each code at most once per session. Lives on
// the session's loop.
class RefusalLog {
 public:
  explicit RefusalLog(base::LogFunc logf) : logf_(std::move(logf)) {}
  // Logs "stream refused: code <code> (<kind>)" unless this code was logged before.
  void Note(std::uint64_t code, std::string_view kind);

 private:
  base::LogFunc logf_;
  std::set<std::uint64_t> seen_;
};

// Serves st until it ends. refusals (may be null): where a reset that refused it is noted.
// notListed: the client's key is not listed (only "mirvak:register"
// and "mirvak:version" are served then). account (may be null: no budgets): the session's,
// which admits the stream (else it is reset with kResetOverBudget) and is charged with its
// relay buffers and sockets. Runs on the session's loop.
asio::awaitable<void> ServeStream(asio::any_io_executor ex, std::shared_ptr<session::Stream> st,
                                  std::shared_ptr<const StreamPolicy> policy, bool notListed,
                                  std::shared_ptr<Budget::Account> account = nullptr,
                                  std::shared_ptr<RefusalLog> refusals = nullptr);

// When a TCP relay writes what it gathered from a stream to the destination. The first bytes
// after a quiet spell (no write for `delay`) go out at once, so an interactive exchange waits
// for nothing; while bytes keep coming they are written once `bytes` are gathered or `delay`
// after the previous write, whichever comes first, so a bulk transfer costs one write per
// gather instead of one per packet batch.
class WriteGather {
 public:
  WriteGather(std::size_t bytes, base::Duration delay) : bytes_(bytes), delay_(delay) {}
  // When `held` bytes gathered by now must be written (now or earlier: at once).
  base::TimePoint FlushAt(std::size_t held, base::TimePoint now) const {
    if (held >= bytes_ || !wrote_ || now - last_ >= delay_) return now;
    return last_ + delay_;
  }
  // A write ended at `now`.
  void Wrote(base::TimePoint now) {
    last_ = now;
    wrote_ = true;
  }

 private:
  std::size_t bytes_;
  base::Duration delay_;
  base::TimePoint last_{};
  bool wrote_ = false;
};

// A safe file name for an install ID taken from the network: letters, digits, '-' and '_',
// at most 64 of them; anything else gives "unknown".
std::string InstallFileName(const std::string& installID);

// Where one log upload is kept: every upload gets a file of its own in dir, named
// "<install>-<16 hex digits>.seg" (InstallFileName), holding each record behind its 4-byte
// big-endian length. The file appears only once the whole upload has been written, so a
// failed or concurrent upload never leaves a partial or interleaved file. Add only buffers;
// Flush and Commit do the file work (on any one thread at a time).
class UploadFile {
 public:
  explicit UploadFile(std::string dir) : dir_(std::move(dir)) {}
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Whether records are kept at all (a directory was given).
  bool keeping() const { return !dir_.empty(); }
  // Buffers one record (the first names the file).
  void Add(const std::string& installID, base::ByteView record);
  // Bytes buffered and not yet written.
  std::size_t pending() const { return buf_.size(); }
  // Writes what is buffered (creating the file under its temporary name first); the error is
  // also remembered for Commit.
  base::Error Flush();
  // Writes out what is left and puts the file in place. Returns the number of records kept
  // (0 without a directory), or the error that lost any of them (nothing is kept then).
  base::Result<std::uint64_t> Commit();
  // The final path of a committed upload (empty before).
  const std::string& path() const { return final_; }

 private:
  base::Error flush();
  std::string dir_, tmp_, final_, name_;
  int fd_ = -1;
  base::Bytes buf_;
  base::Error err_;
  std::uint64_t stored_ = 0;
};

}  // namespace mirvak::server
