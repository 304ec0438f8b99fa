#include "fault_conn.h"

#include <asio/this_coro.hpp>

#include "session/context.h"

namespace mirvak::session::testing {

FaultConn::FaultConn(std::unique_ptr<transport::Conn> inner, std::shared_ptr<Faults> f)
    : inner_(std::move(inner)), f_(std::move(f)) {}

FaultConn::~FaultConn() {
  if (*closedAt == base::TimePoint{}) *closedAt = base::Now();
}

base::Error FaultConn::Close() {
  if (*closedAt == base::TimePoint{}) *closedAt = base::Now();
  return inner_->Close();
}

transport::Task<base::Result<std::size_t>> FaultConn::ReadPacket(base::MutableByteView buf) {
  for (;;) {
    base::Result<std::size_t> r = co_await inner_->ReadPacket(buf);
    if (!r) co_return r;
    if (f_->dropReads) continue;
    if (f_->readDelay > base::Duration(0)) {
      const bool slept = co_await SleepFor(f_->readDelay);
      if (!slept) co_return transport::kCanceled;
    }
    f_->read++;
    co_return r;
  }
}

transport::Task<base::Error> FaultConn::WritePacket(base::ByteView packet) {
  if (f_->failWrites) co_return kInjectedWrite;
  if (f_->dropWrites) co_return base::Error{};
  f_->written++;
  co_return co_await inner_->WritePacket(packet);
}

transport::Task<transport::BatchResult> FaultConn::WritePackets(
    std::span<const base::ByteView> packets) {
  if (f_->failWrites) co_return transport::BatchResult{0, kInjectedWrite};
  if (f_->dropWrites) co_return transport::BatchResult{packets.size(), {}};
  f_->written += packets.size();
  co_return co_await inner_->WritePackets(packets);
}

transport::Task<base::Result<std::unique_ptr<transport::Conn>>> FaultDialer::Dial(
    base::TimePoint deadline) const {
  auto list = this->dials;
  DialRecord rec;
  rec.at = base::Now();
  if (failDials) {
    rec.err = kInjectedDial;
    list->push_back(rec);
    co_return kInjectedDial;
  }
  const std::size_t idx = list->size();
  list->push_back(rec);
  base::Result<std::unique_ptr<transport::Conn>> c = co_await inner_->Dial(deadline);
  if (!c) {
    (*list)[idx].err = c.error();
    co_return c.error();
  }
  auto f = next ? next : std::make_shared<Faults>();
  auto fc = std::make_unique<FaultConn>(std::move(*c), f);
  (*list)[idx].faults = f;
  (*list)[idx].closedAt = fc->closedAt;
  co_return std::unique_ptr<transport::Conn>(std::move(fc));
}

}  // namespace mirvak::session::testing
