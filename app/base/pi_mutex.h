// A mutex whose holder inherits the priority of the threads waiting for it.
#pragma once

#include <cstddef>

namespace keyspark {

/// Shared between the real-time transmit thread and normal-priority threads: a holder preempted
/// by an unrelated busy thread would otherwise stall the keying for as long as it stays off the
/// processor. Meets the standard Lockable requirements, so std::lock_guard and
/// std::condition_variable_any work with it. Where the system has no priority inheritance it is
/// an ordinary mutex.
class PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  /// Whether this mutex really inherits priority (false where the system refused it).
  bool inherits_priority() const { return inherits_; }

 private:
  // The platform's mutex lives here, so that this header names no system type.
  alignas(std::max_align_t) unsigned char storage_[64];
  bool inherits_ = false;
};

}  // namespace keyspark
