#pragma once

// Serving one stream that a client opened: its destination text decides what the server
// connects. "host:port" is a TCP connection relayed both ways with half-closes; "udp:host:port"
// a UDP flow in datagram frames; "icmp:a.b.c.d" an echo flow; "mirvak:name" a request answered
// from the answers file, and "mirvak:logs" the log upload.
//
// Refusals reset the stream: kResetNotAllowed for destinations the exit-node policy keeps
// out, kResetUnreachable for destinations that do not parse, resolve or connect, code 4 for
// clients whose key is not listed, and the configured codes 5 to 9 for requests.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/log.h"
#include "base/time.h"
#include "server/answers.h"
#include "server/destination.h"
#include "session/stream.h"

namespace mirvak::server {

// Reset code for every stream of a client whose key is not listed.
inline constexpr std::uint64_t kResetNotListed = 4;
// The most request bytes read before a request is answered.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

// What a stream's service needs to know; shared by all streams of the server.
struct StreamPolicy {
  const Answers* answers = nullptr;
  const Rewrites* rewrites = nullptr;
  bool allowPrivate = false;
  std::string logsDir;
  base::Duration connectTimeout = std::chrono::seconds(10);
  base::Duration flowIdle = std::chrono::seconds(120);
  base::LogFunc Logf;
};

// Serves st until it ends. notListed: the client's key is not listed (only "mirvak:register"
// and "mirvak:version" are served then). Runs on the session's loop; the policy must outlive
// the coroutine.
asio::awaitable<void> ServeStream(asio::any_io_executor ex, std::shared_ptr<session::Stream> st,
                                  std::shared_ptr<const StreamPolicy> policy, bool notListed);

// A safe file name for an install ID taken from the network: letters, digits, '-' and '_',
// at most 64 of them; anything else gives "unknown".
std::string InstallFileName(const std::string& installID);

}  // namespace mirvak::server
