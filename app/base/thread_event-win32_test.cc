// Windows only: a wait on the event beside a waitable timer, as the transmit thread's precise wait
// does it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread_event.h"

namespace keyspark {
namespace {

/// A waitable timer due `ms` milliseconds from now.
struct Timer {
  explicit Timer(LONGLONG ms) : h(CreateWaitableTimerW(nullptr, TRUE, nullptr)) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;  // relative, in 100 ns units
    EXPECT_TRUE(h && SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE));
  }
  ~Timer() { CloseHandle(h); }
  HANDLE h;
};

TEST(ThreadEventWin32, WaitOrEndsWithTheTimerWhenNothingSetsTheEvent) {
  ThreadEvent e;
  // A set and clear beforehand leave the system object signalled; that must not count as set.
  e.set();
  e.clear();
  Timer t(10);
  EXPECT_FALSE(e.wait_or(t.h));
}

TEST(ThreadEventWin32, WaitOrEndsWhenAnotherThreadSetsTheEvent) {
  ThreadEvent e;
  Timer later(600000);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e.wait_or(later.h); });
  e.set();
  waiter.join();
  EXPECT_TRUE(woke);
  // Still set: a second wait returns at once, whatever the timer.
  EXPECT_TRUE(e.wait_or(later.h));
}

}  // namespace
}  // namespace keyspark
