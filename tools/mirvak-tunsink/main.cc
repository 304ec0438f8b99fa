// mirvak-tunsink [-name NAME] [-mtu N] (-discard | -echo | -connect HOST:PORT) [-v]
//                [-no-offload] [-no-rx-thread]
//
// Opens a TUN device (its name goes to standard output, one line), serves it with the
// user-space stack and answers every captured TCP connection with a discard or echo
// service, or splices it to a real address. UDP datagrams are echoed. -v prints the
// counters every second on standard error. On Linux the device asks for checksum and TCP
// segmentation offloads (64 KiB segments both ways) unless -no-offload is given, and for
// a kernel thread that runs the receive work of the packets it writes (threaded NAPI)
// unless -no-rx-thread is given. Runs until SIGINT or SIGTERM.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "tun/device.h"
#include "tun/driver.h"

namespace {

using namespace mirvak;

enum class Mode { kNone, kDiscard, kEcho, kConnect };

struct Options {
  std::string name;
  int mtu = 1500;
  Mode mode = Mode::kNone;
  std::string host;
  std::string port;
  bool verbose = false;
  bool offload = true;
  bool rxThread = true;
};

[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "mirvak-tunsink: %s\n", why);
  std::fprintf(stderr,
               "usage: mirvak-tunsink [-name NAME] [-mtu N] (-discard | -echo | -connect "
               "HOST:PORT) [-v] [-no-offload] [-no-rx-thread]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  auto setMode = [&](Mode m) {
    if (o.mode != Mode::kNone) usage("choose one of -discard, -echo and -connect");
    o.mode = m;
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') a = a.substr(1);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("flag needs an argument: " + a).c_str());
      return argv[++i];
    };
    if (a == "-name") {
      o.name = value();
    } else if (a == "-mtu") {
      std::string v = value();
      char* end = nullptr;
      long m = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || m < 1280 || m > 65535) usage("-mtu: a number from 1280 to 65535");
      o.mtu = static_cast<int>(m);
    } else if (a == "-discard") {
      setMode(Mode::kDiscard);
    } else if (a == "-echo") {
      setMode(Mode::kEcho);
    } else if (a == "-connect") {
      setMode(Mode::kConnect);
      std::string hp = value();
      const auto colon = hp.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size()) {
        usage("-connect: HOST:PORT");
      }
      o.host = hp.substr(0, colon);
      o.port = hp.substr(colon + 1);
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
        o.host = o.host.substr(1, o.host.size() - 2);
      }
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "-no-offload") {
      o.offload = false;
    } else if (a == "-no-rx-thread") {
      o.rxThread = false;
    } else {
      usage(("unknown argument: " + a).c_str());
    }
  }
  if (o.mode == Mode::kNone) usage("choose one of -discard, -echo and -connect");
  return o;
}

// Every live handler, kept until its connection is closed.
class Handler;
std::unordered_map<Handler*, std::shared_ptr<Handler>> g_live;

class Handler : public tun::TcpEvents, public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(asio::io_context& io, tun::TcpConn& c) : io_(io), c_(&c) {}
  virtual void Begin() {}
  const tun::TcpConn* conn() const { return c_; }

 protected:
  // Gives the connection back and forgets this handler (after the current callback).
  void finish(bool reset) {
    tun::TcpConn* c = c_;
    if (!c) return;
    c_ = nullptr;
    c->SetEvents(nullptr);  // Reset would report to this handler while it finishes
    if (reset) c->Reset();
    c->Close();
    onFinish();
    asio::post(io_, [self = shared_from_this()] { g_live.erase(self.get()); });
  }
  virtual void onFinish() {}
  asio::io_context& io_;
  tun::TcpConn* c_;  // owned by the stack until Close
};

// Reads that need not keep their bytes share one buffer, so an idle connection costs only
// its handler object.
std::uint8_t g_scratch[65536];

