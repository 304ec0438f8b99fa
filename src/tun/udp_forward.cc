#include "tun/udp_forward.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "flow/frame.h"
#include "transport/socket.h"
#include "tun/tunnel.h"

namespace mirvak::tun {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

// What every flow has: the stack's flow, the idle timer, and its place in the table.
class UdpFlowBase : public UdpEvents, public std::enable_shared_from_this<UdpFlowBase> {
 public:
  UdpFlowBase(UdpForward& fw, UdpFlow& f, base::Duration idle)
      : fw_(fw), f_(&f), idle_(idle), timer_(fw.t_.executor()) {}
  ~UdpFlowBase() override = default;

  virtual void start(std::string dest) = 0;

  // Ends the flow: the local endpoint and the far side are closed. Idempotent.
  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    closeFar();
    if (f_) {
      f_->Close();
      f_ = nullptr;
    }
    auto self = shared_from_this();
    fw_.flows_.erase(self);
  }

 protected:
  virtual void closeFar() = 0;

  // Traffic in either direction: the idle end moves to now + idle.
  void touch() { last_ = base::Now(); }

  void armIdle() {
    touch();
    asio::co_spawn(fw_.t_.executor(), idleLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> idleLoop(std::shared_ptr<UdpFlowBase> self) {
    while (!self->ended_) {
      const base::TimePoint due = self->last_ + self->idle_;
      if (base::Now() >= due) {
        self->fw_.t_.counters_.udpIdleEnds++;
        self->end();
        co_return;
      }
      self->timer_.expires_at(due);
      co_await self->timer_.async_wait(kTuple);
    }
  }

  // Sends one datagram to the program; a datagram the stack cannot send (larger than one
  // packet, or the output queue full) is lost as the network would lose it.
  bool toProgram(base::ByteView d) {
    if (!f_) return false;
    base::Error e = f_->Send(d);
    if (!e) return true;
    if (ended_ || !f_) return false;
    fw_.t_.counters_.udpDropped++;
    return true;
  }

  UdpForward& fw_;
  UdpFlow* f_;  // the stack's until Close
  base::Duration idle_;
  asio::steady_timer timer_;
  base::TimePoint last_{};
  bool ended_ = false;
};

// A flow over a session stream.
class UdpTunnelFlow final : public UdpFlowBase {
 public:
  using UdpFlowBase::UdpFlowBase;

  void start(std::string dest) override {
    asio::co_spawn(fw_.t_.executor(), dial(std::static_pointer_cast<UdpTunnelFlow>(
                                              shared_from_this()),
                                          std::move(dest)),
                   asio::detached);
  }

  void OnReadable(UdpFlow&) override { up(); }

 private:
  static asio::awaitable<void> dial(std::shared_ptr<UdpTunnelFlow> self, std::string dest) {
    Tunnel& t = self->fw_.t_;
    auto st = co_await t.cfg_.Dial(dest);
    if (self->ended_) {
      if (st) (void)(*st)->Close();
      co_return;
    }
    if (!st) {
      base::LogTo(t.cfg_.Logf, "{}: {}", dest, st.error().Message());
      t.counters_.udpDialFailed++;
      self->end();
      co_return;
    }
    self->st_ = std::move(*st);
    std::weak_ptr<UdpTunnelFlow> weak = self;
    self->st_->SetReadableCallback([weak] {
      if (auto s = weak.lock()) s->down();
    });
    self->st_->SetWritableCallback([weak] {
      if (auto s = weak.lock()) s->up();
    });
    self->f_->SetEvents(self.get());
    self->armIdle();
    self->up();
    self->down();
  }

  // Datagrams from the program, each as one frame on the stream. A frame the stream takes
  // only in part keeps the rest here, and nothing more is read until it is gone.
  void up() {
    if (ended_ || !st_ || !f_) return;
    base::Bytes& buf = fw_.up_;
    for (;;) {
      if (pendOff_ < pend_.size()) {
        auto w = st_->Write(base::ByteView(pend_).subspan(pendOff_));
        if (!w) return end();
        pendOff_ += *w;
        if (pendOff_ < pend_.size()) return;
        pend_.clear();
        pendOff_ = 0;
      }
      auto n = f_->Recv(base::MutableByteView(buf.data() + 2, flow::kMaxDatagram));
      if (!n) return;
      touch();
      const std::size_t len = std::min(*n, flow::kMaxDatagram);
      buf[0] = static_cast<std::uint8_t>(len >> 8);
      buf[1] = static_cast<std::uint8_t>(len);
      const base::ByteView frame(buf.data(), len + 2);
      auto w = st_->Write(frame);
      if (!w) return end();
      if (*w < frame.size()) {
        pend_.assign(frame.begin() + static_cast<std::ptrdiff_t>(*w), frame.end());
        pendOff_ = 0;
        return;
      }
    }
  }

  // Frames from the stream, each sent to the program as one datagram.
  void down() {
    if (ended_ || !st_) return;
    base::Bytes& buf = fw_.down_;
    for (;;) {
      auto r = st_->Read(buf);
      if (!r) return end();  // the end of the stream or its failure ends the flow
      if (*r == 0) return;
      touch();
      base::ByteView data(buf.data(), *r);
      while (!data.empty()) {
        if (hdrHave_ < 2) {
          const std::size_t k = std::min<std::size_t>(2 - hdrHave_, data.size());
          std::memcpy(hdr_ + hdrHave_, data.data(), k);
          hdrHave_ += k;
          data = data.subspan(k);
          if (hdrHave_ < 2) break;
          need_ = (std::size_t{hdr_[0]} << 8) | hdr_[1];
          body_.clear();
        }
        if (body_.empty() && data.size() >= need_) {
          if (!toProgram(data.first(need_))) return end();
          data = data.subspan(need_);
          hdrHave_ = 0;
          continue;
        }
        const std::size_t k = std::min(need_ - body_.size(), data.size());
        body_.insert(body_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
        data = data.subspan(k);
        if (body_.size() == need_) {
          if (!toProgram(body_)) return end();
          body_.clear();
          hdrHave_ = 0;
        }
      }
      if (ended_) return;
    }
  }

  void closeFar() override {
    if (!st_) return;
    st_->SetReadableCallback(nullptr);
    st_->SetWritableCallback(nullptr);
    (void)st_->Close();
    st_.reset();
  }

  std::shared_ptr<session::Stream> st_;
  base::Bytes pend_;
  std::size_t pendOff_ = 0;
  std::uint8_t hdr_[2] = {};
  std::size_t hdrHave_ = 0;
  std::size_t need_ = 0;
  base::Bytes body_;
};

// A flow over a direct UDP socket: a return task reads the socket, and a send task writes
// what the program sent, woken by the flow's readiness.
class UdpDirectFlow final : public UdpFlowBase {
 public:
  UdpDirectFlow(UdpForward& fw, UdpFlow& f, base::Duration idle)
      : UdpFlowBase(fw, f, idle), wake_(fw.t_.executor()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  void start(std::string dest) override {
    asio::co_spawn(fw_.t_.executor(),
                   run(std::static_pointer_cast<UdpDirectFlow>(shared_from_this()),
                       std::move(dest)),
                   asio::detached);
  }

  void OnReadable(UdpFlow&) override { wake_.cancel(); }

 private:
  static asio::awaitable<void> run(std::shared_ptr<UdpDirectFlow> self, std::string dest) {
    Tunnel& t = self->fw_.t_;
    auto nc = co_await t.cfg_.DialDirect("udp", dest);
    if (self->ended_) {
      if (nc) (void)(*nc)->Close();
      co_return;
    }
    if (!nc) {
      t.counters_.udpDialFailed++;
      self->end();
      co_return;
    }
    self->nc_ = std::move(*nc);
    self->f_->SetEvents(self.get());
    self->armIdle();
    asio::co_spawn(t.executor(), back(self), asio::detached);
    base::Bytes buf(flow::kMaxDatagram);
    while (!self->ended_) {
      auto n = self->f_->Recv(buf);
      if (!n) {
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kTuple);
        continue;
      }
      self->touch();
      auto w = co_await self->nc_->Write(
          base::ByteView(buf.data(), std::min(*n, flow::kMaxDatagram)));
      if (self->ended_) co_return;
      if (w.err) {
        self->end();
        co_return;
      }
    }
  }

  static asio::awaitable<void> back(std::shared_ptr<UdpDirectFlow> self) {
    base::Bytes buf(flow::kMaxDatagram);
    while (!self->ended_) {
      auto n = co_await self->nc_->Read(buf);
      if (self->ended_) co_return;
      if (!n) {
        self->end();
        co_return;
      }
      self->touch();
      if (!self->toProgram(base::ByteView(buf.data(), *n))) {
        self->end();
        co_return;
      }
    }
  }

  void closeFar() override {
    wake_.cancel();
    if (nc_) (void)nc_->Close();
  }

  asio::steady_timer wake_;
  std::unique_ptr<transport::NetConn> nc_;
};

UdpForward::UdpForward(Tunnel& t) : t_(t), up_(flow::kMaxDatagram + 2), down_(64 * 1024) {}

UdpForward::~UdpForward() = default;

bool UdpForward::onUDP(UdpFlow& f) {
  const Endpoint dst = f.tuple().dst;
  if (t_.closed_ || t_.refused(dst)) {
    t_.counters_.udpRefused++;
    return false;
  }
  const bool dir = t_.direct(dst);
  if (!dir && !t_.cfg_.Dial) return false;
  const base::Duration idle = dst.port == 53 ? t_.cfg_.UdpIdleDNS : t_.cfg_.UdpIdle;
  std::shared_ptr<UdpFlowBase> fl;
  if (dir) {
    t_.counters_.udpDirect++;
    fl = std::make_shared<UdpDirectFlow>(*this, f, idle);
  } else {
    t_.counters_.udpStreams++;
    fl = std::make_shared<UdpTunnelFlow>(*this, f, idle);
  }
  flows_.insert(fl);
  fl->start(dir ? dst.String() : "udp:" + dst.String());
  return true;
}

void UdpForward::closeAll() {
  std::vector<std::shared_ptr<UdpFlowBase>> all(flows_.begin(), flows_.end());
  for (auto& f : all) f->end();
  flows_.clear();
}

bool Tunnel::onUDP(UdpFlow& f) { return udp_->onUDP(f); }

}  // namespace mirvak::tun
