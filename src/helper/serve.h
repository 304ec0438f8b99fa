#pragma once

namespace mirvak::helper {

// Runs the daemon for the permitted desktop user `uid`: creates the data directory, restores
// DNS settings left by an earlier run, opens the control socket and serves it until the
// process is killed. Paths come from the platform defaults, overridden by the environment
// variables MIRVAK_HELPER_SOCKET, MIRVAK_DATA_DIR and (linux) MIRVAK_RESOLV_CONF. A failure
// during start-up is a fatal log line (exit status 1). Call once, from the main thread.
[[noreturn]] void Serve(int uid);

}  // namespace mirvak::helper
