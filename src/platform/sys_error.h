#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mirvak::platform {

// The system's text for an errno value, with a lower-case first letter as the rest of the
// daemon's messages ("no such file or directory"). Thread-safe.
std::string ErrnoText(int err);

// An error "<op> <path>: <errno text>", the shape of a failed file-system call
// ("open /etc/resolv.conf: no such file or directory").
base::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace mirvak::platform
