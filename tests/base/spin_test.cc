#include "base/spin.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <vector>

namespace mirvak::base {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const TimePoint t0 = TimePoint{} + std::chrono::seconds(100);

TEST(ReplySpinTest, SpinsUntilItsWindowEndsOrEveryReplyCame) {
  ReplySpin s;
  EXPECT_FALSE(s.Active(t0));
  ASSERT_TRUE(s.Expect(t0, microseconds(400)));
  EXPECT_TRUE(s.Active(t0 + microseconds(399)));
  EXPECT_FALSE(s.Active(t0 + microseconds(400)));  // over: its reply is no longer awaited
  EXPECT_EQ(s.Awaited(), 0);
  EXPECT_EQ(s.Charged(), microseconds(400));

  // Two replies awaited: the first does not end the spin, the second does and gives back the
  // time that was left.
  const TimePoint t1 = t0 + milliseconds(1);
  ASSERT_TRUE(s.Expect(t1, microseconds(300)));
  ASSERT_TRUE(s.Expect(t1 + microseconds(100), microseconds(300)));  // extends to t1 + 400
  EXPECT_EQ(s.Charged(), microseconds(800));
  s.Answered(t1 + microseconds(150));
  EXPECT_TRUE(s.Active(t1 + microseconds(160)));
  s.Answered(t1 + microseconds(200));
  EXPECT_FALSE(s.Active(t1 + microseconds(201)));
  EXPECT_EQ(s.Charged(), microseconds(600));  // 200 us of the second spin came back
  EXPECT_EQ(s.answeredInSpin, 2u);

  // An empty or negative window asks for nothing.
  EXPECT_FALSE(s.Expect(t1 + milliseconds(1), Duration::zero()));
  EXPECT_FALSE(s.Active(t1 + milliseconds(1)));
}

TEST(ReplySpinTest, BudgetBoundsTheSpinTimeOfEachPeriod) {
  ReplySpin s;
  // Requests whose replies never come: each takes its whole window from the budget.
  TimePoint now = t0;
  int granted = 0;
  for (int i = 0; i < 200; i++) {
    if (s.Expect(now, milliseconds(1))) granted++;
    now += milliseconds(2);  // past the window: that spin is over
    if (now - t0 >= std::chrono::milliseconds(900)) break;
  }
  EXPECT_EQ(s.Charged(), ReplySpin::kBudget);
  EXPECT_EQ(granted, static_cast<int>(ReplySpin::kBudget / milliseconds(1)));
  // Spent: nothing more is granted in this period.
  EXPECT_FALSE(s.Expect(now, milliseconds(1)));
  EXPECT_FALSE(s.Active(now));
  // A new period has a new budget.
  const TimePoint next = t0 + ReplySpin::kPeriod;
  EXPECT_TRUE(s.Expect(next, milliseconds(1)));
  EXPECT_TRUE(s.Active(next));
  EXPECT_EQ(s.Charged(), milliseconds(1));

  // A window larger than what is left is cut to the budget.
  ReplySpin c;
  ASSERT_TRUE(c.Expect(t0, ReplySpin::kBudget - microseconds(100)));
  c.Active(t0 + ReplySpin::kBudget);  // ended
  ASSERT_TRUE(c.Expect(t0 + ReplySpin::kBudget, milliseconds(1)));
  EXPECT_TRUE(c.Active(t0 + ReplySpin::kBudget + microseconds(99)));
  EXPECT_FALSE(c.Active(t0 + ReplySpin::kBudget + microseconds(100)));
}

TEST(ReplySpinTest, ALaterStartSleepsUntilThenAndChargesOnlyThePolling) {
  ReplySpin s;
  // Without a way to wake the loop a later start is ignored: the spin starts at once.
  ASSERT_TRUE(s.Expect(t0, microseconds(500), microseconds(300)));
  EXPECT_TRUE(s.Active(t0));
  EXPECT_EQ(s.Charged(), microseconds(500));
  s.Answered(t0 + microseconds(100));
  const Duration first = microseconds(100);  // what that spin polled
  EXPECT_EQ(s.Charged(), first);

  std::vector<TimePoint> wakes;
  s.wakeAt = [&](TimePoint t) { wakes.push_back(t); };
  const TimePoint t1 = t0 + milliseconds(5);
  ASSERT_TRUE(s.Expect(t1, microseconds(500), microseconds(300)));
  EXPECT_EQ(wakes, std::vector<TimePoint>{t1 + microseconds(300)});
  EXPECT_FALSE(s.Active(t1 + microseconds(299)));  // asleep until then
  EXPECT_TRUE(s.Live(t1 + microseconds(299)));
  EXPECT_TRUE(s.Active(t1 + microseconds(300)));
  EXPECT_EQ(s.Charged(), first + microseconds(200));
  // A second request due sooner starts the polling earlier and wakes the loop then.
  ASSERT_TRUE(s.Expect(t1 + microseconds(100), microseconds(150)));
  EXPECT_EQ(wakes.back(), t1 + microseconds(300));  // no new wake: it polls at once
  EXPECT_TRUE(s.Active(t1 + microseconds(100)));
  EXPECT_EQ(s.Charged(), first + microseconds(400));
  // Both replies come: what was left of the polling goes back.
  s.Answered(t1 + microseconds(200));
  s.Answered(t1 + microseconds(350));
  EXPECT_FALSE(s.Live(t1 + microseconds(351)));
  EXPECT_EQ(s.Charged(), first + microseconds(250));  // polled from t1 + 100 to t1 + 350

  // A reply before the polling started ends the spin and gives back all of it.
  ReplySpin e;
  e.wakeAt = [](TimePoint) {};
  ASSERT_TRUE(e.Expect(t0, microseconds(800), microseconds(500)));
  e.Answered(t0 + microseconds(100));
  EXPECT_FALSE(e.Live(t0 + microseconds(101)));
  EXPECT_EQ(e.Charged(), Duration::zero());
  EXPECT_EQ(e.answeredInSpin, 0u);
}

TEST(ReplySpinTest, ReplyTimerLearnsTheDelayAndSpinsOnlyForFastReplies) {
  ReplySpin s;
  SpinScope scope(s);
  ReplyTimer r;
  EXPECT_EQ(r.Window(), ReplyTimer::kMaxWindow);  // nothing learnt yet
  r.Sent(t0);
  EXPECT_TRUE(s.Active(t0 + microseconds(999)));
  r.Replied(t0 + microseconds(200));
  EXPECT_FALSE(s.Active(t0 + microseconds(201)));  // its reply came: the spin ended
  EXPECT_EQ(r.Delay(), microseconds(200));
  EXPECT_EQ(r.Window(), microseconds(200 + 100) + ReplyTimer::kSlack);

  // Replies that take longer than kMaxWindow: no spin at all.
  ReplyTimer slow;
  slow.Sent(t0 + milliseconds(10));
  slow.Replied(t0 + milliseconds(50));
  EXPECT_EQ(slow.Window(), Duration::zero());
  const Duration before = s.Charged();
  slow.Sent(t0 + milliseconds(60));
  EXPECT_FALSE(s.Active(t0 + milliseconds(60)));
  EXPECT_EQ(s.Charged(), before);

  // A delay between the two: the window is capped at kMaxWindow, and polling starts kLead
  // before the usual delay.
  ReplyTimer mid;
  mid.Sent(t0 + milliseconds(100));
  mid.Replied(t0 + milliseconds(100) + microseconds(900));
  EXPECT_EQ(mid.Window(), ReplyTimer::kMaxWindow);
  EXPECT_EQ(mid.Start(), microseconds(900) - ReplyTimer::kLead);
  EXPECT_EQ(r.Start(), Duration::zero());  // 200 us: polls at once
}

TEST(ReplySpinTest, ALateReplyDoesNotEndAnotherFlowsSpin) {
  ReplySpin s;
  SpinScope scope(s);
  ReplyTimer a, b;
  a.Sent(t0);  // 1 ms window: its reply is lost
  const TimePoint later = t0 + milliseconds(2);
  b.Sent(later);
  EXPECT_TRUE(s.Active(later + microseconds(10)));
  a.Replied(later + microseconds(20));  // belongs to the spin that ended
  EXPECT_TRUE(s.Active(later + microseconds(30)));
  EXPECT_EQ(s.Awaited(), 1);
  b.Replied(later + microseconds(40));
  EXPECT_FALSE(s.Active(later + microseconds(41)));

  // A flow whose reply was lost spins again for its next request.
  ReplyTimer c;
  const TimePoint t2 = t0 + milliseconds(10);
  c.Sent(t2);
  EXPECT_FALSE(s.Active(t2 + ReplyTimer::kMaxWindow));  // lost: the spin ran out
  c.Sent(t2 + milliseconds(5));
  EXPECT_TRUE(s.Active(t2 + milliseconds(5) + microseconds(10)));
  EXPECT_EQ(s.Awaited(), 1);
}

TEST(ReplySpinTest, NoSpinWithoutASpinningLoop) {
  ASSERT_EQ(CurrentSpin(), nullptr);
  ReplyTimer r;
  r.Sent(t0);  // no loop of this thread spins: nothing happens, nothing breaks
  r.Replied(t0 + microseconds(100));
  EXPECT_EQ(r.Delay(), microseconds(100));
  ReplySpin s;
  {
    SpinScope scope(s);
    EXPECT_EQ(CurrentSpin(), &s);
  }
  EXPECT_EQ(CurrentSpin(), nullptr);
}

// The loop polls while a reply is due, handles what arrives meanwhile in the order it
// arrives (a datagram between two timers), ends the spin when the reply came, then sleeps.
TEST(RunWithSpinTest, HandlesEventsInOrderWhileSpinningAndStopsAfterTheReply) {
  asio::io_context io(1);
  ReplySpin spin;
  ReplyTimer replies;
  using asio::ip::udp;
  udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> order;
  std::vector<bool> spinning;  // whether each event ran while the loop spun
  char buf[64];
  udp::endpoint from;
  asio::steady_timer first(io), second(io), sendAt(io), after(io);
  auto mark = [&](std::string what) {
    order.push_back(std::move(what));
    spinning.push_back(spin.Active(Now()));
  };
  asio::post(io, [&] {
    // Two requests go out: the reply of the first (a datagram sent in 3 ms) comes between
    // two timers.
    replies.Sent(Now());
    spin.Expect(Now(), milliseconds(60));  // a long window, so that it outlasts the timers
    first.expires_after(milliseconds(1));
    first.async_wait([&](const std::error_code&) { mark("timer 1"); });
    sendAt.expires_after(milliseconds(3));
    sendAt.async_wait([&](const std::error_code&) {
      tx.send_to(asio::buffer("reply", 5), rx.local_endpoint());
    });
    second.expires_after(milliseconds(6));
    // The reply ends the first request's spin; the second one's (asked for above, its reply
    // never sent) lasts until its window ends, past timer 2.
    second.async_wait([&](const std::error_code&) { mark("timer 2"); });
    rx.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& ec, std::size_t n) {
      ASSERT_FALSE(ec);
      mark(std::string(buf, n));
      replies.Replied(Now());
    });
    after.expires_after(milliseconds(90));
    after.async_wait([&](const std::error_code&) { mark("after"); });
  });
  std::size_t handlers = 0;
  RunWithSpin(io, spin, [&] { handlers++; });
  ASSERT_EQ(order, (std::vector<std::string>{"timer 1", "reply", "timer 2", "after"}));
  EXPECT_EQ(spinning, (std::vector<bool>{true, true, true, false}));
  EXPECT_GT(spin.spunHandlers, 0u);
  EXPECT_GT(spin.emptyPolls, 0u);
  EXPECT_GE(handlers, 5u);
  EXPECT_EQ(spin.answeredInSpin, 1u);
  EXPECT_EQ(spin.Awaited(), 0);
  EXPECT_EQ(CurrentSpin(), nullptr);  // the scope ended with the loop
}

