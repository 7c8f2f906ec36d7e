// ThreadEvent on a futex: the flag itself is the wait word, so neither side takes a lock.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "base/thread_event.h"

namespace keyspark {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ThreadEvent::set() {
  // Only the change from clear to set can have sleepers to wake.
  if (flag_.exchange(1) == 0) futex(&flag_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

bool ThreadEvent::wait(double timeout) {
  if (flag_.load() != 0) return true;
  const double deadline = now_s() + timeout;
  for (;;) {
    const double rem = deadline - now_s();
    if (rem <= 0) return flag_.load() != 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(rem);
    ts.tv_nsec = static_cast<long>((rem - static_cast<double>(ts.tv_sec)) * 1e9);
    // Sleeps only while the flag is still clear; a set() in between makes the call return at once.
    futex(&flag_, FUTEX_WAIT_PRIVATE, 0, &ts);
    if (flag_.load() != 0) return true;
  }
}

}  // namespace keyspark
