/*
 * Runs a server, relays and a packet sink on background io_context threads, and gives tests
 * blocking helpers to steer and observe them. Tests enter a loop through LoopThread::run, and
 * detached coroutines then carry the traffic until their sockets close. Those coroutines share
 * ownership of the sockets, so a relay can be destroyed before its coroutines have woken and
 * ended. Listening starts on port 0 and the port actually bound is kept, which lets a stopped
 * server or a cut TCP relay return at the same address. Engine events pass through a list guarded
 * by a mutex, while the engine's state is polled.
 */
#include "engine_fixture.h"

#include <dirent.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/codec.h"
#include "token/issue.h"
#include "session_net/net_harness.h"

namespace mirvak::core {

namespace {

// Takes both arguments by value because a coroutine copies its parameters into its frame, where
// references could dangle once it suspends.
asio::awaitable<std::string> dialAndClose(std::shared_ptr<Engine::Loop> l, std::string dest) {
  base::Result<std::shared_ptr<session::Stream>> st = co_await l->Dial(std::move(dest));
  if (!st) co_return st.error().Message();
  (void)(*st)->Close();
  co_return std::string();
}

}  // namespace

std::string EnginePeer::dial(Engine& e, const std::string& dest) {
  std::shared_ptr<Engine::Loop> l = e.l_;
  return l->await<std::string>([l, dest] { return dialAndClose(l, dest); },
                               std::string("loop gone"));
}

namespace testing {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpointText(const asio::ip::udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::ip::udp::endpoint udpEndpoint(const std::string& hostport) {
  const std::size_t c = hostport.rfind(':');
  return {asio::ip::make_address(hostport.substr(0, c)),
          static_cast<std::uint16_t>(std::stoi(hostport.substr(c + 1)))};
}

asio::ip::tcp::endpoint tcpEndpoint(const std::string& hostport) {
  const auto u = udpEndpoint(hostport);
  return {u.address(), u.port()};
}

}  // namespace

// ---- LoopThread ----

LoopThread::LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

// stop() makes run() return without waiting for coroutines that are still suspended. The join must
// finish before the members go; io_ is declared first and so destroyed last.
LoopThread::~LoopThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

// Must not be called from the loop's own thread: the posted function could not start while that
// thread waits here. The wait is also what lets callers capture locals by reference.
void LoopThread::run(const std::function<void()>& fn) {
  std::promise<void> p;
  asio::post(io_, [&] {
    fn();
    p.set_value();
  });
  p.get_future().wait();
}

// ---- ServerThread ----

ServerThread::ServerThread(server::Answers answers) {
  opts_.key = session::testing::ServerKeys();
  opts_.udp = {"127.0.0.1:0"};
  opts_.tcp = {"127.0.0.1:0"};
  opts_.answers = std::move(answers);
  opts_.allowPrivate = true;
  Start();
}

ServerThread::~ServerThread() {
  loop_.run([&] {
    if (srv_) srv_->Close();
    srv_.reset();
  });
}

void ServerThread::Start() {
  loop_.run([&] {
    auto s = server::Server::New(loop_.io().get_executor(), opts_);
    if (!s) {
      ADD_FAILURE() << "server: " << s.error().Message();
      return;
    }
    srv_ = *s;
    udp_ = srv_->UDPAddrs().at(0);
    tcp_ = srv_->TCPAddrs().at(0);
  });
  opts_.udp = {udp_};
  opts_.tcp = {tcp_};
}

void ServerThread::Stop() {
  loop_.run([&] {
    if (srv_) srv_->Close();
    srv_.reset();
  });
  // The UDP socket stays open while the goodbyes drain: wait until the port binds again.
  EXPECT_TRUE(WaitFor([&] {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    s.bind(udpEndpoint(udp_), ec);
    return !ec;
  }, 5s));
}

// ---- BlackHole ----

BlackHole::BlackHole(LoopThread& loop) : loop_(loop) {
  loop_.run([&] {
    sock_ = std::make_shared<asio::ip::udp::socket>(
        loop_.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr_ = endpointText(sock_->local_endpoint());
    asio::co_spawn(
        loop_.io(),
        [](std::shared_ptr<asio::ip::udp::socket> s, BlackHole* self) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          asio::ip::udp::endpoint from;
          for (;;) {
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTuple);
            // A receive that finished just before the close can resume afterwards without an
            // error. The is_open check then ends the coroutine before it touches self, which may
            // already be destroyed.
            if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
            self->packets++;
          }
        }(sock_, this),
        asio::detached);
  });
}

BlackHole::~BlackHole() {
  loop_.run([&] { sock_->close(); });
}

// ---- UDPRelay ----

struct UDPRelay::State {
  explicit State(asio::io_context& io) : front(io), back(io) {}
  asio::ip::udp::socket front;  // the client's side
  asio::ip::udp::socket back;   // connected to the server
  asio::ip::udp::endpoint client;
  bool haveClient = false;
  bool closed = false;
};

UDPRelay::UDPRelay(LoopThread& loop, const std::string& server) : loop_(loop) {
  loop_.run([&] {
    s_ = std::make_shared<State>(loop_.io());
    s_->front.open(asio::ip::udp::v4());
    s_->front.bind({asio::ip::make_address("127.0.0.1"), 0});
    s_->back.open(asio::ip::udp::v4());
    s_->back.connect(udpEndpoint(server));
    addr_ = endpointText(s_->front.local_endpoint());
    std::atomic<bool>* dropFlag = &drop;
    asio::co_spawn(
        loop_.io(),
        [](std::shared_ptr<State> s, std::atomic<bool>* dr) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          asio::ip::udp::endpoint from;
          for (;;) {
            auto [ec, n] = co_await s->front.async_receive_from(asio::buffer(buf), from, kTuple);
            // Must come before the error test: a receive on a closed socket fails at once, so
            // continuing would spin forever.
            if (s->closed) co_return;
            if (ec) continue;
            s->client = from;
            s->haveClient = true;
            if (!dr->load()) co_await s->back.async_send(asio::buffer(buf.data(), n), kTuple);
          }
        }(s_, dropFlag),
        asio::detached);
    asio::co_spawn(
        loop_.io(),
        [](std::shared_ptr<State> s, std::atomic<bool>* dr) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            // This socket is connected, so a stopped server can surface here as a refused
            // connection. The loop carries on after such errors and forwards again once the server
            // returns.
            auto [ec, n] = co_await s->back.async_receive(asio::buffer(buf), kTuple);
            if (s->closed) co_return;
            if (ec || !s->haveClient || dr->load()) continue;
            co_await s->front.async_send_to(asio::buffer(buf.data(), n), s->client, kTuple);
          }
        }(s_, dropFlag),
        asio::detached);
  });
}

