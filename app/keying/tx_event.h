// The transmit event that tells a companion program sharing the radio's USB link to pause.
#pragma once

#include <memory>

namespace keyspark {

/// Signalled for the whole of a transmission. Called from the transmit thread and the
/// user-interface thread; never fails to its caller, since a release must always complete (a
/// failing system call is ignored). This base does nothing: it stands in where the system has no
/// named events, and tests derive their recording doubles from it.
class TxEvent {
 public:
  TxEvent() = default;
  virtual ~TxEvent() = default;
  TxEvent(const TxEvent&) = delete;
  TxEvent& operator=(const TxEvent&) = delete;
  /// Sets or resets the event; a repeated state changes nothing.
  virtual void set(bool /*on*/) noexcept {}
  /// Resets and releases the event.
  virtual void close() noexcept {}
};

/// The platform's transmit event: the named event where the system has one, else the base above.
std::unique_ptr<TxEvent> make_tx_event();

/// Names the calling thread "Keyer" and, for keying on the real clock, gives it the priority and
/// timer accuracy it needs; failures are ignored. On POSIX the thread takes the stop signals
/// (SIGINT, SIGTERM, SIGHUP) itself from then on, so that their handler runs on it: interrupted
/// there, it cannot switch a line between the signal and the handler.
void prepare_keyer_thread(bool real_time);
/// Gives the calling thread the raised priority the transmit thread has on the real clock: for a
/// thread that sleeps almost always and, once woken, must act within a millisecond (put the key up)
/// however busy the processors are. Failures are ignored.
void raise_thread_priority() noexcept;
/// The transmit thread ends: it takes no stop signals any more.
void finish_keyer_thread() noexcept;
/// How many transmit threads take the stop signals now; another thread that waits for those
/// signals leaves them to these while there are any.
int keyer_threads_taking_signals() noexcept;

}  // namespace keyspark
