#include "keyer.h"

#include <algorithm>
#include <exception>

#include "alphabet.h"
#include "timing.h"

namespace keyspark {

namespace {
// How late, in elements, a wait may end and the next character still start from the ideal time.
constexpr double kCatchUp = 0.25;
}  // namespace

Keyer::Keyer(EventQueue& ev, std::shared_ptr<KeyerClock> clock, std::unique_ptr<TxEvent> tx)
    : events(ev),
      tx_event(tx ? std::move(tx) : std::make_unique<TxEvent>()),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyKeyerClock>()) {
  set_speed(LPM_DEFAULT);
}

Keyer::~Keyer() {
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
  {
    std::lock_guard<std::mutex> g(lock);
    buf.insert(buf.end(), text.begin(), text.end());
  }
  wake.set();
}

std::size_t Keyer::pending() {
  std::lock_guard<std::mutex> g(lock);
  return buf.size();
}

void Keyer::hold() {
  {
    std::lock_guard<std::mutex> g(lock);
    held = true;
    ++gen;
  }
  abort_evt.set();
  _release();
}

void Keyer::resume() {
  {
    std::lock_guard<std::mutex> g(lock);
    held = false;
  }
  wake.set();
}

void Keyer::clear() {
  {
    std::lock_guard<std::mutex> g(lock);
    buf.clear();
    held = false;
    ++gen;
    ++clear_gen;
    taken = 0;
    prosign = false;
  }
  abort_evt.set();
  _release();
  wake.set();
}

void Keyer::stop() {
  running = false;
  abort_evt.set();
  wake.set();
}

bool Keyer::ready() const {
  if (test_active || swapping_) return false;
  if (simulate) return true;
  return has_port_ && (!ptt_enabled || has_ptt_port_);
}

void Keyer::set_timing(double lead_ms, double tail_ms, double max_tx_s) {
  lead = std::max(0.0, lead_ms) / 1000.0;
  tail = std::max(0.0, tail_ms) / 1000.0;
  max_tx = std::max(0.0, max_tx_s);
}

void Keyer::set_speed(int new_lpm, int farns_wpm) {
  lpm = new_lpm;
  farns = farns_wpm;
  const SpeedUnits u = speed_units(new_lpm, farns_wpm);
  uc = u.uc;
  ug = u.ug;
  unit = u.uc;
}

void Keyer::set_lpm(int new_lpm) { set_speed(new_lpm, farns); }

void Keyer::set_port(std::shared_ptr<SerialPort> new_port, std::string new_line, bool new_invert,
                     std::shared_ptr<SerialPort> new_ptt_obj, std::string new_ptt_line, bool new_ptt_invert,
                     bool new_ptt_enabled, bool new_simulate) {
  // Like a hold: the character in progress is interrupted (and sent again whole), and no character
  // is taken until the new lines are in place, so nothing is left switched on the old port.
  {
    std::lock_guard<std::mutex> g(lock);
    ++gen;
    swapping_ = true;
  }
  abort_evt.set();
  _release();
  {
    std::lock_guard<std::mutex> g(port_lock);
    port = std::move(new_port);
    line = std::move(new_line);
    invert = new_invert;
    ptt_obj = std::move(new_ptt_obj);
    ptt_line = std::move(new_ptt_line);
    ptt_invert = new_ptt_invert;
    ptt_enabled = new_ptt_enabled;
    simulate = new_simulate;
    has_port_ = port != nullptr;
    has_ptt_port_ = ptt_obj != nullptr;
  }
  {
    std::lock_guard<std::mutex> g(lock);
    swapping_ = false;
  }
  wake.set();
}

void Keyer::manual_key(bool down) {
  if (down) _set_tx_flag(true);
  _set_key(down);
}

void Keyer::key_up_safe() {
  try {
    _set_key(false);
  } catch (...) {
    // A release must complete even when the port has gone away.
  }
}

// ---- lines ----