UDPRelay::~UDPRelay() {
  loop_.run([&] {
    s_->closed = true;
    s_->front.close();
    s_->back.close();
  });
}

// ---- TCPRelay ----

struct TCPRelay::State {
  explicit State(asio::io_context& i) : io(i), acc(i) {}
  asio::io_context& io;
  asio::ip::tcp::acceptor acc;
  asio::ip::tcp::endpoint server, local;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> socks;
  // Number of the current accept loop. Both listen and Cut raise it: 1 after construction, 2 after
  // Cut, 3 after Resume, so a loop started with 1 can tell that it is stale.
  std::uint64_t generation = 0;
};

namespace {

// Copies one direction until end of stream or an error, then shuts down only the target's sending
// side. That passes a half-close on while the opposite pipe can still deliver data.
asio::awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from,
                           std::shared_ptr<asio::ip::tcp::socket> to) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  std::error_code ignored;
  to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TCPRelay::State> s, std::uint64_t gen) {
  for (;;) {
    auto [ec, sock] = co_await s->acc.async_accept(kTuple);
    // An accept completed just before Cut may resume after it without an error. The generation
    // mismatch then ends the loop, and the accepted socket closes with it.
    if (ec || s->generation != gen) co_return;
    auto down = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    auto up = std::make_shared<asio::ip::tcp::socket>(s->io);
    auto [cec] = co_await up->async_connect(s->server, kTuple);
    if (cec) continue;
    s->socks.push_back(down);
    s->socks.push_back(up);
    asio::co_spawn(s->io, pipe(down, up), asio::detached);
    asio::co_spawn(s->io, pipe(up, down), asio::detached);
  }
}

// The acceptor must be closed on entry, since open throws on one that is already open; Resume
// therefore needs a Cut before it.
void listen(const std::shared_ptr<TCPRelay::State>& s) {
  s->acc.open(s->local.protocol());
  // Lets Resume bind the same port while connections closed by Cut linger in TIME_WAIT.
  s->acc.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  s->acc.bind(s->local);
  s->acc.listen();
  s->local = s->acc.local_endpoint();
  asio::co_spawn(s->io, acceptLoop(s, ++s->generation), asio::detached);
}

}  // namespace

TCPRelay::TCPRelay(LoopThread& loop, const std::string& server) : loop_(loop) {
  loop_.run([&] {
    s_ = std::make_shared<State>(loop_.io());
    s_->server = tcpEndpoint(server);
    s_->local = {asio::ip::make_address("127.0.0.1"), 0};
    listen(s_);
    addr_ = s_->local.address().to_string() + ":" + std::to_string(s_->local.port());
  });
}

TCPRelay::~TCPRelay() { Cut(); }

