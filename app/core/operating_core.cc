#include "core/operating_core.h"

#include "core/output_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <thread>

#include "morse/timing.h"

namespace keyspark {


CwOutput& OperatingCore::output() { return device_ ? *device_ : static_cast<CwOutput&>(*keyer_); }
const CwOutput& OperatingCore::output() const { return device_ ? *device_ : static_cast<const CwOutput&>(*keyer_); }

void OutputStopper::set(CwOutput* lines, CwOutput* device) {
  lines_.store(lines);
  device_.store(device);
  // A signal handler that read the old pointers finishes with them before they may go.
  while (running_.load() != 0) std::this_thread::yield();
}

void OutputStopper::stop_and_release() noexcept {
  running_.fetch_add(1);
  for (CwOutput* o : {lines_.load(), device_.load()}) {
    if (!o) continue;
    o->stop();
    (void)o->key_up_safe();
    (void)o->ptt_off_safe();
  }
  running_.fetch_sub(1);
}

void OutputStopper::hold() {
  running_.fetch_add(1);
  try {
    if (CwOutput* o = device_.load()) {
      o->hold();
    } else if (CwOutput* l = lines_.load()) {
      l->hold();
    }
  } catch (...) {
    running_.fetch_sub(1);
    throw;
  }
  running_.fetch_sub(1);
}

void OutputStopper::stop() noexcept {
  running_.fetch_add(1);
  if (CwOutput* o = lines_.load()) o->stop();
  if (CwOutput* o = device_.load()) o->stop();
  running_.fetch_sub(1);
}

OperatingCore::OperatingCore(Scheduler& scheduler, std::string cfg_path, SettingsRecord settings, CoreOptions options)
    : sched_(scheduler),
      cfg_path_(std::move(cfg_path)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      events_(std::make_shared<EventQueue>()),
      saved_(settings_) {
  // The queue keeps the wake-up: a Log4OM worker may still post after the core has gone.
  if (options_.wake) events_->set_notify(options_.wake);
  queue_ = std::make_shared<TransmitQueue>();
  keyer_ = std::make_unique<Keyer>(*events_, options_.clock, nullptr, queue_);
  queue_->set_consumer(keyer_.get());
  ports_ = std::make_unique<PortManager>(*keyer_, options_.open_port, options_.wake, options_.open_cat_ptt);
  stopper_.set(keyer_.get(), nullptr);
  apply_timing();
  net_ = _make_net_keyer();
  emu_ = _make_emulation();
}

OperatingCore::~OperatingCore() {
  net_.reset();
  emu_.reset();
  sched_.cancel(save_job_);
  // Whatever ended the program, the transmitter is left unkeyed and the ports closed.
  _stop_keying();
  ports_.reset();
}

void OperatingCore::_stop_keying() {
  stop_repeat();
  sched_.cancel(hold_job_);
  sched_.cancel(test_job_);
  sched_.cancel(net_ptt_job_);
  _tune_stop();
  output().clear();
  keyer_->stop();
  if (device_) device_->stop();
  keyer_->join(0.5);
  if (device_) device_->join(2.0);
  // Whether or not the threads have ended, the key goes up from here.
  (void)keyer_->key_up_safe();
  if (device_) (void)device_->key_up_safe();
}

void OperatingCore::_drop_device() {
  if (!device_) return;
  // The text it had taken and not sent goes back to the queue before it goes: a hold hands it
  // back, and a hold the operator had not asked for is lifted again.
  const bool was_held = queue_->held();
  device_->hold();
  queue_->set_consumer(nullptr);
  stopper_.set(keyer_.get(), nullptr);
  device_->stop();
  device_->join(2.0);
  (void)device_->key_up_safe();
  (void)device_->ptt_off_safe();
  device_.reset();
  if (!was_held) queue_->resume();
}

bool OperatingCore::apply_output() {
  const OutputSetup want = output_setup(settings_);
  const bool lines = want.kind == OutputKind::lines || (options_.keys_text && !options_.keys_text(want));
  const bool have_device = device_ != nullptr || device_missing_;
  if (want == output_setup_ && lines != have_device) return false;
  end_test_key();
  _net_ptt_off();
  if (device_) {
    _drop_device();
  } else if (lines_key_ && !lines) {
    // The lines put back the character they were keying; the text goes on with the new output.
    // Its ports go before the hold ends, so that it takes nothing more.
    const bool was_held = queue_->held();
    keyer_->hold();
    ports_->apply(PortConfig{}, {});
    if (!was_held) queue_->resume();
  }
  device_missing_ = false;
  device_error_.clear();
  output_setup_ = want;
  lines_key_ = lines;
  if (lines) {
    queue_->set_consumer(keyer_.get());
    keyer_->wake();
  } else {
    device_ = options_.make_output ? options_.make_output(want, *events_, queue_) : nullptr;
    if (device_) {
      queue_->set_consumer(device_.get());
      stopper_.set(keyer_.get(), device_.get());
      if (started_) device_->start();
      device_->wake();
    } else {
      // Nothing keys: the text waits, and the status line says why.
      queue_->set_consumer(nullptr);
      device_missing_ = true;
      device_error_ = std::string(want.kind == OutputKind::hamlib ? "Hamlib" : "WinKeyer") +
                      " is not available in this build";
    }
  }
  _status();
  return true;
}

void OperatingCore::start() {
  instance_ = std::make_unique<InstanceLock>(cfg_path_);
  if (instance_->another_copy()) {
    sched_.after(600, [this] {
      _toast("Another copy of Keyspark is running with the same settings file.\n"
             "Both would key the same ports: close one of them.");
    });
  }
  started_ = true;
  keyer_->start();
  apply_output();
  if (lines_key_ && !settings_.get(setting::PORT).empty()) {
    apply_ports(true, [this](bool ok) {
      if (!ok) {
        sched_.after(400, [this] {
          const std::string& hint = ports_->access_hint();
          _toast(ports_->error() + ".\nPlease check the ports in Setup." + (hint.empty() ? "" : "\n" + hint));
        });
      }
    });
  }
  apply_network();
  apply_emulation();
}

// Only the save is arranged here. A change to timing or ports takes effect through apply_timing()
// or apply_ports().
void OperatingCore::change_settings(const std::function<void(SettingsRecord&)>& fn) {
  fn(settings_);
  save_soon();
}

void OperatingCore::apply_timing() {
  queue_->set_speed(static_cast<int>(settings_.get(setting::LPM)),
                    static_cast<int>(settings_.get(setting::FARNSWORTH_WPM)));
  // A network logger's own weight and PTT lead win while it keys; the saved settings stay.
  queue_->set_timing(static_cast<double>(net_lead_ms_.value_or(static_cast<int>(settings_.get(setting::PTT_LEAD_MS)))),
                     static_cast<double>(settings_.get(setting::PTT_TAIL_MS)),
                     static_cast<double>(settings_.get(setting::MAX_TX_S)));
  queue_->set_shape(net_weight_.value_or(static_cast<int>(settings_.get(setting::WEIGHT))),
                    settings_.get(setting::DAH_RATIO), static_cast<int>(settings_.get(setting::COMPENSATION_MS)));
}

OperatingCore::HoldOutcome OperatingCore::hold() {
  // Esc ends what a logger keyed by hand and a repeating macro, whatever else it does.
  stop_repeat();
  end_test_key();
  _net_ptt_off();
  if (queue_->held()) {
    if (!settings_.get(setting::HOLD_EDIT)) return HoldOutcome::nothing;
    resume();
    return HoldOutcome::resumed;
  }
  if (!output().busy() && queue_->pending() == 0) return HoldOutcome::nothing;
  output().hold();
  // The operator's hold: a WinKeyer host neither ends it nor hears an echo of its text held.
  emu_paused_ = false;
  operator_edited();
  _status();
  sched_.cancel(hold_job_);
  hold_job_ = sched_.after(HOLD_CHECK_MS, [this] {
    hold_job_ = 0;
    _hold_check();
  });
  return HoldOutcome::held;
}

void OperatingCore::_hold_check() {
  if (queue_->held() && queue_->pending() == 0) resume();
}

void OperatingCore::resume() {
  emu_paused_ = false;
  output().resume();
  _status();
}

void OperatingCore::clear() {
  stop_repeat();
  end_test_key();
  _net_ptt_off();
  output().clear();
  if (!ports_->error().empty() && ports_->keying_open()) ports_->clear_error();
  // A logger waiting for the end of a text it sent hears that it was broken off.
  if (net_) net_->cleared();
  operator_edited();
  // The clear forgot every place, the host's among them.
  emu_from_.reset();
  emu_paused_ = false;
  _status();
}

int OperatingCore::lpm() const { return static_cast<int>(settings_.get(setting::LPM)); }

void OperatingCore::set_lpm(int v) {
  const int before = lpm();
  v = static_cast<int>(settings_.set(setting::LPM, v));
  if (v != before) save_soon();
  queue_->set_lpm(v);
  _status();
}

std::optional<int> OperatingCore::_limit_ms_from(double since) const {
  const long long limit = settings_.get(setting::MAX_TX_S);
  if (limit <= 0) return std::nullopt;
  const double left = since + static_cast<double>(limit) - sched_.now();
  return std::max(0, static_cast<int>(left * 1000.0 + 0.5));
}

Status OperatingCore::test_key(int ms) {
  // Read before anything is checked: a hold that comes in after it (an abort from the network's
  // thread) makes the switches below refuse.
  const std::uint64_t g = queue_->generation();
  // A test already on is not made longer: its time counts from when it went on.
  if (output().busy() || queue_->pending() != 0 || output().test_active() || !_can_key_by_hand()) {
    return Failure{"Test not possible: transmission active\nor no real COM port selected."};
  }
  if (const std::optional<int> limit = _limit_ms_from(sched_.now())) ms = std::min(ms, *limit);
  output().set_test_active(true);
  Result<bool> on = output().manual_ptt_on(g);
  if (on.ok() && *on) on = output().manual_key_down(g);
  if (!on.ok()) {
    const bool key_up = output().key_up_safe().ok();
    const bool ptt_off = output().ptt_off_safe().ok();
    output().set_test_active(false);
    _port_failed(on.error(), !key_up || !ptt_off);
    return {};
  }
  if (!*on) {
    // Held or cleared since `g`: nothing stays on.
    (void)output().key_up_safe();
    (void)output().ptt_off_safe();
    output().set_test_active(false);
    _status();
    return {};
  }
  // The key-up is scheduled before anything else can fail.
  sched_.cancel(test_job_);
  test_job_ = sched_.after(ms, [this] {
    test_job_ = 0;
    _test_key_up();
  });
  return {};
}

void OperatingCore::_test_key_up() {
  const Status key_up = output().key_up_safe();
  const Status ptt_off = output().ptt_off_safe();
  output().set_test_active(false);
  net_ptt_ = false;
  sched_.cancel(net_ptt_job_);
  if (!key_up || !ptt_off) {
    // A line that may still be on is put to rest by reopening its port.
    _port_failed(!key_up ? key_up.error() : ptt_off.error(), true);
    return;
  }
  _status();
  const int tail_ms = static_cast<int>(queue_->timing().tail * 1000);
  sched_.after(tail_ms, [this] { output().reset_tx_event_if_idle(); });
}

void OperatingCore::end_test_key() {
  if (tune_ != Tune::off) {
    _tune_stop();
    _test_key_up();
    return;
  }
  if (!sched_.pending(test_job_)) return;
  sched_.cancel(test_job_);
  _test_key_up();
}

void OperatingCore::_tune_stop() {
  sched_.cancel(tune_job_);
  sched_.cancel(tune_end_job_);
  tune_ = Tune::off;
}

void OperatingCore::network_tune(int seconds) {
  if (seconds <= 0) {
    tune_cut_ = false;
    if (tune_ == Tune::lead || tune_ == Tune::down) _tune_end(false);
    return;
  }
  // No renewal: a tune under way keeps the end it was given when it started.
  if (tune_cut_ || tune_ == Tune::lead || tune_ == Tune::down) return;
  const bool in_tail = tune_ == Tune::tail;
  double since = tune_since_;
  bool ptt_was_on = in_tail;
  if (in_tail) {
    // PTT is still on: the same transmission goes on, its limit counted from when PTT went on.
    sched_.cancel(tune_job_);
  } else {
    // A hold or clear after this (an abort from the network, which holds the keyer from its
    // receiving thread) keeps PTT off and the key up.
    const std::uint64_t g = queue_->generation();
    if (queue_->held() || output().test_active()) return;
    if (output().busy() || queue_->pending() != 0 || !_can_key_by_hand()) return;
    // PTT already on for the logger: its time counts on, and its lead has passed.
    ptt_was_on = net_ptt_;
    since = ptt_was_on ? net_ptt_since_ : sched_.now();
    tune_gen_ = g;
    output().set_test_active(true);
    const Result<bool> on = output().manual_ptt_on(g);
    if (!on.ok()) {
      const bool off = output().ptt_off_safe().ok();
      output().set_test_active(false);
      net_ptt_ = false;
      _port_failed(on.error(), !off);
      return;
    }
    if (!*on) {
      output().set_test_active(false);
      return;
    }
    sched_.cancel(net_ptt_job_);
    tune_since_ = since;
  }
  int ms = seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
  bool cut = false;
  // Cut by the limit, the key goes up a tail before it, so that PTT is off when the limit is reached.
  const int tail_ms = output().ptt_enabled() ? static_cast<int>(queue_->timing().tail * 1000 + 0.5) : 0;
  if (const std::optional<int> limit = _limit_ms_from(since); limit && *limit - tail_ms <= ms) {
    ms = std::max(0, *limit - tail_ms);
    cut = true;
  }
  tune_end_job_ = sched_.after(ms, [this, cut] {
    tune_end_job_ = 0;
    _tune_end(cut);
  });
  const int lead_ms = static_cast<int>(queue_->timing().lead * 1000 + 0.5);
  if (output().ptt_enabled() && !ptt_was_on && lead_ms > 0) {
    tune_ = Tune::lead;
    tune_job_ = sched_.after(lead_ms, [this] {
      tune_job_ = 0;
      _tune_key_down();
    });
  } else {
    _tune_key_down();
  }
}

void OperatingCore::_tune_key_down() {
  tune_ = Tune::down;
  const Result<bool> down = output().manual_key_down(tune_gen_);
  if (!down.ok()) {
    _tune_stop();
    const bool key_up = output().key_up_safe().ok();
    const bool ptt_off = output().ptt_off_safe().ok();
    output().set_test_active(false);
    net_ptt_ = false;
    _port_failed(down.error(), !key_up || !ptt_off);
    return;
  }
  if (!*down) {
    // Held or cleared since the tune began: it ends with nothing keyed.
    _tune_stop();
    (void)output().ptt_off_safe();
    output().set_test_active(false);
    net_ptt_ = false;
    _status();
  }
}

void OperatingCore::_tune_end(bool cut) {
  sched_.cancel(tune_job_);
  sched_.cancel(tune_end_job_);
  if (cut) tune_cut_ = true;
  if (const Status up = output().key_up_safe(); !up) {
    _tune_stop();
    (void)output().ptt_off_safe();
    output().set_test_active(false);
    net_ptt_ = false;
    _port_failed(up.error(), true);
    return;
  }
  const int tail_ms = static_cast<int>(queue_->timing().tail * 1000 + 0.5);
  if (!output().ptt_enabled() || tail_ms <= 0) {
    _tune_done();
    return;
  }
  tune_ = Tune::tail;
  tune_job_ = sched_.after(tail_ms, [this] {
    tune_job_ = 0;
    _tune_done();
  });
}

void OperatingCore::_tune_done() {
  _tune_stop();
  const Status ptt_off = output().ptt_off_safe();
  output().set_test_active(false);
  net_ptt_ = false;
  if (!ptt_off) {
    _port_failed(ptt_off.error(), true);
    return;
  }
  // The tail has run already.
  output().reset_tx_event_if_idle();
  _status();
}

void OperatingCore::network_ptt(bool on) {
  if (!on) {
    net_ptt_cut_ = false;
    _net_ptt_off();
    return;
  }
  const std::uint64_t g = queue_->generation();
  // On already: its limit keeps counting from when it went on.
  if (net_ptt_ || net_ptt_cut_) return;
  if (queue_->held() || output().busy() || queue_->pending() != 0 || output().test_active()) return;
  if (!_can_key_by_hand()) return;
  const Result<bool> switched = output().manual_ptt_on(g);
  if (!switched.ok()) {
    const bool off = output().ptt_off_safe().ok();
    _port_failed(switched.error(), !off);
    return;
  }
  if (!*switched) return;
  net_ptt_ = true;
  net_ptt_since_ = sched_.now();
  sched_.cancel(net_ptt_job_);
  if (const std::optional<int> limit = _limit_ms_from(net_ptt_since_)) {
    net_ptt_job_ = sched_.after(*limit, [this] {
      net_ptt_job_ = 0;
      net_ptt_cut_ = true;
      _net_ptt_off();
    });
  }
}

void OperatingCore::_net_ptt_off() {
  sched_.cancel(net_ptt_job_);
  // Once text is being sent, PTT is the transmit thread's: it goes off after the tail.
  if (!net_ptt_ || output().busy() || output().test_active()) return;
  net_ptt_ = false;
  if (const Status off = output().ptt_off_safe(); !off) _port_failed(off.error(), true);
}

PortConfig OperatingCore::port_config() const {
  // A device output keys through its own port: the lines' ports stay closed.
  if (!lines_key_) return PortConfig{};
  PortConfig cfg{settings_.get(setting::PORT),     settings_.get(setting::LINE),
                 settings_.get(setting::INVERT),   settings_.get(setting::PTT_PORT),
                 settings_.get(setting::PTT_LINE), settings_.get(setting::PTT_INVERT)};
  if (output_setup_.kind == OutputKind::hamlib && output_setup_.hamlib.ptt) {
    // A radio that cannot key from text: the lines key the CW, its CAT switches PTT.
    cfg.ptt_port = cat_ptt_name(output_setup_.hamlib);
    cfg.ptt_line = "DTR";
    cfg.ptt_invert = false;
    cfg.ptt_cat = output_setup_.hamlib;
  }
  return cfg;
}

void OperatingCore::apply_ports(bool quiet, std::function<void(bool ok)> done) {
  apply_output();
  ports_->apply(port_config(), [this, quiet, done = std::move(done)](const PortsApplied& r) {
    if (!quiet) {
      for (const auto& f : r.failures) _toast(f);
    }
    _status();
    if (done) done(r.ok);
  });
  _status();
}

bool OperatingCore::_can_key_by_hand() const {
  if (!lines_key_) return device_ && device_->ready();
  return ports_->test_key_possible();
}

void OperatingCore::_device_failed(const std::string& msg, bool by_hand) {
  // A device that still answers refused one request by hand (a key-down it cannot do): told,
  // and nothing stays on the status line.
  if (by_hand && device_ && device_->ready()) {
    _toast(msg);
    _status();
    return;
  }
  device_error_ = msg;
  _toast(msg + "\nTransmission stopped, text kept.");
  _status();
}

void OperatingCore::_port_failed(const std::string& msg, bool rest_owed, LostPort lost) {
  if (device_) {
    _device_failed(msg, true);
    return;
  }
  // A line the failure may have left on is put to rest by reopening its port, text or not.
  ports_->port_failed(port_config(), sched_.now(), rest_owed || output().release_owed(), lost);
  _toast("COM port error:\n" + short_error(msg) + "\nTransmission stopped, text kept.");
  _status();
}

void OperatingCore::poll() {
  const std::uint64_t cg_now = queue_->clear_gen();
  bool changed = ports_->collect();
  while (auto e = events_->get_nowait()) {
    if (auto* err = std::get_if<ev::Error>(&*e)) {
      // A failure of ports that have been replaced since concerns nothing open now.
      if (!err->port_gen || *err->port_gen == output().port_generation()) {
        if (device_) {
          _device_failed(err->text);
        } else {
          _port_failed(err->text, false, err->lost);
        }
      }
    } else if (auto* speed = std::get_if<ev::DeviceSpeed>(&*e)) {
      if (device_ && output_setup_.kind == OutputKind::winkeyer && output_setup_.winkeyer.pot) {
        if (view_) {
          view_->device_speed_wpm(speed->wpm);
        } else {
          set_lpm(speed->wpm * 5);
        }
      }
    } else if (auto* logged = std::get_if<ev::Logged>(&*e)) {
      if (view_) view_->logged(logged->call, logged->ok, logged->err);
    } else if (std::holds_alternative<ev::State>(*e)) {
      // A device that answers again has put its failure behind it.
      if (device_ && device_->ready()) device_error_.clear();
      changed = true;
    } else if (auto* timeout = std::get_if<ev::Timeout>(&*e)) {
      // The limit's hold ends a repeating macro too: the transmitter may have been left keyed.
      stop_repeat();
      std::string hint = resume_hint(settings_.get(setting::HOLD_EDIT));
      for (auto& c : hint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!hint.empty()) hint[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(hint[0])));
      _toast("Transmit time limit (" + general_number(timeout->limit) + " s) reached - Hold.\n" + hint +
             ", Clear to discard.");
      changed = true;
    } else {
      std::uint64_t cg = 0;
      if (auto* s = std::get_if<ev::Start>(&*e)) cg = s->cg;
      if (auto* s = std::get_if<ev::Sent>(&*e)) cg = s->cg;
      if (auto* s = std::get_if<ev::Back>(&*e)) cg = s->cg;
      if (cg != cg_now) continue;  // text removed by Clear
      if (auto* s = std::get_if<ev::Sent>(&*e)) {
        // Each character is coloured sent once, in its order: a confirmation of any other place
        // (from an output that went, or a second one for the same character) colours nothing.
        if (s->seq != queue_->sent()) continue;
        // Keyed at or after the place the host's text began: the host's echo.
        if (emu_from_ && queue_->place_sent(*emu_from_)) emu_->keyed(s->ch);
        queue_->confirm_sent(cg);
      }
      if (view_) {
        if (std::holds_alternative<ev::Start>(*e)) {
          view_->char_started();
        } else if (std::holds_alternative<ev::Sent>(*e)) {
          view_->char_sent();
        } else {
          view_->chars_back();
        }
      }
      changed = true;
    }
  }
  // A device output reopens its own port.
  if (!device_ && ports_->try_reopen(port_config(), sched_.now(), !queue_->held() && queue_->pending() != 0)) {
    changed = true;
  }
  if (changed) _status();
  _repeat_check();
  // After the confirmations above: the replies whose text they complete go now.
  if (net_) net_->poll();
  _poll_emulation();
}

StatusSnapshot OperatingCore::snapshot(std::string nr) const {
  StatusSnapshot s;
  s.lpm = lpm();
  s.farnsworth_wpm = static_cast<int>(settings_.get(setting::FARNSWORTH_WPM));
  s.mark_wpm = queue_->mark_wpm();
  s.pending = queue_->pending();
  s.pending_seconds = s.pending ? queue_->pending_seconds() : 0.0;
  s.nr = std::move(nr);
  s.test_active = output().test_active();
  s.held = queue_->held();
  s.hold_edit = settings_.get(setting::HOLD_EDIT);
  s.error = lines_key_ ? ports_->error() : device_error_;
  s.ready = output().ready();
  s.busy = output().busy();
  s.port_name = ports_->port_name();
  s.line = settings_.get(setting::LINE);
  s.invert = settings_.get(setting::INVERT);
  s.keying_open = ports_->keying_open();
  const PortConfig cfg = port_config();
  s.ptt_port = cfg.ptt_cat ? cfg.ptt_port : settings_.get(setting::PTT_PORT);
  // PTT by CAT has no line to name.
  s.ptt_line = cfg.ptt_cat ? "" : settings_.get(setting::PTT_LINE);
  s.ptt_invert = !cfg.ptt_cat && settings_.get(setting::PTT_INVERT);
  s.ptt_open = ports_->ptt_open();
  s.net_port = net_ ? net_->port() : 0;
  if (emu_->active()) {
    s.emulation = !emu_->failure().empty() ? StatusSnapshot::Emulation::failed
                  : emu_->host_open()      ? StatusSnapshot::Emulation::host
                                           : StatusSnapshot::Emulation::waiting;
  }
  if (device_) {
    s.output_label = device_->label();
    s.output_note = device_->note();
  }
  s.repeat_in_s = repeat_in_s().value_or(0);
  return s;
}

void OperatingCore::save_soon() {
  sched_.cancel(save_job_);
  save_job_ = sched_.after(SAVE_DELAY_MS, [this] {
    save_job_ = 0;
    (void)save_now();  // a failure is shown by save_now itself
  });
}

Status OperatingCore::save_now() {
  sched_.cancel(save_job_);
  if (before_save_) before_save_(settings_);
  // Only what this copy changed goes over the file as it is now: another copy of the program on
  // the same file keeps its changes, and this one takes them.
  std::optional<std::string> err;
  const Result<SettingKeySet> saved = save_settings_changes(cfg_path_, saved_, settings_);
  if (!saved) {
    err = saved.error();
  } else if (!shut_down_ && !saved->empty()) {
    _adopt(*saved);
  }
  if (err && err != last_save_err_) _toast("Settings could NOT be saved:\n" + short_error(*err));
  last_save_err_ = err;
  if (err) return Failure{*err};
  return {};
}

void OperatingCore::_adopt(const SettingKeySet& changed) {
  auto any = [&changed](auto... keys) { return (changed.contains(keys) || ...); };
  using namespace setting;
  if (any(LPM, FARNSWORTH_WPM, PTT_LEAD_MS, PTT_TAIL_MS, MAX_TX_S, WEIGHT, DAH_RATIO, COMPENSATION_MS)) apply_timing();
  if (any(PORT, LINE, INVERT, PTT_PORT, PTT_LINE, PTT_INVERT, OUTPUT, WINKEYER_PORT, WINKEYER_POT, WINKEYER_PTT,
          HAMLIB_MODEL, HAMLIB_DEVICE, HAMLIB_BAUD, HAMLIB_PTT)) {
    apply_ports(false);
  }
  if (view_) view_->settings_taken_from_file();
  _status();
}

Status OperatingCore::shutdown() {
  if (shut_down_) return {};
  shut_down_ = true;
  stop_network();
  _stop_keying();
  ports_->close_all(2.0);
  sched_.cancel(save_job_);
  return save_now();
}

void OperatingCore::_status() {
  if (view_) view_->status_changed();
}

void OperatingCore::_toast(std::string_view t) {
  if (view_) view_->toast(t, true);
}

}  // namespace keyspark
