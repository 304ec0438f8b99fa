#include "helper/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "helper/helper.h"
#include "helper/line_reader.h"
#include "mirvak/build_settings.h"
#include "platform/peer_cred.h"
#include "platform/sys_error.h"

namespace mirvak::helper {

namespace {

using Socket = asio::local::stream_protocol::socket;

// Accept failures that pass on their own: out of descriptors or memory, a connection that
// went away before it was taken. Anything else ends the daemon.
bool transientAcceptError(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string errorText(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return platform::ErrnoText(ec.value());
  return ec.message();
}

}  // namespace

struct ControlConn;

struct ControlSocket::Impl {
  ControlSocketOptions opts;
  Helper& helper;

  // Loop-thread state. Declared before the loop so that connections, which the loop's
  // queued handlers may still own when it is destroyed, can give their counts back.
  std::size_t active = 0;   // connections being served
  std::size_t pending = 0;  // request bytes held by them
  std::unordered_set<ControlConn*> live;
  bool transientLogged = false;
  base::Error fatal;

  // Shared with operation threads and Stop.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t workers = 0;  // operations in progress
  bool running = false;     // Run is in the loop
  bool stopped = false;

  asio::io_context loop{1};
  asio::local::stream_protocol::acceptor acceptor{loop};
  asio::steady_timer retry{loop};
  // Asio keeps the kernel timer of its loop set for a cancelled timer's old expiry, so each
  // served connection's cancelled deadline would wake the daemon once more, for nothing,
  // when it passes. Arming this far timer after a cancel resets the kernel timer to the
  // earliest deadline still pending (or to this one).
  asio::steady_timer resetter{loop};
  void resetKernelTimer() {
    resetter.expires_after(std::chrono::hours(24));
    resetter.async_wait([](const std::error_code&) {});
  }

  Impl(ControlSocketOptions o, Helper& h) : opts(std::move(o)), helper(h) {}

  void accept();
  void serve(Socket s);
  void runOperation(std::shared_ptr<ControlConn> c, std::string line);
};

// One control connection. Lives on the loop thread; the operation thread only holds a
// reference until it hands the answer back to the loop.
struct ControlConn : std::enable_shared_from_this<ControlConn> {
  ControlSocket::Impl* srv;  // not owned; outlives every connection
  Socket sock;
  asio::steady_timer deadline;
  LineReader reader;
  std::array<char, 4096> buf{};
  std::size_t held = 0;  // bytes counted in srv->pending
  bool expired = false;
  bool closed = false;
  std::string answer;

  ControlConn(ControlSocket::Impl* s, Socket so)
      : srv(s), sock(std::move(so)), deadline(s->loop), reader(s->opts.maxLineBytes) {
    srv->active++;
    srv->live.insert(this);
  }
  ~ControlConn() {
    srv->active--;
    srv->pending -= held;
    srv->live.erase(this);
  }

  void start() {
    deadline.expires_after(srv->opts.deadline);
    deadline.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->closed) return;
      // The deadline covers reading and writing alike: whatever is in progress fails.
      self->expired = true;
      std::error_code ignored;
      self->sock.close(ignored);
    });
    read();
  }

  void read() {
    sock.async_read_some(asio::buffer(buf),
                         [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                           self->onRead(ec, n);
                         });
  }

  void account(std::size_t now) {
    srv->pending = srv->pending - held + now;
    held = now;
  }

  void onRead(const std::error_code& ec, std::size_t n) {
    if (closed) return;
    if (n > 0) {
      LineReader::State st = reader.Feed(std::string_view(buf.data(), n));
      account(reader.line().size());
      if (st == LineReader::State::kLine) return dispatch(reader.TakeLine());
      if (st == LineReader::State::kTooLong) {
        return fail("request line longer than " + std::to_string(srv->opts.maxLineBytes) +
                    " bytes");
      }
      if (srv->pending > srv->opts.maxPendingBytes) {
        return fail("daemon busy: too many request bytes pending");
      }
    }
    if (ec) {
      // End of stream, the deadline or a reset: bytes read so far are the request, as if
      // the line had been complete; with none there is nothing to answer.
      if (reader.line().empty()) return close();
      return dispatch(reader.TakeLine());
    }
    read();
  }

  void dispatch(std::string line) { srv->runOperation(shared_from_this(), std::move(line)); }

  void fail(const std::string& message) {
    Answer a;
    a["err"] = message;
    write(EncodeAnswer(a));
  }

  // Called on the loop with the answer line; writes it in one write, then closes. After the
  // deadline nothing is written.
  void write(std::string line) {
    if (closed || expired) return close();
    answer = std::move(line);
    asio::async_write(sock, asio::buffer(answer),
                      [self = shared_from_this()](const std::error_code&, std::size_t) {
                        self->close();  // a failed write is ignored
                      });
  }

  void close() {
    closed = true;
    if (deadline.cancel() > 0) srv->resetKernelTimer();
    std::error_code ignored;
    sock.close(ignored);
  }
};

