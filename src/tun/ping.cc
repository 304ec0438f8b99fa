#include "tun/ping.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "base/spin.h"
#include "flow/frame.h"
#include "session/stream.h"
#include "tun/checksum.h"
#include "tun/tunnel.h"

namespace mirvak::tun {

namespace {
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
  std::uint32_t addr = 0;
  std::shared_ptr<session::Stream> st;  // set once the dial succeeded
  bool ready = false;                   // the dial has ended
  bool closed = false;
  std::uint8_t src[4] = {};
  std::uint16_t id = 0;
  std::deque<base::Bytes> queue;  // payloads that came while the dial ran
  base::Bytes out;                // framed bytes the stream has not taken yet
  std::size_t outHead = 0;
  flow::FrameReader in;
  base::Bytes rbuf;
  // How soon answers come: the loop polls for the answer of each request sent while they
  // come within a millisecond, instead of sleeping until it arrives.
  base::ReplyTimer replies;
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
  const std::uint32_t dst = req->dst;
  auto it = flows_.find(dst);
  std::shared_ptr<Flow> f;
  if (it == flows_.end()) {
    f = std::make_shared<Flow>();
    f->addr = dst;
    flows_.emplace(dst, f);
    asio::co_spawn(t_.executor(), open(f, dst), asio::detached);
  } else {
    f = it->second;
  }
  for (int i = 0; i < 4; i++) f->src[i] = static_cast<std::uint8_t>(req->src >> (24 - 8 * i));
  f->id = req->id;
  if (!f->ready) {
    if (f->queue.size() < kMaxQueued) f->queue.emplace_back(req->payload.begin(), req->payload.end());
  } else if (f->st && !f->closed) {
    send(*f, req->payload);
  }
  return true;
}

void Pinger::send(Flow& f, base::ByteView payload) {
  const std::size_t held = f.out.size() - f.outHead;
  if (held + 2 + payload.size() > kMaxPending) return;  // lost, as on a full link
  if (held == 0) {
    f.out.clear();
    f.outHead = 0;
  }
  (void)flow::AppendFrame(f.out, payload);  // payloads come from one IPv4 packet: < 64 KiB
  flush(f);
  f.replies.Sent(base::Now());
}

void Pinger::flush(Flow& f) {
  while (f.outHead < f.out.size()) {
    auto n = f.st->Write(base::ByteView(f.out).subspan(f.outHead));
    if (!n || *n == 0) return;  // a failed stream ends through its readable callback
    f.outHead += *n;
  }
  f.out.clear();
  f.outHead = 0;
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
  f->st = std::move(*st);
  std::weak_ptr<Pinger> wp = weak_from_this();
  std::weak_ptr<Flow> wf = f;
  f->st->SetReadableCallback([wp, wf] {
    auto self = wp.lock();
    auto fl = wf.lock();
    if (self && fl) self->onReadable(fl);
  });
  f->st->SetWritableCallback([wp, wf] {
    auto self = wp.lock();
    auto fl = wf.lock();
    if (self && fl && !fl->closed) self->flush(*fl);
  });
  std::deque<base::Bytes> waiting = std::move(f->queue);
  f->queue.clear();
  for (const base::Bytes& payload : waiting) send(*f, payload);
  // Answers that came with the dial's end (or a stream that failed at once).
  onReadable(f);
}

void Pinger::onReadable(const std::shared_ptr<Flow>& f) {
  if (f->closed || !f->st) return;
  if (f->rbuf.empty()) f->rbuf.resize(16 * 1024);
  const std::uint8_t from[4] = {static_cast<std::uint8_t>(f->addr >> 24),
                                static_cast<std::uint8_t>(f->addr >> 16),
                                static_cast<std::uint8_t>(f->addr >> 8),
                                static_cast<std::uint8_t>(f->addr)};
  for (;;) {
    auto r = f->st->Read(f->rbuf);
    if (!r) {
      end(f);  // the stream's end (a partial frame is dropped with it) or its error
      return;
    }
    if (*r == 0) return;
    f->in.Feed(base::ByteView(f->rbuf.data(), *r));
    while (auto payload = f->in.Next()) {
      if (payload->size() < 2) {
        end(f);
        return;
      }
      base::Bytes reply = echoReply(f->id, load16(payload->data()), payload->subspan(2), from,
                                    f->src);
      t_.stack().WritePacket(reply);
      f->replies.Replied(base::Now());
      if (f->closed) return;
    }
  }
}

void Pinger::end(const std::shared_ptr<Flow>& f) {
  if (f->closed) return;
  f->closed = true;
  if (f->st) {
    f->st->SetReadableCallback(nullptr);
    f->st->SetWritableCallback(nullptr);
    (void)f->st->Close();
  }
  drop(f, f->addr);
}

void Pinger::drop(const std::shared_ptr<Flow>& f, std::uint32_t addr) {
  auto it = flows_.find(addr);
  if (it != flows_.end() && it->second == f) flows_.erase(it);
}

void Pinger::close() {
  auto all = std::move(flows_);
  flows_.clear();
  for (auto& [addr, f] : all) {
    f->queue.clear();
    if (f->closed) continue;
    f->closed = true;
    if (f->st) {
      f->st->SetReadableCallback(nullptr);
      f->st->SetWritableCallback(nullptr);
      (void)f->st->Close();
    }
  }
}

}  // namespace mirvak::tun