class Discard final : public Handler {
 public:
  using Handler::Handler;
  void OnReadable(tun::TcpConn&) override {
    while (c_) {
      tun::IoResult r = c_->Read(g_scratch);
      if (r.status == tun::Io::kOk) continue;
      if (r.status == tun::Io::kWouldBlock) return;
      if (r.status == tun::Io::kEof) c_->CloseWrite();
      finish(false);
    }
  }
  void OnWritable(tun::TcpConn&) override {}
};

class Echo final : public Handler {
 public:
  using Handler::Handler;
  void OnReadable(tun::TcpConn&) override { pump(); }
  void OnWritable(tun::TcpConn&) override { pump(); }

 private:
  // Echoes what fits now; bytes the send buffer cannot take wait in pending_ (allocated
  // only then), and reading pauses until they are gone.
  void pump() {
    while (c_) {
      if (off_ < pending_.size()) {
        tun::IoResult w = c_->Write({pending_.data() + off_, pending_.size() - off_});
        if (w.status == tun::Io::kOk) {
          off_ += w.n;
          if (off_ < pending_.size()) return;
          pending_.clear();
          off_ = 0;
          continue;
        }
        if (w.status == tun::Io::kWouldBlock) return;
        finish(true);
        return;
      }
      const std::size_t room = c_->Writable();
      if (room == 0 && c_->Readable() > 0) return;  // OnWritable resumes
      tun::IoResult r = c_->Read({g_scratch, std::min(sizeof g_scratch, std::max<std::size_t>(room, 1))});
      if (r.status == tun::Io::kOk) {
        tun::IoResult w = c_->Write({g_scratch, r.n});
        const std::size_t done = w.status == tun::Io::kOk ? w.n : 0;
        if (w.status != tun::Io::kOk && w.status != tun::Io::kWouldBlock) {
          finish(true);
          return;
        }
        if (done < r.n) pending_.assign(g_scratch + done, g_scratch + r.n);
        continue;
      }
      if (r.status == tun::Io::kWouldBlock) return;
      if (r.status == tun::Io::kEof) {
        c_->CloseWrite();
        finish(false);
        return;
      }
      finish(true);
      return;
    }
  }
  std::vector<std::uint8_t> pending_;
  std::size_t off_ = 0;
};

// The splices' writes into their sockets, on a thread of its own. On loopback the
// receiving program's TCP runs inside the sender's call, and the kernel makes and fills
// fresh buffer pages for every write: the bulk of a fast upload's cost, which would
// otherwise hold back the loop that runs the stack. A splice hands over one chunk at a
// time (a copy of bytes it took from its connection) and gets back how much the socket
// took; a socket that takes no more returns the job at once (the loop waits for it to
// become writable), so one slow socket holds up no other.
class SendThread {
 public:
  struct Done {
    std::size_t n = 0;
    int err = 0;  // 0, EAGAIN (the socket is full), or the error that ended it
  };
  using Callback = std::function<void(Done)>;

  explicit SendThread(asio::io_context& io) : io_(io) {
    thread_ = std::thread([this] { run(); });
  }
  ~SendThread() { Stop(); }
  // Stops after the job under way; jobs not begun are dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // Sends data (which stays valid and unchanged until cb runs) on fd; cb runs on the loop.
  void Send(int fd, const std::uint8_t* data, std::size_t len, Callback cb) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_.push_back({fd, data, len, std::move(cb)});
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    int fd;
    const std::uint8_t* data;
    std::size_t len;
    Callback cb;
  };
  void run() {
    std::vector<Job> mine;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        mine.swap(jobs_);
      }
      for (Job& j : mine) {
        Done d;
        while (d.n < j.len) {
          const ssize_t r = ::send(j.fd, j.data + d.n, j.len - d.n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (r > 0) {
            d.n += static_cast<std::size_t>(r);
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          d.err = r < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : EPIPE;
          break;
        }
        asio::post(io_, [cb = std::move(j.cb), d]() mutable { cb(d); });
      }
      mine.clear();
    }
  }
  asio::io_context& io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};
SendThread* g_sender = nullptr;

