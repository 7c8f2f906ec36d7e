// The transmit thread: takes characters from its buffer and keys them with drift-free timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/events.h"
#include "base/pi_mutex.h"
#include "base/thread_event.h"
#include "cw_output.h"
#include "keyer_clock.h"
#include "keying_stats.h"
#include "transmit_queue.h"
#include "serial_port.h"
#include "tx_event.h"

namespace keyspark {

/// The transmit thread and the lines it switches. The user-interface thread calls the public
/// operations; progress comes back through the event queue given to the constructor.
///
/// Locks: the queue's lock (TransmitQueue) guards the buffer state and the timing, `port_lock`
/// every line switch and the port objects; no code holds both, and neither is held while caller
/// code runs. Both inherit
/// priority, because the transmit thread runs at a raised priority and the user-interface thread
/// takes them too.
///
/// Waiting: no operation waits for a character, a gap, the PTT lead or tail, or any other wait of
/// the transmit thread. That thread holds the queue's lock only to take or put back one character (counting
/// the estimate of the word around it anew) or to hold itself at the transmit time limit, and
/// `port_lock` only for one line switch, that is one driver call. So:
///  - the buffer, timing and state operations wait at most for that bookkeeping;
///  - the operations that switch lines themselves (hold, clear, set_port, manual_key, key_up_safe,
///    manual_ptt, ptt_off_safe) may also wait for a line switch of the transmit thread that is
///    already inside the driver, and for nothing else. They have to: a release issued beside a
///    key-down in flight on the same port could reach the device first and leave the key down.
///    Together with the generation that every key-down and PTT-on re-checks under `port_lock`,
///    this gives the guarantee that matters: when hold(), clear() or set_port() returns, key and
///    PTT are up, and nothing of the interrupted text is switched on afterwards. The wait lasts as
///    long as that one driver call: microseconds normally, longer on a USB adapter that is being
///    unplugged, where the release itself would take as long.
class Keyer final : public CwOutput {
 public:
  /// Without a `queue` it keys from one of its own, which then wakes it.
  explicit Keyer(EventQueue& events, std::shared_ptr<KeyerClock> clock = nullptr,
                 std::unique_ptr<TxEvent> tx = nullptr, std::shared_ptr<TransmitQueue> queue = nullptr);
  ~Keyer() override;
  Keyer(const Keyer&) = delete;
  Keyer& operator=(const Keyer&) = delete;

  OutputCaps caps() const override { return {}; }
  std::string label() const override { return {}; }
  void wake() noexcept override { wake_.set(); }
  void timing_changed() override {}

  /// Starts the thread; called once.
  void start() override;
  /// Waits at most `timeout` seconds for the thread to end after stop(); true if it ended.
  bool join(double timeout) override;

  void append(std::u32string_view text);
  /// Characters in the buffer; a single read, takes no lock.
  std::size_t pending() const { return queue_->pending(); }
  /// Estimated seconds to send the buffer at the current speed, as estimate_seconds() of its text;
  /// kept up to date by every change, so reading it costs the same for any length of text.
  double pending_seconds() const { return queue_->pending_seconds(); }
  /// Key and PTT are up when it returns (see Waiting above).
  void hold() override;
  void resume() override;
  /// Key and PTT are up when it returns (see Waiting above).
  void clear() override;
  /// Nothing is keyed any more and the thread ends, releasing key and PTT. Async-signal-safe: it
  /// only stores a flag and wakes the thread, so a signal handler may call it.
  void stop() noexcept override;
  bool ready() const override;
  void set_timing(double lead_ms, double tail_ms, double max_tx_s) { queue_->set_timing(lead_ms, tail_ms, max_tx_s); }
  /// The speed marks' offset is kept: the keyed speed is `lpm` + 5 * mark_wpm(), within
  /// LPM_MIN..LPM_MAX.
  void set_speed(int lpm, int farns_wpm = 0) { queue_->set_speed(lpm, farns_wpm); }
  void set_lpm(int lpm) { queue_->set_lpm(lpm); }
  /// Weight (percent), dash length (element units) and keying compensation (ms); see KeyerTiming.
  void set_shape(int weight, double dah_ratio, int comp_ms) { queue_->set_shape(weight, dah_ratio, comp_ms); }

