#pragma once

#include <sys/types.h>

#include "base/result.h"

namespace mirvak::platform {

// The effective uid of the process at the other end of a connected local stream socket, as
// the kernel recorded it when that process connected (darwin: LOCAL_PEERCRED, linux:
// SO_PEERCRED). Nothing the peer sends can change it. Fails with "peer credentials: <errno
// text>" when the kernel does not answer. Thread-safe.
base::Result<uid_t> PeerUid(int fd);

}  // namespace mirvak::platform
