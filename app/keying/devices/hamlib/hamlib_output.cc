#include "keying/devices/hamlib/hamlib_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>

#include "morse/alphabet.h"
#include "keying/serial_port.h"
#include "morse/timing.h"

namespace keyspark {

namespace {

// How long the pacing thread waits for the rig's last requests (stop, PTT off, close) when it ends.
constexpr double kShutdownWait = 1.0;
// Idle polls: the queue and the operations wake the thread earlier.
constexpr double kIdlePoll = 0.1;

// The rig keyer's speed for the operator's speed and the speed marks' offset, as the queue keys it.
int rig_wpm(int lpm, int mark_wpm) {
  const long long keyed = std::clamp<long long>(lpm + 5LL * mark_wpm, LPM_MIN, LPM_MAX);
  return std::clamp(static_cast<int>(std::lround(static_cast<double>(keyed) / 5.0)), CAT_WPM_MIN, CAT_WPM_MAX);
}

// What the rig keys of `ch`: only ASCII with a pattern (the pieces leave out the rest).
bool rig_keys(char32_t ch) { return ch < 0x80 && !is_word_char(ch) && morse_pattern(ch).has_value(); }

// The length of the character's elements with the gaps inside it.
double elements_seconds(char32_t ch, double unit) {
  const auto p = morse_pattern(ch);
  if (!p || p->empty()) return 0.0;
  double units = static_cast<double>(p->size() - 1);
  for (char e : *p) units += e == '-' ? 3 : 1;
  return units * unit;
}

// Hamlib's open failure names the device first; the label names it already.
std::string without_device(const std::string& error, const std::string& device) {
  const std::string prefix = device + ": ";
  return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

}  // namespace

std::string cat_label(const HamlibSetup& setup) {
  std::string name = "model " + std::to_string(setup.model);
  for (const HamlibModel& m : hamlib_models()) {
    if (m.id == setup.model) {
      name = m.model;
      break;
    }
  }
  return "CAT " + name + " " + setup.device;
}

HamlibOutput::HamlibOutput(EventQueue& events, std::shared_ptr<TransmitQueue> queue, HamlibSetup setup)
    : events_(events),
      queue_(std::move(queue)),
      setup_(std::move(setup)),
      label_(cat_label(setup_)),
      can_send_morse_(hamlib_can_send_morse(setup_.model)) {
  rig_ = std::make_unique<HamlibRig>([this](const RigOutcome& o) {
    {
      std::lock_guard<std::mutex> g(out_mu_);
      outcomes_.push_back(o);
    }
    wake_.set();
  });
}

HamlibOutput::~HamlibOutput() {
  stop();
  if (thread_.joinable()) thread_.join();
  rig_.reset();
}

OutputCaps HamlibOutput::caps() const {
  OutputCaps c;
  c.times_elements = false;
  c.confirms_chars = false;
  c.ahead = CAT_AHEAD;
  c.switches_ptt = setup_.ptt;
  c.sounds_itself = true;
  return c;
}

void HamlibOutput::start() {
  thread_ = std::thread([this] {
    _run();
    finished_.set();
  });
}

bool HamlibOutput::join(double timeout) {
  if (!thread_.joinable()) return true;
  if (!finished_.wait(timeout)) return false;
  thread_.join();
  return true;
}

void HamlibOutput::stop() noexcept {
  running_ = false;
  wake_.set();
}

void HamlibOutput::hold() {
  queue_->hold();
  ++ops_;
  _stop_rig();
  wake_.set();
}

void HamlibOutput::resume() {
  queue_->resume();
  ++ops_;
  wake_.set();
}

void HamlibOutput::clear() {
  queue_->clear();
  ++ops_;
  _stop_rig();
  wake_.set();
}

void HamlibOutput::timing_changed() {
  ++ops_;
  wake_.set();
}

bool HamlibOutput::ready() const {
  return open_ && can_send_morse_ && !test_active_ && !queue_->blocked();
}

void HamlibOutput::set_test_active(bool on) {
  test_active_ = on;
  ++ops_;
  if (!on) wake_.set();
}

Result<bool> HamlibOutput::manual_key_down(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  // Hamlib has no key-down for a rig's keyer: its tune operation starts an antenna tuner on some
  // rigs and nothing on others, and none of it holds a carrier for as long as the operator asks.
  return Failure{"This radio's CAT keyer cannot key down by hand"};
}

Result<bool> HamlibOutput::manual_ptt_on(std::uint64_t g) {
  if (!running_ || queue_->generation() != g) return false;
  if (!setup_.ptt) return true;
  if (!open_) return Failure{label_ + ": the radio is not connected"};
  const double now = _now();
  std::lock_guard<std::mutex> lk(rig_mu_);
  if (queue_->generation() != g) return false;
  {
    // Registered with the request, before its outcome can come.
    std::lock_guard<std::mutex> o(out_mu_);
    reported_ids_.insert(rig_->set_ptt(true));
  }
  if (!ptt_on_) manual_ptt_since_ = now;
  ptt_requested_ = true;
  ptt_on_ = true;
  return true;
}

Status HamlibOutput::key_up_safe() { return {}; }  // nothing is ever keyed by hand

Status HamlibOutput::ptt_off_safe() {
  std::lock_guard<std::mutex> lk(rig_mu_);
  ptt_on_ = false;
  if (!ptt_requested_) return {};
  ptt_requested_ = false;
  try {
    rig_->set_ptt(false);
    return {};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

double HamlibOutput::_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void HamlibOutput::_stop_rig() {
  std::lock_guard<std::mutex> lk(rig_mu_);
  try {
    if (rig_keying_) last_stop_id_ = rig_->stop_morse();
    if (ptt_requested_) rig_->set_ptt(false);
  } catch (...) {
    // Only the request's memory can fail here; the rig is stopped by the next request that gets through.
  }
  rig_keying_ = false;
  ptt_requested_ = false;
  ptt_on_ = false;
  busy_ = false;
}

std::optional<std::uint64_t> HamlibOutput::_request(std::uint64_t g, const std::function<std::uint64_t()>& req) {
  std::lock_guard<std::mutex> lk(rig_mu_);
  if (!running_ || queue_->generation() != g) return std::nullopt;
  return req();
}

// ---- the pacing thread ----

void HamlibOutput::_drain_outcomes() {
  struct Seen {
    RigOutcome o;
    bool reported;
  };
  std::vector<Seen> seen;
  {
    std::lock_guard<std::mutex> g(out_mu_);
    for (RigOutcome& o : outcomes_) {
      const bool reported = reported_ids_.erase(o.id) != 0;
      seen.push_back({std::move(o), reported});
    }
    outcomes_.clear();
  }
  if (seen.empty()) return;
  std::uint64_t last_stop;
  {
    std::lock_guard<std::mutex> g(rig_mu_);
    last_stop = last_stop_id_;
  }
  for (Seen& s : seen) {
    const RigOutcome& o = s.o;
    if (awaited_.erase(o.id)) results_[o.id] = o;
    // Outcomes of requests made before the last open concern a rig that has gone since.
    if (o.status.ok() || o.op == RigOp::open || o.id < open_id_) continue;
    if (o.lost) {
      if (!lost_) lost_ = o.status.error();
      // Whether it got through is unknown: PTT may be on at the rig until it is opened again.
      if (o.op == RigOp::ptt) release_owed_ = true;
    } else if (o.op == RigOp::send_morse && o.id > last_stop) {
      // A piece the rig would not key; pieces a stop overtook fail as well, and are no refusal.
      if (!refused_) refused_ = o.status.error();
    } else if (s.reported) {
      _post(ev::Error{label_ + ": " + o.status.error()});
    }
  }
}

std::optional<RigOutcome> HamlibOutput::_result(std::uint64_t id) {
  const auto it = results_.find(id);
  if (it == results_.end()) return std::nullopt;
  RigOutcome o = std::move(it->second);
  results_.erase(it);
  return o;
}

std::optional<RigOutcome> HamlibOutput::_await(std::uint64_t id, double deadline, bool stoppable) {
  awaited_.insert(id);
  for (;;) {
    wake_.clear();
    _drain_outcomes();
    if (auto r = _result(id)) return r;
    const double rem = deadline - _now();
    if ((stoppable && !running_) || rem <= 0) break;
    wake_.wait(std::min(rem, 0.25));
  }
  awaited_.erase(id);
  return std::nullopt;
}

bool HamlibOutput::_interrupted(std::uint64_t g) const {
  return !running_ || queue_->generation() != g || lost_.has_value() || refused_.has_value();
}

bool HamlibOutput::_wait(double deadline, std::uint64_t g, const std::function<bool()>& done) {
  for (;;) {
    wake_.clear();
    _drain_outcomes();
    if (_interrupted(g)) return false;
    if (done && done()) return true;
    const double rem = deadline - _now();
    if (rem <= 0) return true;
    // Edits of the text wake this wait too; it goes on until its own deadline.
    wake_.wait(std::min(rem, 0.25));
  }
}

void HamlibOutput::_run() {
  while (running_) {
    wake_.clear();
    _drain_outcomes();
    if (lost_ && open_) {
      _lost();
      continue;
    }
    if (refused_) {
      if (open_) {
        _end_transmission();
        _refused();
      } else {
        refused_.reset();
      }
    }
    if (!open_) {
      _keep_open();
      continue;
    }
    if (_send_piece()) continue;
    double wait = kIdlePoll;
    if (busy_) {
      // The estimate says the rig is done with the last piece: PTT goes off after the tail.
      const double left = prev_end_ + queue_->timing().tail - _now();
      if (left <= 0) {
        _end_transmission();
        continue;
      }
      wait = std::min(wait, left);
    }
    wake_.wait(wait);
  }
  const bool was_busy = busy_;
  _stop_rig();
  if (was_busy) _post(ev::State{});
  if (tried_open_) (void)_await(rig_->close(), _now() + kShutdownWait, false);
}

void HamlibOutput::_keep_open() {
  const double now = _now();
  const bool text_waits = queue_->pending() != 0 && !queue_->held();
  if (tried_open_ && (!(text_waits || release_owed_) || now - last_open_try_ < CAT_REOPEN_INTERVAL_S)) {
    wake_.wait(kIdlePoll);
    return;
  }
  tried_open_ = true;
  lost_.reset();
  refused_.reset();
  open_id_ = rig_->open(setup_.model, setup_.device, setup_.baud);
  const auto r = _await(open_id_, std::numeric_limits<double>::infinity(), true);
  // The interval runs from the end of the attempt: a serial rig's open can take seconds.
  last_open_try_ = _now();
  if (!r) return;  // stopped
  if (!r->status.ok()) {
    if (!error_reported_) {
      error_reported_ = true;
      ++port_gen_;
      _post(ev::Error{label_ + ": " + without_device(r->status.error(), setup_.device), port_gen_.load(),
                      LostPort::keying});
    }
    return;
  }
  rig_wpm_ = 0;
  error_reported_ = false;
  morse_reported_ = false;
  resting_ = false;
  if (release_owed_) {
    // The rig went with PTT asked on: put it to rest first.
    std::lock_guard<std::mutex> lk(rig_mu_);
    rig_->set_ptt(false);
    release_owed_ = false;
  }
  ++port_gen_;
  open_ = true;
  _post(ev::State{});
}

void HamlibOutput::_lost() {
  const std::string why = *lost_;
  lost_.reset();
  refused_.reset();
  open_ = false;
  bool ptt_was_on;
  {
    std::lock_guard<std::mutex> lk(rig_mu_);
    ptt_was_on = ptt_requested_;
    rig_keying_ = false;
    ptt_requested_ = false;
  }
  ptt_on_ = false;
  busy_ = false;
  if (ptt_was_on) release_owed_ = true;
  last_open_try_ = _now();
  error_reported_ = true;
  ++port_gen_;
  _post(ev::Error{label_ + ": " + why, port_gen_.load(), LostPort::keying});
  _post(ev::State{});
}

void HamlibOutput::_refused() {
  const std::string why = *refused_;
  refused_.reset();
  _post(ev::Error{label_ + ": " + why});
  // Trying the same text again at once would only be refused again: the next operation or edit
  // (the operator switching the rig to CW and resuming) lets it go on.
  resting_ = true;
  rest_ops_ = ops_;
  rest_version_ = queue_->view().version;
}

void HamlibOutput::_end_transmission() {
  {
    std::lock_guard<std::mutex> lk(rig_mu_);
    try {
      if (ptt_requested_) rig_->set_ptt(false);
    } catch (...) {
    }
    ptt_requested_ = false;
    rig_keying_ = false;
  }
  ptt_on_ = false;
  if (busy_.exchange(false)) _post(ev::State{});
}

void HamlibOutput::_give_back(std::span<const TakenChar> chars) {
  if (chars.empty()) return;
  queue_->put_back(chars);
  _post(ev::Back{chars.front().cg});
}

void HamlibOutput::_interrupt(std::span<const TakenChar> unsent) {
  _stop_rig();
  _give_back(unsent);
  _post(ev::State{});
  if (lost_) {
    _lost();
  } else if (refused_) {
    _refused();
  }
}

void HamlibOutput::_at_limit(std::span<const TakenChar> unsent, double limit) {
  _stop_rig();
  bool held = false;
  if (!unsent.empty()) {
    // Behind the first one, which the limit puts back itself, in the same step as the hold.
    queue_->put_back(unsent.subspan(1));
    held = queue_->hold_at_limit(unsent.front());
    _post(ev::Back{unsent.front().cg});
  }
  _post(ev::State{});
  if (held) _post(ev::Timeout{limit});
}

bool HamlibOutput::_start_transmission(std::uint64_t g, const KeyerTiming& tm) {
  const double now = _now();
  busy_ = true;
  // PTT switched on by hand and still on: the transmission began then.
  tx_start_ = ptt_on_ ? std::min(now, manual_ptt_since_.load()) : now;
  prev_ended_with_char_ = false;
  if (setup_.ptt && !ptt_on_) {
    const auto id = _request(g, [&] {
      ptt_requested_ = true;
      return rig_->set_ptt(true);
    });
    if (!id) return false;
    awaited_.insert(*id);
    std::optional<RigOutcome> r;
    if (!_wait(std::numeric_limits<double>::infinity(), g, [&] { return (r = _result(*id)).has_value(); })) {
      awaited_.erase(*id);
      results_.erase(*id);
      return false;
    }
    if (!r->status.ok()) {
      if (!lost_ && !refused_) refused_ = r->status.error();
      return false;
    }
    {
      std::lock_guard<std::mutex> lk(rig_mu_);
      if (queue_->generation() != g || !ptt_requested_) return false;
      ptt_on_ = true;
    }
    _post(ev::State{});
    if (!_wait(_now() + tm.lead, g)) return false;
  } else {
    _post(ev::State{});
  }
  prev_end_ = _now();
  return true;
}

bool HamlibOutput::_send_piece() {
  if (test_active_ || queue_->held() || queue_->blocked() || queue_->pending() == 0) return false;
  if (!can_send_morse_) {
    if (!morse_reported_) {
      morse_reported_ = true;
      _post(ev::Error{label_ + ": this radio cannot key Morse from text over CAT"});
    }
    return false;
  }
  if (resting_) {
    if (ops_ == rest_ops_ && queue_->view().version == rest_version_) return false;
    resting_ = false;
  }

  // The piece is worked out on a copy of the text, then taken character by character; an edit in
  // between shows as a character that differs, and the piece is given back and worked out again.
  const KeyerBuffer buf = queue_->buffer();
  const std::u32string_view text = std::u32string_view(buf.text).substr(0, CAT_AHEAD);
  if (text.empty()) return false;
  // Speed marks at the front change the rig's speed before the piece; one further on ends it.
  std::size_t marks = 0;
  int mark_wpm = queue_->mark_wpm();
  while (marks < text.size() && is_speed_mark(text[marks])) mark_wpm += speed_mark_wpm(text[marks++]);
  const int wpm = rig_wpm(queue_->timing().lpm, mark_wpm);
  const bool after_char = busy_ && prev_ended_with_char_ && _now() <= prev_end_;
  const CatPiece piece = next_cat_piece(text.substr(marks), wpm, after_char);
  const std::size_t n = marks + piece.taken;

  Taken t;
  KeyerTiming tm;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<TakenChar> c = queue_->take(true, tm);
    if (c) t.chars.push_back(*c);
    if (!c || c->ch != text[i] || c->g != t.chars.front().g) {
      _give_back(t.chars);
      return true;
    }
  }
  const std::uint64_t g = t.chars.front().g, cg = t.chars.front().cg;

  if (busy_ && tm.max_tx != 0 && _now() - tx_start_ > tm.max_tx) {
    _at_limit(t.chars, tm.max_tx);
    return true;
  }
  if (!piece.text.empty() && !busy_ && !_start_transmission(g, tm)) {
    _interrupt(t.chars);
    return true;
  }
  // Applied once the piece goes: a mark given back would otherwise count twice.
  for (std::size_t i = 0; i < marks; ++i) queue_->take_speed_mark(t.chars[i].ch, cg);
  for (; t.sent < marks; ++t.sent) _post(ev::Sent{cg, t.chars[t.sent].seq, t.chars[t.sent].ch});
  if (piece.text.empty()) {
    // Nothing the rig keys (brackets, characters without a pattern): done at once.
    for (; t.sent < n; ++t.sent) _post(ev::Sent{cg, t.chars[t.sent].seq, t.chars[t.sent].ch});
    return true;
  }

  if (wpm != rig_wpm_) {
    if (!_request(g, [&] { return rig_->set_keyer_speed(wpm); })) {
      _interrupt(t.unsent());
      return true;
    }
    rig_wpm_ = wpm;
  }
  const double handed = _now();
  const auto send = _request(g, [&] {
    rig_keying_ = true;
    return rig_->send_morse(piece.text);
  });
  if (!send) {
    _interrupt(t.unsent());
    return true;
  }
  // A piece handed over while the rig still keys the last one follows it without a gap.
  const double t0 = std::max(handed, prev_end_);
  const double unit = speed_units(5.0 * piece.wpm, 0).uc;
  double last = t0;
  for (std::size_t i = marks; i < n; ++i) {
    const char32_t ch = t.chars[i].ch;
    const double end = t0 + piece.ends[i - marks];
    if (rig_keys(ch)) {
      const double begin = std::max(last, end - elements_seconds(ch, unit));
      if (!_wait(begin, g)) {
        _interrupt(t.unsent());
        return true;
      }
      if (tm.max_tx != 0 && _now() - tx_start_ > tm.max_tx) {
        _at_limit(t.unsent(), tm.max_tx);
        return true;
      }
      _post(ev::Start{cg, t.chars[i].seq});
    }
    if (!_wait(end, g)) {
      _interrupt(t.unsent());
      return true;
    }
    _post(ev::Sent{cg, t.chars[i].seq, t.chars[i].ch});
    ++t.sent;
    last = end;
  }
  prev_end_ = t0 + piece.seconds;
  prev_ended_with_char_ = piece.ends_with_char;
  return true;
}

}  // namespace keyspark
