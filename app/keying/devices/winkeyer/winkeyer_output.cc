#include "winkeyer_output.h"

#include <algorithm>
#include <cmath>

#include "morse/alphabet.h"
#include "keying/serial_port.h"
#include "morse/timing.h"

namespace keyspark {

using namespace winkeyer;

namespace {

// After a clear the chip may still echo a letter it finished just before the clear reached it; such
// an echo still confirms its letter, so the letters not echoed go back only after this long.
constexpr double kSettleS = 0.25;
// The echo test: tries, and how long each waits for the answer (about a second in all).
constexpr int kEchoTries = 4;
constexpr auto kEchoWait = std::chrono::milliseconds(300);
constexpr auto kRevisionWait = std::chrono::milliseconds(2000);
// The echo test's probe bytes start here: above every revision byte, so that a late answer to an
// earlier try is never taken for the revision.
constexpr std::uint8_t kProbe = 'A';

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

int wpm_of(long long lpm) {
  const long long keyed = std::clamp<long long>(lpm, LPM_MIN, LPM_MAX);
  return std::clamp(static_cast<int>(std::lround(static_cast<double>(keyed) / 5.0)), MIN_WPM, MAX_WPM);
}

int ms_of(double s) { return static_cast<int>(std::lround(std::max(0.0, s) * 1000.0)); }

// The PTT times the chip is told, in its 10 ms units.
int ptt_units(int ms) { return std::clamp((ms + 5) / 10, 0, 250); }

}  // namespace

WinKeyerOutput::WinKeyerOutput(EventQueue& events, std::shared_ptr<TransmitQueue> queue, WinKeyerSetup setup)
    : events_(events), queue_(std::move(queue)), setup_(std::move(setup)) {}

WinKeyerOutput::~WinKeyerOutput() {
  stop();
  if (thread_.joinable()) thread_.join();
}

OutputCaps WinKeyerOutput::caps() const {
  OutputCaps c;
  c.times_elements = false;
  c.confirms_chars = true;
  c.ahead = AHEAD;
  c.switches_ptt = setup_.ptt;
  c.sounds_itself = true;
  return c;
}

std::string WinKeyerOutput::label() const {
  const int rev = revision_.load();
  const char* name = rev >= 20 && rev <= 23 ? "WK2" : rev >= 30 && rev <= 31 ? "WK3" : "WinKeyer";
  return std::string(name) + " " + setup_.port;
}

std::string WinKeyerOutput::note() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return note_;
}

void WinKeyerOutput::_set_note(std::string note) {
  {
    std::lock_guard<std::mutex> g(note_mu_);
    if (note_ == note) return;
    note_ = std::move(note);
  }
  _post(ev::State{});
}

void WinKeyerOutput::start() {
  thread_ = std::thread([this] {
    run();
    finished_.set();
  });
}

bool WinKeyerOutput::join(double timeout) {
  if (!thread_.joinable()) return true;
  if (!finished_.wait(timeout)) return false;
  thread_.join();
  return true;
}

void WinKeyerOutput::stop() noexcept {
  running_ = false;
  wake();
}

void WinKeyerOutput::hold() {
  queue_->hold();
  key_want_ = false;
  abort_req_ = true;
  wake();
}

void WinKeyerOutput::resume() {
  queue_->resume();
  _set_note({});
  wake();
}

void WinKeyerOutput::clear() {
  queue_->clear();
  key_want_ = false;
  abort_req_ = true;
  _set_note({});
  wake();
}

bool WinKeyerOutput::ready() const { return device_ready_ && !test_active_ && !queue_->blocked(); }

Result<bool> WinKeyerOutput::manual_key_down(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  if (!device_ready_) return Failure{_error_text("not connected")};
  key_gen_ = g;
  key_want_ = true;
  wake();
  return true;
}

Result<bool> WinKeyerOutput::manual_ptt_on(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  if (!device_ready_) return Failure{_error_text("not connected")};
  return true;
}

keyspark::Status WinKeyerOutput::key_up_safe() {
  key_want_ = false;
  wake();
  return {};
}

