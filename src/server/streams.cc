#include "server/streams.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <variant>

#include "base/codec.h"
#include "base/rand.h"
#include "base/spin.h"
#include "flow/frame.h"
#include "server/echo.h"
#include "server/echo_mux.h"
#include "server/log_intake.h"
#include "server/resolver.h"
#include "session_net/stream_io.h"

namespace mirvak::server {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 64 * 1024;
// How long a TCP relay gathers what a busy stream delivers before it writes (WriteGather).
constexpr base::Duration kGatherDelay = std::chrono::milliseconds(2);
constexpr std::size_t kEchoReadBuffer = 4096;

// A relay buffer taken only when bytes are there to move, and given back when the stream goes
// idle, so that an idle stream holds none; charged to the session's account meanwhile. Its
// bytes are not cleared when it is taken: only what was read into it is ever used.
class relayBuf {
 public:
  relayBuf(Budget::Account* acct, std::size_t size) : acct_(acct), size_(size) {}
  ~relayBuf() { free(); }
  relayBuf(const relayBuf&) = delete;
  relayBuf& operator=(const relayBuf&) = delete;
  base::MutableByteView get() {
    if (!b_) {
      b_.reset(new std::uint8_t[size_]);
      if (acct_) acct_->Charge(static_cast<std::int64_t>(size_));
    }
    return base::MutableByteView(b_.get(), size_);
  }
  void free() {
    if (!b_) return;
    b_.reset();
    if (acct_) acct_->Release(static_cast<std::int64_t>(size_));
  }
  std::uint8_t* data() { return b_.get(); }
  std::size_t size() const { return size_; }

 private:
  Budget::Account* acct_;  // not owned: the stream's service holds it
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> b_;
};

// A socket of a stream, counted against the key's and the server's descriptors while open.
class descriptorHold {
 public:
  explicit descriptorHold(Budget::Account* acct) : acct_(acct) {}
  ~descriptorHold() {
    if (held_) acct_->ReleaseDescriptor();
  }
  descriptorHold(const descriptorHold&) = delete;
  descriptorHold& operator=(const descriptorHold&) = delete;
  bool take() {
    held_ = acct_ == nullptr || acct_->TakeDescriptor();
    if (acct_ == nullptr) return true;
    return held_;
  }

 private:
  Budget::Account* acct_;
  bool held_ = false;
};

// The addresses a destination may be connected to, or the reset code that refuses it.
struct Resolved {
  std::vector<asio::ip::address> addrs;
  std::uint64_t refusal = 0;
};

asio::awaitable<Resolved> resolve(asio::any_io_executor ex, const Destination& d, bool allowed,
                                  const StreamPolicy& policy) {
  Resolved out;
  std::vector<asio::ip::address> all;
  asio::error_code ec;
  asio::ip::address a = asio::ip::make_address(d.host, ec);
  if (!ec) {
    all.push_back(a);
  } else if (policy.resolver) {
    std::shared_ptr<Resolver> r = policy.resolver;
    base::Result<std::vector<asio::ip::address>> got =
        co_await r->Resolve(d.host, policy.resolveTimeout);
    if (!got) {
      out.refusal = kResetUnreachable;
      co_return out;
    }
    all = std::move(*got);
  } else {
    tcp::resolver r(ex);
    auto [rec, results] = co_await r.async_resolve(d.host, std::to_string(d.port), kTuple);
    if (rec) {
      out.refusal = kResetUnreachable;
      co_return out;
    }
    for (const auto& e : results) all.push_back(e.endpoint().address());
  }
  for (const auto& x : all) {
    if (allowed || !IsRefusedAddress(x.to_string())) out.addrs.push_back(x);
  }
  if (out.addrs.empty()) out.refusal = all.empty() ? kResetUnreachable : kResetNotAllowed;
  co_return out;
}

// ---- TCP ----

// Wakes the client-to-destination half of a TCP relay: the stream became readable, its
// gathering time ran out, or the other half reset the stream.
struct upBell {
  explicit upBell(const asio::any_io_executor& ex) : bell(ex), hold(ex) {}
  void ring() {
    rung = true;
    bell.cancel();
  }
  asio::steady_timer bell;
  asio::steady_timer hold;  // armed at the gather's flush time while bytes are held
  bool rung = false;
};

asio::awaitable<void> waitBell(upBell& w) {
  while (!w.rung) {
    w.bell.expires_at(asio::steady_timer::time_point::max());
    (void)co_await w.bell.async_wait(kTuple);
  }
  w.rung = false;
}

// Writes all of data to the destination; waits while it does not read (so nothing more is
// taken from the stream meanwhile, and the client's window fills).
asio::awaitable<bool> writeAll(tcp::socket& sock, base::ByteView data) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  co_return !ec;
}

