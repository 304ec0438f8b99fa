#include "helper/serve.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "helper/daemon.h"

namespace mirvak::helper {

namespace {
// Room for the connection limit: launchd starts daemons with only 256 descriptors.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = 4096;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}
}  // namespace

[[noreturn]] void Serve(int uid) {
  // A client that goes away before its answer is written must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the daemon does (its data directory, the socket's owner, routes and DNS)
  // needs root: say so before a first step fails with a less telling permission error.
  if (::geteuid() != 0) base::Fatal("serve must run as root (it changes routes, DNS and interfaces)");
  raiseDescriptorLimit();

  Daemon daemon(DefaultOptions(uid));
  if (base::Error err = daemon.Start()) base::Fatal(err.Message());
  base::Error err = daemon.Run();
  base::Fatal(err ? err.Message() : std::string("control socket closed"));
}

}  // namespace mirvak::helper
