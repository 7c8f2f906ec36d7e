#include "transmit_queue.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "morse/alphabet.h"
#include "cw_output.h"
#include "morse/timing.h"

namespace keyspark {

namespace {
// Far beyond what any text moves the speed by; keeps the offset and the speed it gives from
// overflowing on a text that is nothing but marks.
constexpr int kMarkWpmLimit = 1'000'000;

long long marks_of(std::u32string_view text) {
  long long wpm = 0;
  for (const char32_t c : text) wpm += speed_mark_wpm(c);
  return wpm;
}
}  // namespace

void TransmitQueue::_wake_consumer() {
  if (CwOutput* o = consumer_.load()) o->wake();
}

TransmitQueue::TransmitQueue() { set_speed(LPM_DEFAULT, 0); }

void TransmitQueue::_changed_locked() {
  ++version_;
  pending_ = buf_.size();
}

void TransmitQueue::append(std::u32string_view text) {
  {
    std::lock_guard<PiMutex> g(lock_);
    buf_.append(text);
    text_marks_ += marks_of(text);
    _changed_locked();
  }
  _wake_consumer();
}

double TransmitQueue::pending_seconds() const {
  std::lock_guard<PiMutex> g(lock_);
  return buf_.units().seconds(timing_.uc, timing_.ug);
}

BufferView TransmitQueue::view() const {
  std::lock_guard<PiMutex> g(lock_);
  return {version_, taken_, buf_.size(), clear_gen_.load()};
}

bool TransmitQueue::splice(std::uint64_t expected_version, std::size_t offset, std::size_t removed,
                           std::u32string_view inserted) {
  {
    std::lock_guard<PiMutex> g(lock_);
    if (expected_version != version_ || offset > buf_.size() || removed > buf_.size() - offset) return false;
    if (removed == 0 && inserted.empty()) return true;
    text_marks_ += marks_of(inserted) - marks_of(buf_.slice(offset, removed));
    buf_.splice(offset, removed, inserted);
    // As a text widget deletes the range and then inserts at its start.
    const std::size_t at = taken_ + offset;
    for (auto& entry : places_) {
      std::size_t& place = entry.second;
      if (place <= at) continue;
      place = place <= at + removed ? at : place - removed + inserted.size();
    }
    _changed_locked();
  }
  _wake_consumer();
  return true;
}

KeyerBuffer TransmitQueue::buffer() const {
  std::lock_guard<PiMutex> g(lock_);
  return {buf_.text(), taken_};
}

KeyerTiming TransmitQueue::timing() const {
  std::lock_guard<PiMutex> g(lock_);
  return timing_;
}

void TransmitQueue::set_timing(double lead_ms, double tail_ms, double max_tx_s) {
  std::lock_guard<PiMutex> g(lock_);
  timing_.lead = std::max(0.0, lead_ms) / 1000.0;
  timing_.tail = std::max(0.0, tail_ms) / 1000.0;
  timing_.max_tx = std::max(0.0, max_tx_s);
}

void TransmitQueue::set_shape(int weight, double dah_ratio, int comp_ms) {
  std::lock_guard<PiMutex> g(lock_);
  timing_.weight = std::clamp(weight, 25, 75);
  timing_.dah_ratio = std::isfinite(dah_ratio) ? std::clamp(dah_ratio, 2.5, 4.5) : 3.0;
  timing_.comp_ms = std::clamp(comp_ms, 0, 15);
}

void TransmitQueue::set_speed(int new_lpm, int farns_wpm) {
  std::lock_guard<PiMutex> g(lock_);
  timing_.lpm = new_lpm;
  timing_.farns = farns_wpm;
  _apply_speed_locked();
}

void TransmitQueue::set_lpm(int new_lpm) {
  std::lock_guard<PiMutex> g(lock_);
  timing_.lpm = new_lpm;
  _apply_speed_locked();
}

// The transmit thread copies the timing under the same lock when it takes a character, so a change
// reaches the line from the next character on and the deadlines still run on from where they are.
void TransmitQueue::_apply_speed_locked() {
  const long long keyed = std::clamp<long long>(timing_.lpm + 5LL * mark_wpm_.load(), LPM_MIN, LPM_MAX);
  const SpeedUnits u = speed_units(static_cast<double>(keyed), timing_.farns);
  timing_.uc = u.uc;
  timing_.ug = u.ug;
  timing_.unit = u.uc;
}

void TransmitQueue::hold() {
  std::lock_guard<PiMutex> g(lock_);
  held_ = true;
  ++gen_;
}

void TransmitQueue::resume() {
  {
    std::lock_guard<PiMutex> g(lock_);
    held_ = false;
  }
  _wake_consumer();
}

void TransmitQueue::clear() {
  _clear_locked_scope();
  _wake_consumer();
}

void TransmitQueue::_clear_locked_scope() {
  std::lock_guard<PiMutex> g(lock_);
  buf_.clear();
  held_ = false;
  ++gen_;
  ++clear_gen_;
  taken_ = 0;
  _changed_locked();
  prosign_ = false;
  places_.clear();
  sent_ = 0;
  text_marks_ = 0;
  taken_line_start_ = 0;
  // The marks of the text just cleared must not leave the next text fast or slow.
  if (mark_wpm_ != 0) {
    mark_wpm_ = 0;
    _apply_speed_locked();
  }
}

void TransmitQueue::block() {
  std::lock_guard<PiMutex> g(lock_);
  ++gen_;
  blocked_ = true;
}

void TransmitQueue::unblock() {
  {
    std::lock_guard<PiMutex> g(lock_);
    blocked_ = false;
  }
  _wake_consumer();
}

std::optional<TakenChar> TransmitQueue::take(bool ready, KeyerTiming& timing) {
  std::lock_guard<PiMutex> g(lock_);
  timing = timing_;
  // Blocked is read under the lock that block() raises the generation under: a character taken
  // after it sees it.
  if (held_ || blocked_ || !ready || buf_.empty()) return std::nullopt;
  const char32_t ch = buf_.take_front();
  const std::size_t seq = taken_++;
  if (ch == U'\n') taken_line_start_ = taken_;
  _changed_locked();
  return TakenChar{ch, gen_.load(), clear_gen_.load(), seq};
}

void TransmitQueue::put_back(char32_t ch, std::uint64_t cg) {
  std::lock_guard<PiMutex> g(lock_);
  if (cg != clear_gen_) return;  // cleared meanwhile: the character is gone
  buf_.put_front(ch);
  --taken_;
  _changed_locked();
}

void TransmitQueue::put_back(std::span<const TakenChar> taken) {
  std::lock_guard<PiMutex> g(lock_);
  bool changed = false;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it->cg != clear_gen_) continue;
    buf_.put_front(it->ch);
    --taken_;
    changed = true;
  }
  if (changed) _changed_locked();
}

