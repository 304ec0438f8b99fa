// mirvak-server: the operator's server (`serve`), its key files (`genkey`, `pubkey`) and the
// credentials it hands out (`issue`).
//
// Exit statuses: 0 success (serve: closed after SIGINT or SIGTERM); 1 a failed command or a
// fatal server error (a key file that cannot be read, an address that cannot be bound); 2 a
// malformed command line (no command, an unknown one, a bad or missing flag).
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "mirvak/build_settings.h"

namespace {

constexpr std::string_view kUsage =
    "usage: mirvak-server serve -key-file PATH [flags] | pubkey -key-file PATH | "
    "genkey -key-file PATH | issue token|access|cert [flags] | logs -key-file PATH FILE|DIR... | "
    "version";

}  // namespace

int main(int argc, char** argv) {
  namespace app = mirvak::app;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    app::WriteLine(stderr, kUsage);
    return app::kExitUsage;
  }
  const std::string_view cmd = args[0];
  const app::Args rest(args.begin() + 1, args.end());
  if (cmd == "serve") return app::Serve(rest);
  if (cmd == "pubkey") return app::Pubkey(rest);
  if (cmd == "genkey") return app::Genkey(rest);
  if (cmd == "issue") return app::Issue(rest);
  if (cmd == "logs") return app::Logs(rest);
  if (cmd == "version") {
    if (!rest.empty()) {
      app::WriteLine(stderr, "version takes no arguments, got \"" + std::string(rest[0]) + "\"");
      app::WriteLine(stderr, kUsage);
      return app::kExitUsage;
    }
    app::WriteLine(stdout, mirvak::build::kVersion);
    return 0;
  }
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    app::WriteLine(stdout, kUsage);
    return 0;
  }
  app::WriteLine(stderr, kUsage);
  return app::kExitUsage;
}
