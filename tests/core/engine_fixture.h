#pragma once

// Test helpers for the engine: a mirvak-server in this process on a loop of its own thread
// (stopped and started again on the same ports), relays between the engine and the server
// that can black-hole or cut the link, a UDP socket that swallows every packet, an event
// recorder, and EnginePeer (the engine's loop-side state for the checks).

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "core/engine_loop.h"
#include "server/server.h"

namespace mirvak::core {

// Test access to an engine's loop side.
class EnginePeer {
 public:
  static Engine::Loop& loop(Engine& e) { return *e.l_; }
  static std::uint64_t wakeups(Engine& e) { return e.l_->wakeups.load(); }
  static bool noV6(Engine& e) { return e.l_->noV6.load(); }
  static std::uint64_t openFail(Engine& e) { return e.l_->openFail.load(); }
  static bool direct(Engine& e, base::ByteView addr, std::uint16_t port, bool iran) {
    (void)e;
    return Engine::Loop::direct(addr, port, iran);
  }
  // Dial on the engine's loop; the stream (if any) is closed at once. The error text, or
  // empty on success.
  static std::string dial(Engine& e, const std::string& dest);
  // Whether Stop found the sessions and requests gone within its grace time.
  static bool drainedInTime(Engine& e) {
    std::lock_guard lock(e.l_->gate);
    return e.l_->drainedInTime;
  }
  // Whether the loop has ended (its thread and objects are gone).
  static bool loopGone(Engine& e) {
    std::lock_guard lock(e.l_->gate);
    return !e.l_->alive && !e.l_->io;
  }
};

namespace testing {

using namespace std::chrono_literals;

// A loop on a thread of its own, for the server and the relays.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  asio::io_context& io() { return io_; }
  // Runs fn on the loop and waits for it.
  void run(const std::function<void()>& fn);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A mirvak-server on its own loop, listening on loopback UDP and TCP.
class ServerThread {
 public:
  explicit ServerThread(server::Answers answers = {});
  ~ServerThread();
  // Closes the server (saying "bye" to its sessions) and waits until its ports are free.
  void Stop();
  // Starts it again on the same ports.
  void Start();
  std::string udp() const { return udp_; }
  std::string tcp() const { return tcp_; }
  server::Options& options() { return opts_; }
  LoopThread& loop() { return loop_; }

 private:
  LoopThread loop_;
  server::Options opts_;
  std::shared_ptr<server::Server> srv_;
  std::string udp_, tcp_;
};

// A UDP socket on loopback that reads and drops every packet.
class BlackHole {
 public:
  explicit BlackHole(LoopThread& loop);
  ~BlackHole();
  std::string addr() const { return addr_; }
  std::atomic<int> packets{0};

 private:
  LoopThread& loop_;
  std::shared_ptr<asio::ip::udp::socket> sock_;
  std::string addr_;
};

// Forwards UDP datagrams between one client and the server; drop() makes it swallow them.
class UDPRelay {
 public:
  UDPRelay(LoopThread& loop, const std::string& server);
  ~UDPRelay();
  std::string addr() const { return addr_; }
  std::atomic<bool> drop{false};

 private:
  struct State;
  LoopThread& loop_;
  std::shared_ptr<State> s_;
  std::string addr_;
};

// Forwards TCP connections to the server; Cut() closes every connection and stops
// listening, Resume() listens again on the same port.
class TCPRelay {
 public:
  TCPRelay(LoopThread& loop, const std::string& server);
  ~TCPRelay();
  std::string addr() const { return addr_; }
  void Cut();
  void Resume();
  struct State;

 private:
  LoopThread& loop_;
  std::shared_ptr<State> s_;
  std::string addr_;
};

// Records the engine's events with the time they came.
class Events {
 public:
  struct Event {
    std::string name;
    EventFields fields;
    base::TimePoint at;
  };
  EventFunc func();
  std::vector<Event> all();
  std::vector<Event> named(const std::string& name);
  // Waits until `count` events of that name have come; false after `limit`.
  bool wait(const std::string& name, std::size_t count, base::Duration limit = 10s);

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::vector<Event>> list_ = std::make_shared<std::vector<Event>>();
};

// The key texts of the fixed test keys.
std::string ServerPubText();
std::string ClientKeyText();
std::string OtherKeyText();

// A version-1 config for the server at addr over the given transports.
core::Config TestConfig(const std::string& addr, const std::string& transports);
// A version-2 config made from an access key (subscription "sub-42") for the test server at
// addr over UDP, minted with the test operator and access-table keys; a fresh client key.
core::Config TestAccessConfig(const std::string& addr);
// Engine options for that config, recording events into ev.
Options TestOptions(const core::Config& c, Events& ev);

// Waits until pred holds (polling every 5 ms); false after limit.
bool WaitFor(const std::function<bool()>& pred, base::Duration limit = 10s);
// The engine's state text once it equals want, or the last one seen after limit.
std::string WaitState(Engine& e, const std::string& want, base::Duration limit = 10s);

// Open descriptors and threads of this process.
int CountFDs();
int CountThreads();

}  // namespace testing
}  // namespace mirvak::core