// The client-to-destination half. What the stream delivers is gathered and written in one
// call per gather (WriteGather: at once after a quiet spell, else when kRelayBuffer bytes are
// gathered or kGatherDelay after the previous write), so a bulk upload costs one write per
// gather rather than one per packet batch. A half-close follows every gathered byte.
asio::awaitable<void> relayUp(session::StreamIO& io, tcp::socket& sock, Budget::Account* acct,
                              std::shared_ptr<upBell> w) {
  relayBuf buf(acct, kRelayBuffer);
  WriteGather gather(kRelayBuffer, kGatherDelay);
  session::Stream& st = io.stream();
  std::weak_ptr<upBell> weak = w;
  st.SetReadableCallback([weak] {
    if (auto b = weak.lock()) b->ring();
  });
  std::size_t held = 0;
  bool holdArmed = false;
  for (;;) {
    // Take everything the stream has, up to a full buffer.
    std::optional<base::Error> end;
    while (held < buf.size()) {
      base::Result<std::size_t> r = st.Read(buf.get().subspan(held));
      if (!r) {
        end = r.error();
        break;
      }
      if (*r == 0) break;
      held += *r;
    }
    const base::TimePoint now = base::Now();
    if (held > 0 && (end || gather.FlushAt(held, now) <= now)) {
      const bool ok = co_await writeAll(sock, base::ByteView(buf.data(), held));
      if (!ok) {
        io.Reset(kResetUnreachable);
        asio::error_code ignored;
        sock.close(ignored);
        break;
      }
      held = 0;
      gather.Wrote(base::Now());
      if (holdArmed) {
        w->hold.cancel();
        holdArmed = false;
      }
      continue;  // more may have come while the write waited
    }
    if (end) {
      asio::error_code ec;
      if (base::Is(*end, session::kEOF)) {
        sock.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        // The client reset the stream or the session ended: the destination sees a reset
        // too (linger zero), not an orderly end of what it was sent.
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
      }
      break;
    }
    if (held == 0) {
      buf.free();
    } else if (!holdArmed) {
      holdArmed = true;
      w->hold.expires_at(gather.FlushAt(held, now));
      w->hold.async_wait([weak](const std::error_code& ec) {
        if (ec) return;
        if (auto b = weak.lock()) b->ring();
      });
    }
    co_await waitBell(*w);
    if (!sock.is_open()) break;  // the other half closed it after a failure
  }
  w->hold.cancel();
  st.SetReadableCallback(nullptr);
}

asio::awaitable<void> relayDown(session::StreamIO& io, tcp::socket& sock,
                                Budget::Account* acct, std::shared_ptr<upBell> w) {
  relayBuf buf(acct, kRelayBuffer);
  bool more = false;  // the last read filled the buffer: read again before waiting
  for (;;) {
    asio::error_code ec;
    if (!more) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      ec = wec;
    }
    std::size_t n = 0;
    if (!ec) {
      base::MutableByteView b = buf.get();
      n = sock.read_some(asio::buffer(b.data(), b.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        more = false;
        continue;
      }
    }
    if (ec == asio::error::eof) {
      (void)io.CloseWrite();
      co_return;
    }
    if (ec) {
      // Reset by the destination, or closed by the other half after a stream failure (the
      // reset is then a no-op).
      io.Reset(kResetUnreachable);
      w->ring();
      co_return;
    }
    session::WriteResult wr = co_await io.Write(base::ByteView(buf.data(), n));
    if (wr.err) {
      asio::error_code ignored;
      sock.close(ignored);
      w->ring();
      co_return;
    }
    // A read that did not fill the buffer took all there was: the socket is idle for now.
    more = n == buf.size();
    if (!more) buf.free();
  }
}

