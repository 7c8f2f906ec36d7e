// The locks and events the transmit thread shares with the window.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/pi_mutex.h"
#include "base/thread_event.h"

namespace keyspark {
namespace {

TEST(PiMutex, RefusesASecondLockFromTheSameThread) {
  PiMutex m;
  std::lock_guard<PiMutex> g(m);
  // A callback that called back into its owner would otherwise hang with the lock held.
  EXPECT_THROW(m.lock(), std::system_error);
  EXPECT_FALSE(m.try_lock());
}

TEST(PiMutex, ExcludesOtherThreads) {
  PiMutex m;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard<PiMutex> g(m);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

TEST(ThreadEvent, SetWakesAWaiterAndStaysSetUntilCleared) {
  ThreadEvent e;
  EXPECT_FALSE(e.wait(0.01));
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e.wait(30.0); });
  e.set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(e.wait(0.0));
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.01));
}

TEST(ThreadEvent, SetWakesEveryWaiterAndAClearedEventWaitsAgain) {
  ThreadEvent e;
  // Set and cleared before anyone waits: the next waits must sleep, not see the old set.
  e.set();
  e.clear();
  EXPECT_FALSE(e.wait(0.01));
  constexpr int kWaiters = 8;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&] { woke += e.wait(30.0) ? 1 : 0; });
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, kWaiters);
}

TEST(EventQueue, DeliversInOrderAcrossThreadsAndWaitsForAPut) {
  EventQueue q;
  EXPECT_FALSE(q.get_nowait());
  EXPECT_FALSE(q.get(0.01));
  std::thread poster([&] {
    for (std::uint64_t i = 0; i < 1000; ++i) q.put(ev::Sent{i});
  });
  for (std::uint64_t i = 0; i < 1000; ++i) {
    auto e = q.get(30.0);
    ASSERT_TRUE(e);
    ASSERT_EQ(std::get<ev::Sent>(*e).cg, i);
  }
  poster.join();
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace keyspark
