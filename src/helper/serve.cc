#include "helper/serve.h"

#include <cstdio>
#include <cstdlib>

namespace mirvak::helper {

// Start-up sequence under construction; the control socket follows in the next commits.
[[noreturn]] void Serve(int uid) {
  std::fprintf(stderr, "mirvak-mac-helper: serve for uid %d is not available yet\n", uid);
  std::exit(1);
}

}  // namespace mirvak::helper
