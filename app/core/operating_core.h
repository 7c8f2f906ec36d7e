// What an operator does, without any window: the settings record, the transmit thread, the ports,
// Hold, Resume, Clear, speed, the test key and the delayed save. The window is one client of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "core/instance_lock.h"
#include "core/port_manager.h"
#include "core/scheduler.h"
#include "core/status_line.h"
#include "keying/cw_output.h"
#include "keying/keyer.h"
#include "keying/output_setup.h"
#include "keying/transmit_queue.h"
#include "inputs/net_keyer.h"
#include "inputs/winkeyer_emulation_keyer.h"
#include "settings/settings_store.h"

namespace keyspark {

/// What the core tells the client that shows it; every call comes on the user-interface thread.
class CoreView {
 public:
  virtual ~CoreView() = default;
  /// The transmit thread took the next pending character ("start").
  virtual void char_started() = 0;
  /// The character taken last is sent ("sent").
  virtual void char_sent() = 0;
  /// Characters went back to pending after a hold or a failure ("back").
  virtual void chars_back() = 0;
  /// Something the status line shows has changed.
  virtual void status_changed() = 0;
  virtual void toast(std::string_view text, bool error) = 0;
  /// The outcome of a Log4OM request.
  virtual void logged(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err) = 0;
  /// A save took settings that another copy of the program had saved to the same file.
  virtual void settings_taken_from_file() {}
  /// A device's speed control (a WinKeyer's speed pot) or a logger asks for `wpm`: the window
  /// moves its speed control there, as the operator would.
  virtual void device_speed_wpm(int wpm) = 0;
  /// Text from elsewhere than the editor (a logger) went to the end of the queue: the editor shows
  /// it there. It is in the queue already.
  virtual void text_appended(std::string_view) {}
  /// The queue was cleared from elsewhere than the window (a logger's abort): the editor empties.
  virtual void text_cleared() {}
  /// `count` characters went from the end of the queue (a WinKeyer host's backspace).
  virtual void text_removed_at_end(std::size_t /*count*/) {}
};

/// What the core takes from outside; tests give doubles for the edge of the machine.
struct CoreOptions {
  PortOpener open_port = keyspark::open_port;
  /// The transmit thread's clock; none: the real one.
  std::shared_ptr<KeyerClock> clock;
  /// Called on any thread when an event waits to be handled by poll().
  std::function<void()> wake;
  /// Makes the output of a device kind; none: that kind is not available.
  std::function<std::unique_ptr<CwOutput>(const OutputSetup&, EventQueue&, std::shared_ptr<TransmitQueue>)>
      make_output = make_device_output;
  /// Whether a device output keys CW from text; where not, the lines key it and PTT goes by CAT.
  std::function<bool(const OutputSetup&)> keys_text = device_keys_text;
  /// Opens the rig for PTT by CAT.
  CatPttOpener open_cat_ptt = keyspark::open_cat_ptt;
  /// Opens the line a logger finds Keyspark's WinKeyer on.
  EmulationPortOpener open_emulation = WinkeyerEmulationPort::open;
};

/// Stops every output from a signal handler: only atomics and the outputs' own async-signal-safe
/// stop().
class OutputStopper {
 public:
  /// Waits for a handler inside stop() before the old outputs may go.
  void set(CwOutput* lines, CwOutput* device);
  void stop() noexcept;
  /// stop(), then key up and PTT off on each; for a thread other than the window's.
  void stop_and_release() noexcept;
  /// Holds each output at once, from any thread (a logger's abort).
  void hold();

 private:
  std::atomic<CwOutput*> lines_{nullptr};
  std::atomic<CwOutput*> device_{nullptr};
  std::atomic<int> running_{0};
  static_assert(std::atomic<CwOutput*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
                "used in a signal handler");
};

/// Milliseconds from the last change to the delayed save.
inline constexpr int SAVE_DELAY_MS = 800;
/// Milliseconds after a Hold before a hold with nothing left to send ends by itself.
inline constexpr int HOLD_CHECK_MS = 40;

/// The operating state. Everything runs on the user-interface thread, except the transmit thread
/// and the port worker it owns.
class OperatingCore : private NetKeyerHost, private EmulationHost {
 public:
  OperatingCore(Scheduler& scheduler, std::string cfg_path, SettingsRecord settings, CoreOptions options = {});
  ~OperatingCore();
  OperatingCore(const OperatingCore&) = delete;
  OperatingCore& operator=(const OperatingCore&) = delete;