bool Keyer::_set_line(Which which, bool on, std::optional<std::uint64_t> g) {
  std::lock_guard<std::mutex> guard(port_lock);
  if (g && (gen != *g || !running)) return false;
  SerialPort* obj = which == Which::key ? port.get() : ptt_obj.get();
  if (!obj) return true;
  const std::string& name = which == Which::key ? line : ptt_line;
  const bool level = on != (which == Which::key ? invert : ptt_invert);
  if (name == "RTS") {
    obj->set_rts(level);
  } else {
    obj->set_dtr(level);
  }
  return true;
}

void Keyer::_set_key(bool down) { _set_line(Which::key, down); }

bool Keyer::_key_down(std::uint64_t g) { return _set_line(Which::key, true, g); }

void Keyer::_set_ptt(bool on) {
  _set_line(Which::ptt, on);
  ptt_on = on;
}

void Keyer::_release() {
  key_up_safe();
  _end_transmission();
}

void Keyer::_end_transmission() {
  try {
    _set_ptt(false);
  } catch (...) {
    ptt_on = false;  // a port that has gone away switches nothing any more
  }
  busy = false;
  _set_tx_flag(false);
}

void Keyer::_set_tx_flag(bool on) {
  if (on && !has_port_) return;  // nothing is keyed in simulation
  tx_event->set(on);
}

// ---- transmit thread ----

void Keyer::_post(Event e) { events.put(std::move(e)); }

void Keyer::_push_back(char32_t ch, std::uint64_t cg) {
  std::lock_guard<std::mutex> g(lock);
  if (cg != clear_gen) return;  // cleared meanwhile: the character is gone
  buf.push_front(ch);
  --taken;
}

void Keyer::_abort_char(char32_t ch, std::uint64_t cg) {
  // The interrupting hold, clear or stop releases the lines too; releasing here as well means the
  // transmission has ended before "back" is posted, whichever thread got there first.
  _release();
  t_next = 0.0;
  last = Last::none;
  _push_back(ch, cg);
  _post(ev::Back{cg});
}

bool Keyer::_wait_until(double deadline, std::uint64_t g) {
  for (;;) {
    if (gen != g || !running) return false;
    const double rem = deadline - clock_->now();
    if (rem <= 0) return true;
    clock_->pause(abort_evt, rem);
  }
}

void Keyer::_raise_thread_priority() { prepare_keyer_thread(clock_->real_time()); }

void Keyer::run() {
  _raise_thread_priority();
  while (running) {
    try {
      _run_once();
    } catch (...) {
      // Line errors are handled inside; anything else (out of memory) must still not leave the
      // key down.
      _release();
    }
  }
  _release();
  tx_event->close();
}

void Keyer::_run_once() {
  std::optional<char32_t> ch;
  std::uint64_t g = 0, cg = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!held && ready() && !buf.empty()) {
      ch = buf.front();
      buf.pop_front();
      ++taken;
      g = gen;
      cg = clear_gen;
    }
  }
  if (!ch) {
    if (busy && clock_->now() >= t_next + tail) {
      _end_transmission();
      _post(ev::State{});
    }
    continuing_ = false;
    clock_->idle_wait(wake, busy ? 0.005 : 0.05);
    wake.clear();
    abort_evt.clear();
    return;
  }
  // An abort that is still set belongs to an older generation (a newer one could not have let
  // this character be taken); left set, it would turn every wait of this character into a spin.
  abort_evt.clear();
  try {
    _send(*ch, g, cg);
  } catch (const std::exception& e) {
    _line_failed(*ch, cg, e.what());
  } catch (...) {
    _line_failed(*ch, cg, "unknown error");
  }
}

void Keyer::_line_failed(char32_t ch, std::uint64_t cg, const std::string& message) {
  _push_back(ch, cg);
  // The port may be half alive (PTT on another adapter): try to leave nothing keyed.
  key_up_safe();
  try {
    _set_ptt(false);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> guard(port_lock);
    port.reset();
    ptt_obj.reset();
    has_port_ = false;
    has_ptt_port_ = false;
  }
  busy = false;
  ptt_on = false;
  _set_tx_flag(false);
  _post(ev::Back{cg});
  _post(ev::Error{message});
}

