// Plain socket connections over Asio sockets: TCPSocketConn (a byte stream) and
// UDPSocket (a connected UDP socket, both a plain connection and a datagram-kind packet
// connection). A packet connection reads and writes in batches (recvmmsg, sendmmsg) with
// the UDP offloads of udp_batch.h where the system has them.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "transport/internal.h"
#include "transport/socket.h"
#include "transport/udp_batch.h"

namespace mirvak::transport {
namespace {

using internal::Cancelled;
using internal::kNoThrow;

// A datagram that this host refuses for itself (EPERM: a firewall rule here dropped it;
// ENOBUFS, ENOMEM: no buffer for it just now) is lost as if dropped on the way: the
// connection is still good, and the session's loss recovery sends the contents again.
// Refusals that speak of the peer or the route (ECONNREFUSED, ENETUNREACH, ...) still fail
// the write.
bool refusedLocally(int err) { return err == EPERM || err == ENOBUFS || err == ENOMEM; }

template <typename Endpoint>
std::string endpointText(const Endpoint& ep) {
  return JoinHostPort(ep.address(), ep.port());
}

template <typename Socket>
std::string remoteText(const Socket& sock) {
  std::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

template <typename Socket>
std::string localText(const Socket& sock) {
  std::error_code ec;
  auto ep = sock.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

// Fills `out` with the pieces as Asio buffers (reusing its storage).
void toBuffers(std::span<const base::ByteView> pieces, std::vector<asio::const_buffer>& out) {
  out.clear();
  for (const auto& p : pieces) out.emplace_back(p.data(), p.size());
}

// The state and error rules shared by both socket kinds: closed flag, deadline that
// cancels the socket's pending operations, cached address texts.
template <typename Socket>
class SocketBase {
 protected:
  SocketBase(Socket sock, std::string_view net)
      : sock_(std::move(sock)),
        deadline_(sock_.get_executor(),
                  [this] {
                    std::error_code ec;
                    sock_.cancel(ec);
                  }),
        net_(net),
        remote_(remoteText(sock_)),
        local_(localText(sock_)) {}

  base::Error closeSocket() {
    if (closed_) return kClosed;
    closed_ = true;
    deadline_.Set({});
    std::error_code ec;
    sock_.close(ec);
    if (ec)
      return base::Error::New(
          fmt::format("close {} {}: {}", net_, remote_, internal::SystemText(ec)));
    return {};
  }
  base::Error setDeadline(base::TimePoint at) {
    if (closed_) return kClosed;
    deadline_.Set(at);
    return {};
  }
  // The error that stops an operation before it starts, if any.
  base::Error precheck() const {
    if (closed_) return kClosed;
    if (deadline_.Passed()) return kTimeout;
    return {};
  }
  base::Error fail(const std::error_code& ec, std::string_view op) const {
    return internal::SocketError(ec, closed_, deadline_.Passed(), op, net_, local_, remote_);
  }

  mutable Socket sock_;  // mutable: native_handle() is not const in Asio
  internal::Deadline deadline_;
  bool closed_ = false;
  std::string_view net_;
  std::string remote_;
  std::string local_;
  std::vector<asio::const_buffer> wbufs_;  // scratch of the one writer
};

class TCPSocketConn final : public NetConn, SocketBase<asio::ip::tcp::socket> {
 public:
  explicit TCPSocketConn(asio::ip::tcp::socket sock) : SocketBase(std::move(sock), "tcp") {}

  Task<base::Result<std::size_t>> Read(base::MutableByteView buf) override {
    if (auto err = precheck()) co_return err;
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec) co_return fail(ec, "read");
    co_return n;
  }

  Task<WriteResult> WriteV(std::span<const base::ByteView> pieces) override {
    if (auto err = precheck()) co_return WriteResult{0, err};
    toBuffers(pieces, wbufs_);
    // A view, not the vector: the write operation keeps its buffer sequence by value.
    auto [ec, n] =
        co_await asio::async_write(sock_, std::span<const asio::const_buffer>(wbufs_), kNoThrow);
    if (ec) co_return WriteResult{n, fail(ec, "write")};
    co_return WriteResult{n, {}};
  }

  base::Error CloseWrite() override {
    if (closed_) return kClosed;
    std::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) return fail(ec, "close write");
    return {};
  }
  base::Error Close() override { return closeSocket(); }
  base::Error SetDeadline(base::TimePoint at) override { return setDeadline(at); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  int TCPDescriptor() const override { return closed_ ? -1 : sock_.native_handle(); }
};

class UDPSocket final : public Conn, public NetConn, SocketBase<asio::ip::udp::socket> {
 public:
  // packetConn: the socket serves as a packet connection (ReadPacket, WritePackets) and
  // asks for the offloads of CurrentUDPOffload. A plain connection (Read, WriteV: the
  // packet stack's direct flows) keeps every datagram separate on receive.
  UDPSocket(asio::ip::udp::socket sock, bool packetConn) : SocketBase(std::move(sock), "udp") {
    if (packetConn) offload_ = EnableUDPOffload(sock_.native_handle(), CurrentUDPOffload());
  }

  // Shared by both faces.
  base::Error Close() override {
    rx_.reset();
    tx_.reset();
    return closeSocket();
  }
  base::Error SetDeadline(base::TimePoint at) override { return setDeadline(at); }
  std::string RemoteAddr() const override { return remote_; }

  // Packet connection.
  transport::Kind Kind() const override { return Kind::kDatagram; }
  std::size_t MaxPacketSize() const override { return kMaxUDPPacket; }
  Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) override;
  std::size_t Buffered() const override {
    return rx_ && rxNext_ < rx_->Datagrams() ? rx_->Datagrams() - rxNext_ : 0;
  }
  Task<base::Error> WritePacket(base::ByteView packet) override {
    if (auto err = precheck()) co_return err;
    auto [ec, n] = co_await sock_.async_send(asio::buffer(packet.data(), packet.size()), kNoThrow);
    (void)n;
    if (ec && !(ec.category() == asio::system_category() && refusedLocally(ec.value()))) {
      co_return fail(ec, "write");
    }
    co_return base::Error{};
  }
  Task<BatchResult> WritePackets(std::span<const base::ByteView> packets) override;

  // Plain connection.
  Task<base::Result<std::size_t>> Read(base::MutableByteView buf) override {
    if (auto err = precheck()) co_return err;
    auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec) co_return fail(ec, "read");
    co_return n;
  }
  Task<WriteResult> WriteV(std::span<const base::ByteView> pieces) override {
    if (auto err = precheck()) co_return WriteResult{0, err};
    toBuffers(pieces, wbufs_);
    auto [ec, n] = co_await sock_.async_send(std::span<const asio::const_buffer>(wbufs_), kNoThrow);
    if (ec) co_return WriteResult{0, fail(ec, "write")};
    co_return WriteResult{n, {}};
  }
  base::Error CloseWrite() override {
    if (closed_) return kClosed;
    return base::Error::New(
        fmt::format("close write udp {}: not supported on a datagram connection", remote_));
  }
  std::string LocalAddr() const override { return local_; }