  void set_view(CoreView* view) { view_ = view; }
  /// Starts the transmit thread and opens the configured ports. Tells, a moment later, when
  /// another copy of the program runs on the same settings file.
  void start();

  // ---- the record ----
  const SettingsRecord& settings() const { return settings_; }
  /// The record itself, for the QSO commands, which change it through its checking setters and
  /// then ask for the save.
  SettingsRecord& settings() { return settings_; }
  /// Settings changed through `fn`, each through the record's checking setter; saved a moment later.
  void change_settings(const std::function<void(SettingsRecord&)>& fn);
  const std::string& cfg_path() const { return cfg_path_; }
  /// Filled in just before each save (the window's place, say).
  void set_before_save(std::function<void(SettingsRecord&)> fn) { before_save_ = std::move(fn); }

  // ---- the transmit queue and the output that keys it ----
  /// The text waiting to be keyed, whichever output keys it.
  TransmitQueue& queue() { return *queue_; }
  const TransmitQueue& queue() const { return *queue_; }
  /// The output that keys now: the serial lines, or the device of the settings.
  CwOutput& output();
  const CwOutput& output() const;
  /// The serial lines' output, which is there whichever output keys.
  Keyer& keyer() { return *keyer_; }
  const Keyer& keyer() const { return *keyer_; }
  /// What a signal handler stops.
  OutputStopper& stopper() { return stopper_; }
  /// The queue the transmit thread and the Log4OM workers post to.
  const std::shared_ptr<EventQueue>& events() const { return events_; }
  /// Puts the output of the settings in place, when it is not the one that keys now; the text
  /// waiting stays. True when it changed. apply_ports() calls it first.
  bool apply_output();

  // ---- what the operator does ----
  enum class HoldOutcome { nothing, held, resumed };
  /// Esc: holds the transmission, or ends a hold when edit in Hold is on.
  HoldOutcome hold();
  void resume();
  /// Discards every pending character and stops at once.
  void clear();
  /// The overall speed in letters per minute, kept within its range, applied and saved.
  void set_lpm(int lpm);
  int lpm() const;
  /// Speed, Farnsworth, PTT times and the transmit limit from the record, into the keyer.
  void apply_timing();
  /// Key and PTT on for `ms` milliseconds, and no longer than the transmit time limit; the
  /// failure when it is refused. A test that is on already is not made longer; a port that fails
  /// is handled (reported and reopened) here, and is not the caller's failure.
  Status test_key(int ms);
  /// Ends a test key or a tune that is on, at once: key up and PTT off.
  void end_test_key();
  /// PTT on or off for a logger, while nothing is sent or held. On for no longer than the transmit
  /// time limit, counted from the moment it went on: a request while it is on changes nothing,
  /// and once the limit has put it off it stays off until the logger has asked for it off.
  /// Sending takes PTT over, and ends it with its tail.
  void network_ptt(bool on);
  /// A logger's tune: PTT on, its lead, key down; at the end key up, the PTT tail, PTT off, as for
  /// text. At most `seconds` and the transmit time limit from PTT on; 0 ends it. A request while
  /// a tune is on changes nothing; after a tune cut by the limit, none starts until the logger
  /// has sent 0. Refused silently while sending, held, or without a real port.
  void network_tune(int seconds);
  /// Whether a logger's tune is under way (its PTT lead, key down or PTT tail).
  bool tuning() const { return tune_ != Tune::off; }
  /// (Re)opens the ports of the record; `done` runs when they are in place or failed.
  void apply_ports(bool quiet, std::function<void(bool ok)> done = {});
  PortConfig port_config() const;
  const PortManager& ports() const { return *ports_; }

  /// Handles every waiting event and retries a lost port; the client calls it when woken and
  /// now and then.
  void poll();
  StatusSnapshot snapshot(std::string nr) const;

  // ---- network keying (operating_core_net.cc) ----
  /// Loggers keying through the queue, listening as the settings say.
  const NetKeyer& net_keyer() const { return *net_; }
  /// Listens, or stops listening, as the settings say; a port that cannot be had is toasted.
  /// start() calls it.
  void apply_network();
  /// Nothing from the network or a WinKeyer host is heard any more (the program closes).
  void stop_network();

