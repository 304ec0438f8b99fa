#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mirvak::platform {

// Reads a whole file. Fails with "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `data` so that a reader (or a crash) sees either the old
// content or the new one, never a part: the data goes to a temporary file beside it, is
// flushed to disk and renamed over `path`. The new file gets `mode`. Fails with the failing
// step's "<op> <path>: <reason>"; the old file is then untouched.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `dir` and every missing parent with `mode` (masked by the process umask), as
// `mkdir -p`. An existing directory is fine. Fails with "mkdir <path>: <reason>".
base::Error MakeDirAll(const std::string& dir, mode_t mode);

}  // namespace mirvak::platform
