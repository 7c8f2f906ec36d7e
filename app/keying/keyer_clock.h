// Where the transmit thread reads the time and waits; tests run it in virtual time.
#pragma once

#include "base/thread_event.h"

namespace keyspark {

/// Time source and waits of the transmit thread.
class KeyerClock {
 public:
  virtual ~KeyerClock() = default;
  /// Seconds on a monotonic clock with sub-millisecond resolution.
  virtual double now() = 0;
  /// One step towards a deadline `rem` seconds away: a coarse sleep that ends early and returns at
  /// once when `abort` is set, or, close to the deadline, a yield of the processor.
  virtual void pause(ThreadEvent& abort, double rem) = 0;
  /// Idle polling: waits up to `timeout` seconds for `wake`.
  virtual void idle_wait(ThreadEvent& wake, double timeout) = 0;
  /// Whether waits take real time, so that the thread needs a raised priority.
  virtual bool real_time() const { return false; }
};

/// The real clock: std::chrono::steady_clock with the platform's sleep margins.
class SteadyKeyerClock : public KeyerClock {
 public:
  double now() override;
  void pause(ThreadEvent& abort, double rem) override;
  void idle_wait(ThreadEvent& wake, double timeout) override;
  bool real_time() const override { return true; }
};

}  // namespace keyspark