// A spin that starts later: the loop sleeps until the wake timer fires, then polls, and the
// reply that comes then is taken in a poll.
TEST(RunWithSpinTest, SleepsUntilALaterStartThenPolls) {
  asio::io_context io(1);
  ReplySpin spin;
  asio::steady_timer wake(io), reply(io);
  spin.wakeAt = [&](TimePoint t) {
    wake.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(t));
    wake.async_wait([](const std::error_code&) {});
  };
  std::size_t pollsBefore = 1, handlersBefore = 1;
  bool inSpin = false;
  asio::post(io, [&] {
    ASSERT_TRUE(spin.Expect(Now(), milliseconds(60), milliseconds(20)));
    reply.expires_after(milliseconds(30));
    reply.async_wait([&](const std::error_code&) {
      inSpin = spin.Active(Now());
      spin.Answered(Now());
    });
    // Until the start nothing polls.
    asio::steady_timer* probe = new asio::steady_timer(io);
    probe->expires_after(milliseconds(10));
    probe->async_wait([&, probe](const std::error_code&) {
      pollsBefore = spin.emptyPolls;
      handlersBefore = spin.spunHandlers;
      delete probe;
    });
  });
  RunWithSpin(io, spin, [] {});
  EXPECT_EQ(pollsBefore, 0u);
  EXPECT_EQ(handlersBefore, 0u);
  EXPECT_TRUE(inSpin);
  EXPECT_GT(spin.emptyPolls, 0u);
  EXPECT_EQ(spin.answeredInSpin, 1u);
  // Charged: the polling from 20 ms to the reply at about 30 ms, not the sleep before it.
  EXPECT_LT(spin.Charged(), milliseconds(40));
  EXPECT_GT(spin.Charged(), milliseconds(5));
}

