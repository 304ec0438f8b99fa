#pragma once

// Memory and descriptor budgets of the server's streams, without I/O: per session, per client
// key and server-wide. A new stream is admitted only while every level it counts against is
// under its budget; what it then uses (relay buffers, sockets) is charged as it is allocated.
// What a session's core holds (received bytes not yet read, bytes queued to send) is asked
// of the session when a stream is admitted. Lives on the server's loop; no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/time.h"
#include "crypto/key.h"

namespace mirvak::server {

struct BudgetLimits {
  std::int64_t session = 96LL << 20;  // bytes one session may hold
  std::int64_t key = 256LL << 20;     // bytes all sessions of one client key may hold
  std::int64_t server = 1LL << 30;    // bytes all sessions may hold
  // Stream sockets one client key, and all streams, may have open; 0: a quarter of the
  // process's descriptor limit per key, and the limit less an eighth (at least 64) kept for
  // listeners and handshakes for all.
  int descriptorsPerKey = 0;
  int descriptors = 0;
};

// What every admitted stream is counted as holding beyond its buffers (the stream's state,
// its coroutines), so that idle streams count too.
inline constexpr std::int64_t kStreamOverhead = 8 * 1024;

class Budget {
 public:
  struct state;
  // One session's account; streams hold it (shared) while they are served.
  class Account {
   public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    // Whether a new stream fits: the session, its key and the server each stay under their
    // budget with kStreamOverhead more. now paces the server-wide sum (taken afresh at most
    // every 100 ms). Admitted streams are counted until StreamEnded.
    bool AdmitStream(base::TimePoint now);
    void StreamEnded();
    // Relay buffers allocated and freed.
    void Charge(std::int64_t bytes);
    void Release(std::int64_t bytes);
    // A socket for a stream: false when the key or the server has none left to give.
    bool TakeDescriptor();
    void ReleaseDescriptor();
    // What this session holds now: its core's bytes, its relay buffers and its streams.
    std::int64_t Used() const;
    int Streams() const { return streams_; }
    const crypto::Key& key() const { return key_; }

   private:
    friend class Budget;
    Account(std::shared_ptr<state> s, const crypto::Key& key, std::function<std::int64_t()> held)
        : s_(std::move(s)), key_(key), held_(std::move(held)) {}
    std::shared_ptr<state> s_;
    crypto::Key key_;
    std::function<std::int64_t()> held_;
    std::int64_t relay_ = 0;
    int streams_ = 0;
    int descriptors_ = 0;
  };

  explicit Budget(BudgetLimits limits);
  // An account for a session of client key `key`; held tells what its core holds (0 when
  // empty or once the session is gone).
  std::shared_ptr<Account> Open(const crypto::Key& key, std::function<std::int64_t()> held);
  // Server-wide: bytes held (as of the last sum) and stream sockets open.
  std::int64_t Used(base::TimePoint now) const;
  int Descriptors() const;
  const BudgetLimits& limits() const;

 private:
  std::shared_ptr<state> s_;
};

// What the log uploads of one client key may store in a day: bytes of records and files.
// Days are counted from a key's first upload. Lives on the server's loop.
class UploadQuota {
 public:
  UploadQuota(std::int64_t bytesPerDay, int filesPerDay)
      : bytes_(bytesPerDay), files_(filesPerDay) {}
  // Takes bytes and files of key's quota; false (and nothing taken) when they do not fit.
  bool Take(const crypto::Key& key, std::int64_t bytes, int files, base::TimePoint now);

 private:
  struct used {
    base::TimePoint since{};
    std::int64_t bytes = 0;
    int files = 0;
  };
  std::int64_t bytes_;
  int files_;
  std::map<crypto::Key, used> used_;
};

}  // namespace mirvak::server
