#include "tun/ping.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "flow/stream_frame.h"
#include "tun/checksum.h"
#include "tun/tunnel.h"

namespace mirvak::tun {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}
}  // namespace

struct Pinger::Flow {
  explicit Flow(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::unique_ptr<session::StreamIO> io;  // set once the dial succeeded
  bool ready = false;                     // the dial has ended
  bool closed = false;
  std::uint8_t src[4] = {};
  std::uint16_t id = 0;
  std::deque<base::Bytes> queue;  // payloads waiting for the writer
  asio::steady_timer wake;
};

base::Bytes echoReply(std::uint16_t id, std::uint16_t seq, base::ByteView data,
                      base::ByteView from, base::ByteView to) {
  base::Bytes p(28 + data.size());
  std::uint8_t* b = p.data();
  b[0] = 0x45;
  store16(b + 2, static_cast<std::uint16_t>(p.size()));
  b[8] = 64;
  b[9] = 1;
  std::memcpy(b + 12, from.data(), 4);
  std::memcpy(b + 16, to.data(), 4);
  store16(b + 10, Finish(Sum(base::ByteView(b, 20))));
  b[20] = 0;  // echo reply
  b[21] = 0;
  store16(b + 24, id);
  store16(b + 26, seq);
  if (!data.empty()) std::memcpy(b + 28, data.data(), data.size());
  store16(b + 22, Finish(Sum(base::ByteView(b + 20, p.size() - 20))));
  return p;
}

std::optional<EchoRequest> parseEcho(base::ByteView p) {
  if (p.size() < 20) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20) return std::nullopt;
  const std::size_t total = load16(p.data() + 2);
  if (total < ihl || total > p.size()) return std::nullopt;
  if ((p[0] >> 4) != 4 || p[9] != 1) return std::nullopt;
  if ((load16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // more fragments, offset
  if (total - ihl < 8) return std::nullopt;
  const std::uint8_t* icmp = p.data() + ihl;
  if (icmp[0] != 8) return std::nullopt;
  auto addr = [&](std::size_t off) {
    return (std::uint32_t{p[off]} << 24) | (std::uint32_t{p[off + 1]} << 16) |
           (std::uint32_t{p[off + 2]} << 8) | p[off + 3];
  };
  EchoRequest r;
  r.src = addr(12);
  r.dst = addr(16);
  r.id = load16(icmp + 4);
  r.payload = base::ByteView(icmp + 6, total - ihl - 6);
  return r;
}

bool Pinger::handle(base::ByteView p) {
  std::optional<EchoRequest> req = parseEcho(p);
  if (!req) return false;
  base::Bytes payload(req->payload.begin(), req->payload.end());
  const std::uint32_t dst = req->dst;
  auto it = flows_.find(dst);
  std::shared_ptr<Flow> f;
  if (it == flows_.end()) {
    f = std::make_shared<Flow>(t_.executor());
    flows_.emplace(dst, f);
    asio::co_spawn(t_.executor(), open(f, dst), asio::detached);
  } else {
    f = it->second;
  }
  for (int i = 0; i < 4; i++) f->src[i] = static_cast<std::uint8_t>(req->src >> (24 - 8 * i));
  f->id = req->id;
  if (f->queue.size() < kMaxQueued) {
    f->queue.push_back(std::move(payload));
    f->wake.cancel();
  }
  return true;
}

asio::awaitable<void> Pinger::open(std::shared_ptr<Flow> f, std::uint32_t addr) {
  auto keep = t_.shared_from_this();
  const std::string text = dotted(addr);
  auto st = co_await t_.cfg_.Dial("icmp:" + text);
  f->ready = true;
  if (!st || f->closed) {
    if (!st) {
      base::LogTo(t_.cfg_.Logf, "ping {}: {}", text, st.error().Message());
    } else {
      (void)(*st)->Close();
    }
    f->queue.clear();
    drop(f, addr);
    co_return;
  }
  f->io = std::make_unique<session::StreamIO>(t_.executor(), std::move(*st));
  asio::co_spawn(t_.executor(), writer(f), asio::detached);
  base::Bytes buf(flow::kMaxDatagram);
  const std::uint8_t from[4] = {static_cast<std::uint8_t>(addr >> 24),
                                static_cast<std::uint8_t>(addr >> 16),
                                static_cast<std::uint8_t>(addr >> 8),
                                static_cast<std::uint8_t>(addr)};
  for (;;) {
    auto r = co_await flow::ReadFrame(*f->io, buf, [](const base::Error& e) {
      return base::Is(e, session::kEOF);
    });
    if (!r || r->size() < 2 || f->closed) break;
    base::Bytes reply = echoReply(f->id, load16(r->data()), r->subspan(2), from, f->src);
    t_.stack().WritePacket(reply);
  }
  f->closed = true;
  (void)f->io->Close();
  f->wake.cancel();
  drop(f, addr);
}

asio::awaitable<void> Pinger::writer(std::shared_ptr<Flow> f) {
  while (!f->closed) {
    if (f->queue.empty()) {
      f->wake.expires_at(asio::steady_timer::time_point::max());
      co_await f->wake.async_wait(kTuple);
      continue;
    }
    base::Bytes payload = std::move(f->queue.front());
    f->queue.pop_front();
    base::Error e = co_await flow::WriteFrame(*f->io, payload);
    (void)e;  // a lost request is answered by the program's own time-out
  }
}

void Pinger::drop(const std::shared_ptr<Flow>& f, std::uint32_t addr) {
  auto it = flows_.find(addr);
  if (it != flows_.end() && it->second == f) flows_.erase(it);
}

void Pinger::close() {
  for (auto& [addr, f] : flows_) {
    f->closed = true;
    f->queue.clear();
    f->wake.cancel();
    if (f->io) (void)f->io->Close();
  }
  flows_.clear();
}

}  // namespace mirvak::tun
