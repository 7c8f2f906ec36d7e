// ThreadEvent on Windows: the flag decides, a manual-reset event object only puts waiters to
// sleep, so neither side takes a lock and a waiter can sleep on a timer beside it.
#include <windows.h>

#include <chrono>
#include <cmath>

#include "base/thread_event.h"

namespace keyspark {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ThreadEvent::Native* ThreadEvent::native() {
  if (Native* n = native_.load()) return n;
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  auto* made = new Native{[](Native* n) {
                            CloseHandle(static_cast<HANDLE>(n->handle));
                            delete n;
                          },
                          h};
  Native* expected = nullptr;
  // Two threads may make one at the same moment; the first to publish it wins.
  if (!native_.compare_exchange_strong(expected, made)) {
    made->destroy(made);
    return expected;
  }
  return made;
}

void ThreadEvent::set() {
  // Only the change from clear to set can have sleepers to wake. The flag is written before the
  // object is looked for and a waiter publishes the object before it reads the flag, so one of
  // the two always sees the other.
  if (flag_.exchange(1) != 0) return;
  if (Native* n = native_.load()) SetEvent(static_cast<HANDLE>(n->handle));
}

namespace {

/// After a wake-up with the flag clear (the object stays signalled after a clear()), rearms the
/// object; true when the flag was set meanwhile. The object is then signalled again, so that a
/// waiter beside us whose wake-up this reset swallowed still wakes.
bool rearm(HANDLE h, const std::atomic<std::uint32_t>& flag) {
  ResetEvent(h);
  if (flag.load() == 0) return false;
  SetEvent(h);
  return true;
}

}  // namespace

bool ThreadEvent::wait(double timeout) {
  if (flag_.load() != 0) return true;
  const double deadline = now_s() + timeout;
  Native* n = native();
  for (;;) {
    if (flag_.load() != 0) return true;
    const double rem = deadline - now_s();
    if (rem <= 0) return false;
    // Rounded up: a wait that ends before its time-out would make callers spin.
    const double ms = std::ceil(rem * 1000.0);
    const DWORD wait_ms = ms >= 1e9 ? 1000000000 : static_cast<DWORD>(ms);
    if (n == nullptr) {
      // No event object to be had (out of handles): poll, the way the system's timer allows.
      Sleep(1);
      continue;
    }
    const HANDLE h = static_cast<HANDLE>(n->handle);
    WaitForSingleObject(h, wait_ms);
    if (flag_.load() != 0) return true;
    if (rearm(h, flag_)) return true;
  }
}

bool ThreadEvent::wait_or(void* other) {
  if (flag_.load() != 0) return true;
  Native* n = native();
  if (n == nullptr) {
    WaitForSingleObject(static_cast<HANDLE>(other), INFINITE);
    return flag_.load() != 0;
  }
  const HANDLE h = static_cast<HANDLE>(n->handle);
  const HANDLE both[2] = {h, static_cast<HANDLE>(other)};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (flag_.load() != 0) return true;
    if (r != WAIT_OBJECT_0) return false;  // the other object, or a failed wait: never spin on it
    if (rearm(h, flag_)) return true;
  }
}

}  // namespace keyspark
