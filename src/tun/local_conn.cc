#include "tun/local_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/conn.h"

namespace mirvak::tun {

void LocalConn::SetEvents(relay::ConnEvents* e) {
  e_ = e;
  if (c_) c_->SetEvents(e ? this : nullptr);
}

relay::IoResult LocalConn::Read(base::MutableByteView buf) {
  if (!c_) return {0, relay::Status::kError, kLocalClosed};
  IoResult r = c_->Read(buf);
  switch (r.status) {
    case Io::kOk:
      return {r.n, r.n ? relay::Status::kOk : relay::Status::kWouldBlock, {}};
    case Io::kWouldBlock:
      return {0, relay::Status::kWouldBlock, {}};
    case Io::kEof:
      return {0, relay::Status::kEof, {}};
    case Io::kReset:
      return {0, relay::Status::kError, kLocalReset};
    case Io::kClosed:
      break;
  }
  return {0, relay::Status::kError, kLocalClosed};
}

relay::IoResult LocalConn::Write(base::ByteView data) {
  if (!c_) return {0, relay::Status::kError, kLocalClosed};
  IoResult r = c_->Write(data);
  switch (r.status) {
    case Io::kOk:
      if (r.n == 0 && !data.empty()) return {0, relay::Status::kWouldBlock, {}};
      return {r.n, relay::Status::kOk, {}};
    case Io::kWouldBlock:
      return {0, relay::Status::kWouldBlock, {}};
    case Io::kReset:
      return {0, relay::Status::kError, kLocalReset};
    case Io::kEof:
    case Io::kClosed:
      break;
  }
  return {0, relay::Status::kError, kLocalClosed};
}

relay::IoResult LocalConn::Commit(std::size_t n) {
  if (!c_) return {0, relay::Status::kError, kLocalClosed};
  IoResult r = c_->Commit(n);
  if (r.status == Io::kOk) return {r.n, relay::Status::kOk, {}};
  if (r.status == Io::kReset) return {0, relay::Status::kError, kLocalReset};
  return {0, relay::Status::kError, kLocalClosed};
}

void LocalConn::Close() {
  if (!c_) return;
  TcpConn* c = c_;
  c_ = nullptr;
  e_ = nullptr;
  c->SetEvents(nullptr);
  c->Close();
}

// ---- SocketConn ----

SocketConn::SocketConn(asio::ip::tcp::socket s) : in_(std::make_shared<Inner>(std::move(s))) {
  asio::error_code ec;
  in_->sock.non_blocking(true, ec);
  in_->sock.set_option(asio::ip::tcp::no_delay(true), ec);
}

base::Result<std::unique_ptr<SocketConn>> SocketConn::FromNetConn(
    const asio::any_io_executor& ex, std::unique_ptr<transport::NetConn> nc) {
  const int fd = nc->TCPDescriptor();
  if (fd < 0) {
    (void)nc->Close();
    return base::Error::New("direct: not a TCP socket");
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    const int e = errno;
    (void)nc->Close();
    return base::Error::New(std::string("direct: ") + std::strerror(e));
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int e = errno;
  (void)nc->Close();
  if (dup < 0) return base::Error::New(std::string("direct: ") + std::strerror(e));
  asio::ip::tcp::socket s(ex);
  asio::error_code ec;
  s.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dup, ec);
  if (ec) {
    ::close(dup);
    return base::Error::New("direct: " + ec.message());
  }
  return std::make_unique<SocketConn>(std::move(s));
}

void SocketConn::WantRead() {
  if (in_->readWait || !in_->sock.is_open()) return;
  in_->readWait = true;
  in_->sock.async_wait(asio::ip::tcp::socket::wait_read, [in = in_](const asio::error_code&) {
    in->readWait = false;
    if (in->e) in->e->OnReadable();
  });
}

void SocketConn::WantWrite() {
  if (in_->writeWait || !in_->sock.is_open()) return;
  in_->writeWait = true;
  in_->sock.async_wait(asio::ip::tcp::socket::wait_write, [in = in_](const asio::error_code&) {
    in->writeWait = false;
    if (in->e) in->e->OnWritable();
  });
}

relay::IoResult SocketConn::Read(base::MutableByteView buf) {
  asio::error_code ec;
  const std::size_t n = in_->sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (!ec) return {n, relay::Status::kOk, {}};
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return {0, relay::Status::kWouldBlock, {}};
  }
  if (ec == asio::error::eof) return {0, relay::Status::kEof, {}};
  return {0, relay::Status::kError, base::Error::New(ec.message())};
}

relay::IoResult SocketConn::Write(base::ByteView data) {
  asio::error_code ec;
  const std::size_t n = in_->sock.write_some(asio::buffer(data.data(), data.size()), ec);
  if (!ec) return {n, relay::Status::kOk, {}};
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return {0, relay::Status::kWouldBlock, {}};
  }
  return {0, relay::Status::kError, base::Error::New(ec.message())};
}

void SocketConn::CloseWrite() {
  asio::error_code ec;
  in_->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void SocketConn::Abort() {
  // Linger zero: the close sends a reset instead of a FIN.
  asio::error_code ec;
  in_->sock.set_option(asio::socket_base::linger(true, 0), ec);
  in_->e = nullptr;
  in_->sock.close(ec);
}

void SocketConn::Close() {
  in_->e = nullptr;
  asio::error_code ec;
  if (in_->sock.is_open()) in_->sock.close(ec);
}

}  // namespace mirvak::tun
