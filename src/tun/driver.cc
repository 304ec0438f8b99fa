#include "tun/driver.h"

#include "tun/packet.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mirvak::tun {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Packets handed to the writer thread and not yet back: the bound that makes the stack's
// own output queue (and so its connections) wait for a slow device.
constexpr std::size_t kMaxOutstanding = 128;
// Light traffic is read by the loop itself, one wake-up per packet instead of two (the
// reader's and then the loop's). A round of the loop's reads that reaches either bound
// hands reading to the reader thread, which gives it back after kReaderQuiet without a
// packet.
constexpr std::size_t kLoopReadPackets = 8;
constexpr std::size_t kLoopReadBytes = 32 * 1024;
constexpr int kReaderQuietMs = 5;
// A reader that has just emptied the device naps this long before it reads again, and
// waits on the descriptor only when the nap brought nothing: while bulk flows, the kernel
// queues the next packets without waking a sleeper each time (a wake-up that the program
// sending them, or the kernel thread sending its acknowledgements, pays per packet), and
// the reader takes them several at a time.
constexpr auto kReaderNap = std::chrono::microseconds(50);
// While traffic is light (the loop reads, the drain has only a few packets) and the writer
// thread holds nothing, the loop writes them itself (small ones only: the kernel's work
// for bulk, and the acknowledgements of an upload, stay on the writer).
constexpr std::size_t kDirectWritePackets = 4;
constexpr std::size_t kDirectWriteMaxLen = 4096;
}  // namespace

// The reader and writer threads and what they share with the loop. The loop hands the
// writer batches of output packets (todo) and gets them back written (written); the reader
// fills free buffers and hands them over (ready), the loop gives them back (freeBufs).
// Everything shared is under mu; the fields named loop* and outstanding are the loop's.
//
// Reading belongs to one side at a time (readerOwns): the loop while traffic is light, the
// reader thread while it is heavy. The loop hands it over after a round of reads that hit
// its bounds; the reader gives it back after kReaderQuietMs without a packet, through a post
// that runs after every batch it handed over before, so packets enter the stack in the
// order the device gave them.
struct Stack::Threads {
  struct InBuf {
    std::unique_ptr<std::uint8_t[]> mem;
    std::size_t len = 0;
    bool trusted = false;
    std::uint16_t udpSegSize = 0;  // a UDP super-packet's datagram size, else 0
  };
  Device* dev = nullptr;  // the Stack's
  std::size_t bufSize = 0;
  std::vector<std::unique_ptr<InBuf>> bufs;
  std::unique_ptr<std::uint8_t[]> segBuf;  // the loop's: one datagram of a UDP super-packet

  std::mutex mu;
  std::condition_variable readerCv;  // buffers came back, or stop
  std::condition_variable writerCv;  // packets to write, or stop
  std::vector<InBuf*> freeBufs;
  std::vector<InBuf*> ready;
  std::vector<std::unique_ptr<OutPacket>> todo;
  std::vector<std::unique_ptr<OutPacket>> written;
  bool readyPosted = false;
  bool writtenPosted = false;
  // The loop waits for written packets to come back (it reached kMaxOutstanding); until
  // then it takes them back itself on its next drain, and the writer need not wake it.
  bool loopWaiting = false;
  bool readFailed = false;
  std::string readError;
  bool readerOwns = false;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> deviceFull{0};
  int wakeFd = -1;  // an eventfd that ends the reader's wait for readability
  std::thread reader;
  std::thread writer;
  bool joined = false;

  std::unique_ptr<std::uint8_t[]> loopBuf;  // the loop's own reads (kHeadroom in front)
  bool loopReads = true;                    // the loop owns reading (its copy of !readerOwns)
  std::vector<InBuf*> loopReady;
  std::vector<std::unique_ptr<OutPacket>> loopBatch;
  std::vector<std::unique_ptr<OutPacket>> loopWritten;
  std::size_t outstanding = 0;

