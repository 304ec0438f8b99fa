#pragma once

// The driver that makes a TLS engine (tls_client.h, or the server's) a byte stream over a
// plain connection: reads feed the engine, its records go out in the order they were
// sealed. Includes nothing of Asio; the coroutines live in tls_conn.cc.
//
// Lives on the loop of the connection it wraps (the NetConn rules apply).

#include <memory>

#include "base/time.h"
#include "transport/conn.h"
#include "transport/reality/engine.h"

namespace mirvak::transport::reality {

// A byte stream over `engine` on `conn` (both owned). Read gives application data (kEOF
// after the peer's close_notify or the end of the TCP stream); WriteV seals and sends;
// CloseWrite sends close_notify and then ends the TCP sending direction; Close closes the
// socket. TCPDescriptor is -1: the stream is not a plain socket.
class TLSConn final : public NetConn {
 public:
  TLSConn(std::unique_ptr<NetConn> conn, std::unique_ptr<Engine> engine);
  ~TLSConn() override;

  // Runs the handshake to its end: sends what the engine has queued (`first`, such as the
  // client's hello), then reads and answers until the engine is connected. Application
  // data that arrives with the last handshake flight is kept for Read. Errors: the
  // engine's (after its alert went out) or the connection's.
  Task<base::Error> Handshake(base::Bytes first);
  // Feeds bytes that were read from the connection before this driver took it over.
  base::Error Preload(base::ByteView bytes);

  Task<base::Result<std::size_t>> Read(base::MutableByteView buf) override;
  Task<WriteResult> WriteV(std::span<const base::ByteView> pieces) override;
  base::Error CloseWrite() override;
  base::Error Close() override;
  base::Error SetDeadline(base::TimePoint deadline) override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace mirvak::transport::reality