// Switches the transmit event and PTT on for a new transmission. False when a hold or clear
// raced the start: then everything is released again, whichever thread's release came last.
bool Keyer::_start_transmission(double now, std::uint64_t g, std::uint64_t cg, char32_t ch) {
  _set_tx_flag(true);
  busy = true;
  tx_start = now;
  t_next = now;
  bool ok = true;
  if (ptt_enabled) {
    ok = _set_line(Which::ptt, true, g);
    if (ok) ptt_on = true;
    t_next = now + lead;
  }
  if (ok && gen == g) {
    _post(ev::State{});
    return true;
  }
  _release();
  _push_back(ch, cg);
  _post(ev::Back{cg});
  return false;
}

void Keyer::_send(char32_t ch, std::uint64_t g, std::uint64_t cg) {
  const double c = uc, gu = ug;
  const double now = clock_->now();
  const bool cont = continuing_;
  continuing_ = false;

  if (!busy) {
    if (!_start_transmission(now, g, cg, ch)) return;
  } else if (max_tx != 0 && now - tx_start > max_tx) {
    bool cleared;
    {
      // One step, so that a clear cannot fall between putting back and holding: it would leave
      // the keyer held with nothing to resume.
      std::lock_guard<std::mutex> guard(lock);
      cleared = cg != clear_gen;
      if (!cleared) {
        buf.push_front(ch);
        --taken;
        held = true;
        ++gen;
      }
    }
    _release();
    _post(ev::Back{cg});
    if (!cleared) _post(ev::Timeout{max_tx});
    return;
  }

  // A wait always ends a little after its deadline; starting from `now` then would add that delay
  // to every following deadline. Only a line that went idle restarts from the present.
  // A wake-up later than a fraction of an element restarts from the present rather than cutting
  // the next elements short.
  double t = t_next > now || (cont && now - t_next <= kCatchUp * c) ? t_next : now;
  if (t > now && !_wait_until(t, g)) {
    _release();
    _push_back(ch, cg);
    _post(ev::Back{cg});
    return;
  }

  if (is_word_char(ch)) {
    _post(ev::Sent{cg});
    prosign = false;
    const double extra = last == Last::chr ? 7 * gu - gap_done : 7 * gu;
    last = Last::space;
    gap_done = 7 * gu;
    t += std::max(0.0, extra);
    t_next = t;
    continuing_ = true;
    _wait_until(t, g);
    return;
  }
  if (ch == PROSIGN_OPEN) {
    bool current;
    {
      // clear() closes the run under the lock; an older bracket must not reopen it afterwards.
      std::lock_guard<std::mutex> guard(lock);
      current = gen == g;
      if (current) prosign = true;
    }
    if (!current) {
      _push_back(ch, cg);
      _post(ev::Back{cg});
      return;
    }
    ps_count = 0;
    _post(ev::Sent{cg});
    continuing_ = cont;
    return;
  }
  if (ch == PROSIGN_CLOSE) {
    if (prosign && last == Last::chr && gap_done < 3 * gu) {
      t += 3 * gu - gap_done;
      gap_done = 3 * gu;
    }
    t_next = t;
    prosign = false;
    _post(ev::Sent{cg});
    continuing_ = true;
    _wait_until(t, g);
    return;
  }

  const auto pattern = morse_pattern(ch);
  if (!pattern) {
    _post(ev::Sent{cg});
    continuing_ = cont;
    return;
  }

  _post(ev::Start{cg});
  const std::size_t n = pattern->size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!_key_down(g)) {
      _abort_char(ch, cg);
      return;
    }
    t += ((*pattern)[i] == '.' ? 1 : 3) * c;
    if (!_wait_until(t, g)) {
      _abort_char(ch, cg);
      return;
    }
    _set_key(false);
    if (i < n - 1) {
      t += c;
      if (!_wait_until(t, g)) {
        _abort_char(ch, cg);
        return;
      }
    }
  }

  _post(ev::Sent{cg});
  last = Last::chr;
  if (prosign) {
    if (++ps_count >= PROSIGN_MAX) prosign = false;
  }
  gap_done = prosign ? c : 3 * gu;
  t += gap_done;
  t_next = t;
  continuing_ = true;
  _wait_until(t, g);
}

}  // namespace keyspark