  // The offloads in use now.
  UDPOffload Offload() const {
    return UDPOffload{tx_ ? tx_->Segmentation() : offload_.segmentation, offload_.coalescing};
  }

 private:
  UDPOffload offload_{false, false};
  // Made on first use: a plain connection never needs them.
  std::unique_ptr<UDPBatchSender> tx_;
  std::unique_ptr<UDPBatchReceiver> rx_;
  std::size_t rxNext_ = 0;  // the next datagram of rx_ that ReadPacket hands out
  bool rxShort_ = false;    // the last batch did not fill rx_
};

Task<base::Result<std::size_t>> UDPSocket::ReadPacket(base::MutableByteView buf) {
  // One recvmmsg fetches up to a batch of messages (with receive offload, each may hold
  // several datagrams); later reads are served from them until they run out.
  bool waited = false;
  for (;;) {
    if (auto err = precheck()) co_return err;
    if (!rx_) rx_ = std::make_unique<UDPBatchReceiver>(offload_.coalescing, kUDPReadSize);
    if (rxNext_ < rx_->Datagrams()) {
      const base::MutableByteView d = rx_->Datagram(rxNext_++);
      const std::size_t n = std::min(d.size(), buf.size());
      if (n > 0) std::memcpy(buf.data(), d.data(), n);
      co_return n;
    }
    // After a batch that did not fill, the socket was most likely emptied by it: wait
    // first rather than spend a call on finding nothing.
    const int r = rxShort_ && !waited ? -EAGAIN : rx_->Receive(sock_.native_handle());
    if (r > 0) {
      rxNext_ = 0;
      rxShort_ = rx_->Messages() < UDPBatchReceiver::kRecvBatch;
      continue;
    }
    rxShort_ = false;
    if (r != -EAGAIN) co_return fail(std::error_code(-r, std::system_category()), "read");
    if (waited && Cancelled(co_await asio::this_coro::cancellation_state)) co_return kCanceled;
    if (std::error_code ec = co_await WaitReadable(sock_)) co_return fail(ec, "read");
    waited = true;
  }
}

Task<BatchResult> UDPSocket::WritePackets(std::span<const base::ByteView> packets) {
  // The sender's scratch is filled and used between two suspension points, so concurrent
  // writers cannot clash.
  BatchResult res;
  const UDPPeer connected;
  while (res.sent < packets.size()) {
    if (auto err = precheck()) {
      res.err = err;
      break;
    }
    if (!tx_) tx_ = std::make_unique<UDPBatchSender>(offload_.segmentation);
    const UDPSendResult r = tx_->Send(sock_.native_handle(), packets.subspan(res.sent), connected);
    res.sent += r.sent;
    if (r.error == 0) break;
    if (refusedLocally(r.error)) {
      res.sent++;  // that datagram is lost; the rest go on
      continue;
    }
    if (r.error != EAGAIN) {
      res.err = fail(std::error_code(r.error, std::system_category()), "write");
      break;
    }
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      res.err = kCanceled;
      break;
    }
    auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (ec) {
      res.err = fail(ec, "write");
      break;
    }
  }
  co_return res;
}

}  // namespace

std::unique_ptr<NetConn> WrapTCPSocket(asio::ip::tcp::socket sock) {
  return std::make_unique<TCPSocketConn>(std::move(sock));
}

std::unique_ptr<NetConn> WrapUDPSocket(asio::ip::udp::socket sock) {
  return std::make_unique<UDPSocket>(std::move(sock), /*packetConn=*/false);
}

Task<std::error_code> WaitReadable(asio::ip::udp::socket& sock) {
  // A zero-length peek: Asio tries it at once and, when nothing is there, waits on the
  // socket's standing registration.
  auto [ec, n] = co_await sock.async_receive(asio::mutable_buffer(nullptr, 0),
                                             asio::socket_base::message_peek, kNoThrow);
  (void)n;
  co_return ec;
}

std::optional<UDPOffload> OffloadOf(const Conn& conn) {
  if (const auto* u = dynamic_cast<const UDPSocket*>(&conn)) return u->Offload();
  return std::nullopt;
}

std::unique_ptr<Conn> NewUDPConn(asio::ip::udp::socket sock) {
  return std::make_unique<UDPSocket>(std::move(sock), /*packetConn=*/true);
}

}  // namespace mirvak::transport