keyspark::Status WinKeyerOutput::ptt_off_safe() { return {}; }

void WinKeyerOutput::set_test_active(bool on) {
  test_active_ = on;
  if (!on) wake();
}

std::string WinKeyerOutput::_error_text(const std::string& reason) const {
  // The byte port names the device in its messages; the output names it once.
  const std::string prefix = setup_.port + ": ";
  const std::string why = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
  return "WinKeyer " + setup_.port + ": " + why;
}

double WinKeyerOutput::_now() const {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// ---- the I/O thread ----

void WinKeyerOutput::run() {
  bool first = true;
  while (running_) {
    if (port_.is_open()) {
      (void)_serve();
      continue;
    }
    const double now = _now();
    const bool text_waits = queue_->pending() > 0 && !queue_->held();
    if (first || ((text_waits || release_owed_) && now >= next_open_)) {
      first = false;
      next_open_ = now + WINKEYER_REOPEN_INTERVAL_S;
      (void)_open();
      continue;
    }
    // Nothing is in the chip while it is closed: a hold or clear has nothing to stop.
    abort_req_ = false;
    wake_.wait(0.05);
    wake_.clear();
  }
  if (port_.is_open()) _close_session();
  _put_back_all();
  busy_ = false;
  device_ready_ = false;
}

bool WinKeyerOutput::_write(const Bytes& bytes) {
  if (lost_) return false;
  if (bytes.empty()) return true;
  const keyspark::Status s = port_.write(bytes);
  if (!s) lost_ = s.error();
  return s.ok();
}

bool WinKeyerOutput::_read(std::chrono::milliseconds wait) {
  std::uint8_t buf[64];
  auto r = port_.read(buf, wait, &io_waker_);
  if (!r) {
    lost_ = r.error();
    return false;
  }
  for (std::size_t i = 0; i < *r && !lost_; ++i) _chip_byte(buf[i]);
  return !lost_;
}

bool WinKeyerOutput::_open() {
  lost_.reset();
  auto fail = [this](const std::string& reason) {
    if (port_.is_open()) (void)port_.close();
    // One report per loss; the quiet retries after it say nothing more.
    if (!error_reported_) {
      error_reported_ = true;
      const std::uint64_t gen = ++port_gen_;
      _post(ev::Error{_error_text(reason), gen, LostPort::keying});
    }
    lost_.reset();
    return false;
  };
  auto opened = BytePort::open(setup_.port);
  if (!opened) return fail(opened.error());
  port_ = std::move(*opened);
  status_ = {};

  // Four nulls complete whatever a previous session left half sent; then the echo test proves a
  // WinKeyer is there.
  if (!_write(resync())) return fail(*lost_);
  std::vector<std::uint8_t> probes;
  bool echoed = false;
  for (int i = 0; i < kEchoTries && !echoed && running_; ++i) {
    const std::uint8_t probe = static_cast<std::uint8_t>(kProbe + i);
    probes.push_back(probe);
    if (!_write(echo_test(probe))) return fail(*lost_);
    const auto deadline = Clock::now() + kEchoWait;
    while (!echoed && running_ && Clock::now() < deadline) {
      std::uint8_t buf[16];
      auto r = port_.read(buf, std::chrono::milliseconds(20));
      if (!r) return fail(r.error());
      for (std::size_t k = 0; k < *r; ++k)
        if (std::find(probes.begin(), probes.end(), buf[k]) != probes.end()) echoed = true;
    }
  }
  if (!running_) {
    (void)port_.close();
    return false;
  }
  if (!echoed) return fail("no answer to the echo test (is it a WinKeyer?)");

  // Host open answers with the revision; nothing else is sent before it has come.
  if (!_write(host_open())) return fail(*lost_);
  int rev = 0;
  std::vector<std::uint8_t> after;  // what came behind the revision in the same read
  const auto deadline = Clock::now() + kRevisionWait;
  while (rev == 0 && running_ && Clock::now() < deadline) {
    std::uint8_t buf[16];
    auto r = port_.read(buf, std::chrono::milliseconds(20));
    if (!r) return fail(r.error());
    for (std::size_t k = 0; k < *r; ++k) {
      const std::uint8_t b = buf[k];
      if (rev != 0) {
        after.push_back(b);
      } else if ((b & 0x80) == 0 && std::find(probes.begin(), probes.end(), b) == probes.end() && b != 0) {
        rev = b;
      }
    }
  }
  if (!running_) {
    (void)port_.close();
    return false;
  }
  if (rev == 0) return fail("no answer to host open");
  revision_ = rev;

  const KeyerTiming tm = queue_->timing();
  ModeRegister mode;
  mode.serial_echo = true;
  PinConfig pins;
  pins.ptt = setup_.ptt;
  Bytes setup;
  // A key left down when the port went away is put up first.
  if (release_owed_) append(setup, key_immediate(false));
  append(setup, set_mode(mode));
  append(setup, set_pin_config(pins));
  base_wpm_ = wpm_of(tm.lpm);
  append(setup, set_speed(base_wpm_));
  weight_ = tm.weight;
  append(setup, set_weighting(weight_));
  lead_ms_ = setup_.ptt ? ms_of(tm.lead) : 0;
  tail_ms_ = setup_.ptt ? ms_of(tm.tail) : 0;
  append(setup, set_ptt_lead_tail(lead_ms_, tail_ms_));
  farns_ = tm.farns > 0 ? tm.farns : 0;
  append(setup, set_farnsworth(farns_));
  dah_ratio_ = tm.dah_ratio;
  append(setup, set_dit_dah_ratio(dah_ratio_));
  comp_ms_ = tm.comp_ms;
  append(setup, set_key_compensation(comp_ms_));
  if (setup_.pot) {
    append(setup, speed_pot_setup(POT_MIN_WPM, POT_RANGE_WPM));
    append(setup, get_speed_pot());
  }
  buffered_wpm_ = 0;
  key_down_ = false;
  last_pot_wpm_ = -1;
  if (!_write(setup)) return fail(*lost_);
  for (std::uint8_t b : after) _chip_byte(b);

  release_owed_ = false;
  error_reported_ = false;
  device_ready_ = true;
  ++port_gen_;
  _post(ev::State{});
  return true;
}

void WinKeyerOutput::_close_session() noexcept {
  lost_.reset();
  Bytes bye = clear_buffer();
  if (key_down_) append(bye, key_immediate(false));
  append(bye, host_close());
  (void)_write(bye);
  key_down_ = false;
  // Closing drops DTR: to the chip the host has gone.
  (void)port_.close();
}

void WinKeyerOutput::_lose(const std::string& reason) {
  (void)port_.close();
  device_ready_ = false;
  status_ = {};
  settle_until_.reset();
  // A key left down by hand on a chip that went away is owed its release until it is back.
  if (key_down_) release_owed_ = true;
  key_down_ = false;
  key_want_ = false;
  _put_back_all();
  busy_ = false;
  base_wpm_ = -1;
  buffered_wpm_ = 0;
  error_reported_ = true;
  const std::uint64_t gen = ++port_gen_;
  _post(ev::Error{_error_text(reason), gen, LostPort::keying});
  _post(ev::State{});
  next_open_ = _now() + WINKEYER_REOPEN_INTERVAL_S;
  lost_.reset();
}

bool WinKeyerOutput::_serve() {
  lost_.reset();
  wake_.clear();
  auto lost = [this] {
    _lose(lost_ ? *lost_ : std::string("the device went away"));
    return false;
  };

  // A hold or clear, asked for or seen in a generation that moved on under the characters in flight.
  const bool asked = abort_req_.exchange(false);
  const bool moved = !in_flight_.empty() && in_flight_.front().t.g != queue_->generation();
  if (!settle_until_ && (asked || moved) && !_abort_chip()) return lost();

  // The test key; a hold or clear since it was asked for cancels it.
  if (key_want_ && (queue_->generation() != key_gen_ || !running_)) key_want_ = false;
  const bool want = key_want_;
  if (want != key_down_) {
    if (!_write(key_immediate(want))) return lost();
    key_down_ = want;
  }

  const KeyerTiming tm = queue_->timing();
  if (!_sync_settings(tm)) return lost();

  if (settle_until_ && _now() >= *settle_until_) _finish_abort();
  if (!settle_until_ && !_take_and_send()) return lost();

  const bool quiet = in_flight_.empty() && !settle_until_ && !key_down_ && !busy_;
  if (!_read(std::chrono::milliseconds(quiet ? 20 : 5))) return lost();

  const double now = _now();
  if (!settle_until_ && !in_flight_.empty() && in_flight_.front().echoes > 0) {
    // Generous: the longest character at this speed many times over, and the PTT lead.
    const double patience = 3.0 + 30.0 * std::max(tm.uc, tm.ug) + tm.lead;
    if (now - front_since_ > patience) {
      lost_ = "no echo from the chip";
      return lost();
    }
  }
  if (busy_ && !settle_until_ && !in_flight_.empty() && tm.max_tx != 0 && now - tx_start_ > tm.max_tx) {
    if (!_limit(std::nullopt, tm.max_tx)) return lost();
  }
  if (busy_ && in_flight_.empty() && !settle_until_ && now - last_activity_ >= tm.tail) {
    // The tail has run out after the last letter: the transmission is over.
    busy_ = false;
    _post(ev::State{});
  }
  return true;
}

bool WinKeyerOutput::_sync_settings(const KeyerTiming& tm) {
  Bytes out;
  const int base = wpm_of(tm.lpm);
  if (base != base_wpm_) {
    append(out, set_speed(base));
    base_wpm_ = base;
  }
  const int farns = tm.farns > 0 ? tm.farns : 0;
  if (farns != farns_) {
    append(out, set_farnsworth(farns));
    farns_ = farns;
  }
  const int lead = setup_.ptt ? ms_of(tm.lead) : 0;
  const int tail = setup_.ptt ? ms_of(tm.tail) : 0;
  if (ptt_units(lead) != ptt_units(lead_ms_) || ptt_units(tail) != ptt_units(tail_ms_)) {
    append(out, set_ptt_lead_tail(lead, tail));
  }
  lead_ms_ = lead;
  tail_ms_ = tail;
  // The chip shapes its marks itself: it is told the operator's weight, ratio and compensation.
  if (tm.weight != weight_) {
    append(out, set_weighting(tm.weight));
    weight_ = tm.weight;
  }
  if (tm.dah_ratio != dah_ratio_) {
    append(out, set_dit_dah_ratio(tm.dah_ratio));
    dah_ratio_ = tm.dah_ratio;
  }
  if (tm.comp_ms != comp_ms_) {
    append(out, set_key_compensation(tm.comp_ms));
    comp_ms_ = tm.comp_ms;
  }
  return _write(out);
}

void WinKeyerOutput::_chip_byte(std::uint8_t b) {
  const ChipByte c = decode_chip_byte(b);
  switch (c.kind) {
    case ChipByte::Kind::Status: {
      const bool was_break_in = status_.break_in;
      status_ = c.status;
      if (c.status.break_in && !was_break_in && (busy_ || !in_flight_.empty())) {
        // The operator took over on the paddle, and the chip dropped its buffer: the transmission
        // holds, and what it did not send goes back.
        queue_->hold();
        _set_note("Paddle");
        if (!settle_until_) (void)_abort_chip();
      }
      return;
    }
    case ChipByte::Kind::SpeedPot: {
      if (!setup_.pot) return;
      const int wpm = POT_MIN_WPM + std::min<int>(c.value, POT_RANGE_WPM);
      if (wpm == last_pot_wpm_) return;
      last_pot_wpm_ = wpm;
      _post(ev::DeviceSpeed{wpm});
      return;
    }
    case ChipByte::Kind::Echo: _echo(); return;
  }
}

void WinKeyerOutput::_echo() {
  // None in flight: a letter of the paddle, or one the chip finished after a limit cleared it.
  if (in_flight_.empty()) return;
  const double now = _now();
  last_activity_ = now;
  front_since_ = now;
  InFlight& f = in_flight_.front();
  if (f.echoes > 0) --f.echoes;
  _pump();
}

void WinKeyerOutput::_pump() {
  while (!in_flight_.empty()) {
    InFlight& f = in_flight_.front();
    if (f.echoes > 0) {
      if (f.keyed && !f.started) {
        f.started = true;
        _post(ev::Start{f.t.cg, f.t.seq});
      }
      return;
    }
    _post(ev::Sent{f.t.cg, f.t.seq, f.t.ch});
    in_flight_.pop_front();
    front_since_ = _now();
  }
}

bool WinKeyerOutput::_take_and_send() {
  while (in_flight_.size() < AHEAD && !status_.xoff && device_ready_ && !test_active_ && running_ && !lost_) {
    KeyerTiming tm;
    const std::optional<TakenChar> t = queue_->take(true, tm);
    if (!t) return true;
    if (!in_flight_.empty() && in_flight_.front().t.g != t->g) {
      // A hold or clear came in between: this one goes back with the rest.
      in_flight_.push_back({*t});
      return _abort_chip();
    }
    if (busy_ && tm.max_tx != 0 && _now() - tx_start_ > tm.max_tx) return _limit(*t, tm.max_tx);
    if (!_send(*t, tm)) return false;
  }
  return !lost_;
}

bool WinKeyerOutput::_send(const TakenChar& t, const KeyerTiming& tm) {
  const char32_t ch = t.ch;
  auto unkeyed = [&] {
    if (in_flight_.empty()) front_since_ = _now();
    in_flight_.push_back({t});
    _pump();
    return true;
  };
  if (is_word_char(ch)) {
    queue_->close_prosign();
    ps_count_ = 0;
    if (in_flight_.empty()) front_since_ = _now();
    in_flight_.push_back({t, 1});
    return _write_keyed({' '}, tm);
  }
  if (ch == PROSIGN_OPEN) {
    if (!queue_->open_prosign(t.g)) {
      in_flight_.push_back({t});
      return _abort_chip();
    }
    ps_count_ = 0;
    return unkeyed();
  }
  if (ch == PROSIGN_CLOSE) {
    queue_->close_prosign();
    return unkeyed();
  }
  if (is_speed_mark(ch)) {
    // Its speed goes to the chip as a buffered change in front of the next letter.
    queue_->take_speed_mark(ch, t.cg);
    return unkeyed();
  }
  const auto pattern = morse_pattern(ch);
  if (!pattern) return unkeyed();
  if (!queue_->prosign_open()) return _send_run({t}, tm);

  // A prosign: its letters run together as the chip's merged letters, so they are gathered first.
  std::vector<TakenChar> run{t};
  ++ps_count_;
  std::optional<TakenChar> next;
  while (ps_count_ < PROSIGN_MAX && in_flight_.size() + run.size() < AHEAD) {
    KeyerTiming ignored;
    const std::optional<TakenChar> n = queue_->take(true, ignored);
    if (!n) break;
    if (n->g != t.g || !morse_pattern(n->ch)) {
      next = n;
      break;
    }
    run.push_back(*n);
    ++ps_count_;
  }
  if (ps_count_ >= PROSIGN_MAX) queue_->close_prosign();
  if (!_send_run(std::move(run), tm)) return false;
  if (!next) return true;
  if (next->g != t.g) {
    in_flight_.push_back({*next});
    return _abort_chip();
  }
  return _send(*next, tm);
}

bool WinKeyerOutput::_send_run(std::vector<TakenChar> run, const KeyerTiming& tm) {
  std::string joined;
  std::vector<std::string_view> patterns;
  for (const TakenChar& c : run) {
    patterns.push_back(*morse_pattern(c.ch));
    joined += patterns.back();
  }
  std::optional<Bytes> bytes;
  if (run.size() == 2 && letter_for(patterns[0]) && letter_for(patterns[1])) {
    bytes = merge_letters(static_cast<char>(*letter_for(patterns[0])), static_cast<char>(*letter_for(patterns[1])));
  } else {
    bytes = keying_of(joined);
  }
  if (!bytes && run.size() > 1) {
    // No two of the chip's letters make the whole run: each letter on its own, with letter gaps.
    for (const TakenChar& c : run)
      if (!_send_run({c}, tm)) return false;
    return true;
  }
  if (in_flight_.empty()) front_since_ = _now();
  if (!bytes) {
    // Nothing the chip can key: it counts as sent, like a character without a pattern.
    in_flight_.push_back({run.front()});
    _pump();
    return true;
  }
  // One echo per letter the chip keys: the first letter's confirms the first character, the last
  // one's the rest.
  const int echoes = bytes->size() == 1 ? 1 : 2;
  int given = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    int e = 0;
    if (i + 1 == run.size()) {
      e = echoes - given;
    } else if (given < echoes - 1) {
      e = 1;
    }
    given += e;
    in_flight_.push_back({run[i], e, true});
  }
  return _write_keyed(*bytes, tm);
}