// A plain splice to a real address: bytes go from the connection's receive buffer to the
// socket through one chunk at a time on the send thread (or straight into the socket
// without it), and from the socket straight into the connection's send buffer, so that
// the splice holds at most one chunk of its own and each side's window holds the other
// back.
class Splice final : public Handler {
 public:
  Splice(asio::io_context& io, tun::TcpConn& c, const asio::ip::tcp::resolver::results_type& to)
      : Handler(io, c), sock_(io), to_(to) {}
  void Begin() override {
    asio::async_connect(sock_, to_, [self = std::static_pointer_cast<Splice>(shared_from_this())](
                                        const asio::error_code& ec, const auto&) {
      if (!self->c_) return;
      if (ec) {
        self->finish(true);
        return;
      }
      asio::error_code ignored;
      self->sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->sock_.non_blocking(true, ignored);
      self->connected_ = true;
      self->pumpUp();
      self->pumpDown();
    });
  }
  void OnReadable(tun::TcpConn&) override { pumpUp(); }
  void OnWritable(tun::TcpConn&) override { pumpDown(); }

 private:
  void onFinish() override {
    if (sending_) return;  // closed once the send thread is done with the socket
    asio::error_code ignored;
    sock_.close(ignored);
    chunk_.reset();
  }
  std::shared_ptr<Splice> self() { return std::static_pointer_cast<Splice>(shared_from_this()); }

  // Connection -> socket. With the send thread: a chunk of up to kChunk bytes is copied
  // out of the connection (whose window opens by as much) and handed over; the next one
  // waits until the socket took it all, so the socket's fullness still holds the
  // connection back. Without it: written in place from the receive buffer.
  static constexpr std::size_t kChunk = 512 * 1024;
  void pumpUp() {
    while (c_ && connected_ && !waitWrite_ && !upDone_ && !sending_) {
      if (g_sender && chunkOff_ < chunkLen_) {
        sending_ = true;
        g_sender->Send(sock_.native_handle(), chunk_.get() + chunkOff_, chunkLen_ - chunkOff_,
                       [s = self()](SendThread::Done d) { s->sent(d); });
        return;
      }
      auto v = c_->ReadableViews();
      if (v[0].empty()) {
        tun::IoResult r = c_->Read({});
        if (r.status == tun::Io::kWouldBlock || r.status == tun::Io::kOk) return;
        if (r.status == tun::Io::kEof) {
          upDone_ = true;
          asio::error_code ignored;
          sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          if (downDone_) finish(false);
          return;
        }
        finish(true);  // reset
        return;
      }
      if (g_sender) {
        if (!chunk_) chunk_.reset(new std::uint8_t[kChunk]);
        const std::size_t a = std::min(v[0].size(), kChunk);
        const std::size_t b = std::min(v[1].size(), kChunk - a);
        std::memcpy(chunk_.get(), v[0].data(), a);
        if (b > 0) std::memcpy(chunk_.get() + a, v[1].data(), b);
        c_->Consume(a + b);
        chunkOff_ = 0;
        chunkLen_ = a + b;
        continue;
      }
      std::array<asio::const_buffer, 2> bufs{asio::buffer(v[0].data(), v[0].size()),
                                             asio::buffer(v[1].data(), v[1].size())};
      asio::error_code ec;
      const std::size_t n = sock_.write_some(bufs, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waitWritable();
        return;
      }
      if (ec) {
        finish(true);
        return;
      }
      c_->Consume(n);
    }
  }
  // The send thread's answer for the chunk handed over.
  void sent(SendThread::Done d) {
    sending_ = false;
    chunkOff_ += d.n;
    if (!c_) {
      onFinish();  // finished meanwhile: the socket is closed now that no send uses it
      return;
    }
    if (d.err == EAGAIN) {
      waitWritable();
      return;
    }
    if (d.err != 0) {
      finish(true);
      return;
    }
    chunkOff_ = chunkLen_ = 0;
    pumpUp();
  }
  void waitWritable() {
    waitWrite_ = true;
    sock_.async_wait(asio::ip::tcp::socket::wait_write, [s = self()](const asio::error_code& e) {
      s->waitWrite_ = false;
      if (!s->c_) return;
      if (e) {
        s->finish(true);
        return;
      }
      s->pumpUp();
    });
  }