asio::awaitable<void> serveTCP(asio::any_io_executor ex, session::StreamIO& io,
                               const Destination& d, const StreamPolicy& policy, bool rewritten,
                               Budget::Account* acct) {
  Resolved res = co_await resolve(ex, d, policy.allowPrivate || rewritten, policy);
  if (res.refusal) {
    io.Reset(res.refusal);
    co_return;
  }
  descriptorHold fd(acct);
  if (!fd.take()) {
    io.Reset(kResetOverBudget);
    co_return;
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& a : res.addrs) eps.emplace_back(a, d.port);
  tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(policy.connectTimeout);
  auto done = co_await (asio::async_connect(sock, eps, kTuple) || timer.async_wait(kTuple));
  bool connected = false;
  if (done.index() == 0) {
    auto& [ec, ep] = std::get<0>(done);
    connected = !ec;
  }
  if (!connected) {
    io.Reset(kResetUnreachable);
    co_return;
  }
  asio::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto w = std::make_shared<upBell>(ex);
  co_await (relayUp(io, sock, acct, w) && relayDown(io, sock, acct, w));
  sock.close(ec);
}

// ---- UDP flows ----

asio::awaitable<void> idleWatch(asio::any_io_executor ex, base::Duration idle,
                                const base::TimePoint& last) {
  asio::steady_timer t(ex);
  for (;;) {
    base::TimePoint due = last + idle;
    if (base::Now() >= due) co_return;
    t.expires_at(due);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> udpUp(session::StreamIO& io, udp::socket& sock, base::TimePoint& last,
                            Budget::Account* acct) {
  relayBuf buf(acct, kRelayBuffer);
  flow::FrameReader reader;
  for (;;) {
    const bool ready = co_await io.WaitReadable();
    if (!ready) co_return;
    auto r = co_await io.Read(buf.get());
    if (!r) co_return;  // the client ended the flow (or reset it)
    last = base::Now();
    reader.Feed(base::ByteView(buf.data(), *r));
    while (auto dgram = reader.Next()) {
      // A refused datagram (ICMP port unreachable) or one too large for UDP is lost, as the
      // network would lose it; neither ends the flow.
      auto [ec, n] = co_await sock.async_send(asio::buffer(dgram->data(), dgram->size()), kTuple);
      (void)n;
      if (ec && ec != asio::error::connection_refused && ec != asio::error::message_size) {
        co_return;
      }
    }
    if (!io.stream().Readable()) buf.free();
  }
}

asio::awaitable<void> udpDown(session::StreamIO& io, udp::socket& sock, base::TimePoint& last,
                              Budget::Account* acct) {
  relayBuf buf(acct, flow::kMaxDatagram);
  base::Bytes out;
  for (;;) {
    auto [wec] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
    if (wec) co_return;
    asio::error_code ec;
    base::MutableByteView b = buf.get();
    const std::size_t n = sock.receive(asio::buffer(b.data(), b.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_refused) {
      continue;
    }
    if (ec) co_return;
    last = base::Now();
    out.clear();
    if (flow::AppendFrame(out, base::ByteView(buf.data(), n))) continue;
    session::WriteResult w = co_await io.Write(out);
    if (w.err) co_return;
    asio::error_code aec;
    if (sock.available(aec) == 0) {
      buf.free();
      base::Bytes().swap(out);
    }
  }
}

asio::awaitable<void> serveUDP(asio::any_io_executor ex, session::StreamIO& io,
                               const Destination& d, const StreamPolicy& policy, bool rewritten,
                               Budget::Account* acct) {
  Resolved res = co_await resolve(ex, d, policy.allowPrivate || rewritten, policy);
  if (res.refusal) {
    io.Reset(res.refusal);
    co_return;
  }
  descriptorHold fd(acct);
  if (!fd.take()) {
    io.Reset(kResetOverBudget);
    co_return;
  }
  udp::endpoint ep(res.addrs.front(), d.port);
  udp::socket sock(ex);
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    io.Reset(kResetUnreachable);
    co_return;
  }
  base::TimePoint last = base::Now();
  co_await (udpUp(io, sock, last, acct) || udpDown(io, sock, last, acct) ||
            idleWatch(ex, policy.flowIdle, last));
  sock.close(ec);
  (void)io.CloseWrite();
}

// ---- Echo flows ----

// Sends one echo request of a flow: its sequence number and data.
using echoSend = std::function<void(std::uint16_t seq, base::ByteView data)>;

asio::awaitable<void> echoUp(session::StreamIO& io, const echoSend& send, base::TimePoint& last,
                             Budget::Account* acct) {
  // Requests are small and the frame reader joins the pieces: a small buffer, cheap to take
  // again for every request.
  relayBuf buf(acct, kEchoReadBuffer);
  flow::FrameReader reader;
  for (;;) {
    const bool ready = co_await io.WaitReadable();
    if (!ready) co_return;
    auto r = co_await io.Read(buf.get());
    if (!r) co_return;
    last = base::Now();
    reader.Feed(base::ByteView(buf.data(), *r));
    while (auto p = reader.Next()) {
      if (p->size() < 2) continue;  // no sequence number: nothing to send
      const auto seq = static_cast<std::uint16_t>(((*p)[0] << 8) | (*p)[1]);
      send(seq, p->subspan(2));
    }
    if (!io.stream().Readable()) buf.free();
  }
}

// Replies read from a flow's own unprivileged ICMP socket (the system demultiplexes them).
asio::awaitable<void> echoDown(session::StreamIO& io, asio::posix::stream_descriptor& desc,
                               base::TimePoint& last, Budget::Account* acct,
                               base::ReplyTimer& replies) {
  relayBuf buf(acct, flow::kMaxDatagram);
  base::Bytes out;
  for (;;) {
    auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec) co_return;
    for (;;) {
      base::MutableByteView b = buf.get();
      const ssize_t n = ::recv(desc.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          buf.free();
          break;
        }
        if (errno == EINTR) continue;
        co_return;
      }
      std::optional<base::Bytes> payload =
          ReplyPayload(base::ByteView(b.data(), static_cast<std::size_t>(n)), false);
      if (!payload) continue;
      last = base::Now();
      replies.Replied(last);
      out.clear();
      if (flow::AppendFrame(out, *payload)) continue;
      session::WriteResult w = co_await io.Write(out);
      if (w.err) co_return;
    }
  }
}

