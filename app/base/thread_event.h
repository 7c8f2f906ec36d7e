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
  ThreadEvent() = default;
  ThreadEvent(const ThreadEvent&) = delete;
  ThreadEvent& operator=(const ThreadEvent&) = delete;
  ~ThreadEvent() {
    if (Native* n = native_.load()) n->destroy(n);
  }

  void set();
  void clear() { flag_.store(0); }
  bool is_set() const { return flag_.load() != 0; }
  /// Waits at most `timeout` seconds; true when the event is set.
  bool wait(double timeout);
  /// Windows only: waits until the event is set or the system object `other` (a waitable timer)
  /// is signalled; true when the event is set.
  bool wait_or(void* other);

 private:
  /// What a platform needs beside the flag to sleep on it (Windows: an event object), made at the
  /// first wait; none where the flag itself is the wait word (Linux).
  struct Native {
    void (*destroy)(Native*);
    void* handle;
  };
  Native* native();

  std::atomic<std::uint32_t> flag_{0};
  std::atomic<Native*> native_{nullptr};
};

}  // namespace keyspark