void TCPRelay::Cut() {
  loop_.run([&] {
    s_->generation++;
    std::error_code ec;
    s_->acc.close(ec);
    for (auto& w : s_->socks) {
      if (auto sk = w.lock()) sk->close(ec);
    }
    s_->socks.clear();
  });
}

void TCPRelay::Resume() {
  loop_.run([&] { listen(s_); });
}

// ---- Events ----

EventFunc Events::func() {
  auto mu = mu_;
  auto cv = cv_;
  auto list = list_;
  // Captures the shared pointers rather than this, so an event may still be recorded after the
  // Events object is gone.
  return [mu, cv, list](std::string_view name, const EventFields& fields) {
    std::lock_guard lock(*mu);
    list->push_back(Event{std::string(name), fields, base::Now()});
    cv->notify_all();
  };
}

std::vector<Events::Event> Events::all() {
  std::lock_guard lock(*mu_);
  return *list_;
}

std::vector<Events::Event> Events::named(const std::string& name) {
  std::vector<Event> out;
  for (Event& e : all()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

// Counts the events of that name since recording began, not just new ones: to wait for a second
// session_up after the first, pass 2. Returns at once if enough are already there.
bool Events::wait(const std::string& name, std::size_t count, base::Duration limit) {
  std::unique_lock lock(*mu_);
  return cv_->wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const Event& e : *list_) n += e.name == name;
    return n >= count;
  });
}

// ---- Configs ----

std::string ServerPubText() {
  const crypto::KeyPair k = session::testing::ServerKeys();
  return base::Base64URLEncode(base::ByteView(k.Public.data(), k.Public.size()));
}

std::string ClientKeyText() {
  const crypto::KeyPair k = session::testing::ClientKeys();
  return base::Base64URLEncode(base::ByteView(k.Private.data(), k.Private.size()));
}

// The key bytes count down from 200 to 169 (200 - 31), so the text is the same on every call.
std::string OtherKeyText() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(200 - i);
  return base::Base64URLEncode(base::ByteView(k.data(), k.size()));
}

core::Config TestConfig(const std::string& addr, const std::string& transports) {
  core::Config c;
  c.V = 1;
  c.Name = "Test";
  c.Server = addr;
  c.ServerPub = ServerPubText();
  c.Key = ClientKeyText();
  c.Transports = transports;
  return c;
}

core::Config TestAccessConfig(const std::string& addr) {
  token::Token t;
  t.Serial = 3;
  t.Expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::hours(24);
  // The same key pair ServerThread runs with, so the token names the public key that server holds.
  const crypto::KeyPair sk = session::testing::ServerKeys();
  std::copy(sk.Public.begin(), sk.Public.end(), t.ServerPub.begin());
  token::Endpoint ep;
  ep.Addr = addr;
  ep.Transports = "udp";
  t.Endpoints.push_back(ep);
  const auto seed =
      base::HexDecode("83af11889a0e9f2794029da1dffa645b67b8c1404941a8c28420aa895918cbb2");
  const auto table = base::Base64URLDecode("QJZFUJIitswCFfw8HsvnL5HfUq5ocPUpvZN_z4zuBJw");
  const std::string secretText = "s3cr3t!<abcdefgh";
  const base::Bytes secret(secretText.begin(), secretText.end());
  auto key = token::IssueAccessKey(t, "sub-42", secret, 1, *table, *seed);
  EXPECT_TRUE(key.ok()) << key.error().Message();
  auto c = FromAccessKey(key ? *key : "", "MHmuZKqob9e8LH_PQXFeMCd2QdNMHctdvVpOu9CS98s");
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c ? *c : core::Config{};
}

Options TestOptions(const core::Config& c, Events& ev) {
  Options o;
  o.Config = c;
  o.OnEvent = ev.func();
  return o;
}

// Checks pred before the clock, so it runs at least once even with a zero limit, and once more
// after the last sleep.
bool WaitFor(const std::function<bool()>& pred, base::Duration limit) {
  const base::TimePoint until = base::Now() + limit;
  for (;;) {
    if (pred()) return true;
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Polls, so a state held only between two checks can be missed. Returning the last state lets a
// failed comparison show where the engine got stuck.
std::string WaitState(Engine& e, const std::string& want, base::Duration limit) {
  std::string last;
  WaitFor(
      [&] {
        last = e.Status().State;
        return last == want;
      },
      limit);
  return last;
}

// The dot test skips the "." and ".." entries. With descriptors 0, 1 and 2 open, opendir adds a
// fourth, so n is 4 and the result 3. Returns -1 if the directory can't be opened.
int CountFDs() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Counts one entry per thread, the caller's included. Nothing is subtracted, as the open directory
// adds a descriptor but no thread.
int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace testing
}  // namespace mirvak::core
