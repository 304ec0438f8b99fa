#pragma once

// What the server checks before it spends work on a first packet, without I/O: a replay cache
// of the message-1 ephemerals it has answered, and the share of handshake tokens and
// half-open places that each source address (an IPv6 /64) may take. Lives on the server's
// loop; no locks.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/time.h"

namespace mirvak::server {

// The part of a client address that counts as one source: an IPv4 address, or the /64 prefix
// of an IPv6 one (a single host commonly holds the whole /64). IPv4-mapped IPv6 addresses
// count as their IPv4 address.
using SourceKey = std::array<std::uint8_t, 9>;  // family byte, then up to 8 address bytes

// The source of an address given as 4 (IPv4) or 16 (IPv6) bytes; other sizes give the
// all-zero key.
SourceKey SourceOf(base::ByteView address);

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept;
};

// The ephemerals of recently answered message 1s. A captured message 1 sent again from
// another place (a forged source, a new TCP connection) would make the server answer, and
// create a session, for a client that is not there; an entry names the place that sent it
// first, which alone is answered again. Entries live for `window`; at most `capacity` are kept
// (the oldest go first).
class ReplayCache {
 public:
  static constexpr std::size_t kEphemeralSize = 32;
  ReplayCache(base::Duration window, std::size_t capacity)
      : window_(window), capacity_(capacity) {}

  // Whether message1's ephemeral was answered for a place other than `place` within the
  // window. Messages shorter than an ephemeral are never replays (they are refused anyway).
  bool Replayed(base::ByteView message1, const std::string& place, base::TimePoint now);
  // Records message1's ephemeral as answered for `place`.
  void Add(base::ByteView message1, const std::string& place, base::TimePoint now);
  std::size_t size() const { return byKey_.size(); }

 private:
  using Ephemeral = std::array<std::uint8_t, kEphemeralSize>;
  struct EphemeralHash {
    std::size_t operator()(const Ephemeral& e) const noexcept;
  };
  struct entry {
    std::string place;
    base::TimePoint at{};
  };
  void expire(base::TimePoint now);

  base::Duration window_;
  std::size_t capacity_;
  std::unordered_map<Ephemeral, entry, EphemeralHash> byKey_;
  std::deque<std::pair<base::TimePoint, Ephemeral>> order_;  // oldest first
};

// Handshake tokens and half-open places shared out per source, so that one source (a host,
// or a /64) cannot take what every other client needs. The global limits still apply on top.
class SourceShares {
 public:
  // rate: tokens a second per source (a burst of a tenth, at least 1); halfOpen: places per
  // source.
  SourceShares(double rate, int halfOpen) : rate_(rate), halfOpen_(halfOpen) {}

  // Takes a token of src's bucket; false when it has none left.
  bool TakeToken(const SourceKey& src, base::TimePoint now);
  // Whether src may open another half-open handshake.
  bool HalfOpenAvailable(const SourceKey& src) const;
  void Acquire(const SourceKey& src);
  void Release(const SourceKey& src);
  int HalfOpen(const SourceKey& src) const;
  // Sources with state (buckets not yet full again, or places held).
  std::size_t size() const { return sources_.size(); }

 private:
  struct source {
    double tokens = 0;
    base::TimePoint at{};
    int halfOpen = 0;
  };
  double burst() const;
  // Drops sources whose bucket is full again and that hold no place (done now and then, so the
  // table stays as large as the sources active in the last second or so).
  void sweep(base::TimePoint now);

  double rate_;
  int halfOpen_;
  std::unordered_map<SourceKey, source, SourceKeyHash> sources_;
  base::TimePoint sweptAt_{};
};

}  // namespace mirvak::server