bool WinKeyerOutput::_write_keyed(const Bytes& bytes, const KeyerTiming& tm) {
  if (!_sync_settings(tm)) return false;
  // The speed marks' offset as a buffered speed change, so that it acts from this letter on and not
  // on the letters before it in the chip's buffer.
  const int want = wpm_of(static_cast<long long>(tm.lpm) + 5LL * queue_->mark_wpm());
  Bytes out;
  if (want == base_wpm_) {
    if (buffered_wpm_ != 0) append(out, cancel_buffered_speed());
    buffered_wpm_ = 0;
  } else if (want != buffered_wpm_) {
    append(out, buffered_speed(want));
    buffered_wpm_ = want;
  }
  append(out, bytes);
  const double now = _now();
  if (!busy_) {
    busy_ = true;
    tx_start_ = now;
    _post(ev::State{});
  }
  last_activity_ = now;
  _set_note({});
  if (!_write(out)) return false;
  _pump();
  return true;
}

bool WinKeyerOutput::_abort_chip() {
  Bytes out = clear_buffer();
  if (key_down_ && !key_want_) {
    append(out, key_immediate(false));
    key_down_ = false;
  }
  // The clear drops the chip's buffered speed too.
  buffered_wpm_ = 0;
  ps_count_ = 0;
  settle_until_ = _now() + kSettleS;
  return _write(out);
}

