// The display for the window tests: a private Xvfb server, started once for the test program.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ui/tk.h"

namespace keyspark::testing {

/// The windows' clock in virtual time: nothing moves until advance(), which runs the timers that
/// fall due on the GUI thread, in the order of their times (and of their start for equal ones).
class ManualClock : public tk::Clock {
 public:
  double now() override { return static_cast<double>(now_ms_) / 1000.0; }
  Handle start(int ms, std::function<void()> due) override;
  void stop(Handle h) override;
  /// Moves the time on by `ms` milliseconds; a timer started by another on the way runs too
  /// when it falls due within them.
  void advance(int ms);
  /// How many timers wait.
  std::size_t waiting() const { return queue_.size(); }

 private:
  // Far from zero: the windows take a time of 0 as "long ago".
  long long now_ms_ = 1'000'000;
  Handle next_ = 1;
  std::map<std::pair<long long, Handle>, std::function<void()>> queue_;
  std::map<Handle, long long> due_at_;
};

/// Starts Xvfb on a free display and points DISPLAY at it, unless the test program already runs
/// on one (KEYSPARK_TEST_DISPLAY=keep). Registered by the window tests' main.
void start_test_display();

/// A fresh interpreter with Tk for one test; Tcl errors in callbacks fail the test. With a
/// `clock`, its timers and its time are the clock's.
std::unique_ptr<tk::Interp> make_root(std::shared_ptr<tk::Clock> clock = nullptr);

/// Runs the event loop until `done` is true or `timeout` seconds have passed; returns `done()`.
template <class Done>
bool pump_until(tk::Interp& root, Done done, double timeout = 5.0);

}  // namespace keyspark::testing

#include "ui/ui_test_env-inl.h"
