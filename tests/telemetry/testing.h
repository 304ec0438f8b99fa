#pragma once

// Helpers of the telemetry tests: a temporary directory, a log key pair, a test clock, and
// reading back what a collector stored.

#include <dirent.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "telemetry/collector.h"
#include "telemetry/records.h"

namespace mirvak::telemetry::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-tel-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct LogKey {
  base::Bytes pub = base::Bytes(crypto_box_PUBLICKEYBYTES);
  base::Bytes priv = base::Bytes(crypto_box_SECRETKEYBYTES);
  LogKey() {
    if (sodium_init() < 0) std::abort();
    crypto_box_keypair(pub.data(), priv.data());
  }
};

// A wall clock that moves only when told.
class TestClock {
 public:
  explicit TestClock(std::int64_t unixSeconds) : t_(std::chrono::seconds(unixSeconds)) {}
  WallClock fn() {
    return [this] {
      std::lock_guard lock(mu_);
      return t_;
    };
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point t_;
};

inline base::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, base::ByteView data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The names in dir, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::uint64_t TotalSize(const std::string& dir) {
  std::uint64_t total = 0;
  for (const std::string& n : ListDir(dir)) total += std::filesystem::file_size(dir + "/" + n);
  return total;
}

// Every record of the segment files in dir, in order, raw.
inline std::vector<base::Bytes> RawRecords(const std::string& dir) {
  std::vector<base::Bytes> out;
  for (const std::string& n : ListDir(dir)) {
    const base::Bytes file = ReadBytes(dir + "/" + n);
    for (base::ByteView r : SplitSegment(file).records) out.emplace_back(r.begin(), r.end());
  }
  return out;
}

// Every record of the segment files in dir, opened with priv; an empty text for one that
// does not open.
inline std::vector<std::string> OpenedRecords(const std::string& dir, base::ByteView priv) {
  std::vector<std::string> out;
  for (const base::Bytes& r : RawRecords(dir)) {
    base::Result<std::string> text = OpenRecord(r, priv);
    out.push_back(text ? *text : std::string());
  }
  return out;
}

}  // namespace mirvak::telemetry::testing