bool TransmitQueue::hold_at_limit(const TakenChar& t) {
  std::lock_guard<PiMutex> g(lock_);
  const bool cleared = t.cg != clear_gen_;
  // A hold that came in meanwhile has stopped the transmission already: no limit to report.
  const bool limit = !cleared && gen_ == t.g;
  if (!cleared) {
    buf_.put_front(t.ch);
    --taken_;
    _changed_locked();
  }
  if (limit) {
    held_ = true;
    ++gen_;
  }
  return limit;
}

void TransmitQueue::take_speed_mark(char32_t ch, std::uint64_t cg) {
  std::lock_guard<PiMutex> g(lock_);
  // A clear since the mark was taken has reset the offset for the text after it.
  if (cg != clear_gen_) return;
  mark_wpm_ = std::clamp(mark_wpm_.load() + speed_mark_wpm(ch), -kMarkWpmLimit, kMarkWpmLimit);
  _apply_speed_locked();
}

bool TransmitQueue::open_prosign(std::uint64_t g) {
  std::lock_guard<PiMutex> guard(lock_);
  if (gen_ != g) return false;
  prosign_ = true;
  return true;
}

std::uint64_t TransmitQueue::place_at_end() {
  std::lock_guard<PiMutex> g(lock_);
  places_[++last_place_] = taken_ + buf_.size();
  return last_place_;
}

bool TransmitQueue::place_sent(std::uint64_t place) const {
  std::lock_guard<PiMutex> g(lock_);
  const auto it = places_.find(place);
  return it == places_.end() || sent_ >= it->second;
}

void TransmitQueue::forget_place(std::uint64_t place) {
  std::lock_guard<PiMutex> g(lock_);
  places_.erase(place);
}

void TransmitQueue::confirm_sent(std::uint64_t cg) {
  std::lock_guard<PiMutex> g(lock_);
  if (cg == clear_gen_) ++sent_;
}

std::size_t TransmitQueue::sent() const {
  std::lock_guard<PiMutex> g(lock_);
  return sent_;
}

int TransmitQueue::text_mark_wpm() const {
  std::lock_guard<PiMutex> g(lock_);
  return static_cast<int>(std::clamp<long long>(text_marks_, -kMarkWpmLimit, kMarkWpmLimit));
}

std::size_t TransmitQueue::line_run() const {
  std::lock_guard<PiMutex> g(lock_);
  const std::u32string text = buf_.text();
  if (const std::size_t nl = text.rfind(U'\n'); nl != std::u32string::npos) return text.size() - nl - 1;
  // A line break taken and put back since is in the text again, and found there.
  return text.size() + taken_ - std::min(taken_line_start_, taken_);
}

}  // namespace keyspark
