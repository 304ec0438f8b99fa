#include "session_net/context.h"

namespace mirvak::session {

struct Context::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& e) : ex(e), bell(e), timer(e) {
    bell.expires_at(asio::steady_timer::time_point::max());
  }

  void finish(const base::Error& why) {
    if (done) return;
    done = true;
    err = why;
    timer.cancel();
    bell.cancel();
    // Children may drop their last handle while we walk them; hold each one.
    auto list = std::move(children);
    children.clear();
    for (auto& w : list) {
      if (auto c = w.lock()) c->finish(why);
    }
  }

  void adopt(const std::shared_ptr<State>& child) {
    if (done) {
      child->finish(err);
      return;
    }
    // Forget children that are gone, so a long-lived parent does not grow without bound.
    std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    children.push_back(child);
  }

  void arm() {
    if (deadline == base::TimePoint{}) return;
    if (deadline <= base::Now()) {
      finish(kDeadlineExceeded);
      return;
    }
    timer.expires_at(deadline);
    std::weak_ptr<State> weak = weak_from_this();
    timer.async_wait([weak](const std::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->finish(kDeadlineExceeded);
    });
  }

  asio::any_io_executor ex;
  asio::steady_timer bell;   // cancelled when the scope ends; waiters sleep on it
  asio::steady_timer timer;  // the deadline
  bool done = false;
  base::Error err;
  base::TimePoint deadline{};
  std::vector<std::weak_ptr<State>> children;
};

bool ContextEnded(const base::Error& err) {
  return base::Is(err, kContextCanceled) || base::Is(err, kDeadlineExceeded);
}

Context Context::Background(const asio::any_io_executor& ex) {
  return Context(std::make_shared<State>(ex));
}

Context Context::WithCancel() const {
  auto c = std::make_shared<State>(s_->ex);
  c->deadline = s_->deadline;
  s_->adopt(c);
  // The parent's deadline is enforced by the parent ending; no timer of our own.
  return Context(c);
}

Context Context::WithDeadline(base::TimePoint deadline) const {
  auto c = std::make_shared<State>(s_->ex);
  c->deadline = s_->deadline == base::TimePoint{} ? deadline : std::min(s_->deadline, deadline);
  s_->adopt(c);
  if (!c->done) c->arm();
  return Context(c);
}

Context Context::WithoutCancel() const { return Context(std::make_shared<State>(s_->ex)); }

void Context::Cancel() const {
  if (s_) s_->finish(kContextCanceled);
}

bool Context::Done() const {
  if (!s_) return false;
  // A deadline that has passed ends the scope now, not when its timer's handler gets to
  // run: an operation that failed at the same deadline must see its context as ended.
  if (!s_->done && s_->deadline != base::TimePoint{} && base::Now() >= s_->deadline) {
    s_->finish(kDeadlineExceeded);
  }
  return s_->done;
}

base::Error Context::Err() const {
  if (!s_) return {};
  (void)Done();
  return s_->err;
}

base::TimePoint Context::Deadline() const { return s_ ? s_->deadline : base::TimePoint{}; }

const asio::any_io_executor& Context::executor() const { return s_->ex; }

asio::awaitable<void> Context::Wait() const {
  std::shared_ptr<State> s = s_;
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!s) {
    // A scope that never ends: wait until the awaiting operation is cancelled.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kAsTuple);
    co_return;
  }
  while (!s->done) {
    co_await s->bell.async_wait(kAsTuple);
    // Through a variable: GCC 12 miscompiles a co_await inside a condition.
    const bool cancelled = co_await Cancelled();
    if (cancelled) co_return;
  }
}

asio::awaitable<bool> Cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> SleepUntil(base::TimePoint at) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(at));
  auto [ec] = co_await t.async_wait(kAsTuple);
  co_return !ec;
}

}  // namespace mirvak::session
