// The transmit event that tells a companion program sharing the radio's USB link to pause.
#pragma once

namespace keyspark {

inline constexpr const char* TX_EVENT_NAME = "Local\\N0CALL.CW.Transmitting";

/// Signalled for the whole of a transmission. Where the system has no named events it does nothing.
/// Called from the transmit thread and the user-interface thread; never fails to its caller, since
/// a release must always complete (a failing system call is ignored).
class TxEvent {
 public:
  TxEvent();
  virtual ~TxEvent();
  TxEvent(const TxEvent&) = delete;
  TxEvent& operator=(const TxEvent&) = delete;
  /// Sets or resets the event; a repeated state changes nothing.
  virtual void set(bool on) noexcept;
  /// Resets and releases the event.
  virtual void close() noexcept;
};

/// Names the calling thread "Keyer" and, for keying on the real clock, gives it the priority and
/// timer accuracy it needs; failures are ignored.
void prepare_keyer_thread(bool real_time);

}  // namespace keyspark