  /// Releases key and PTT, then puts the new port objects and lines in place. A port object that
  /// switches nothing (NullPort) sends in simulation: timing and events as usual, and the transmit
  /// event is never set; give it for PTT too when PTT is enabled. Once this returns the keyer no
  /// longer touches the old objects, and the caller, who owns them, may close them.
  void set_port(std::shared_ptr<SerialPort> port, Line line, bool invert, std::shared_ptr<SerialPort> ptt_obj,
                Line ptt_line, bool ptt_invert, bool ptt_enabled);
  /// Test key: key down sets the transmit event first. A failing switch throws PortError.
  /// After stop() key down and PTT on do nothing.
  void manual_key(bool down);
  /// Key down by hand as manual_key(true), unless a hold or clear has come in since the
  /// generation `g` was read (generation()): false then, and nothing is switched. A failing switch
  /// is the failure, with the port's message.
  Result<bool> manual_key_down(std::uint64_t g) override;
  /// PTT on by hand as manual_ptt(true), with the same check of the generation.
  Result<bool> manual_ptt_on(std::uint64_t g) override;
  /// Raised by every hold, clear and transmit-limit hold.
  std::uint64_t generation() const { return queue_->generation(); }
  /// Key up; a failure is not thrown. The failure, with the port's message, when the switch failed.
  Status key_up_safe() override;
  /// The test key's PTT, outside the transmit thread. A failing switch throws PortError.
  void manual_ptt(bool on);
  /// PTT off; a failure is not thrown and PTT counts as off. The failure, with the port's message,
  /// when the switch failed.
  Status ptt_off_safe() override;
  /// Resets the transmit event after a test key-down, unless a transmission has started since.
  void reset_tx_event_if_idle() override;

  // ---- what the main window reads; single reads, no lock needed by the caller ----
  bool held() const { return queue_->held(); }
  /// The speed marks sent so far move the speed by this many WPM; clear() sets it back to 0.
  int mark_wpm() const { return queue_->mark_wpm(); }
  bool busy() const override { return busy_.load(); }
  std::uint64_t clear_gen() const { return queue_->clear_gen(); }
  bool test_active() const override { return test_active_.load(); }
  /// Blocks sending while a test key-down is on; clearing it wakes the thread.
  void set_test_active(bool on) override;
  bool ptt_on() const override { return ptt_on_.load(); }
  /// PTT is wanted (a PTT port is configured), whether or not its port is open.
  bool ptt_enabled() const override { return ptt_enabled_.load(); }
  bool has_port() const { return has_port_.load(); }
  bool has_ptt_port() const { return has_ptt_port_.load(); }
  /// Changes whenever the port objects change (set_port, or ports dropped after a failure).
  std::uint64_t port_generation() const override { return port_gen_.load(); }
  /// The ports dropped after the last line failure may have been left keyed or with PTT on: a key-up
  /// or PTT-off on them failed too. Only they can put the lines to rest, by being opened again, so
  /// this holds until the ports change.
  bool release_owed() const override { return unreleased_gen_.load() == port_gen_.load(); }
  KeyerTiming timing() const { return queue_->timing(); }
  /// A copy of the buffer and the taken count, read together; for tests and rare reads.
  KeyerBuffer buffer() const { return queue_->buffer(); }

  /// The buffer's counters, read together.
  BufferView view() const { return queue_->view(); }
  /// Replaces `removed` characters at `offset` of the buffer with `inserted`, in one step, and
  /// wakes the thread. Refused (false, nothing changed) when the version is no longer
  /// `expected_version`, because the thread has taken or put back a character, or the buffer was
  /// cleared or changed since the caller's view(), or when the range lies outside the buffer.
  /// After a refusal the caller reads a new view and computes its edit again.
  bool splice(std::uint64_t expected_version, std::size_t offset, std::size_t removed, std::u32string_view inserted);

  /// The element edges keyed lately, with their timing; read from any thread.
  const KeyingStats& keying_stats() const { return *stats_; }

  /// The transmit thread, for measuring its processor time.
  std::thread::native_handle_type thread_handle() { return thread_.native_handle(); }

 private:
  enum class Last { none, chr, space };
  enum class Which { key, ptt };
  /// A line switch failed; `port_gen` names the port objects it failed on.
  struct LineFailure : PortError {
    LineFailure(const std::string& message, std::uint64_t gen, LostPort port = LostPort::all)
        : PortError(message), port_gen(gen), lost(port) {}
    std::uint64_t port_gen;
    /// The port that failed; all when key and PTT share it.
    LostPort lost;
  };

