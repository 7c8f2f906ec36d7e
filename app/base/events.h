// Events that the transmit thread and the Log4OM worker hand to the user-interface thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/pi_mutex.h"
#include "base/thread_event.h"

namespace keyspark {

/// Which ports a line failure concerns: the one that failed, so that the other, still working,
/// is left open.
enum class LostPort : std::uint8_t { all, keying, ptt };

/// Kinds of the event tuples; `cg` is the clear generation current when the character was taken,
/// `seq` its place in the text since that clear (0 for the first character taken after it).
namespace ev {
struct State {};
struct Start {
  std::uint64_t cg;
  std::size_t seq = 0;
};
struct Sent {
  std::uint64_t cg;
  std::size_t seq = 0;
  /// The character, for those who answer what was keyed (a WinKeyer host's echo).
  char32_t ch = 0;
};
struct Back { std::uint64_t cg; };
struct Timeout { double limit; };
/// A failure while sending. For a line that failed, `port_gen` is the keyer's port generation once
/// the failed ports were dropped: a window that has put other ports in place since then (its port
/// generation differs) is not concerned. None for a failure of anything else.
struct Error {
  std::string text;
  std::optional<std::uint64_t> port_gen = std::nullopt;
  LostPort lost = LostPort::all;
};
/// A device's speed control (a WinKeyer's speed pot) was turned to `wpm`; the operator's speed
/// follows it where the settings ask for that.
struct DeviceSpeed { int wpm; };
/// Outcome of a Log4OM request: ok is true, false or none (no answer); err is a network error.
struct Logged {
  std::string call;
  std::optional<bool> ok;
  std::optional<std::string> err;
};
}  // namespace ev

using Event =
    std::variant<ev::State, ev::Start, ev::Sent, ev::Back, ev::Timeout, ev::Error, ev::DeviceSpeed, ev::Logged>;

/// The event's kind as written in the tuples: "state", "start", "sent", "back", "timeout", "error", "device_speed", "logged".
const char* event_kind(const Event& e);

/// Thread-safe first-in, first-out queue of events; any thread puts, the GUI thread drains.
class EventQueue {
 public:
  void put(Event e);
  /// Takes the oldest event without waiting; none when the queue is empty.
  std::optional<Event> get_nowait();
  /// Takes the oldest event, waiting at most `timeout` seconds for one.
  std::optional<Event> get(double timeout);
  std::size_t size() const;
  /// Calls `fn` after every put, on the putting thread, so that a waiting consumer can be woken.
  /// Set once, before any other thread puts; `fn` must not block.
  void set_notify(std::function<void()> fn) { notify_ = std::move(fn); }

 private:
  std::function<void()> notify_;
  // The transmit thread posts here: a user-interface thread preempted while draining must not stall
  // it, hence a priority-inheriting lock and a lock-free event instead of a condition variable.
  mutable PiMutex mu_;
  ThreadEvent ready_;  // set while the queue may hold something
  std::deque<Event> q_;
};

}  // namespace keyspark
