#include "relay/pipe.h"

#include <algorithm>

namespace mirvak::relay {

namespace {
// Reads one direction makes in a row before the pipe goes to the back of the run queue.
constexpr int kBurst = 8;
const base::Error kAborted = base::Error::New("relay: pipe aborted");
}  // namespace

class PipeState : public std::enable_shared_from_this<PipeState> {
 public:
  PipeState(Relay& r, std::unique_ptr<Conn> a, std::unique_ptr<Conn> b,
            std::function<void(const PipeResult&)> done)
      : relay_(r), done_(std::move(done)) {
    conn_[0] = std::move(a);
    conn_[1] = std::move(b);
  }

  void begin() {
    relay_.live_++;
    for (int i = 0; i < 2; i++) {
      watch_[i].p = this;
      conn_[i]->SetEvents(&watch_[i]);
    }
    wake();
  }

  void wake() {
    if (queued_ || finished_) return;
    queued_ = true;
    relay_.schedule(shared_from_this());
  }

  void pump() {
    queued_ = false;
    if (finished_) return;
    bool more = false;
    for (int i = 0; i < 2 && !finished_; i++) more |= pumpDir(i);
    if (finished_) return;
    if (dir_[0].done && dir_[1].done) {
      finish();
      return;
    }
    if (more) wake();  // a burst ran out: go on after the others
  }

  void fail(const base::Error& err) {
    if (finished_) return;
    finished_ = true;  // events that the aborts raise find the pipe ended
    result_.err = err;
    for (auto& c : conn_) c->Abort();
    closeAll();
  }

  bool finished() const { return finished_; }

 private:
  struct Watch final : ConnEvents {
    PipeState* p = nullptr;
    void OnReadable() override { p->wake(); }
    void OnWritable() override { p->wake(); }
  };
  struct Dir {
    base::Bytes carry;  // read and not yet taken by the destination
    std::size_t off = 0;
    bool done = false;
    std::uint64_t count = 0;
  };

  // Moves bytes of direction i (conn i to conn 1-i). True when it stopped with work left.
  bool pumpDir(int i) {
    Dir& d = dir_[i];
    Conn& src = *conn_[i];
    Conn& dst = *conn_[1 - i];
    if (d.done) return false;
    if (d.carry.empty()) {
      if (src.InPlace()) return pumpFromViews(d, src, dst);
      if (dst.InPlace()) return pumpIntoViews(d, src, dst);
    }
    base::Bytes& scratch = relay_.scratch_;
    for (int burst = 0; burst < kBurst; burst++) {
      if (d.off < d.carry.size()) {
        IoResult w = dst.Write(base::ByteView(d.carry).subspan(d.off));
        if (w.status == Status::kError) {
          fail(w.err);
          return false;
        }
        if (w.status == Status::kOk) d.off += w.n;
        if (d.off < d.carry.size()) return holdOff(src, dst);
        d.carry.clear();
        d.off = 0;
        if (d.carry.capacity() > 16 * 1024) base::Bytes().swap(d.carry);
      }
      const std::size_t room = std::min(dst.WriteRoom(), scratch.size());
      if (room == 0) return holdOff(src, dst);
      IoResult r = src.Read(base::MutableByteView(scratch.data(), room));
      if (r.status != Status::kOk) return readEnded(d, src, dst, r);
      d.count += r.n;
      IoResult w = dst.Write(base::ByteView(scratch.data(), r.n));
      if (w.status == Status::kError) {
        fail(w.err);
        return false;
      }
      const std::size_t taken = w.status == Status::kOk ? w.n : 0;
      if (taken < r.n) {
        d.carry.assign(scratch.begin() + static_cast<std::ptrdiff_t>(taken),
                       scratch.begin() + static_cast<std::ptrdiff_t>(r.n));
        d.off = 0;
        return holdOff(src, dst);
      }
    }
    return true;
  }

  // Reads that end a burst: the would-block, end and error cases of src.Read (and an empty
  // read in place, which waits like a would-block).
  bool readEnded(Dir& d, Conn& src, Conn& dst, const IoResult& r) {
    switch (r.status) {
      case Status::kOk:
      case Status::kWouldBlock:
        src.WantRead();
        return false;
      case Status::kEof:
        d.done = true;
        dst.CloseWrite();
        return false;
      case Status::kError:
        fail(r.err);
        return false;
    }
    return false;
  }

