#include "keyer.h"

#include <algorithm>
#include <exception>

#include "morse/alphabet.h"
#include "morse/timing.h"

namespace keyspark {

namespace {
// How late, in elements, a wait may end and the next character still start from the ideal time.
constexpr double kCatchUp = 0.25;
// The shortest gap, in element units, that weight and compensation leave after a mark: the
// receiver still hears two marks, at 80 WPM 1.5 ms.
constexpr double kMinGap = 0.1;
}  // namespace

Keyer::Keyer(EventQueue& ev, std::shared_ptr<KeyerClock> clock, std::unique_ptr<TxEvent> tx,
             std::shared_ptr<TransmitQueue> queue)
    : events_(ev),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyKeyerClock>()),
      tx_event_(tx ? std::move(tx) : make_tx_event()),
      queue_(queue ? std::move(queue) : std::make_shared<TransmitQueue>()),
      own_queue_(!queue) {
  if (own_queue_) queue_->set_consumer(this);
}

Keyer::~Keyer() {
  if (own_queue_) queue_->set_consumer(nullptr);
  stop();
  if (thread_.joinable()) thread_.join();
}

void Keyer::start() {
  thread_ = std::thread([this] {
    run();
    finished_.set();
  });
}

bool Keyer::join(double timeout) {
  if (!thread_.joinable()) return true;
  if (!finished_.wait(timeout)) return false;
  thread_.join();
  return true;
}

void Keyer::append(std::u32string_view text) {
  if (text.empty()) return;
  queue_->append(text);
  wake_.set();
}

bool Keyer::splice(std::uint64_t expected_version, std::size_t offset, std::size_t removed,
                   std::u32string_view inserted) {
  if (!queue_->splice(expected_version, offset, removed, inserted)) return false;
  if (removed != 0 || !inserted.empty()) wake_.set();
  return true;
}

void Keyer::hold() {
  queue_->hold();
  abort_evt_.set();
  _release();
}

void Keyer::resume() {
  queue_->resume();
  wake_.set();
}

void Keyer::clear() {
  queue_->clear();
  abort_evt_.set();
  _release();
  wake_.set();
}

void Keyer::stop() noexcept {
  running_ = false;
  abort_evt_.set();
  wake_.set();
}

bool Keyer::ready() const {
  if (test_active_ || queue_->blocked()) return false;
  return has_port_ && (!ptt_enabled_ || has_ptt_port_);
}

void Keyer::set_test_active(bool on) {
  test_active_ = on;
  if (!on) wake_.set();
}

void Keyer::set_port(std::shared_ptr<SerialPort> new_port, Line new_line, bool new_invert,
                     std::shared_ptr<SerialPort> new_ptt_obj, Line new_ptt_line, bool new_ptt_invert,
                     bool new_ptt_enabled) {
  // Like a hold: the character in progress is interrupted (and sent again whole), and no character
  // is taken until the new lines are in place, so nothing is left switched on the old port.
  queue_->block();
  abort_evt_.set();
  _release();
  {
    std::lock_guard<PiMutex> g(port_lock_);
    port_ = std::move(new_port);
    line_ = new_line;
    invert_ = new_invert;
    ptt_obj_ = std::move(new_ptt_obj);
    ptt_line_ = new_ptt_line;
    ptt_invert_ = new_ptt_invert;
    ptt_enabled_ = new_ptt_enabled;
    has_port_ = port_ != nullptr;
    keys_device_ = port_ && port_->switches_lines();
    has_ptt_port_ = ptt_obj_ != nullptr;
    ++port_gen_;
  }
  queue_->unblock();
  wake_.set();
}

void Keyer::manual_key(bool down) {
  if (down && !running_) return;
  if (down) _set_tx_flag(true);
  _set_key(down);
}

