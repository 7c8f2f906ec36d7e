// A K1EL WinKeyer (WK2, WK3) as Keyspark's output: the chip times the CW itself, Keyspark keeps only a
// few characters ahead in its buffer, so that the unsent text stays editable, and each echo of the chip
// colours one character sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/thread_event.h"
#include "keying/cw_output.h"
#include "keying/devices/byte_port.h"
#include "keying/output_setup.h"
#include "keying/transmit_queue.h"
#include "winkeyer_protocol.h"

namespace keyspark {

/// Seconds between quiet reopen attempts of a lost WinKeyer while text waits, as for the line ports.
inline constexpr double WINKEYER_REOPEN_INTERVAL_S = 3.0;

/// The WinKeyer output. Every exchange with the chip runs on its own I/O thread; the operations of
/// CwOutput only store a request and wake that thread, so none of them waits for the device, and
/// hold() and stop() may come from any thread.
class WinKeyerOutput final : public CwOutput {
 public:
  /// Characters taken from the queue and not yet echoed, at most; never more while the chip says XOFF.
  static constexpr std::size_t AHEAD = 8;
  /// The speed pot's range set at open: 10 to 50 WPM.
  static constexpr int POT_MIN_WPM = 10;
  static constexpr int POT_RANGE_WPM = 40;

  WinKeyerOutput(EventQueue& events, std::shared_ptr<TransmitQueue> queue, WinKeyerSetup setup);
  ~WinKeyerOutput() override;
  WinKeyerOutput(const WinKeyerOutput&) = delete;
  WinKeyerOutput& operator=(const WinKeyerOutput&) = delete;

  OutputCaps caps() const override;
  /// "WK3 /dev/ttyUSB0", "WK2 COM5"; "WinKeyer <port>" until a chip has answered.
  std::string label() const override;
  /// "Paddle" from a paddle's break-in until the next resume or clear.
  std::string note() const override;

  void start() override;
  bool join(double timeout) override;
  void stop() noexcept override;
  void wake() noexcept override {
    wake_.set();
    io_waker_.wake();
  }

  void hold() override;
  void resume() override;
  void clear() override;
  void timing_changed() override { wake(); }

  bool ready() const override;
  bool busy() const override { return busy_.load(); }
  bool ptt_on() const override { return setup_.ptt && (busy_.load() || key_want_.load()); }
  bool ptt_enabled() const override { return setup_.ptt; }

  /// Key down is the chip's key immediate (tune), which keys its PTT too when that is enabled.
  Result<bool> manual_key_down(std::uint64_t g) override;
  /// The chip switches PTT itself: this only checks that it is there.
  Result<bool> manual_ptt_on(std::uint64_t g) override;
  Status key_up_safe() override;
  Status ptt_off_safe() override;
  bool test_active() const override { return test_active_.load(); }
  void set_test_active(bool on) override;
  /// The chip's transmissions set no transmit event.
  void reset_tx_event_if_idle() override {}

  std::uint64_t port_generation() const override { return port_gen_.load(); }
  bool release_owed() const override { return release_owed_.load(); }

  /// The revision the chip answered host open with (23, 31 …); 0 until one has.
  int revision() const { return revision_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  /// A character taken from the queue and not yet confirmed.
  struct InFlight {
    TakenChar t;
    int echoes = 0;        // echoes still to come before it counts as sent
    bool keyed = false;    // it has a Morse pattern: the editor shows it as current while it is keyed
    bool started = false;  // ev::Start posted
  };
  /// The chip stopped or failed: what happened, for the error text.
  struct Lost {
    std::string reason;
  };

  void run();
  /// One pass with the port open; false once the port has been lost.
  bool _serve();
  bool _open();
  void _close_session() noexcept;
  /// Writes to the chip; false (and the port counted lost) when that fails.
  bool _write(const winkeyer::Bytes& bytes);
  /// Reads what the chip sends for at most `wait`; false when the port was lost.
  bool _read(std::chrono::milliseconds wait);
  void _chip_byte(std::uint8_t b);
  void _echo();
  void _lose(const std::string& reason);
  std::string _error_text(const std::string& reason) const;

  /// Brings the chip's speed, Farnsworth and PTT times in line with the queue's timing.
  bool _sync_settings(const KeyerTiming& tm);
  /// Takes what may go to the chip now and writes it.
  bool _take_and_send();
  /// Handles one taken character (and, for a prosign, the letters after it); false when the port was
  /// lost.
  bool _send(const TakenChar& t, const KeyerTiming& tm);
  bool _send_run(std::vector<TakenChar> run, const KeyerTiming& tm);
  /// Writes the bytes that key `items` (already in flight), after the buffered speed they need.
  bool _write_keyed(const winkeyer::Bytes& bytes, const KeyerTiming& tm);
  /// Confirms the characters at the front that wait for no echo, and posts Start for the next.
  void _pump();
  /// Clears the chip (a hold, a clear, the paddle, the limit): what it has not echoed within a short
  /// settling time goes back to the queue.
  bool _abort_chip();
  void _finish_abort();
  /// The transmit limit: the chip is cleared, the unsent text goes back and the queue holds.
  bool _limit(std::optional<TakenChar> taken, double max_tx);
  void _put_back_all();
  void _set_note(std::string note);
  void _post(Event e) { events_.put(std::move(e)); }
  double _now() const;

  EventQueue& events_;
  std::shared_ptr<TransmitQueue> queue_;
  const WinKeyerSetup setup_;

  ThreadEvent wake_;
  // Wakes the I/O thread out of its wait for the chip.
  IoWaker io_waker_;
  ThreadEvent finished_;
  std::thread thread_;

  // Shared with the callers' threads.
  std::atomic<bool> running_{true};
  std::atomic<bool> abort_req_{false};
  std::atomic<bool> key_want_{false};         // the test key is wanted down
  std::atomic<std::uint64_t> key_gen_{0};     // the generation the key-down was asked in
  std::atomic<bool> device_ready_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> test_active_{false};
  std::atomic<bool> release_owed_{false};
  std::atomic<std::uint64_t> port_gen_{0};
  std::atomic<int> revision_{0};
  mutable std::mutex note_mu_;
  std::string note_;

  // The I/O thread's own.
  BytePort port_;
  std::deque<InFlight> in_flight_;
  winkeyer::Status status_{};
  bool key_down_ = false;  // the chip was told key down
  bool error_reported_ = false;
  double next_open_ = 0.0;
  double tx_start_ = 0.0;
  double last_activity_ = 0.0;  // the last echo or write, for the end of a transmission
  double front_since_ = 0.0;    // since when the oldest character waits for its echo
  std::optional<double> settle_until_;  // a clear is settling: echoes still count, nothing is sent
  int ps_count_ = 0;
  // What the chip was told; -1: not yet.
  int base_wpm_ = -1;
  int buffered_wpm_ = 0;  // 0: no buffered speed in force
  int farns_ = -1;
  int lead_ms_ = -1;
  int tail_ms_ = -1;
  int weight_ = -1;
  double dah_ratio_ = -1.0;
  int comp_ms_ = -1;
  int last_pot_wpm_ = -1;
  std::optional<std::string> lost_;  // set by a failed read or write of this pass
};

}  // namespace keyspark