void ControlSocket::Impl::accept() {
  acceptor.async_accept([this](const std::error_code& ec, Socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (transientAcceptError(ec)) {
        // Running out of descriptors under a flood of connections must not end the daemon:
        // pause, then accept again. One log line per run of failures.
        if (!transientLogged) base::LogTo(opts.logf, "accept: {}; retrying", errorText(ec));
        transientLogged = true;
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](const std::error_code& tec) {
          if (!tec) accept();
        });
        return;
      }
      fatal = base::Error::New("accept unix " + opts.socketPath + ": accept: " + errorText(ec));
      loop.stop();
      return;
    }
    transientLogged = false;
    serve(std::move(s));
    accept();
  });
}

void ControlSocket::Impl::serve(Socket s) {
  // The kernel's record of who connected decides; a stranger sees the connection closed
  // without a byte.
  auto uid = platform::PeerUid(s.native_handle());
  if (!uid || (*uid != static_cast<uid_t>(opts.uid) && *uid != 0)) return;
  // The permitted user may not hold the last few slots: root (the installer, an admin) is
  // always served even while the user's app floods the socket.
  const std::size_t userLimit =
      opts.maxConnections > kRootReservedConnections ? opts.maxConnections - kRootReservedConnections : 1;
  if (active >= (*uid == 0 ? opts.maxConnections : userLimit)) return;  // `s` closes here
  std::make_shared<ControlConn>(this, std::move(s))->start();
}

void ControlSocket::Impl::runOperation(std::shared_ptr<ControlConn> c, std::string line) {
  {
    std::lock_guard lock(mu);
    workers++;
  }
  auto work = [this, c, line = std::move(line)]() mutable {
    std::string ans;
    try {
      ans = AnswerLine(helper, line);
    } catch (const std::exception& e) {
      Answer a;
      a["err"] = std::string("internal error: ") + e.what();
      ans = EncodeAnswer(a);
    }
    asio::post(loop,
               [c = std::move(c), ans = std::move(ans)]() mutable { c->write(std::move(ans)); });
    std::lock_guard lock(mu);
    workers--;
    cv.notify_all();
  };
  try {
    // Operations may block (a tunnel start holds the helper's lock for seconds), so each
    // runs on a thread of its own; their number is bounded by the connection limit.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu);
      workers--;
    }
    c->fail("daemon busy: cannot start an operation");
  }
}

ControlSocket::ControlSocket(ControlSocketOptions opts, Helper& helper)
    : impl_(std::make_shared<Impl>(std::move(opts), helper)) {}

ControlSocket::~ControlSocket() { Stop(); }

base::Error ControlSocket::Listen() {
  const std::string& path = impl_->opts.socketPath;
  auto listenError = [&](std::string_view op, int err) {
    return base::Error::New("listen unix " + path + ": " + std::string(op) + ": " +
                            platform::ErrnoText(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return listenError("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());

  // A daemon that still answers keeps its socket: taking the path would leave it running
  // unreachable, perhaps with the DNS override in force. A file that refuses connections
  // was left by a crashed run and is replaced, as is anything else there (an empty
  // directory included); failing to remove it, because there is none, is fine.
  if (int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    int rc;
    do {
      rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    ::close(probe);
    if (rc == 0) return base::Error::New("another daemon is serving " + path);
  }
  ::remove(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return listenError("socket", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Created with mode 0600 at once (no window in which others may connect), and owned by the
  // permitted user through lchown, which never follows a link planted at the path.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) {
    ::close(fd);
    return listenError("bind", bindErr);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return listenError("listen", err);
  }
  std::error_code ec;
  impl_->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::New("listen unix " + path + ": " + errorText(ec));
  }

  int rc;
  do {
    rc = ::lchown(path.c_str(), static_cast<uid_t>(impl_->opts.uid), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Error::New("chown " + path + ": " + platform::ErrnoText(errno));

  base::LogTo(impl_->opts.logf, "mirvak-mac-helper {} on {} for uid {}", build::kVersion, path,
              impl_->opts.uid);
  return {};
}

base::Error ControlSocket::Run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return {};
    s.running = true;
  }
  s.accept();
  s.loop.run();
  std::lock_guard lock(s.mu);
  s.running = false;
  s.cv.notify_all();
  return s.fatal;
}

void ControlSocket::Stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.stopped = true;
  s.loop.stop();
  s.cv.wait(lock, [&] { return !s.running; });
  lock.unlock();
  // The loop no longer runs: its objects may be touched from here.
  std::error_code ignored;
  s.acceptor.close(ignored);
  s.retry.cancel();
  for (ControlConn* c : std::vector<ControlConn*>(s.live.begin(), s.live.end())) c->close();
  s.resetter.cancel();
  lock.lock();
  s.cv.wait(lock, [&] { return s.workers == 0; });
}

}  // namespace mirvak::helper
