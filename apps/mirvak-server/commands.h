#pragma once

// The commands of mirvak-server. Each takes the arguments after its name and returns the
// process exit status: 0 success, 1 a failure (the message on standard error), 2 a malformed
// command line (the message and the flag list on standard error).

#include <string_view>
#include <vector>

namespace mirvak::app {

using Args = std::vector<std::string_view>;

// serve: runs the server until SIGINT or SIGTERM.
int Serve(const Args& args);
// pubkey: prints the public key text of a key file.
int Pubkey(const Args& args);
// genkey: writes a new key file (mode 0600) and prints its public key text.
int Genkey(const Args& args);
// issue token | access | cert: prints a new credential.
int Issue(const Args& args);
// logs -key-file PATH FILE|DIR...: prints the events of uploaded log files, one JSON object
// per line.
int Logs(const Args& args);

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace mirvak::app