  ~Threads() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void readerMain(asio::any_io_executor ex, std::weak_ptr<Stack> weak) {
    std::vector<InBuf*> stash;
    stash.reserve(bufs.size());
    auto post = [&] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->takeReady();
      });
    };
    bool owns = false;
    bool nap = false;  // the latest read brought a packet
    while (!stop) {
      if (!owns || stash.empty()) {
        std::unique_lock<std::mutex> lk(mu);
        readerCv.wait(lk, [&] { return stop || (readerOwns && (!stash.empty() || !freeBufs.empty())); });
        if (stop) return;
        owns = true;
        stash.insert(stash.end(), freeBufs.begin(), freeBufs.end());
        freeBufs.clear();
      }
      InBuf* b = stash.back();
      bool trusted = false;
      std::uint16_t udpSegSize = 0;
      auto r = dev->ReadDirect({b->mem.get(), bufSize}, trusted, udpSegSize);
      if (!r) {
        bool first;
        {
          std::lock_guard<std::mutex> lk(mu);
          readFailed = true;
          readError = r.error().Message();
          first = !readyPosted;
          readyPosted = true;
        }
        if (first) post();
        return;  // the packet flow ends; the stack stays until Close
      }
      if (*r == 0) {
        if (nap) {
          nap = false;
          std::this_thread::sleep_for(kReaderNap);
          continue;
        }
        pollfd p[2] = {{dev->Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(p, 2, kReaderQuietMs);
        if (n < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (n == 0) {
          // Quiet: reading goes back to the loop, after the batches posted before.
          {
            std::lock_guard<std::mutex> lk(mu);
            readerOwns = false;
          }
          owns = false;
          asio::post(ex, [weak] {
            if (auto s = weak.lock()) s->loopRead();
          });
        }
        continue;
      }
      nap = true;
      stash.pop_back();
      b->len = *r;
      b->trusted = trusted;
      b->udpSegSize = udpSegSize;
      bool first;
      {
        std::lock_guard<std::mutex> lk(mu);
        ready.push_back(b);
        first = !readyPosted;
        readyPosted = true;
      }
      if (first) post();
    }
  }

  void writerMain(asio::any_io_executor ex, std::weak_ptr<Stack> weak) {
    std::vector<std::unique_ptr<OutPacket>> mine;
    mine.reserve(kMaxOutstanding);
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu);
        writerCv.wait(lk, [&] { return stop || !todo.empty(); });
        if (todo.empty()) return;  // stopped, and everything handed over is written
        mine.swap(todo);
      }
      // The whole batch at once (one system call where the device batches writes), in
      // order; a full device is waited for where it stopped.
      std::size_t done = 0;
      int tries = 0;
      while (done < mine.size()) {
        auto r = dev->WriteOutBatch(std::span(mine).subspan(done));
        if (!r) {
          done++;  // lost to a device error
          continue;
        }
        done += *r;
        if (*r > 0) {
          if (!stop) tries = 0;  // once stopping, ten tries in all
          continue;
        }
        deviceFull++;
        // Once stopping, a device that took nothing for ten tries loses the rest at once:
        // Close waits for this thread, and must not wait a hundred milliseconds a packet.
        if (stop && ++tries >= 10) break;
        pollfd pf{dev->Fd(), POLLOUT, 0};
        (void)::poll(&pf, 1, 10);
      }
      bool first;
      {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& p : mine) written.push_back(std::move(p));
        first = loopWaiting && !writtenPosted;
        if (first) {
          writtenPosted = true;
          loopWaiting = false;
        }
      }
      mine.clear();
      if (first) {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->takeWritten();
        });
      }
    }
  }
};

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
  const int wakeFd = s->cfg_.ioThreads && s->dev_->ThreadSafeIo()
                         ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)
                         : -1;
  if (wakeFd >= 0) {
    auto t = std::make_unique<Threads>();
    t->dev = s->dev_.get();
    t->wakeFd = wakeFd;
    t->bufSize = kHeadroom + s->readBuf_.size();
    const std::size_t n = sc.segmentation ? 64 : 256;
    for (std::size_t i = 0; i < n; i++) {
      auto b = std::make_unique<Threads::InBuf>();
      b->mem.reset(new std::uint8_t[t->bufSize]);
      t->freeBufs.push_back(b.get());
      t->bufs.push_back(std::move(b));
    }
    t->loopBuf.reset(new std::uint8_t[t->bufSize]);
    t->ready.reserve(n);
    t->loopReady.reserve(n);
    for (auto* v : {&t->todo, &t->written, &t->loopBatch, &t->loopWritten}) {
      v->reserve(kMaxOutstanding);
    }
    s->th_ = std::move(t);
    Threads& th = *s->th_;
    th.reader = std::thread([&th, ex, weak] { th.readerMain(ex, weak); });
    th.writer = std::thread([&th, ex, weak] { th.writerMain(ex, weak); });
    // The loop reads first; what is already waiting is read before the first wait.
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->loopRead();
    });
  } else {
    asio::co_spawn(ex, [s]() { return s->readLoop(); }, asio::detached);
    asio::co_spawn(ex, [s]() { return s->writeLoop(); }, asio::detached);
  }
  asio::co_spawn(ex, [s]() { return s->timerLoop(); }, asio::detached);
  return s;
}