// Past its window the loop sleeps again: a spin that no reply ends polls only for its
// window, and a loop that no request asked to spin never polls.
TEST(RunWithSpinTest, SleepsOutsideSpinsAndEndsWithItsWork) {
  asio::io_context io(1);
  ReplySpin spin;
  asio::steady_timer t(io);
  bool activeAtEnd = true;
  asio::post(io, [&] {
    spin.Expect(Now(), milliseconds(2));
    t.expires_after(milliseconds(30));
    t.async_wait([&](const std::error_code&) { activeAtEnd = spin.Active(Now()); });
  });
  RunWithSpin(io, spin, [] {});
  EXPECT_FALSE(activeAtEnd);
  EXPECT_GT(spin.emptyPolls, 0u);
  EXPECT_EQ(spin.Charged(), milliseconds(2));
  EXPECT_TRUE(io.stopped());

  asio::io_context idle(1);
  ReplySpin never;
  asio::steady_timer u(idle);
  u.expires_after(milliseconds(5));
  int fired = 0;
  u.async_wait([&](const std::error_code&) { fired++; });
  asio::post(idle, [&] { fired++; });
  RunWithSpin(idle, never, [] {});
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(never.emptyPolls, 0u);
  EXPECT_EQ(never.spunHandlers, 0u);
  EXPECT_EQ(never.Charged(), Duration::zero());
}

}  // namespace
}  // namespace mirvak::base