  void run();
  void _run_once();
  void _post(Event e);
  /// The character taken last is done: posts ("sent", cg).
  void _post_sent(std::uint64_t cg);
  void _push_back(char32_t ch, std::uint64_t cg);
  void _abort_char(char32_t ch, std::uint64_t cg);
  bool _wait_until(double deadline, std::uint64_t g);
  void _send(const TakenChar& taken, const KeyerTiming& tm);
  bool _start_transmission(double now, std::uint64_t g, std::uint64_t cg, char32_t ch, const KeyerTiming& tm);
  void _raise_thread_priority();
  /// The tail has run out: PTT off, transmission over, transmit event reset; a PTT-off that fails
  /// is a line failure.
  void _end_transmission();
  void _line_failed(char32_t ch, std::uint64_t cg, const LineFailure& failure);
  /// Drops the ports a failure happened on, unless set_port has replaced them meanwhile; the port
  /// generation after the drop, or none. `unreleased`: a line of them may have been left on.
  std::optional<std::uint64_t> _drop_ports(const LineFailure& failure, bool unreleased);
  /// A line switch of the transmit thread's own release failed: the ports go as after any line
  /// failure, and ("error", message) is posted.
  void _release_failed(const LineFailure& failure);
  /// PTT on a port of its own is not switched while a text is keyed: that port is asked after each
  /// character whether it is still there. Throws LineFailure when it has gone.
  void _probe_ptt(std::uint64_t g);
  /// After an unexpected failure: reported once, then nothing is tried until the next operation.
  void _rest_after_failure(const std::string& message);

  /// The only place where lines change. `on` is the logical state (key down, PTT on); the line
  /// level follows from the inversion flag read under the same lock. With `g`, switches nothing
  /// and returns false when a hold or clear came in since the character was taken.
  /// An element edge passes `due`, its ideal time: the switch is then recorded in the statistics.
  bool _set_line(Which which, bool on, std::optional<std::uint64_t> g = std::nullopt,
                 std::optional<double> due = std::nullopt);
  /// The port a failing switch of `which` concerns: `port_lock` is held.
  LostPort _lost_port(Which which) const;
  void _set_key(bool down);
  bool _key_down(std::uint64_t g, double due);
  /// Key up at the end of an element due at `due`.
  void _element_up(double due);
  void _set_ptt(bool on);
  /// Key up, PTT off, transmission over, transmit event reset; never fails.
  void _release() noexcept;
  /// The same release, each switch tried whatever the other did; returns the first that failed.
  std::optional<LineFailure> _release_lines() noexcept;
  void _set_tx_flag(bool on) noexcept;

  EventQueue& events_;
  std::shared_ptr<KeyerClock> clock_;
  std::unique_ptr<TxEvent> tx_event_;


  // The text and its timing, with their own lock.
  std::shared_ptr<TransmitQueue> queue_;
  bool own_queue_ = false;

  ThreadEvent wake_;
  ThreadEvent abort_evt_;
  PiMutex tx_lock_;  // a transmission's start against the test key's late reset of the event
  std::atomic<bool> running_{true};
  std::atomic<bool> busy_{false};
  std::atomic<bool> test_active_{false};

  // Lines (port_lock).
  PiMutex port_lock_;
  std::shared_ptr<SerialPort> port_;
  Line line_ = Line::rts;
  bool invert_ = false;
  std::shared_ptr<SerialPort> ptt_obj_;
  Line ptt_line_ = Line::dtr;
  bool ptt_invert_ = false;
  // +1 whenever the port objects change, so a failure can tell whether its ports are still in place.
  // Written under port_lock; read without it, so that reading it never waits for a driver call.
  std::atomic<std::uint64_t> port_gen_{0};
  // The port generation after a drop whose ports may have a line left on; the initial value, none,
  // is never reached.
  std::atomic<std::uint64_t> unreleased_gen_{~std::uint64_t{0}};
  std::atomic<bool> ptt_enabled_{false};
  std::atomic<bool> ptt_on_{false};
  std::atomic<bool> keys_device_{false};  // the keying port switches a real line (not a NullPort)
  std::atomic<bool> has_port_{false};
  std::atomic<bool> has_ptt_port_{false};

  // When PTT went on by hand (a logger's PTT, a tune, the test key): text that follows while it is
  // still on belongs to the same transmission, and its time limit counts from then.
  std::atomic<double> manual_ptt_since_{0.0};

  // The transmit thread's own state.
  double tx_start_ = 0.0;
  int ps_count_ = 0;
  double gap_done_ = 0.0;
  Last last_ = Last::none;
  double t_next_ = 0.0;
  // The previous character scheduled its gap and the thread came straight back for this one, so
  // the line stays on the ideal timeline even if that wait ended late.
  bool continuing_ = false;
  // The character taken last is neither sent nor put back yet; whatever fails, it gets exactly one.
  bool taken_out_ = false;
  std::size_t taken_seq_ = 0;  // its place in the text
  char32_t taken_ch_ = 0;
  std::string reported_failure_;  // the unexpected failure already reported, until a pass succeeds

  // On the heap: it is large, and tests build keyers on the stack.
  std::unique_ptr<KeyingStats> stats_ = std::make_unique<KeyingStats>();

  ThreadEvent finished_;
  std::thread thread_;
};

}  // namespace keyspark