Stack::~Stack() {
  stopThreads();
  // The descriptor belongs to the device; never let Asio close it.
  if (desc_.is_open()) (void)desc_.release();
}

void Stack::stopThreads() {
  if (!th_ || th_->joined) return;
  Threads& t = *th_;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    t.stop = true;
  }
  t.readerCv.notify_all();
  t.writerCv.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(t.wakeFd, &one, sizeof one);
  if (t.reader.joinable()) t.reader.join();
  if (t.writer.joinable()) t.writer.join();
  t.joined = true;
  counters_.deviceFull += t.deviceFull.exchange(0);
  // Written packets go back to the pool; the reader's buffers stay with the threads.
  for (auto& p : t.written) core_->Recycle(std::move(p));
  t.written.clear();
  t.outstanding = 0;
}

void Stack::takeReady() {
  if (!th_ || th_->joined) return;
  Threads& t = *th_;
  // Packets the reader hands over while a batch is being worked on wait in `ready` without
  // a new post (readyPosted stays set): the next round takes them at once, which saves the
  // reader a post and the loop a wake-up per batch. After a few rounds the loop lets its
  // other work run, and the reader posts again.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++) {
    bool failed;
    bool more;
    std::string why;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      t.loopReady.swap(t.ready);
      more = !t.loopReady.empty() && round + 1 < kRounds;
      if (!more) t.readyPosted = false;
      failed = t.readFailed;
      t.readFailed = false;
      why.swap(t.readError);
    }
    if (!closed_ && !t.loopReady.empty()) {
      const base::TimePoint now = base::Now();
      if (round == 0) counters_.deviceReads++;
      counters_.batches++;
      for (Threads::InBuf* b : t.loopReady) {
        handleRead(base::ByteView(b->mem.get() + kHeadroom, b->len), b->udpSegSize, b->trusted,
                   now);
        if (closed_) break;
      }
    }
    bool reading;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      t.freeBufs.insert(t.freeBufs.end(), t.loopReady.begin(), t.loopReady.end());
      reading = t.readerOwns;
    }
    t.loopReady.clear();
    if (reading) t.readerCv.notify_one();  // a reader that gave reading back sleeps on
    if (closed_) return;
    if (failed) base::LogTo(cfg_.Logf, "tun: read: {}", why);
    core_->Flush();
    drain();
    rearm();
    if (!more) return;
  }
}

void Stack::handleRead(base::ByteView p, std::uint16_t udpSegSize, bool trusted,
                       base::TimePoint now) {
  if (udpSegSize == 0) {
    handle(p, now, trusted);
    return;
  }
  // A UDP super-packet: each datagram enters as a packet of its own.
  Threads& t = *th_;
  if (!t.segBuf) t.segBuf.reset(new std::uint8_t[65535]);
  const std::size_t count = UdpSegments(p, udpSegSize);
  for (std::size_t i = 0; i < count && !closed_; i++) {
    const std::size_t n = UdpSegment(p, udpSegSize, i, t.segBuf.get());
    if (n > 0) handle({t.segBuf.get(), n}, now, trusted);
  }
}

void Stack::loopRead() {
  if (closed_ || !th_ || th_->joined || loopReadEnded_) return;
  Threads& t = *th_;
  t.loopReads = true;
  const base::TimePoint now = base::Now();
  std::size_t packets = 0, bytes = 0;
  bool failed = false;
  while (packets < kLoopReadPackets && bytes < kLoopReadBytes) {
    bool trusted = false;
    std::uint16_t udpSegSize = 0;
    auto r = dev_->ReadDirect({t.loopBuf.get(), t.bufSize}, trusted, udpSegSize);
    if (!r) {
      base::LogTo(cfg_.Logf, "tun: read: {}", r.error().Message());
      failed = true;
      break;
    }
    if (*r == 0) break;
    packets++;
    bytes += *r;
    handleRead(base::ByteView(t.loopBuf.get() + kHeadroom, *r), udpSegSize, trusted, now);
    if (closed_) return;
  }
  if (packets > 0) {
    counters_.deviceReads++;
    counters_.loopReads += packets;
  }
  core_->Flush();
  drain();
  rearm();
  if (closed_) return;
  if (failed) {
    loopReadEnded_ = true;  // the device is gone: the packet flow ends; the stack stays
    return;
  }
  if (packets >= kLoopReadPackets || bytes >= kLoopReadBytes) {
    // Heavy: the reader thread reads from here on, beside the loop.
    counters_.readerTurns++;
    t.loopReads = false;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      t.readerOwns = true;
    }
    t.readerCv.notify_one();
    return;
  }
  // Read to empty: the next packet brings a new edge of readiness.
  std::weak_ptr<Stack> weak = weak_from_this();
  desc_.async_wait(asio::posix::descriptor_base::wait_read, [weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->loopRead();
  });
}

