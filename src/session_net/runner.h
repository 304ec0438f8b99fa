#pragma once

// Runner drives a sans-I/O Session on an Asio loop over real packet connections: per path a
// receive coroutine (read, open, dispatch) and a write coroutine (drain the path's queue into
// its connection), and one timer at the session's next wake-up. It is the thin driver of the
// session core; dialling, handshakes and path keepers live above it.

#include <memory>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "session/session.h"
#include "transport/conn.h"

namespace mirvak::session {

// Lives on one loop: create it, call its operations and destroy it there. Coroutines hold a
// shared_ptr to the runner, so it stays alive until they have ended (after Close).
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Takes the session and starts its timer. The session's hooks belong to the runner.
  static std::shared_ptr<Runner> Start(asio::any_io_executor ex, std::unique_ptr<Session> s);
  ~Runner();

  // Adds conn as a path of the session (with its keys and label) and starts its coroutines.
  // Returns the path number, or -1 when the session has ended (conn is then closed).
  int AddConn(std::shared_ptr<transport::Conn> conn, std::shared_ptr<crypto::Keys> keys,
              std::string label, bool joined);
  // Closes the session: the goodbye goes out on every path, then the connections close and
  // the coroutines end.
  void Close();

  Session& session() { return *s_; }

 private:
  Runner(asio::any_io_executor ex, std::unique_ptr<Session> s);
  struct conn {
    std::shared_ptr<transport::Conn> c;
    std::unique_ptr<asio::steady_timer> ready;  // cancelled when packets wait or the path ends
    bool removed = false;
  };
  void service();
  void kickWriters();
  asio::awaitable<void> recvLoop(int id, std::shared_ptr<transport::Conn> c);
  asio::awaitable<void> writeLoop(int id);
  asio::awaitable<void> timerLoop();

  asio::any_io_executor ex_;
  std::unique_ptr<Session> s_;
  asio::steady_timer timer_;
  // The deadline the timer waits for; TimePoint::max() while it is not waiting.
  base::TimePoint armedAt_ = base::TimePoint::max();
  bool posted_ = false;
  bool stopped_ = false;
  std::unordered_map<int, conn> conns_;
};

}  // namespace mirvak::session
