// Wakes the GUI thread from any thread, without a lock the waking thread could wait on.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace keyspark {

/// `wake()` may be called from any thread, the real-time transmit thread included: it writes one
/// byte to a pipe (Windows: posts one message to a window of the GUI thread) at most once until the
/// GUI thread has run `on_wake`. The GUI's event loop watches the pipe, so events reach the window at
/// once instead of at the next timer.
class GuiWaker {
 public:
  /// An exception from `on_wake` goes to `on_error` (the window's background-error sink); none:
  /// standard error.
  explicit GuiWaker(std::function<void()> on_wake, std::function<void(const std::string&)> on_error = {});
  /// Closes the pipe; may run on any thread, after disarm().
  ~GuiWaker();
  GuiWaker(const GuiWaker&) = delete;
  GuiWaker& operator=(const GuiWaker&) = delete;

  void wake();
  /// Stops watching the pipe; on the GUI thread, before whatever `on_wake` uses goes away. Wakes
  /// after this are harmless.
  void disarm();

  /// The GUI thread's side of a wake: runs `on_wake`. For the platform's event source only.
  static void readable(void* data, int mask);

 private:
  void report(const std::string& message) noexcept;
  std::function<void()> on_wake_;
  std::function<void(const std::string&)> on_error_;
  std::atomic<bool> signalled_{false};
  int fds_[2] = {-1, -1};   // POSIX: the pipe
  std::atomic<void*> window_{nullptr};  // Windows: the message-only window; read by any thread
  bool armed_ = false;
};

}  // namespace keyspark
