// logs: opens uploaded telemetry segment files with the log private key and prints one JSON
// event per line.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands.h"
#include "flags.h"
#include "keys.h"
#include "telemetry/records.h"

namespace mirvak::app {
namespace {

// The segment files of a directory in name order; upload files still being written (hidden
// ".NAME.part") are left out.
base::Result<std::vector<std::string>> segmentsIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::New(dir + ": " + std::strerror(errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(".seg")) continue;
    out.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<base::Bytes> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New(path + ": " + std::strerror(errno));
  base::Bytes out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Error::New(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Prints the events of one file; false when any part of it could not be read.
bool printFile(const std::string& path, const crypto::Key& key) {
  base::Result<base::Bytes> data = readFile(path);
  if (!data) {
    WriteLine(stderr, data.error().Message());
    return false;
  }
  bool ok = true;
  const telemetry::SegmentRecords split = telemetry::SplitSegment(*data);
  for (std::size_t i = 0; i < split.records.size(); i++) {
    const std::string where = path + ": record " + std::to_string(i + 1);
    base::Result<std::string> text = telemetry::OpenRecord(split.records[i], key);
    if (!text) {
      WriteLine(stderr, where + ": " + text.error().Message());
      ok = false;
      continue;
    }
    // Anyone can seal to the public key: print only well-formed events, re-encoded, so that
    // a record can neither break the one-event-per-line output nor reach the terminal raw.
    base::Result<base::json::Value> ev = base::json::Parse(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!ev || !ev->is_object()) {
      WriteLine(stderr, where + ": not a JSON event" + (ev ? "" : ": " + ev.error().Message()));
      ok = false;
      continue;
    }
    WriteLine(stdout, base::json::Encode(*ev));
  }
  if (split.truncated) {
    WriteLine(stderr, path + ": ends inside a record after " +
                          std::to_string(split.records.size()) + " records");
    ok = false;
  }
  return ok;
}

}  // namespace

int Logs(const Args& args) {
  std::string keyFile;
  FlagSet fs("logs");
  fs.String("key-file", &keyFile, "the telemetry log private key file (x25519)", "path");
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return kExitUsage;
    case FlagSet::Outcome::kOK:
      break;
  }
  if (keyFile.empty()) return usageError(fs, "-key-file is required");
  if (fs.Args().empty()) return usageError(fs, "a segment file or directory is required");
  base::Result<crypto::Key> key = ReadSecret(keyFile);
  if (!key) return failure(key.error().Message());

  bool ok = true;
  for (std::string_view arg : fs.Args()) {
    const std::string path(arg);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      base::Result<std::vector<std::string>> files = segmentsIn(path);
      if (!files) {
        WriteLine(stderr, files.error().Message());
        ok = false;
        continue;
      }
      for (const std::string& f : *files) ok = printFile(f, *key) && ok;
    } else {
      ok = printFile(path, *key) && ok;
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  return ok ? 0 : kExitFailure;
}

}  // namespace mirvak::app
