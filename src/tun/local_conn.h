#pragma once

// Relay connections over the packet stack and over a direct socket: LocalConn is the
// program's TCP connection as the stack terminates it, SocketConn a plain TCP socket
// dialled outside the tunnel. Both live on the loop that drives the stack.

#include <asio/ip/tcp.hpp>
#include <memory>

#include "base/result.h"
#include "relay/conn.h"
#include "tun/stack.h"

namespace mirvak::transport {
class NetConn;
}

namespace mirvak::tun {

// The reset of a local connection, as a relay error.
inline const base::Error kLocalReset = base::Error::New("connection reset by peer");
inline const base::Error kLocalClosed = base::Error::New("use of closed network connection");

class LocalConn final : public relay::Conn, private TcpEvents {
 public:
  // Takes over c (and its events) until Close.
  explicit LocalConn(TcpConn& c) : c_(&c) {}
  ~LocalConn() override { Close(); }
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  void SetEvents(relay::ConnEvents* e) override;
  relay::IoResult Read(base::MutableByteView buf) override;
  relay::IoResult Write(base::ByteView data) override;
  std::size_t WriteRoom() const override { return c_ ? c_->Writable() : 0; }
  base::Error Failure() const override {
    // A read into no buffer consumes nothing; a reset shows once the bytes before it are
    // read (the stack drops them on a reset).
    return c_ && c_->Read({}).status == Io::kReset ? kLocalReset : base::Error{};
  }
  void CloseWrite() override {
    if (c_) c_->CloseWrite();
  }
  void Abort() override {
    if (c_) c_->Reset();
  }
  void Close() override;
  // Straight from the stack's receive buffer and into its send buffer.
  bool InPlace() const override { return c_ != nullptr; }
  std::array<base::ByteView, 2> ReadViews() override {
    return c_ ? c_->ReadableViews() : std::array<base::ByteView, 2>{};
  }
  void Consume(std::size_t n) override {
    if (c_) c_->Consume(n);
  }
  std::array<base::MutableByteView, 2> WriteViews(std::size_t want) override {
    return c_ ? c_->WritableViews(want) : std::array<base::MutableByteView, 2>{};
  }
  relay::IoResult Commit(std::size_t n) override;
  TcpConn* conn() { return c_; }

 private:
  void OnReadable(TcpConn&) override {
    if (e_) e_->OnReadable();
  }
  void OnWritable(TcpConn&) override {
    if (e_) e_->OnWritable();
  }
  TcpConn* c_;  // the stack's; given back in Close
  relay::ConnEvents* e_ = nullptr;
};

// A connected TCP socket (non-blocking; readiness through the loop's reactor).
class SocketConn final : public relay::Conn {
 public:
  explicit SocketConn(asio::ip::tcp::socket s);
  ~SocketConn() override { Close(); }
  // Takes the socket out of a plain TCP connection that DialDirect made (its descriptor is
  // duplicated, the connection closed). Fails for anything that is not a plain TCP socket.
  static base::Result<std::unique_ptr<SocketConn>> FromNetConn(
      const asio::any_io_executor& ex, std::unique_ptr<transport::NetConn> nc);

  void SetEvents(relay::ConnEvents* e) override { in_->e = e; }
  void WantRead() override;
  void WantWrite() override;
  relay::IoResult Read(base::MutableByteView buf) override;
  relay::IoResult Write(base::ByteView data) override;
  std::size_t WriteRoom() const override { return 64 * 1024; }
  void CloseWrite() override;
  void Abort() override;
  void Close() override;

 private:
  // Shared with pending waits, which may complete after the connection is gone.
  struct Inner {
    explicit Inner(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    relay::ConnEvents* e = nullptr;
    bool readWait = false;
    bool writeWait = false;
  };
  std::shared_ptr<Inner> in_;
};

}  // namespace mirvak::tun
