// A settable flag that threads can wait on, like a manual-reset event.
#pragma once

#include <atomic>
#include <cstdint>

namespace keyspark {

/// Manual-reset event: set() wakes every waiter until clear() is called. It takes no lock, so a
/// thread preempted while setting it can never hold up the real-time transmit thread that waits
/// on it.
class ThreadEvent {
 public:
  void set();
  void clear() { flag_.store(0); }
  bool is_set() const { return flag_.load() != 0; }
  /// Waits at most `timeout` seconds; true when the event is set.
  bool wait(double timeout);

 private:
  std::atomic<std::uint32_t> flag_{0};
};

}  // namespace keyspark
