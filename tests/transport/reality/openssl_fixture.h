#pragma once

// Test fixtures around the openssl program: scratch directories, certificates of every
// key type, and `openssl s_server` on a loopback port that the system chose.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/server_process.h"
#include "apps/run_program.h"

namespace mirvak::transport::testing {

inline const std::string kOpenSSL = "/usr/bin/openssl";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-reality-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate for www.example.com with a key of the given kind ("rsa",
// "ecdsa" or "ed25519"), written as NAME.crt and NAME.key in dir.
inline bool MakeCert(const TempDir& dir, const std::string& name, const std::string& kind) {
  std::vector<std::string> args = {"req", "-x509", "-nodes", "-days", "2", "-subj",
                                   "/CN=www.example.com", "-keyout", dir / (name + ".key"),
                                   "-out", dir / (name + ".crt")};
  if (kind == "rsa") {
    args.insert(args.end(), {"-newkey", "rsa:2048"});
  } else if (kind == "ecdsa") {
    args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    args.insert(args.end(), {"-newkey", "ed25519"});
  }
  return testing_util::RunProgram(kOpenSSL, args).status == 0;
}

// The DER form of a PEM certificate file.
inline base::Bytes CertDER(const std::string& pem) {
  const auto r = testing_util::RunProgram(kOpenSSL, {"x509", "-in", pem, "-outform", "DER"});
  return base::Bytes(r.out.begin(), r.out.end());
}

// `openssl s_server -www` with a certificate: it answers GET requests with a status page.
struct SServer {
  testing_util::ChildProcess proc;
  std::string addr;
  bool Start(const std::string& cert, const std::string& key,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                     "-key", key, "-www", "-tls1_3"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!proc.Start(kOpenSSL, args)) return false;
    // "Using default temp DH parameters" may come first.
    for (std::size_t n = 1; n <= 3 && addr.empty(); ++n) {
      for (const std::string& line : proc.WaitLines(n)) {
        if (line.starts_with("ACCEPT ")) addr = line.substr(7);
      }
    }
    return !addr.empty();
  }
};

}  // namespace mirvak::transport::testing