// The replies the shared raw socket hands to one flow. A reply goes into the stream where
// the socket hands it over, without a trip through the loop; only what the stream cannot
// take now waits here for the flow's writer.
struct echoInbox {
  explicit echoInbox(asio::any_io_executor ex) : bell(ex) {}
  static constexpr std::size_t kMax = 256;  // replies held at most; more are lost
  std::deque<base::Bytes> replies;          // frames, the first maybe partly written
  asio::steady_timer bell;
  base::Bytes frame;

  // Called with each reply payload of the flow.
  void take(session::Stream& st, base::ByteView payload, base::TimePoint& last) {
    last = base::Now();
    if (!replies.empty()) {
      if (replies.size() >= kMax) return;
      base::Bytes f;
      if (flow::AppendFrame(f, payload)) return;
      replies.push_back(std::move(f));
      return;
    }
    frame.clear();
    if (flow::AppendFrame(frame, payload)) return;
    auto n = st.Write(frame);
    if (!n) return;  // the stream failed: the flow's reader ends it
    if (*n == frame.size()) return;
    replies.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(*n), frame.end());
    bell.cancel();
  }
};

// Writes what the stream could not take at once, in order.
asio::awaitable<void> echoDownShared(session::StreamIO& io, std::shared_ptr<echoInbox> in) {
  for (;;) {
    while (in->replies.empty()) {
      in->bell.expires_at(asio::steady_timer::time_point::max());
      co_await in->bell.async_wait(kTuple);
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
    base::Bytes f = std::move(in->replies.front());
    in->replies.pop_front();
    session::WriteResult w = co_await io.Write(f);
    if (w.err) co_return;
  }
}

asio::awaitable<void> serveICMP(asio::any_io_executor ex, session::StreamIO& io,
                                const Destination& d, const StreamPolicy& policy,
                                Budget::Account* acct) {
  asio::error_code ec;
  asio::ip::address a = asio::ip::make_address(d.host, ec);
  if (ec || !a.is_v4()) {
    io.Reset(kResetUnreachable);
    co_return;
  }
  if (!policy.allowPrivate && IsRefusedAddress(d.host)) {
    io.Reset(kResetNotAllowed);
    co_return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(a.to_v4().to_uint());
  base::TimePoint last = base::Now();
  // The loop polls for each reply while they come within a millisecond (base/spin.h).
  base::ReplyTimer replies;

  // An unprivileged ICMP socket of the flow's own where the system allows them.
  descriptorHold hold(acct);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    asio::posix::stream_descriptor desc(ex, fd);
    if (!hold.take()) {
      io.Reset(kResetOverBudget);
      co_return;
    }
    const echoSend send = [fd, to, &replies](std::uint16_t seq, base::ByteView data) {
      // The system puts in the socket's own identifier.
      const base::Bytes req = EchoRequest(0, seq, data);
      (void)::sendto(fd, req.data(), req.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
      replies.Sent(base::Now());
    };
    co_await (echoUp(io, send, last, acct) || echoDown(io, desc, last, acct, replies) ||
              idleWatch(ex, policy.flowIdle, last));
    desc.close(ec);
    (void)io.CloseWrite();
    co_return;
  }

  // Else the server's one raw socket, with an identifier of the flow's own.
  const std::shared_ptr<EchoMux> mux = policy.echo;
  auto in = std::make_shared<echoInbox>(ex);
  std::optional<std::uint16_t> id;
  if (mux) {
    std::weak_ptr<echoInbox> weak = in;
    std::weak_ptr<session::Stream> ws = io.shared();
    id = mux->Open(to, [weak, ws, &last, &replies](base::ByteView payload) {
      auto box = weak.lock();
      auto st = ws.lock();
      if (box && st) box->take(*st, payload, last);
      replies.Replied(base::Now());
    });
  }
  if (!id) {
    base::LogTo(policy.Logf, "icmp: no ICMP socket: {}", std::strerror(errno));
    io.Reset(kResetUnreachable);
    co_return;
  }
  const std::uint16_t flowID = *id;
  const echoSend send = [mux, flowID, &replies](std::uint16_t seq, base::ByteView data) {
    mux->Send(flowID, seq, data);
    replies.Sent(base::Now());
  };
  co_await (echoUp(io, send, last, acct) || echoDownShared(io, in) ||
            idleWatch(ex, policy.flowIdle, last));
  mux->Close(flowID);
  (void)io.CloseWrite();
}

// ---- Requests ----

// Reads the body up to the client's end of sending. nullopt when the stream failed or the
// body is longer than kMaxRequestBody (the stream is then reset).
asio::awaitable<std::optional<std::string>> readBody(session::StreamIO& io) {
  std::string body;
  base::Bytes buf(16 * 1024);
  for (;;) {
    auto r = co_await io.Read(buf);
    if (!r) {
      if (base::Is(r.error(), session::kEOF)) co_return body;
      co_return std::nullopt;
    }
    if (body.size() + *r > kMaxRequestBody) {
      io.Reset(kResetUnknownRequest);
      co_return std::nullopt;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

asio::awaitable<void> answer(session::StreamIO& io, const std::string& text) {
  co_await io.Write(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  (void)io.CloseWrite();
}

asio::awaitable<void> serveRequest(session::StreamIO& io, const Destination& d,
                                   const StreamPolicy& policy) {
  std::optional<std::string> body = co_await readBody(io);
  if (!body) co_return;
  RequestOutcome out = Answer(policy.answers, d.name, *body);
  if (out.reset) {
    io.Reset(out.code);
    co_return;
  }
  co_await answer(io, out.answer);
}

// Runs f (file work) on the policy's file thread, or here when there is none; resumes here.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> fileWork(const StreamPolicy& policy, F f) {
  using R = std::invoke_result_t<F>;
  if (!policy.files) co_return f();
  // Through an optional: what co_spawn hands back must be default-constructible.
  std::optional<R> out = co_await asio::co_spawn(
      *policy.files,
      [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(f());
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

asio::awaitable<void> serveLogs(session::StreamIO& io, const StreamPolicy& policy,
                                Budget::Account* acct) {
  // The file thread works on it while this waits. The work captures a plain pointer: GCC 12
  // may destroy a temporary with a destructor in a co_await expression twice.
  auto file = std::make_unique<UploadFile>(policy.logsDir);
  UploadFile* fp = file.get();
  std::uint64_t bytes = 0;  // record bytes of the upload, each with its 4-byte length
  bool over = false;
  LogIntake intake([&](const std::string& id, base::ByteView rec) {
    bytes += rec.size() + 4;
    if (bytes > kMaxUploadBytes) {
      over = true;
      return;
    }
    file->Add(id, rec);
  });
  // The key's quota is taken as the bytes come: the first record takes a file too.
  std::uint64_t taken = 0;
  const bool quota = policy.quota && acct && file->keeping();
  relayBuf buf(acct, kRelayBuffer);
  for (;;) {
    const bool ready = co_await io.WaitReadable();
    if (!ready) co_return;
    auto r = co_await io.Read(buf.get());
    if (!r) {
      if (!base::Is(r.error(), session::kEOF)) co_return;
      break;
    }
    if (base::Error e = intake.Feed(base::ByteView(buf.data(), *r))) {
      base::LogTo(policy.Logf, "log upload: {}", e.Message());
      io.Reset(kResetUnknownRequest);
      co_return;
    }
    if (over) {
      base::LogTo(policy.Logf, "log upload: over {} bytes", kMaxUploadBytes);
      io.Reset(kResetUnknownRequest);
      co_return;
    }
    if (quota && bytes > taken) {
      const int files = taken == 0 ? 1 : 0;
      if (!policy.quota->Take(acct->key(), static_cast<std::int64_t>(bytes - taken), files,
                              base::Now())) {
        base::LogTo(policy.Logf, "log upload: over the client key's daily quota");
        io.Reset(kResetUnknownRequest);
        co_return;
      }
      taken = bytes;
    }
    if (file->pending() >= kRelayBuffer) {
      base::Error e = co_await fileWork(policy, [fp] { return fp->Flush(); });
      if (e) {
        base::LogTo(policy.Logf, "log upload: {}", e.Message());
        io.Reset(kResetUnknownRequest);
        co_return;
      }
    }
    if (!io.stream().Readable()) buf.free();
  }
  auto n = intake.Finish();
  if (!n) {
    base::LogTo(policy.Logf, "log upload: {}", n.error().Message());
    io.Reset(kResetUnknownRequest);
    co_return;
  }
  base::Result<std::uint64_t> kept = co_await fileWork(policy, [fp] { return fp->Commit(); });
  if (!kept) {
    // The client deletes what we confirm: confirm nothing we could not keep.
    base::LogTo(policy.Logf, "log upload: {}", kept.error().Message());
    io.Reset(kResetUnknownRequest);
    co_return;
  }
  // Without a logs directory nothing is kept, and the count says so.
  co_await answer(io, LogIntake::Reply(*kept));
}

}  // namespace

UploadFile::~UploadFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

void UploadFile::Add(const std::string& installID, base::ByteView record) {
  if (dir_.empty() || err_) return;
  if (name_.empty()) {
    base::Bytes rnd(8);
    base::SecureRandom(rnd);
    name_ = InstallFileName(installID) + "-" + base::HexEncode(rnd) + ".seg";
  }
  const std::uint32_t n = static_cast<std::uint32_t>(record.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  buf_.insert(buf_.end(), len, len + 4);
  buf_.insert(buf_.end(), record.begin(), record.end());
  stored_++;
}

base::Error UploadFile::Flush() {
  if (err_ || name_.empty()) return err_;
  if (fd_ < 0) {
    final_ = dir_ + "/" + name_;
    tmp_ = dir_ + "/." + name_ + ".part";
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = base::Error::New("cannot create " + tmp_ + ": " + std::strerror(errno));
      final_.clear();
      return err_;
    }
  }
  err_ = flush();
  return err_;
}

base::Error UploadFile::flush() {
  std::size_t off = 0;
  while (off < buf_.size()) {
    ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::Error::New("cannot write " + tmp_ + ": " + std::strerror(errno));
    off += static_cast<std::size_t>(w);
  }
  buf_.clear();
  return {};
}

base::Result<std::uint64_t> UploadFile::Commit() {
  if (err_) return err_;
  if (name_.empty()) return std::uint64_t{0};  // nothing kept, or no record came
  if (base::Error e = Flush()) return e;
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    ::unlink(tmp_.c_str());
    return base::Error::New("cannot write " + tmp_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
  if (::rename(tmp_.c_str(), final_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp_.c_str());
    return base::Error::New("cannot store " + final_ + ": " + std::strerror(e));
  }
  return stored_;
}

std::string InstallFileName(const std::string& installID) {
  if (installID.empty() || installID.size() > 64) return "unknown";
  for (char c : installID) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return "unknown";
  }
  return installID;
}

namespace {

asio::awaitable<void> serveStream(asio::any_io_executor ex, std::shared_ptr<session::Stream> st,
                                  std::shared_ptr<const StreamPolicy> policy, bool notListed,
                                  std::shared_ptr<Budget::Account> account) {
  session::StreamIO io(ex, st);
  auto d = ParseDestination(st->Dest());
  if (!d) {
    io.Reset(kResetUnreachable);
    co_return;
  }
  bool servedUnlisted =
      d->kind == DestKind::kRequest && (d->name == "register" || d->name == "version");
  if (notListed && !servedUnlisted) {
    io.Reset(kResetNotListed);
    co_return;
  }
  // Over the session's, its key's or the server's budget: no new stream until some go.
  Budget::Account* acct = account.get();
  if (acct && !acct->AdmitStream(base::Now())) {
    io.Reset(kResetOverBudget);
    co_return;
  }
  struct admitted {
    Budget::Account* a;
    ~admitted() {
      if (a) a->StreamEnded();
    }
  } admittedGuard{acct};
  bool rewritten = false;
  if (!policy->rewrites.empty()) {
    std::string before = JoinHostPort(d->host, d->port);
    ApplyRewrite(policy->rewrites, *d);
    rewritten = d->kind != DestKind::kRequest && JoinHostPort(d->host, d->port) != before;
  }
  switch (d->kind) {
    case DestKind::kTCP:
      co_await serveTCP(ex, io, *d, *policy, rewritten, acct);
      break;
    case DestKind::kUDP:
      co_await serveUDP(ex, io, *d, *policy, rewritten, acct);
      break;
    case DestKind::kICMP:
      co_await serveICMP(ex, io, *d, *policy, acct);
      break;
    case DestKind::kRequest:
      if (d->name == "logs") {
        co_await serveLogs(io, *policy, acct);
      } else {
        co_await serveRequest(io, *d, *policy);
      }
      break;
  }
  (void)io.Close();
}

// The kind of refusal a reset code stands for; code 1 means an unknown request on request
// streams and an unreachable destination on the others.
std::string_view refusalKind(std::uint64_t code, bool request) {
  switch (code) {
    case kResetNotListed:
      return "not listed";
    case kResetNotAllowed:
      return "exit-node policy";
    case kResetOverBudget:
      return "budget";
    case kResetUnreachable:
      return request ? "unknown request" : "unreachable";
    default:
      return "request refused";
  }
}

}  // namespace

void RefusalLog::Note(std::uint64_t code, std::string_view kind) {
  if (!seen_.insert(code).second) return;
  base::LogTo(logf_, "stream refused: code {} ({})", code, kind);
}

asio::awaitable<void> ServeStream(asio::any_io_executor ex, std::shared_ptr<session::Stream> st,
                                  std::shared_ptr<const StreamPolicy> policy, bool notListed,
                                  std::shared_ptr<Budget::Account> account,
                                  std::shared_ptr<RefusalLog> refusals) {
  co_await serveStream(ex, st, std::move(policy), notListed, std::move(account));
  if (!refusals) co_return;
  // Only resets the server sent with a code: code 0 is an ordinary close.
  std::optional<session::ResetError> r = st->ResetInfo();
  if (!r || r->Remote || r->Code == 0) co_return;
  auto d = ParseDestination(st->Dest());
  refusals->Note(r->Code, refusalKind(r->Code, d && d->kind == DestKind::kRequest));
}

}  // namespace mirvak::server
