// The saved-DNS file that a crashed run leaves in the data directory, on arbitrary bytes,
// restored into a resolver file as the daemon does at start-up. Whatever the saved file
// holds, the resolver file afterwards has only its own other lines and nameserver lines
// whose value is one IP address: no text of the saved file becomes a line of its own.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/dns.h"
#include "platform/fake_command_runner.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/mirvak-saved-dns-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(),
                                                                static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isAddress(const std::string& word) {
  unsigned char buf[16];
  std::string w = word.substr(0, word.find('%'));
  return ::inet_pton(AF_INET, w.c_str(), buf) == 1 || ::inet_pton(AF_INET6, w.c_str(), buf) == 1;
}

constexpr std::string_view kResolv = "# kept\nsearch example.test\nnameserver 1.1.1.1\noptions edns0\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string resolv = scratchDir() + "/resolv.conf";
  const std::string saved = scratchDir() + "/dns-saved.json";
  writeFile(resolv, kResolv);
  // The input names the resolver file where a service name stands, so entries reach it.
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at; (at = text.find("@R")) != std::string::npos;) text.replace(at, 2, resolv);
  writeFile(saved, text);
  mirvak::platform::ResolvConfDns dns(resolv, std::make_shared<mirvak::platform::FakeCommandRunner>(), {});
  mirvak::platform::restoreSavedDNS(dns, saved, {});

  std::istringstream lines(readFile(resolv));
  for (std::string line; std::getline(lines, line);) {
    if (line == "# kept" || line == "search example.test" || line == "options edns0") continue;
    if (line.rfind("nameserver ", 0) != 0 || !isAddress(line.substr(11))) std::abort();
  }
  ::unlink(saved.c_str());
  return 0;
}