  // The source's bytes go from its own buffer into the destination; what the destination
  // does not take stays there (no carry), so the source's window holds back its sender.
  bool pumpFromViews(Dir& d, Conn& src, Conn& dst) {
    for (int burst = 0; burst < kBurst; burst++) {
      const auto v = src.ReadViews();
      if (v[0].empty()) return readEnded(d, src, dst, src.Read({}));
      std::size_t room = std::min(dst.WriteRoom(), relay_.scratch_.size());
      if (room == 0) return holdOff(src, dst);
      std::size_t offered = 0, taken = 0;
      for (base::ByteView part : v) {
        part = part.first(std::min(part.size(), room - offered));
        if (part.empty()) break;
        offered += part.size();
        IoResult w = dst.Write(part);
        if (w.status == Status::kError) {
          if (taken) src.Consume(taken);
          fail(w.err);
          return false;
        }
        const std::size_t n = w.status == Status::kOk ? w.n : 0;
        taken += n;
        if (n < part.size()) break;
      }
      if (taken) {
        d.count += taken;
        src.Consume(taken);
        if (finished_) return false;
      }
      if (taken < offered) return holdOff(src, dst);
    }
    return true;
  }

  // The destination's own buffer is read into directly.
  bool pumpIntoViews(Dir& d, Conn& src, Conn& dst) {
    for (int burst = 0; burst < kBurst; burst++) {
      const std::size_t room = std::min(dst.WriteRoom(), relay_.scratch_.size());
      const auto v = room ? dst.WriteViews(room) : std::array<base::MutableByteView, 2>{};
      if (v[0].empty()) return holdOff(src, dst);
      IoResult r = src.Read(v[0]);
      if (r.status != Status::kOk || r.n == 0) return readEnded(d, src, dst, r);
      std::size_t n = r.n;
      if (n == v[0].size() && !v[1].empty()) {
        IoResult r2 = src.Read(v[1]);
        if (r2.status == Status::kOk) n += r2.n;  // an end or error shows on the next read
      }
      IoResult w = dst.Commit(n);
      if (w.status == Status::kError) {
        fail(w.err);
        return false;
      }
      d.count += n;
      if (finished_) return false;
    }
    return true;
  }

  // The destination takes nothing now: wait for its room, unless the source has failed
  // meanwhile (its reset must not wait behind a destination that may never read).
  bool holdOff(Conn& src, Conn& dst) {
    if (base::Error e = src.Failure()) {
      fail(e);
      return false;
    }
    dst.WantWrite();
    return false;
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    closeAll();
  }

  void closeAll() {
    for (auto& c : conn_) {
      c->SetEvents(nullptr);
      c->Close();
    }
    result_.aToB = dir_[0].count;
    result_.bToA = dir_[1].count;
    relay_.live_--;
    if (done_) {
      auto done = std::move(done_);
      done(result_);
    }
  }

  Relay& relay_;
  std::unique_ptr<Conn> conn_[2];
  Watch watch_[2];
  Dir dir_[2];
  std::function<void(const PipeResult&)> done_;
  PipeResult result_;
  bool queued_ = false;
  bool finished_ = false;
};

Relay::Relay(std::size_t scratchBytes) : scratch_(std::max<std::size_t>(scratchBytes, 1)) {}

Relay::~Relay() = default;

void Relay::schedule(std::shared_ptr<PipeState> p) {
  ready_.push_back(std::move(p));
  run();
}

void Relay::run() {
  if (running_) return;
  running_ = true;
  while (!ready_.empty()) {
    work_.swap(ready_);
    for (auto& p : work_) p->pump();
    work_.clear();
  }
  running_ = false;
}

void PipeHandle::Abort() {
  if (s_) s_->fail(kAborted);
}

bool PipeHandle::Done() const { return !s_ || s_->finished(); }

PipeHandle Pipe(Relay& relay, std::unique_ptr<Conn> a, std::unique_ptr<Conn> b,
                std::function<void(const PipeResult&)> done) {
  auto s = std::make_shared<PipeState>(relay, std::move(a), std::move(b), std::move(done));
  s->begin();
  return PipeHandle(s);
}

}  // namespace mirvak::relay