Result<bool> Keyer::manual_key_down(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  _set_tx_flag(true);
  try {
    if (_set_line(Which::key, true, g)) return true;
  } catch (const std::exception& e) {
    // The driver's PortError ends here: the caller puts the lines to rest and reopens the port.
    return Failure{e.what()};
  }
  reset_tx_event_if_idle();
  return false;
}

Result<bool> Keyer::manual_ptt_on(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  const bool was_on = ptt_on_;
  const double now = clock_->now();
  try {
    if (!_set_line(Which::ptt, true, g)) return false;
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  if (!was_on) manual_ptt_since_ = now;
  return true;
}

Status Keyer::key_up_safe() {
  try {
    _set_key(false);
    return {};
  } catch (const std::exception& e) {
    // A release must complete even when the port has gone away.
    return Failure{e.what()};
  } catch (...) {
    return Failure{};
  }
}

void Keyer::manual_ptt(bool on) {
  const bool was_on = ptt_on_;
  const double now = clock_->now();
  _set_ptt(on);
  if (on && !was_on) manual_ptt_since_ = now;
}

Status Keyer::ptt_off_safe() {
  try {
    _set_ptt(false);
    return {};
  } catch (const std::exception& e) {
    ptt_on_ = false;  // a port that has gone away switches nothing any more
    return Failure{e.what()};
  } catch (...) {
    ptt_on_ = false;
    return Failure{};
  }
}

void Keyer::reset_tx_event_if_idle() {
  // A transmission that starts meanwhile sets the event under the same lock, so it cannot be
  // reset just after it was set for that transmission.
  std::lock_guard<PiMutex> g(tx_lock_);
  if (!busy_) _set_tx_flag(false);
}

// ---- lines ----

bool Keyer::_set_line(Which which, bool on, std::optional<std::uint64_t> g, std::optional<double> due) {
  std::lock_guard<PiMutex> guard(port_lock_);
  if (g && (queue_->generation() != *g || !running_)) return false;
  // After stop() nothing switches on: a test-key handler that runs beside a signal's key-up
  // must not key again behind it.
  if (on && !running_) return false;
  SerialPort* obj = which == Which::key ? port_.get() : ptt_obj_.get();
  if (!obj) {
    if (which == Which::ptt) ptt_on_ = on;
    return true;
  }
  const Line line = which == Which::key ? line_ : ptt_line_;
  const bool level = on != (which == Which::key ? invert_ : ptt_invert_);
  const double start = due ? clock_->now() : 0.0;
  try {
    set_line_level(*obj, line, level);
  } catch (const PortError& e) {
    throw LineFailure(e.what(), port_gen_, _lost_port(which));
  }
  if (due) stats_->record({*due, start, clock_->now(), on});
  // Under the port lock, so that a release by another thread is never followed by a stale "on".
  if (which == Which::ptt) ptt_on_ = on;
  return true;
}

LostPort Keyer::_lost_port(Which which) const {
  if (port_ == ptt_obj_) return LostPort::all;
  return which == Which::key ? LostPort::keying : LostPort::ptt;
}

void Keyer::_set_key(bool down) { _set_line(Which::key, down); }

bool Keyer::_key_down(std::uint64_t g, double due) { return _set_line(Which::key, true, g, due); }

void Keyer::_element_up(double due) { _set_line(Which::key, false, std::nullopt, due); }

void Keyer::_set_ptt(bool on) { _set_line(Which::ptt, on); }

// On the calling thread, through port_lock: after a switch that the transmit thread has in the
// driver, never beside it, so that the release is what the line keeps.
void Keyer::_release() noexcept { (void)_release_lines(); }

std::optional<Keyer::LineFailure> Keyer::_release_lines() noexcept {
  std::optional<LineFailure> failed;
  try {
    _set_key(false);
  } catch (const LineFailure& f) {
    failed.emplace(f);
  } catch (...) {
  }
  try {
    _set_ptt(false);
  } catch (const LineFailure& f) {
    ptt_on_ = false;  // a port that has gone away switches nothing any more
    if (!failed) {
      failed.emplace(f);
    } else if (failed->lost != f.lost) {
      failed->lost = LostPort::all;
    }
  } catch (...) {
    ptt_on_ = false;
  }
  busy_ = false;
  _set_tx_flag(false);
  return failed;
}

void Keyer::_set_tx_flag(bool on) noexcept {
  if (on && !keys_device_) return;  // nothing is keyed without a port or in simulation
  tx_event_->set(on);
}

// ---- transmit thread ----

void Keyer::_post(Event e) { events_.put(std::move(e)); }

void Keyer::_post_sent(std::uint64_t cg) {
  taken_out_ = false;
  _post(ev::Sent{cg, taken_seq_, taken_ch_});
}

void Keyer::_push_back(char32_t ch, std::uint64_t cg) {
  if (!taken_out_) return;  // already sent or put back: never twice
  queue_->put_back(ch, cg);
  taken_out_ = false;
}

void Keyer::_abort_char(char32_t ch, std::uint64_t cg) {
  // The interrupting hold, clear or stop releases the lines too; releasing here as well means the
  // transmission has ended before "back" is posted, whichever thread got there first.
  _release();
  t_next_ = 0.0;
  last_ = Last::none;
  _push_back(ch, cg);
  _post(ev::Back{cg});
}

bool Keyer::_wait_until(double deadline, std::uint64_t g) {
  for (;;) {
    if (queue_->generation() != g || !running_) return false;
    const double rem = deadline - clock_->now();
    if (rem <= 0) return true;
    clock_->pause(abort_evt_, rem);
  }
}

void Keyer::_raise_thread_priority() { prepare_keyer_thread(clock_->real_time()); }

void Keyer::run() {
  _raise_thread_priority();
  while (running_) {
    try {
      _run_once();
    } catch (const std::exception& e) {
      _rest_after_failure(e.what());
    } catch (...) {
      _rest_after_failure("unknown error");
    }
  }
  _release();
  tx_event_->close();
  finish_keyer_thread();
}

void Keyer::_rest_after_failure(const std::string& message) {
  // Line errors are handled where they happen; anything else (out of memory, a failing clock)
  // must still not leave the key down. Trying again at once would only fail again, at full speed
  // and raised priority: report it once and wait for the operator's next operation.
  _release();
  try {
    if (message != reported_failure_) {
      reported_failure_ = message;
      _post(ev::Error{message});
    }
  } catch (...) {
  }
  // Operations before the failure have been tried already; only a later one counts.
  wake_.clear();
  while (running_ && !wake_.wait(0.05)) {
  }
  wake_.clear();
}

void Keyer::_run_once() {
  KeyerTiming tm;
  const std::optional<TakenChar> taken = queue_->take(ready(), tm);
  if (taken) {
    taken_out_ = true;
    taken_seq_ = taken->seq;
    taken_ch_ = taken->ch;
  }
  if (!taken) {
    if (busy_ && clock_->now() >= t_next_ + tm.tail) _end_transmission();
    continuing_ = false;
    clock_->idle_wait(wake_, busy_ ? 0.005 : 0.05);
    wake_.clear();
    abort_evt_.clear();
    reported_failure_.clear();
    return;
  }
  // An abort that is still set belongs to an older generation (a newer one could not have let
  // this character be taken); left set, it would turn every wait of this character into a spin.
  abort_evt_.clear();
  try {
    _send(*taken, tm);
  } catch (const LineFailure& f) {
    _line_failed(taken->ch, taken->cg, f);
    return;
  } catch (...) {
    // Whatever failed: nothing stays keyed, and a character not yet sent goes back in front before
    // the failure is handled further up.
    _release();
    if (taken_out_) {
      _push_back(taken->ch, taken->cg);
      _post(ev::Back{taken->cg});
    }
    throw;
  }
  reported_failure_.clear();
}

void Keyer::_end_transmission() {
  std::optional<LineFailure> failed;
  try {
    _set_ptt(false);
  } catch (const LineFailure& f) {
    ptt_on_ = false;
    failed.emplace(f);
  } catch (...) {
    ptt_on_ = false;
  }
  busy_ = false;
  _set_tx_flag(false);
  _post(ev::State{});
  // Swallowed, it would leave PTT on behind an idle status, and nothing later would notice.
  if (failed) _release_failed(*failed);
}

void Keyer::_line_failed(char32_t ch, std::uint64_t cg, const LineFailure& failure) {
  // The port may be half alive (PTT on another adapter): first leave nothing keyed.
  const std::optional<LineFailure> release = _release_lines();
  const bool unreleased = release.has_value();
  const std::optional<std::uint64_t> dropped_gen = _drop_ports(failure, unreleased);
  // A failure between characters (the PTT port's probe) finds the last one sent already.
  const bool out = taken_out_;
  _push_back(ch, cg);
  if (out) _post(ev::Back{cg});
  // The release failing on the other port too means neither is to be trusted.
  const LostPort lost = release && release->lost != failure.lost ? LostPort::all : failure.lost;
  if (dropped_gen) _post(ev::Error{failure.what(), dropped_gen, lost});
}

void Keyer::_release_failed(const LineFailure& failure) {
  if (const auto dropped_gen = _drop_ports(failure, true)) {
    _post(ev::Error{failure.what(), dropped_gen, failure.lost});
  }
}

std::optional<std::uint64_t> Keyer::_drop_ports(const LineFailure& failure, bool unreleased) {
  std::lock_guard<PiMutex> guard(port_lock_);
  // set_port may have put new ports in place since the switch failed: those are not broken.
  if (port_gen_ != failure.port_gen) return std::nullopt;
  port_.reset();
  ptt_obj_.reset();
  has_port_ = false;
  has_ptt_port_ = false;
  keys_device_ = false;
  const std::uint64_t dropped_gen = port_gen_ + 1;
  if (unreleased) unreleased_gen_ = dropped_gen;
  port_gen_ = dropped_gen;
  return dropped_gen;
}

void Keyer::_probe_ptt(std::uint64_t g) {
  if (!ptt_enabled_) return;
  std::lock_guard<PiMutex> guard(port_lock_);
  // With PTT on the keying port, every key-down and key-up tries the port already.
  if (queue_->generation() != g || !running_ || !ptt_on_ || !ptt_obj_ || ptt_obj_ == port_) return;
  try {
    ptt_obj_->probe();
  } catch (const PortError& e) {
    throw LineFailure(e.what(), port_gen_, LostPort::ptt);
  }
}

// Switches the transmit event and PTT on for a new transmission. False when a hold or clear
// raced the start: then everything is released again, whichever thread's release came last.
bool Keyer::_start_transmission(double now, std::uint64_t g, std::uint64_t cg, char32_t ch, const KeyerTiming& tm) {
  {
    std::lock_guard<PiMutex> guard(tx_lock_);
    _set_tx_flag(true);
    busy_ = true;
  }
  // PTT switched on by hand and still on: this transmission began then.
  tx_start_ = ptt_on_ ? std::min(now, manual_ptt_since_.load()) : now;
  t_next_ = now;
  bool ok = true;
  if (ptt_enabled_) {
    ok = _set_line(Which::ptt, true, g);
    t_next_ = now + tm.lead;
  }
  if (ok && queue_->generation() == g) {
    _post(ev::State{});
    return true;
  }
  _release();
  _push_back(ch, cg);
  _post(ev::Back{cg});
  return false;
}

void Keyer::_send(const TakenChar& taken, const KeyerTiming& tm) {
  const char32_t ch = taken.ch;
  const std::uint64_t g = taken.g, cg = taken.cg;
  const double c = tm.uc, gu = tm.ug;
  const double now = clock_->now();
  const bool cont = continuing_;
  continuing_ = false;

  if (!busy_) {
    if (!_start_transmission(now, g, cg, ch, tm)) return;
  } else if (tm.max_tx != 0 && now - tx_start_ > tm.max_tx) {
    const bool limit = queue_->hold_at_limit(taken);
    taken_out_ = false;
    const std::optional<LineFailure> failed = _release_lines();
    _post(ev::Back{cg});
    if (limit) _post(ev::Timeout{tm.max_tx});
    if (failed) _release_failed(*failed);
    return;
  }

  // A wait always ends a little after its deadline; starting from `now` then would add that delay
  // to every following deadline. Only a line that went idle restarts from the present.
  // A wake-up later than a fraction of an element restarts from the present rather than cutting
  // the next elements short.
  double t = t_next_ > now || (cont && now - t_next_ <= kCatchUp * c) ? t_next_ : now;
  if (t > now && !_wait_until(t, g)) {
    _release();
    _push_back(ch, cg);
    _post(ev::Back{cg});
    return;
  }

  if (is_word_char(ch)) {
    _post_sent(cg);
    queue_->close_prosign();
    const double extra = last_ == Last::chr ? 7 * gu - gap_done_ : 7 * gu;
    last_ = Last::space;
    gap_done_ = 7 * gu;
    t += std::max(0.0, extra);
    t_next_ = t;
    continuing_ = true;
    _wait_until(t, g);
    return;
  }
  if (ch == PROSIGN_OPEN) {
    if (!queue_->open_prosign(g)) {
      _push_back(ch, cg);
      _post(ev::Back{cg});
      return;
    }
    ps_count_ = 0;
    _post_sent(cg);
    continuing_ = cont;
    return;
  }
  if (ch == PROSIGN_CLOSE) {
    if (queue_->prosign_open() && last_ == Last::chr && gap_done_ < 3 * gu) {
      t += 3 * gu - gap_done_;
      gap_done_ = 3 * gu;
    }
    t_next_ = t;
    queue_->close_prosign();
    _post_sent(cg);
    continuing_ = true;
    _wait_until(t, g);
    return;
  }

  if (is_speed_mark(ch)) queue_->take_speed_mark(ch, cg);
  const auto pattern = morse_pattern(ch);
  if (!pattern) {
    _post_sent(cg);
    continuing_ = cont;
    return;
  }

  _post(ev::Start{cg, taken_seq_});
  const std::size_t n = pattern->size();
  const double extra = tm.mark_extra();
  // The gap after the last mark: a letter gap, or an element unit inside a prosign run.
  const bool run_goes_on = queue_->prosign_open() && ps_count_ + 1 < PROSIGN_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    if (!_key_down(g, t)) {
      _abort_char(ch, cg);
      return;
    }
    // `t` keeps the nominal timeline; weight and compensation move only the key-up within it,
    // and never so far that less than kMinGap units of the gap after the mark are left.
    t += ((*pattern)[i] == '.' ? 1.0 : tm.dah_ratio) * c;
    const double gap = i < n - 1 || run_goes_on ? c : 3 * gu;
    if (!_wait_until(t + std::min(extra, gap - kMinGap * c), g)) {
      _abort_char(ch, cg);
      return;
    }
    _element_up(t);
    if (i < n - 1) {
      t += c;
      if (!_wait_until(t, g)) {
        _abort_char(ch, cg);
        return;
      }
    }
  }

  _post_sent(cg);
  last_ = Last::chr;
  if (queue_->prosign_open()) {
    if (++ps_count_ >= PROSIGN_MAX) queue_->close_prosign();
  }
  gap_done_ = queue_->prosign_open() ? c : 3 * gu;
  t += gap_done_;
  t_next_ = t;
  continuing_ = true;
  // In the gap, whose wait absorbs the driver call.
  _probe_ptt(g);
  _wait_until(t, g);
}

}  // namespace keyspark
