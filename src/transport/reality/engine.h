#pragma once

// Engine is the sans-I/O face of one side of a TLS connection, as the connection driver
// (tls_conn.h) runs it: bytes from the peer in, bytes to send and application data out.
// The client is ours (tls_client.h); the server side of the camouflaged transport wraps
// OpenSSL. Thread: one owner.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace mirvak::transport::reality {

class Engine {
 public:
  virtual ~Engine() = default;
  // Feeds bytes from the peer (possibly changed in place); returns how many were used
  // (the rest must be fed again, followed by more bytes). Bytes to send go to out (also on
  // failure: an alert), application data to app.
  virtual base::Result<std::size_t> Input(std::span<std::uint8_t> in, base::Bytes& out,
                                          base::Bytes& app) = 0;
  // Reads application data held inside the engine straight into buf (engines that hand
  // it out through Input's `app` return 0). Bytes to send go to out.
  virtual base::Result<std::size_t> ReadApp(base::MutableByteView /*buf*/, base::Bytes& /*out*/) {
    return std::size_t{0};
  }
  // Seals application data into records appended to out.
  virtual base::Error Write(base::ByteView data, base::Bytes& out) = 0;
  // Appends close_notify; later writes fail.
  virtual void CloseWrite(base::Bytes& out) = 0;
  // The handshake is complete.
  virtual bool Connected() const = 0;
  // The peer sent close_notify.
  virtual bool PeerClosed() const = 0;
};

}  // namespace mirvak::transport::reality