  // ---- Keyspark as a WinKeyer (operating_core_emulation.cc) ----
  const WinkeyerEmulationKeyer& emulation() const { return *emu_; }
  /// Opens or closes the emulation's line as the settings say; a line that cannot be had is
  /// toasted. start() calls it.
  void apply_emulation();
  /// The operator changed the send text (typed, deleted, a macro): a WinKeyer host whose text
  /// waits hears a break-in.
  void operator_edited();

  // ---- a macro sent again and again (operating_core_repeat.cc) ----
  /// Sends `text()` now, ending a Hold as a macro does, and again `auto_cq_interval_s` seconds
  /// after each round has been keyed, each round with the text `text` gives then. `macro` (0 for
  /// F1) is what the windows show as repeating. Esc, Clear, an edit by the operator, another
  /// macro, text from a logger or a WinKeyer host and the transmit time limit stop it. Nothing
  /// starts for an empty text.
  void start_repeat(int macro, std::function<std::string()> text);
  void stop_repeat();
  /// The macro that repeats, or none.
  std::optional<int> repeating_macro() const;
  /// Whole seconds left before the next round, while the keyed round waits for it; else none.
  std::optional<int> repeat_in_s() const;

  // ---- saving ----
  void save_soon();
  /// Writes the record now, unless it is what the file already holds; the failure, if any.
  Status save_now();
  /// Whether a delayed save is waiting.
  bool save_pending() const { return sched_.pending(save_job_); }
  /// The error of the last save that failed, until one succeeds.
  const std::optional<std::string>& last_save_error() const { return last_save_err_; }
  /// Key up, ports closed, transmit thread ended; then the last save. Safe to call twice.
  Status shutdown();

 private:
  void _port_failed(const std::string& msg, bool rest_owed = false, LostPort lost = LostPort::all);
  /// A device output lost its device: it reopens it itself; the core tells and shows it.
  void _device_failed(const std::string& msg, bool by_hand = false);
  /// The test key, a logger's PTT or tune can key now.
  bool _can_key_by_hand() const;
  /// The device output hands its text back and goes.
  void _drop_device();
  /// The test key's end: key and PTT up, failures reported.
  void _test_key_up();
  void _net_ptt_off();
  /// The transmit time limit in milliseconds from `since` (scheduler seconds); none without one.
  std::optional<int> _limit_ms_from(double since) const;
  void _tune_key_down();
  /// The tune's orderly end: key up now, PTT off after the tail.
  void _tune_end(bool cut);
  void _tune_done();
  /// Drops every tune timer and ends the tune without its tail (Esc, Clear, failure).
  void _tune_stop();
  /// Clears, ends the transmit thread (waiting a moment) and puts the key up.
  void _stop_keying();
  void _hold_check();
  void _status();
  /// Acts on settings that a save took from the file: the timing, the ports, the view.
  void _adopt(const SettingKeySet& changed);
  void _toast(std::string_view t);
  /// A WinKeyer host whose text waits hears that the operator's text goes first.
  void _emu_break_in();
  /// Appends text by the rules of typed text and shows it; what went into the queue.
  std::u32string _append_shown(const std::string& text);
  /// Sends the repeat's next round.
  void _repeat_round();
  /// After the events: a round that has been keyed starts the wait for the next one.
  void _repeat_check();
  /// Re-arms the status line's countdown for its next change.
  void _repeat_tick();

  // ---- NetKeyerHost, on the queue's places (operating_core_net.cc) ----
  std::unique_ptr<NetKeyer> _make_net_keyer();
  void net_append(const std::string& text) override;
  std::uint64_t net_place() override { return queue_->place_at_end(); }
  bool net_keyed(std::uint64_t place) override { return queue_->place_sent(place); }
  void net_forget(std::uint64_t place) override { queue_->forget_place(place); }
  std::size_t net_pending() const override { return queue_->pending(); }
  void net_speed_wpm(int wpm) override;
  long long net_lpm() const override { return lpm(); }
  int net_mark_wpm() override { return queue_->text_mark_wpm(); }
  void net_abort() override;
  void net_ptt(bool on) override;
  void net_tune(int seconds) override;
  void net_shape(std::optional<int> weight_percent, std::optional<int> lead_ms) override;
  void net_toast(const std::string& message) override { _toast(message); }