  // Socket -> connection.
  void pumpDown() {
    while (c_ && connected_ && !waitRead_ && !downDone_) {
      auto v = c_->WritableViews(256 * 1024);
      if (v[0].empty()) {
        if (c_->state() == tun::TcpState::kClosed) finish(true);
        return;  // OnWritable resumes
      }
      std::array<asio::mutable_buffer, 2> bufs{asio::buffer(v[0].data(), v[0].size()),
                                               asio::buffer(v[1].data(), v[1].size())};
      asio::error_code ec;
      const std::size_t n = sock_.read_some(bufs, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waitRead_ = true;
        sock_.async_wait(asio::ip::tcp::socket::wait_read,
                         [s = self()](const asio::error_code& e) {
                           s->waitRead_ = false;
                           if (!s->c_) return;
                           if (e) {
                             s->finish(true);
                             return;
                           }
                           s->pumpDown();
                         });
        return;
      }
      if (ec == asio::error::eof) {
        downDone_ = true;
        c_->CloseWrite();
        if (upDone_) finish(false);
        return;
      }
      if (ec) {
        finish(true);
        return;
      }
      tun::IoResult w = c_->Commit(n);
      if (w.status != tun::Io::kOk) {
        finish(true);
        return;
      }
    }
  }
  asio::ip::tcp::socket sock_;
  asio::ip::tcp::resolver::results_type to_;
  bool connected_ = false;
  bool waitWrite_ = false;
  bool waitRead_ = false;
  bool upDone_ = false;
  bool downDone_ = false;
  bool sending_ = false;  // a chunk is with the send thread
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t chunkOff_ = 0, chunkLen_ = 0;  // the part of chunk_ not yet sent
};

