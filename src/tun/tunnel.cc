#include "tun/tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <vector>

#include "relay/stream_conn.h"
#include "tun/local_conn.h"
#include "tun/ping.h"
#include "tun/udp_forward.h"

namespace mirvak::tun {

struct Tunnel::PipeEntry {
  std::optional<relay::PipeHandle> h;
};

Tunnel::Tunnel(asio::any_io_executor ex, TunnelConfig cfg) : ex_(ex), cfg_(std::move(cfg)) {}

Tunnel::~Tunnel() = default;

base::Result<std::shared_ptr<Tunnel>> Tunnel::Start(asio::any_io_executor ex,
                                                    std::unique_ptr<Device> device,
                                                    TunnelConfig cfg) {
  if (cfg.MTU == 0) cfg.MTU = 1500;
  if (!cfg.Logf) cfg.Logf = [](std::string_view) {};
  std::shared_ptr<Tunnel> t(new Tunnel(ex, std::move(cfg)));
  t->udp_ = std::make_unique<UdpForward>(*t);
  t->pings_ = std::make_shared<Pinger>(*t);
  std::weak_ptr<Tunnel> weak = t;
  Config dc;
  dc.MTU = t->cfg_.MTU;
  dc.Logf = t->cfg_.Logf;
  dc.stack = t->cfg_.stack;
  dc.OnTcp = [weak](TcpConn& c) {
    auto self = weak.lock();
    return self && self->onTCP(c);
  };
  dc.OnUdp = [weak](UdpFlow& f) {
    auto self = weak.lock();
    return self && self->onUDP(f);
  };
  dc.PingHandle = [weak](base::ByteView p) {
    auto self = weak.lock();
    return self && !self->closed_ && self->pings_->handle(p);
  };
  auto s = Stack::Start(ex, std::move(device), std::move(dc));
  if (!s) return s.error();
  t->stack_ = std::move(*s);
  return t;
}

std::size_t Tunnel::liveFlows() const { return udp_->size(); }

bool Tunnel::direct(const Endpoint& dst) const {
  if (!cfg_.Direct || !cfg_.DialDirect) return false;
  return cfg_.Direct(dst.addr.view(), dst.port);
}

bool Tunnel::refused(const Endpoint& dst) const {
  return dst.addr.v6 && cfg_.NoIPv6 && cfg_.NoIPv6() && !direct(dst);
}

bool Tunnel::onTCP(TcpConn& c) {
  if (closed_) return false;
  const Endpoint dst = c.tuple().dst;
  if (refused(dst)) {
    counters_.tcpRefused++;
    return false;  // the stack answers with a reset
  }
  const bool dir = direct(dst);
  if (!dir && !cfg_.Dial) return false;
  dir ? counters_.tcpDirect++ : counters_.tcpStreams++;
  dialing_++;
  asio::co_spawn(ex_, dialTCP(std::make_unique<LocalConn>(c), dst.String(), dir),
                 asio::detached);
  return true;
}

asio::awaitable<void> Tunnel::dialTCP(std::unique_ptr<relay::Conn> localArg, std::string dest,
                                      bool dir) {
  // Declared in this order so that, should the loop drop this task unfinished, the local
  // connection goes back to the stack before the last reference to the stack does.
  auto self = shared_from_this();
  std::unique_ptr<relay::Conn> local = std::move(localArg);
  std::unique_ptr<relay::Conn> far;
  if (dir) {
    auto nc = co_await cfg_.DialDirect("tcp", dest);
    if (nc) {
      auto sc = SocketConn::FromNetConn(ex_, std::move(*nc));
      if (sc) far = std::move(*sc);
    }
  } else {
    auto st = co_await cfg_.Dial(dest);
    if (st) {
      far = std::make_unique<relay::StreamConn>(std::move(*st));
    } else {
      base::LogTo(cfg_.Logf, "tcp {}: {}", dest, st.error().Message());
    }
  }
  dialing_--;
  if (!far || closed_) {
    if (!far) counters_.tcpDialFailed++;
    // The program saw its connection accepted; it ends now (a FIN, or a reset when it had
    // sent bytes that nobody will read).
    if (far) far->Abort();
    if (closed_) local->Abort();
    local->Close();
    co_return;
  }
  startPipe(std::move(local), std::move(far));
}

void Tunnel::startPipe(std::unique_ptr<relay::Conn> local, std::unique_ptr<relay::Conn> far) {
  auto e = std::make_shared<PipeEntry>();
  pipes_.insert(e);
  std::weak_ptr<Tunnel> weak = shared_from_this();
  std::weak_ptr<PipeEntry> we = e;
  e->h = relay::Pipe(relay_, std::move(local), std::move(far),
                     [weak, we](const relay::PipeResult&) {
                       auto self = weak.lock();
                       auto entry = we.lock();
                       if (self && entry) self->pipes_.erase(entry);
                     });
}

base::Error Tunnel::Close() {
  if (closed_) return {};
  closed_ = true;
  pings_->close();
  std::vector<std::shared_ptr<PipeEntry>> all(pipes_.begin(), pipes_.end());
  pipes_.clear();
  for (auto& e : all) {
    if (e->h) e->h->Abort();
  }
  udp_->closeAll();
  return stack_->Close();
}

}  // namespace mirvak::tun