  // ---- EmulationHost (operating_core_emulation.cc) ----
  std::unique_ptr<WinkeyerEmulationKeyer> _make_emulation();
  /// After the events: what the emulation's host hears of them, and what it asked for done.
  void _poll_emulation();
  void emu_append(const std::string& text) override;
  void emu_backspace(const std::string& text) override;
  void emu_clear() override;
  void emu_pause(bool on) override;
  void emu_speed_wpm(int wpm) override { net_speed_wpm(wpm); }
  void emu_tune(bool on) override;
  void emu_key_for(int seconds) override;
  void emu_ptt(bool on) override;
  std::size_t emu_pending() const override { return queue_->pending(); }
  void emu_changed() override { _status(); }
  void emu_toast(const std::string& message) override { _toast(message); }

  Scheduler& sched_;
  std::string cfg_path_;
  SettingsRecord settings_;
  CoreOptions options_;
  CoreView* view_ = nullptr;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<TransmitQueue> queue_;
  std::unique_ptr<Keyer> keyer_;
  std::unique_ptr<PortManager> ports_;
  std::unique_ptr<CwOutput> device_;
  OutputSetup output_setup_;
  /// The serial lines key the CW: the lines were chosen, or a radio that cannot key from text.
  bool lines_key_ = true;
  /// The settings ask for a device output that this build cannot make.
  bool device_missing_ = false;
  /// A device output's failure, for the status line, until it answers again.
  std::string device_error_;
  bool started_ = false;
  OutputStopper stopper_;
  Scheduler::Id save_job_ = 0;
  Scheduler::Id hold_job_ = 0;
  Scheduler::Id test_job_ = 0;
  Scheduler::Id net_ptt_job_ = 0;
  /// Whether PTT is on for a logger (network_ptt).
  bool net_ptt_ = false;
  /// When PTT went on for the logger (scheduler seconds).
  double net_ptt_since_ = 0.0;
  /// The limit put the logger's PTT off; no PTT for it until it asks for PTT off.
  bool net_ptt_cut_ = false;
  enum class Tune { off, lead, down, tail };
  Tune tune_ = Tune::off;
  double tune_since_ = 0.0;  // when PTT went on for the tune (scheduler seconds)
  std::uint64_t tune_gen_ = 0;  // the keyer's generation when the tune began
  Scheduler::Id tune_job_ = 0;      // the next step: key down after the lead, PTT off after the tail
  Scheduler::Id tune_end_job_ = 0;  // the end: the time asked for or the limit
  /// The limit cut the last tune; none until the logger sends 0.
  bool tune_cut_ = false;
  std::optional<std::string> last_save_err_;
  /// The text last written or found in the file: an unchanged record is not written again.
  /// The record as the file held it when this copy loaded or last saved it: what differs from it
  /// is what this copy changed.
  SettingsRecord saved_;
  std::function<void(SettingsRecord&)> before_save_;
  bool shut_down_ = false;
  std::unique_ptr<InstanceLock> instance_;
  std::unique_ptr<NetKeyer> net_;
  /// A network logger's weight and PTT lead while it keys; none: the operator's settings.
  std::optional<int> net_weight_;
  std::optional<int> net_lead_ms_;
  std::unique_ptr<WinkeyerEmulationKeyer> emu_;
  /// A place before the host's text that waits: what is keyed after it is the host's, and echoed.
  std::optional<std::uint64_t> emu_from_;
  /// The host's pause holds the output; only such a hold is the host's to end.
  bool emu_paused_ = false;
  /// The host's tune (key immediate) is on.
  bool emu_tune_ = false;
  struct Repeat {
    int macro = 0;
    std::function<std::string()> text;
    /// The place after the round being keyed; none while waiting for the next round.
    std::optional<std::uint64_t> place;
    /// When the next round goes (scheduler seconds), while waiting.
    double due = 0.0;
    Scheduler::Id round_job = 0;
    Scheduler::Id tick_job = 0;
  };
  std::optional<Repeat> repeat_;
};

}  // namespace keyspark
