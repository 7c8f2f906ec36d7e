// What keys the transmitter. Every output takes its characters from the one transmit queue the
// core owns, and reports progress through the core's event queue with the same events, so that the
// editor, hold, clear, edits of the unsent text, macros and network keying work alike with each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace keyspark {

/// What an output can do; the core and the window adapt to it.
struct OutputCaps {
  /// Keyspark times every element (the serial lines); false: the device times them itself.
  bool times_elements = true;
  /// Each character is confirmed by the device when it has been sent (a WinKeyer's echo); false:
  /// "sent" follows Keyspark's own estimate or its own timeline.
  bool confirms_chars = false;
  /// Characters it may have taken from the queue and not yet reported sent.
  std::size_t ahead = 1;
  /// The device switches PTT itself, with the lead and tail it was given.
  bool switches_ptt = false;
  /// The device sounds the CW itself, so no sidetone is needed for it.
  bool sounds_itself = false;
};

/// The output's side of the keying: the core calls these on the user-interface thread, except
/// stop(), which a signal handler may call. None of them waits for the device: an output that
/// talks to a device does so on an I/O thread of its own, and a blocking driver call never runs
/// on the calling thread or under the queue's lock.
///
/// Progress is posted as events: ev::Start when a character begins, ev::Sent when it is done
/// (confirmed by the device, or by the estimate), ev::Back once characters taken and not sent have
/// been put back in front of the queue, ev::Error for a failure (a lost port or a device that
/// stopped answering: the unsent text stays in the queue), ev::State when something shown changed.
class CwOutput {
 public:
  virtual ~CwOutput() = default;

  virtual OutputCaps caps() const = 0;
  /// How the status line names this output ("WK3 /dev/ttyUSB0", "CAT IC-7300 /dev/ttyUSB1");
  /// empty for the serial lines, whose port cells name them.
  virtual std::string label() const = 0;
  /// A short note for the status line about the device's own state ("Paddle" while the operator's
  /// paddle has taken over); empty for none.
  virtual std::string note() const { return {}; }

  /// Starts its threads; called once.
  virtual void start() = 0;
  /// Waits at most `timeout` seconds for its threads to end after stop(); true if they ended.
  virtual bool join(double timeout) = 0;
  /// Nothing is keyed any more; its threads end, releasing key and PTT. Async-signal-safe: it
  /// only stores a flag and wakes a thread.
  virtual void stop() noexcept = 0;
  /// The queue calls it after every change that may give it something new to take (text, an edit,
  /// resume, unblock, clear), while this output is the one that keys. From any thread; returns at
  /// once.
  virtual void wake() noexcept = 0;

  /// The queue holds; the output stops at once and puts the characters taken and not sent back in
  /// front of the queue, in their order.
  virtual void hold() = 0;
  virtual void resume() = 0;
  /// The queue is emptied; the output stops at once and drops what it has taken.
  virtual void clear() = 0;
  /// Speed, Farnsworth, PTT times or the transmit limit have changed in the queue.
  virtual void timing_changed() = 0;

  /// Whether it can key now (its port is open, its device has answered).
  virtual bool ready() const = 0;
  /// Sending, or in a transmission's tail.
  virtual bool busy() const = 0;
  virtual bool ptt_on() const = 0;
  /// PTT is wanted (by its configuration), whether or not it is switched now.
  virtual bool ptt_enabled() const = 0;

  // ---- the test key, a logger's PTT and tune: the core sequences them and keeps their limit ----
  /// Key down by hand: true when switched, false when a hold or clear came in since generation
  /// `g` (then nothing happens), the failure when it cannot be done. Never throws for a port.
  virtual Result<bool> manual_key_down(std::uint64_t g) = 0;
  /// PTT on by hand, with the same check of the generation and the same results.
  virtual Result<bool> manual_ptt_on(std::uint64_t g) = 0;
  /// Key up; never throws. The failure when the switch failed.
  virtual Status key_up_safe() = 0;
  /// PTT off; never throws. The failure when the switch failed.
  virtual Status ptt_off_safe() = 0;
  virtual bool test_active() const = 0;
  /// Blocks sending while a test key-down is on; clearing it lets sending go on.
  virtual void set_test_active(bool on) = 0;
  /// After a test key-down: the transmit event goes back unless a transmission has started.
  virtual void reset_tx_event_if_idle() = 0;

  /// Changes whenever what it keys through changes (new ports, a reopened device): a failure
  /// reported for an older generation concerns nothing open now.
  virtual std::uint64_t port_generation() const = 0;
  /// A release (key up, PTT off) failed on what was dropped; only reopening it puts it to rest.
  virtual bool release_owed() const = 0;
};

}  // namespace keyspark
