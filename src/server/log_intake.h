#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace mirvak::server {

// LogIntake reads one telemetry upload as it arrives on a "mirvak:logs" stream: a header
// line (a JSON object with the install "id" and "v": 1, then a newline), then records, each
// behind a 2-byte big-endian length. Records are sealed to the operator's log key; the
// server keeps them as they are. Sans-I/O: feed bytes as they come, then Finish at the end
// of the stream. Lives on one thread.
class LogIntake {
 public:
  // Called with the install ID and each complete record.
  using Sink = std::function<void(const std::string& installID, base::ByteView record)>;
  explicit LogIntake(Sink sink) : sink_(std::move(sink)) {}

  // Consumes bytes; fails on a malformed header (the stream should then be reset).
  base::Error Feed(base::ByteView data);
  // At the end of the stream: the number of records stored, or an error when the upload
  // ended inside the header or inside a record.
  base::Result<std::uint64_t> Finish();
  // The reply line the client expects: "ok N\n".
  static std::string Reply(std::uint64_t stored) { return "ok " + std::to_string(stored) + "\n"; }

  static constexpr std::size_t kMaxHeader = 4096;

 private:
  base::Error parseHeader();

  Sink sink_;
  bool haveHeader_ = false;
  std::string header_;
  std::string installID_;
  base::Bytes pending_;  // bytes of an incomplete frame
  std::uint64_t stored_ = 0;
};

}  // namespace mirvak::server
