/*
 * Maps errno values to the errors the route code compares against, and picks the network backend
 * when compiled: darwin's on Apple systems, linux's everywhere else.
 */
#include "platform/net_backend.h"

#include <cerrno>

#include "platform/sys_error.h"
#if defined(__APPLE__)
#include "platform/darwin_net.h"
#else
#include "platform/linux_net.h"
#endif

namespace mirvak::platform {

base::Error ErrnoError(int err) {
  if (err == EEXIST) return kFileExists;
  if (err == ESRCH) return kNoSuchProcess;
  return base::Error::New(ErrnoText(err));
}

std::unique_ptr<NetBackend> MakeSystemNet(std::shared_ptr<CommandRunner> runner) {
#if defined(__APPLE__)
  return std::make_unique<DarwinNet>(std::move(runner), MakeDarwinSys());
#else
  return std::make_unique<LinuxNet>(std::move(runner));
#endif
}

NetBackend& SystemNet() {
  // The released pointer is never deleted, so no destructor runs at exit under a thread still
  // using the backend.
  static NetBackend* net = MakeSystemNet(std::make_shared<ProcessRunner>()).release();
  return *net;
}

}  // namespace mirvak::platform
