// The operator's JSON config file of `mirvak-server serve` on arbitrary bytes, read from a
// file as the server reads it. A refusal names the file and says why; a config that is read
// has relative paths resolved against the file's directory and refusal codes in range.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "settings.h"

namespace {

const std::string& configPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/mirvak-server-config-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl) + "/serve.json";
  }();
  return path;
}

bool codeOK(std::int64_t c) {
  return c == mirvak::app::ServeSettings::kCodeUnset || c == 0 || (c >= 5 && c <= 9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = configPath();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto s = mirvak::app::LoadServeConfig(path);
  if (!s) {
    if (s.error().Message().rfind("config " + path + ": ", 0) != 0) std::abort();
    return 0;
  }
  if (!codeOK(s->registerCode) || !codeOK(s->emergencyCode)) std::abort();
  const std::string dir = path.substr(0, path.rfind('/'));
  for (const std::string* p : {&s->keyFile, &s->answers, &s->logsDir}) {
    if (!p->empty() && (*p)[0] != '/') std::abort();  // relative paths were resolved
  }
  return 0;
}
