// The text waiting to be keyed and the speed it is keyed at: what the window edits and the
// transmit thread takes from, each character with the values current when it was taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "base/pi_mutex.h"
#include "base/thread_event.h"
#include "pending_text.h"

namespace keyspark {

class CwOutput;

/// Speed and PTT timing, always read as one consistent set: a character is keyed with the
/// values that were current when it was taken from the queue.
/// `lpm` and `farns` are the operator's settings; the units are those keyed, with the speed marks'
/// offset (TransmitQueue::mark_wpm) included.
struct KeyerTiming {
  int lpm = 0;
  int farns = 0;
  double uc = 0.0;    ///< dot, gap inside a character
  double ug = 0.0;    ///< a third of a letter gap, a seventh of a word gap
  double unit = 0.0;  ///< the element unit shown to the operator (uc)
  double lead = 0.05;
  double tail = 0.3;
  double max_tx = 300.0;
  // The shape of the marks. With 50 %, 3.0 and 0 ms the line is keyed exactly as without them.
  int weight = 50;         ///< percent; above 50 every mark is longer, the gap after it shorter
  double dah_ratio = 3.0;  ///< a dash in element units
  int comp_ms = 0;         ///< added to every mark, taken from the gap after it

  /// How much longer than its nominal length every mark is keyed, in seconds (negative: shorter).
  /// The gap after it loses as much, so the next mark starts where it would have.
  double mark_extra() const { return (weight - 50) / 50.0 * uc + comp_ms / 1000.0; }
};

/// What the queue holds and how many characters were taken from it since the last clear.
struct KeyerBuffer {
  std::u32string text;
  std::size_t taken = 0;
};

/// One consistent reading of the queue's counters. The send-text editor computes an edit against
/// it, outside any lock, and hands it to splice().
struct BufferView {
  std::uint64_t version = 0;  ///< changes with every change of the text or of `taken`
  std::size_t taken = 0;      ///< characters taken since the last clear and not put back
  std::size_t size = 0;       ///< characters in the queue
  std::uint64_t clear_gen = 0;
};

/// A character taken from the queue, with the generations it was taken in.
struct TakenChar {
  char32_t ch = 0;
  std::uint64_t g = 0;   ///< the generation: a hold or clear since raises it
  std::uint64_t cg = 0;  ///< the clear generation: a clear since raises it
  /// Its place in the text since the last clear: 0 for the first character taken after it.
  std::size_t seq = 0;
};

/// The queue and its generations. Every operation takes the queue's lock for its bookkeeping
/// only, and runs no caller's code under it. The lock inherits priority: the transmit thread takes
/// it at a raised priority, the user-interface thread too.
class TransmitQueue {
 public:
  TransmitQueue();
  TransmitQueue(const TransmitQueue&) = delete;
  TransmitQueue& operator=(const TransmitQueue&) = delete;

  /// The output that takes from the queue: woken after every change that may give it something to
  /// take (text, an edit, resume, unblock, clear). Set on the user-interface thread, which is the
  /// one that makes those changes; none: nobody is woken.
  void set_consumer(CwOutput* output) { consumer_ = output; }

  void append(std::u32string_view text);
  /// Characters in the queue; a single read.
  std::size_t pending() const { return pending_.load(); }
  /// Estimated seconds to send the queue at the current speed.
  double pending_seconds() const;
  BufferView view() const;
  /// Replaces `removed` characters at `offset` with `inserted`, in one step; refused (false,
  /// nothing changed) when the version is no longer `expected_version` or the range lies outside.
  bool splice(std::uint64_t expected_version, std::size_t offset, std::size_t removed, std::u32string_view inserted);
  KeyerBuffer buffer() const;

  KeyerTiming timing() const;
  void set_timing(double lead_ms, double tail_ms, double max_tx_s);
  /// Weight in percent (25..75), dash length in element units (2.5..4.5) and keying compensation
  /// in ms (0..15); values outside are clamped.
  void set_shape(int weight, double dah_ratio, int comp_ms);
  /// The speed marks' offset is kept: the keyed speed is `lpm` + 5 * mark_wpm(), within
  /// LPM_MIN..LPM_MAX.
  void set_speed(int lpm, int farns_wpm);
  /// The speed, Farnsworth as it is.
  void set_lpm(int lpm);
  /// The speed marks taken so far move the speed by this many WPM; clear() sets it back to 0.
  int mark_wpm() const { return mark_wpm_.load(); }