// UDP: every datagram goes back where it came from; flows idle for 60 s are forgotten.
struct UdpEcho final : tun::UdpEvents {
  struct Flow {
    tun::UdpFlow* f;
    base::TimePoint last;
  };
  std::unordered_map<tun::UdpFlow*, Flow> flows;
  std::uint8_t buf[65536];
  void OnReadable(tun::UdpFlow& f) override {
    while (auto n = f.Recv(buf)) (void)f.Send({buf, std::min<std::size_t>(*n, sizeof buf)});
    flows[&f].last = base::Now();
  }
  void expire(base::TimePoint now) {
    for (auto it = flows.begin(); it != flows.end();) {
      if (now - it->second.last > std::chrono::seconds(60)) {
        it->second.f->Close();
        it = flows.erase(it);
      } else {
        ++it;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  asio::ip::tcp::resolver::results_type target;
  if (opt.mode == Mode::kConnect) {
    asio::ip::tcp::resolver res(io);
    asio::error_code ec;
    target = res.resolve(opt.host, opt.port, ec);
    if (ec) {
      std::fprintf(stderr, "mirvak-tunsink: -connect %s:%s: %s\n", opt.host.c_str(),
                   opt.port.c_str(), ec.message().c_str());
      return 1;
    }
  }
  auto opened = tun::Open(opt.name, opt.mtu, opt.offload, opt.rxThread);
  if (!opened) {
    std::fprintf(stderr, "mirvak-tunsink: %s\n", opened.error().Message().c_str());
    return 1;
  }
  // With 64 KiB segments the splices' socket writes run beside the loop (stopped and
  // joined before io goes). Without, a program's bytes arrive a packet at a time, and
  // handing each few kilobytes to the thread (two wake-ups) costs more than the write.
  std::unique_ptr<SendThread> sender;
  if (opt.mode == Mode::kConnect && opened->device->Segmentation()) {
    sender = std::make_unique<SendThread>(io);
    g_sender = sender.get();
  }
  std::printf("%s\n", opened->name.c_str());
  std::fflush(stdout);
  if (opt.verbose) {
    std::fprintf(stderr, "device %s: segmentation %s, receive thread %s\n", opened->name.c_str(),
                 opened->device->Segmentation() ? "on" : "off",
                 opened->device->ReceiveThread() ? "on" : "off");
  }

  UdpEcho udp;
  tun::Config cfg;
  cfg.MTU = opt.mtu;
  cfg.Logf = [](std::string_view line) {
    std::fprintf(stderr, "mirvak-tunsink: %.*s\n", int(line.size()), line.data());
  };
  cfg.OnTcp = [&](tun::TcpConn& c) {
    std::shared_ptr<Handler> h;
    switch (opt.mode) {
      case Mode::kDiscard:
        h = std::make_shared<Discard>(io, c);
        break;
      case Mode::kEcho:
        h = std::make_shared<Echo>(io, c);
        break;
      default:
        h = std::make_shared<Splice>(io, c, target);
        break;
    }
    c.SetEvents(h.get());
    g_live.emplace(h.get(), h);
    h->Begin();
    return true;
  };
  // The tick runs only while it has work (-v, or UDP flows to expire), so an idle sink
  // sleeps until its stack's own timers are due.
  asio::steady_timer tick(io);
  bool ticking = false;
  std::function<void()> arm;
  cfg.OnUdp = [&](tun::UdpFlow& f) {
    f.SetEvents(&udp);
    udp.flows[&f] = {&f, base::Now()};
    asio::post(io, [&udp, &f] { udp.OnReadable(f); });  // the first datagram waits in f
    if (!ticking) arm();
    return true;
  };
  auto started = tun::Stack::Start(io.get_executor(), std::move(opened->device), cfg);
  if (!started) {
    std::fprintf(stderr, "mirvak-tunsink: %s\n", started.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<tun::Stack> stack = *started;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    (void)stack->Close();
    io.stop();
  });

  // Once a second: idle UDP flows, and with -v the counters.
  arm = [&] {
    ticking = true;
    tick.expires_after(std::chrono::seconds(1));
    tick.async_wait([&](const asio::error_code& ec) {
      ticking = false;
      if (ec || stack->closed()) return;
      udp.expire(base::Now());
      if (opt.verbose) {
        const auto& c = stack->core().counters();
        const auto& d = stack->counters();
        std::fprintf(stderr,
                     "tcp %zu udp %zu in %llu pkts %llu bytes out %llu pkts %llu bytes "
                     "rtx %llu rto %llu recoveries %llu probes %llu accepted %llu refused %llu syn-dropped %llu out-drops %llu "
                     "dev-full %llu timer-wakes %llu joined %llu\n",
                     stack->core().tcpConnections(), stack->core().udpFlows(),
                     (unsigned long long)c.packetsIn, (unsigned long long)c.bytesIn,
                     (unsigned long long)c.packetsOut, (unsigned long long)c.bytesOut,
                     (unsigned long long)c.retransmits, (unsigned long long)c.rtoTimeouts,
                     (unsigned long long)c.fastRecoveries, (unsigned long long)c.tailProbes,
                     (unsigned long long)c.tcpAccepted,
                     (unsigned long long)c.tcpRefused, (unsigned long long)c.synDropped,
                     (unsigned long long)c.outputDrops, (unsigned long long)d.deviceFull,
                     (unsigned long long)d.timerWakes, (unsigned long long)c.segmentsJoined);
        // The busiest connection: what holds its sending back.
        const tun::TcpConn* top = nullptr;
        for (const auto& [h, owned] : g_live) {
          const tun::TcpConn* tc = h->conn();
          if (tc && (!top || tc->inFlight() > top->inFlight())) top = tc;
        }
        if (top) {
          std::fprintf(stderr,
                       "  busiest: in flight %u cwnd %u peer window %u send buffer %zu rtx %llu "
                       "srtt %lld us\n",
                       top->inFlight(), top->cwnd(), top->sendWindow(), top->sendLimit(),
                       (unsigned long long)top->retransmits(),
                       (long long)std::chrono::duration_cast<std::chrono::microseconds>(top->srtt())
                           .count());
        }
      }
      if (opt.verbose || !udp.flows.empty()) arm();
    });
  };
  if (opt.verbose) arm();
  io.run();
  if (sender) sender->Stop();
  g_sender = nullptr;
  return 0;
}
