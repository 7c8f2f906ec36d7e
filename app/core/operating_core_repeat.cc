// A macro sent again and again (a CQ call): each round goes when the one before it has been keyed
// and the gap of the settings has passed, on the user-interface thread's scheduler.
#include <algorithm>
#include <cmath>

#include "core/operating_core.h"

namespace keyspark {

void OperatingCore::start_repeat(int macro, std::function<std::string()> text) {
  stop_repeat();
  repeat_.emplace();
  repeat_->macro = macro;
  repeat_->text = std::move(text);
  _repeat_round();
  // A macro ends a Hold; one that was empty did not start.
  if (repeat_ && queue_->held()) resume();
}

void OperatingCore::stop_repeat() {
  if (!repeat_) return;
  sched_.cancel(repeat_->round_job);
  sched_.cancel(repeat_->tick_job);
  if (repeat_->place) queue_->forget_place(*repeat_->place);
  repeat_.reset();
  _status();
}

std::optional<int> OperatingCore::repeating_macro() const {
  if (!repeat_) return std::nullopt;
  return repeat_->macro;
}

std::optional<int> OperatingCore::repeat_in_s() const {
  if (!repeat_ || repeat_->place) return std::nullopt;
  // Counted up to the whole second: "1 s" is the last second before the round.
  const double left = repeat_->due - sched_.now();
  return std::max(1, static_cast<int>(std::ceil(left - 1e-6)));
}

void OperatingCore::_repeat_round() {
  // Expanded now: the call or the serial number as they stand for this round.
  const std::u32string chars = _append_shown(repeat_->text());
  if (chars.empty()) {
    stop_repeat();
    return;
  }
  // The operator's text, as far as a WinKeyer host is concerned.
  _emu_break_in();
  repeat_->place = queue_->place_at_end();
  _status();
}

void OperatingCore::_repeat_check() {
  if (!repeat_ || !repeat_->place || !queue_->place_sent(*repeat_->place)) return;
  queue_->forget_place(*repeat_->place);
  repeat_->place.reset();
  const int gap_ms = static_cast<int>(settings_.get(setting::AUTO_CQ_INTERVAL_S)) * 1000;
  repeat_->due = sched_.now() + gap_ms / 1000.0;
  repeat_->round_job = sched_.after(gap_ms, [this] {
    repeat_->round_job = 0;
    sched_.cancel(repeat_->tick_job);
    // Held meanwhile (a WinKeyer host's pause): the repeat ends rather than key through it.
    if (queue_->held()) {
      stop_repeat();
      return;
    }
    _repeat_round();
  });
  _repeat_tick();
  _status();
}

void OperatingCore::_repeat_tick() {
  const auto left_ms = static_cast<long long>(std::llround((repeat_->due - sched_.now()) * 1000.0));
  // The countdown changes at each whole second before the round; the round itself ends it.
  const long long next = left_ms % 1000 == 0 ? 1000 : left_ms % 1000;
  if (left_ms <= next) return;
  repeat_->tick_job = sched_.after(static_cast<int>(next), [this] {
    repeat_->tick_job = 0;
    _repeat_tick();
    _status();
  });
}

}  // namespace keyspark