void WinKeyerOutput::_finish_abort() {
  settle_until_.reset();
  _put_back_all();
  if (busy_) {
    busy_ = false;
    _post(ev::State{});
  }
}

void WinKeyerOutput::_put_back_all() {
  if (in_flight_.empty()) return;
  std::vector<TakenChar> back;
  bool opens_prosign = false;
  for (const InFlight& f : in_flight_) {
    back.push_back(f.t);
    opens_prosign = opens_prosign || f.t.ch == PROSIGN_OPEN;
  }
  const std::uint64_t cg = in_flight_.back().t.cg;
  in_flight_.clear();
  // The run opens again when its bracket is taken again.
  if (opens_prosign) queue_->close_prosign();
  queue_->put_back(back);
  _post(ev::Back{cg});
}

bool WinKeyerOutput::_limit(std::optional<TakenChar> taken, double max_tx) {
  Bytes out = clear_buffer();
  buffered_wpm_ = 0;
  ps_count_ = 0;
  const bool written = _write(out);
  std::vector<TakenChar> items;
  for (const InFlight& f : in_flight_) items.push_back(f.t);
  if (taken) items.push_back(*taken);
  in_flight_.clear();
  if (items.empty()) return written;
  // Those after the first go back first, then the first in front of them with the hold, so the
  // text keeps its order.
  queue_->put_back(std::span<const TakenChar>(items).subspan(1));
  const bool limit = queue_->hold_at_limit(items.front());
  _post(ev::Back{items.back().cg});
  if (limit) _post(ev::Timeout{max_tx});
  busy_ = false;
  _post(ev::State{});
  // Echoes of letters the chip finished before the clear reached it confirm nothing now.
  settle_until_ = _now() + kSettleS;
  return written;
}

}  // namespace keyspark
