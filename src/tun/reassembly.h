#pragma once

// Joins the IP fragments of UDP datagrams that the machine's programs send larger than the
// TUN's MTU (the kernel fragments them; RFC 791 for IPv4, RFC 8200 4.5 for IPv6). Every
// fragment is hostile input: the memory held is bounded (datagrams in progress and their
// bytes), a datagram that is not complete within its time is forgotten, and one whose
// fragments overlap is dropped whole (RFC 5722), as is one that would exceed what IP
// carries. Sans-I/O: `now` comes with every fragment, stale entries go when the next
// fragment comes (no timer of its own). Lives on the stack's thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/time.h"
#include "tun/packet.h"

namespace mirvak::tun {

struct ReassemblyLimits {
  std::size_t datagrams = 64;      // in progress at once; the oldest goes for a new one
  std::size_t bytes = 1 << 20;     // fragment data held over all of them
  base::Duration timeout = std::chrono::seconds(30);
};

struct ReassemblyCounters {
  std::uint64_t joined = 0;     // datagrams completed
  std::uint64_t expired = 0;    // forgotten incomplete (time-out, or room for newer ones)
  std::uint64_t overlaps = 0;   // dropped for overlapping or inconsistent fragments
  std::uint64_t oversize = 0;   // dropped for exceeding the largest IP datagram
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblyLimits l = {}) : lim_(l) {}

  // One fragment (ip.fragment set; ip as ParseIp made it from packet). Returns the whole
  // datagram as one unfragmented IP packet (a plain IPv4 header of 20 bytes or an IPv6
  // header of 40 with no extension headers, then the transport) once its last missing
  // piece came; nothing otherwise.
  std::optional<base::Bytes> Add(const IpPacket& ip, base::TimePoint now);

  std::size_t inProgress() const { return entries_.size(); }
  std::size_t bytesHeld() const { return held_; }
  const ReassemblyCounters& counters() const { return counters_; }

 private:
  struct Key {
    bool v6;
    IpAddr src, dst;
    std::uint8_t protocol;
    std::uint32_t id;
    bool operator<(const Key& o) const;
  };
  struct Entry {
    base::TimePoint first;
    std::map<std::size_t, base::Bytes> parts;  // by offset
    std::size_t total = 0;                     // data length, known once the last came
    std::size_t have = 0;                      // data bytes held
    std::list<Key>::iterator age;
  };
  void erase(std::map<Key, Entry>::iterator it);
  void expire(base::TimePoint now);

  ReassemblyLimits lim_;
  std::map<Key, Entry> entries_;
  std::list<Key> order_;  // oldest first
  std::size_t held_ = 0;
  ReassemblyCounters counters_;
};

}  // namespace mirvak::tun