  bool held() const { return held_.load(); }
  std::uint64_t generation() const { return gen_.load(); }
  std::uint64_t clear_gen() const { return clear_gen_.load(); }
  /// Nothing is taken while blocked (the lines are being replaced).
  bool blocked() const { return blocked_.load(); }

  /// Nothing more is taken until resume(); the generation moves on.
  void hold();
  void resume();
  /// Empties the queue, ends a hold, closes a prosign run and resets the marks' offset; both
  /// generations move on.
  void clear();
  /// The generation moves on and nothing is taken until unblock().
  void block();
  void unblock();

  // ---- the transmit thread's side ----
  /// The timing now, and the first character when the queue is not held or blocked, `ready`
  /// allows and there is one; both read together.
  std::optional<TakenChar> take(bool ready, KeyerTiming& timing);
  /// Puts a character taken in clear generation `cg` back in front; dropped when a clear came in.
  void put_back(char32_t ch, std::uint64_t cg);
  /// Puts characters taken and not sent back in front, in their order, in one step; those taken
  /// before a clear are dropped.
  void put_back(std::span<const TakenChar> taken);
  /// The transmit time limit, reached when `taken` was about to be keyed: it goes back in front
  /// (unless cleared) and the queue holds, unless a hold or clear came in since. One step, so that
  /// a clear cannot fall between them. True when the limit put the queue on hold.
  bool hold_at_limit(const TakenChar& taken);
  /// A speed mark taken in clear generation `cg` moves the offset, unless a clear came in since.
  void take_speed_mark(char32_t ch, std::uint64_t cg);
  /// A prosign run is open: its letters go without letter gaps.
  bool prosign_open() const { return prosign_.load(); }
  /// Opens a prosign run, unless a hold or clear came in since generation `g` (then false):
  /// clear() closes runs under the lock, and an older bracket must not reopen one afterwards.
  bool open_prosign(std::uint64_t g);
  void close_prosign() { prosign_ = false; }

  // ---- places in the text since the last clear: where a logger's reply waits ----
  /// A place at the end of the text. It follows later edits as a text mark with left gravity
  /// would: an edit before it moves it by what the edit added or removed, text inserted at it goes
  /// after it, and a removal across it leaves it at the removal's start. clear() forgets every place.
  std::uint64_t place_at_end();
  /// Whether every character before the place has been confirmed sent; true for a place that
  /// was forgotten or cleared, which has nothing left to wait for.
  bool place_sent(std::uint64_t place) const;
  void forget_place(std::uint64_t place);
  /// The next character of clear generation `cg` is confirmed sent (its ev::Sent); nothing when a
  /// clear came in since.
  void confirm_sent(std::uint64_t cg);
  /// Characters confirmed sent since the last clear.
  std::size_t sent() const;
  /// What the speed marks of the whole text since the last clear add up to, taken or not: the
  /// marks' offset once all of it has been keyed.
  int text_mark_wpm() const;
  /// Characters after the last line break of the text since the last clear.
  std::size_t line_run() const;

 private:
  /// The keyed units from the operator's speed and the marks' offset: the lock is held.
  void _apply_speed_locked();
  void _changed_locked();
  void _clear_locked_scope();
  void _wake_consumer();

  mutable PiMutex lock_;
  PendingText buf_;
  std::size_t taken_ = 0;
  std::uint64_t version_ = 0;  // +1 on every change of buf_ or taken_
  KeyerTiming timing_;
  // Written under the lock, read without it.
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<std::uint64_t> clear_gen_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> blocked_{false};
  std::atomic<bool> prosign_{false};  // closed by clear() and by the transmit thread
  std::atomic<int> mark_wpm_{0};
  std::atomic<CwOutput*> consumer_{nullptr};
  // Under the lock. A place is the count of characters before it since the last clear: taking a
  // character or putting one back leaves it where it is.
  std::map<std::uint64_t, std::size_t> places_;
  std::uint64_t last_place_ = 0;
  std::size_t sent_ = 0;
  long long text_marks_ = 0;
  /// Where the line after the last line break taken begins (a count since the last clear).
  std::size_t taken_line_start_ = 0;
};

}  // namespace keyspark
