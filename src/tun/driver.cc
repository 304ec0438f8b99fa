#include "tun/driver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mirvak::tun {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

Stack::Stack(asio::any_io_executor ex, std::unique_ptr<Device> device, Config cfg)
    : ex_(ex),
      dev_(std::move(device)),
      cfg_(std::move(cfg)),
      desc_(ex),
      timer_(ex),
      writeSignal_(ex) {}

base::Result<std::shared_ptr<Stack>> Stack::Start(asio::any_io_executor ex,
                                                  std::unique_ptr<Device> device, Config cfg) {
  if (!device || device->Fd() < 0) return base::Error::New("tun: no device");
  if (cfg.MTU == 0) cfg.MTU = 1500;
  if (cfg.MTU < 1280 || cfg.MTU > 65535) return base::Error::New("tun: MTU out of range");
  std::shared_ptr<Stack> s(new Stack(ex, std::move(device), std::move(cfg)));
  StackConfig sc = s->cfg_.stack;
  sc.mtu = static_cast<std::size_t>(s->cfg_.MTU);
  sc.segmentation = s->dev_->Segmentation();
  std::weak_ptr<Stack> weak = s;
  StackHooks hooks;
  hooks.OnTcp = s->cfg_.OnTcp;
  hooks.OnUdp = s->cfg_.OnUdp;
  hooks.Wake = [weak] {
    if (auto self = weak.lock()) self->wake();
  };
  s->core_ = std::make_unique<IpStack>(sc, std::move(hooks));
  // With segmentation the kernel hands over TCP segments of up to 64 KiB.
  s->readBuf_.resize(sc.segmentation ? 65535 : static_cast<std::size_t>(s->cfg_.MTU) + 64);
  asio::error_code ec;
  s->desc_.assign(s->dev_->Fd(), ec);
  if (ec) return base::Error::New("tun: " + ec.message());
  s->timer_.expires_at(asio::steady_timer::time_point::max());
  s->writeSignal_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, [s]() { return s->readLoop(); }, asio::detached);
  asio::co_spawn(ex, [s]() { return s->writeLoop(); }, asio::detached);
  asio::co_spawn(ex, [s]() { return s->timerLoop(); }, asio::detached);
  return s;
}

Stack::~Stack() {
  // The descriptor belongs to the device; never let Asio close it.
  if (desc_.is_open()) (void)desc_.release();
}

asio::awaitable<void> Stack::readLoop() {
  auto self = shared_from_this();
  base::MutableByteView buf(readBuf_.data(), readBuf_.size());
  while (!closed_) {
    auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec || closed_) break;
    const base::TimePoint now = base::Now();
    bool failed = false;
    counters_.deviceReads++;
    // Everything the device holds, up to a bound that keeps the loop fair, then one flush:
    // one ACK for several segments, output written once.
    for (int i = 0; i < 1024; i++) {
      auto r = dev_->Next(buf);  // in the adapter's batch buffer: no copy
      if (!r) {
        base::LogTo(cfg_.Logf, "tun: read: {}", r.error().Message());
        failed = true;
        break;
      }
      if (r->empty()) break;
      handle(*r, now);
      if (closed_) co_return;
    }
    core_->Flush();
    drain();
    rearm();
    if (failed) {
      // The device is gone: the packet flow ends; the stack stays until Close.
      writeSignal_.cancel();
      break;
    }
  }
}

void Stack::handle(base::ByteView p, base::TimePoint now) {
  if (p.empty()) return;
  switch (p[0] >> 4) {
    case 4:
      if (cfg_.PingHandle && cfg_.PingHandle(p)) {
        counters_.pings++;
        return;
      }
      core_->Input(p, now, dev_->LastReadTrusted());
      return;
    case 6:
      core_->Input(p, now, dev_->LastReadTrusted());
      return;
    default:
      counters_.otherVersion++;
      return;
  }
}

void Stack::drain() {
  if (closed_ && !dev_) return;
  for (int round = 0; round < 16; round++) {
    while (OutPacket* p = core_->Front()) {
      auto r = dev_->WriteOut(*p);
      if (r && *r == 0) {
        counters_.deviceFull++;
        if (!writeBlocked_) {
          writeBlocked_ = true;
          writeSignal_.cancel();
        }
        return;
      }
      core_->Pop();  // written, or lost to a device error
    }
    core_->Flush();  // connections that waited for room in the queue
    if (!core_->Front()) return;
  }
}

asio::awaitable<void> Stack::writeLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!writeBlocked_) {
      (void)co_await writeSignal_.async_wait(kTuple);
      if (closed_) break;
      writeSignal_.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_write, kTuple);
    if (ec || closed_) break;
    writeBlocked_ = false;
    drain();
    rearm();
  }
}

asio::awaitable<void> Stack::timerLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec] = co_await timer_.async_wait(kTuple);
    if (closed_) break;
    if (ec) continue;  // re-armed
    counters_.timerWakes++;
    armed_ = {};
    timer_.expires_at(asio::steady_timer::time_point::max());
    core_->OnTimer(base::Now());
    drain();
    rearm();
  }
}

void Stack::rearm() {
  if (closed_) return;
  const base::TimePoint d = core_->NextDeadline();
  if (d == armed_) return;
  armed_ = d;
  if (d == base::TimePoint{}) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer_.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(d));
  }
}

void Stack::wake() {
  if (closed_ || drainPosted_) return;
  drainPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->drainPosted_ = false;
    if (self->closed_) return;
    self->drain();
    self->rearm();
  });
}

void Stack::WritePacket(base::ByteView packet) {
  if (closed_) return;
  (void)dev_->Write(packet);
}

base::Error Stack::Close() {
  if (closed_) return {};
  closed_ = true;
  asio::error_code ec;
  timer_.cancel();
  writeSignal_.cancel();
  desc_.cancel(ec);
  // Every connection ends with a reset, written while the device is still there.
  core_->Shutdown();
  while (OutPacket* p = core_->Front()) {
    auto r = dev_->WriteOut(*p);
    if (r && *r == 0) break;
    core_->Pop();
  }
  if (desc_.is_open()) (void)desc_.release();
  (void)dev_->Close();
  return {};
}

}  // namespace mirvak::tun
