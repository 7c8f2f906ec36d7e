// A settable flag that threads can wait on, like a manual-reset event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/pi_mutex.h"

namespace keyspark {

/// Manual-reset event: set() wakes every waiter until clear() is called.
class ThreadEvent {
 public:
  void set() {
    {
      std::lock_guard<PiMutex> g(mu_);
      flag_.store(true);
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<PiMutex> g(mu_);
    flag_.store(false);
  }
  bool is_set() const { return flag_.load(); }
  /// Waits at most `timeout` seconds; true when the event is set.
  bool wait(double timeout) {
    if (flag_.load()) return true;
    std::unique_lock<PiMutex> g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(timeout), [this] { return flag_.load(); });
  }

 private:
  // The transmit thread waits on these events and the user-interface thread sets them.
  PiMutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> flag_{false};
};

}  // namespace keyspark