DriverCounters Stack::counters() const {
  DriverCounters c = counters_;
  if (th_) c.deviceFull += th_->deviceFull.load();
  return c;
}

void Stack::takeWritten() {
  if (!th_ || th_->joined) return;
  {
    std::lock_guard<std::mutex> lk(th_->mu);
    th_->writtenPosted = false;
  }
  if (closed_) return;
  drain();  // takes the written packets back first
  rearm();
}

void Stack::reclaim() {
  Threads& t = *th_;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (t.written.empty()) return;
    t.loopWritten.swap(t.written);
  }
  for (auto& p : t.loopWritten) core_->Recycle(std::move(p));
  t.outstanding -= std::min(t.outstanding, t.loopWritten.size());
  t.loopWritten.clear();
  counters_.deviceFull += t.deviceFull.exchange(0);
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
      handle(*r, now, dev_->LastReadTrusted());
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

void Stack::handle(base::ByteView p, base::TimePoint now, bool trusted) {
  if (p.empty()) return;
  switch (p[0] >> 4) {
    case 4:
      if (cfg_.PingHandle && cfg_.PingHandle(p)) {
        counters_.pings++;
        return;
      }
      core_->Input(p, now, trusted);
      return;
    case 6:
      core_->Input(p, now, trusted);
      return;
    default:
      counters_.otherVersion++;
      return;
  }
}

void Stack::drain() {
  if (closed_ && !dev_) return;
  if (th_) {
    if (th_->joined) return;
    Threads& t = *th_;
    for (int round = 0; round < 16; round++) {
      reclaim();
      if (t.loopReads && t.outstanding == 0 && core_->OutputQueued() <= kDirectWritePackets) {
        // Light traffic both ways (the loop reads, and the drain is short), and the writer
        // holds nothing, so nothing written by it can come after these: the small packets
        // go out from here, without waking it. One the device cannot take now waits for the
        // writer, with everything behind it.
        for (std::size_t n = 0; n < kDirectWritePackets; n++) {
          OutPacket* p = core_->Front();
          if (!p || p->len > kDirectWriteMaxLen) break;
          auto r = dev_->WriteOut(*p);
          if (r && *r == 0) {
            counters_.deviceFull++;
            break;
          }
          core_->Pop();  // written, or lost to a device error
          counters_.directWrites++;
        }
      }
      while (t.outstanding < kMaxOutstanding) {
        std::unique_ptr<OutPacket> p = core_->Take();
        if (!p) break;
        t.loopBatch.push_back(std::move(p));
        t.outstanding++;
        counters_.writerPackets++;
      }
      if (!t.loopBatch.empty()) {
        {
          std::lock_guard<std::mutex> lk(t.mu);
          for (auto& p : t.loopBatch) t.todo.push_back(std::move(p));
        }
        t.loopBatch.clear();
        t.writerCv.notify_one();
      }
      core_->Flush();  // connections that waited for room in the queue
      if (!core_->Front()) return;
      if (t.outstanding >= kMaxOutstanding) {
        // Full: wait for the writer to give packets back, unless it already has (checked
        // under the lock that it takes to decide whether to wake the loop).
        std::lock_guard<std::mutex> lk(t.mu);
        if (t.written.empty()) {
          t.loopWaiting = true;
          return;
        }
      }
    }
    return;
  }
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
  // A deadline that moved later (every acknowledgement pushes the retransmission timer
  // out) leaves the timer as it is: it fires early once and is set again then, which
  // costs less than re-arming it on every batch.
  if (armed_ != base::TimePoint{} && (d == base::TimePoint{} || d > armed_)) return;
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
  stopThreads();  // what was handed to the writer is written first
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
