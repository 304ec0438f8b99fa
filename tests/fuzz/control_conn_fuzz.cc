// The daemon's control socket as a local client reaches it: the real ControlSocket on a
// socket file of its own, served on its own thread, and up to four connections at once whose
// bytes arrive in the pieces the input chooses. Reached: partial reads, a request that ends
// without a newline, the line limit, the limit on bytes pending for all connections, and the
// deadline. Every connection that sent something and ended its request in time gets exactly
// one answer: one JSON object on one line, members sorted; one that sent nothing gets none.
// No system command is run.
//
// Input: one header byte (0x7f: the first connection waits out the deadline), then records of
// [connection byte][length byte][length bytes]; the connection byte's low two bits pick the
// connection, bit 2 ends its request (shutdown of its writing side) after the bytes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "helper/control_socket.h"
#include "helper/helper.h"
#include "platform/fake_command_runner.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "control_conn: %s\n", what);
    std::abort();
  }
}

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxPending = 6000;
constexpr auto kDeadline = std::chrono::milliseconds(1000);

struct Fixture {
  std::shared_ptr<mirvak::platform::FakeCommandRunner> runner =
      std::make_shared<mirvak::platform::FakeCommandRunner>();
  mirvak::helper::Helper helper{mirvak::helper::HelperDeps{
      "/nonexistent", std::make_shared<mirvak::platform::NetworksetupDns>(runner), {}}};
  std::string dir, path;
  std::unique_ptr<mirvak::helper::ControlSocket> sock;

  Fixture() {
    char tmpl[] = "/tmp/mirvak-control-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    path = dir + "/control.sock";
    mirvak::helper::ControlSocketOptions o;
    o.socketPath = path;
    o.uid = static_cast<int>(::getuid());
    o.deadline = kDeadline;
    o.maxLineBytes = kMaxLine;
    o.maxConnections = 16;
    o.maxPendingBytes = kMaxPending;
    sock = std::make_unique<mirvak::helper::ControlSocket>(o, helper);
    check(!sock->Listen(), "listen");
    std::thread([s = sock.get()] { (void)s->Run(); }).detach();
  }
};

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  return fd;
}

// Everything the daemon writes until it closes (or `limit` passes).
std::string readAll(int fd, int limitMs) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void checkAnswer(const std::string& a) {
  check(!a.empty() && a.back() == '\n' && a.find('\n') == a.size() - 1, "not one line");
  auto doc = mirvak::base::json::Parse(a);
  check(doc.ok() && doc->is_object(), "not a JSON object");
  std::string prev;
  bool first = true;
  for (const auto& [k, v] : doc->items()) {
    check(first || prev < k, "members not sorted");
    prev = k;
    first = false;
  }
}

struct Conn {
  int fd = -1;
  std::size_t sent = 0;
  bool ended = false;  // the request was ended (newline or end of stream) before the deadline
  bool newline = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fx = new Fixture;
  if (size < 1) return 0;
  const bool waitOut = data[0] == 0x7f;  // rarely: it takes the deadline's second
  Conn conns[4];
  for (auto& c : conns) c.fd = dial(fx->path);
  std::size_t i = 1;
  while (i + 2 <= size) {
    Conn& c = conns[data[i] & 3];
    const bool end = data[i] & 4;
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const std::string_view bytes(reinterpret_cast<const char*>(data + i + 2), n);
    i += 2 + n;
    if (c.ended) continue;
    if (n > 0) {
      // The daemon may already have answered and closed: a refused write is fine.
      ssize_t w = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w > 0) c.sent += static_cast<std::size_t>(w);
      if (bytes.find('\n') != std::string_view::npos) c.newline = true;
    }
    if (end) {
      ::shutdown(c.fd, SHUT_WR);
      c.ended = true;
    }
  }
  // Every connection but the one that waits out the deadline ends its request now.
  for (std::size_t k = 0; k < 4; k++) {
    if (waitOut && k == 0) continue;
    if (!conns[k].ended) ::shutdown(conns[k].fd, SHUT_WR);
    conns[k].ended = true;
  }
  for (std::size_t k = 0; k < 4; k++) {
    Conn& c = conns[k];
    const bool late = waitOut && k == 0;
    const std::string a = readAll(c.fd, 5000);
    ::close(c.fd);
    if (late) {
      // Past the deadline nothing is written; a line or a limit may have been answered
      // before it.
      if (!a.empty()) checkAnswer(a);
      continue;
    }
    if (c.sent == 0) {
      check(a.empty(), "an answer to nothing");
      continue;
    }
    checkAnswer(a);
  }
  check(fx->runner->Calls().empty(), "a system command was run");
  return 0;
}
