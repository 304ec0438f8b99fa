/*
 * Asks the kernel, with one getsockopt call per system, who is at the other end of a local socket;
 * a refused call and an answer of unexpected shape both become errors with the same prefix.
 */
#include "platform/peer_cred.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#if defined(__APPLE__)
#include <sys/ucred.h>
#include <sys/un.h>
#endif

#include "platform/sys_error.h"

namespace mirvak::platform {

namespace {
base::Error credError(int err) {
  return base::Error::New("peer credentials: " + ErrnoText(err));
}
}  // namespace

base::Result<uid_t> PeerUid(int fd) {
#if defined(__APPLE__)
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) return credError(errno);
  // The call succeeded, so errno says nothing here; a different length or struct version means the
  // uid field cannot be relied on.
  if (len != sizeof cred || cred.cr_version != XUCRED_VERSION) return credError(EINVAL);
  return cred.cr_uid;
#elif defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return credError(errno);
  if (len != sizeof cred) return credError(EINVAL);
  return cred.uid;
#else
#error "peer credentials: unsupported system"
#endif
}

}  // namespace mirvak::platform
