// The transmit thread: takes characters from its buffer and keys them with drift-free timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "events.h"
#include "keyer_clock.h"
#include "serial_port.h"
#include "thread_event.h"
#include "tx_event.h"

namespace keyspark {

/// The transmit thread and the lines it switches. The user-interface thread calls the public
/// operations (none of them waits for the thread); progress comes back through `events`.
///
/// Locks: `lock` guards the buffer state, `port_lock` every line switch and the port objects; no
/// code holds both. Values read across threads without a lock are atomics.
class Keyer {
 public:
  /// What was sent last.
  enum class Last { none, chr, space };
  enum class Which { key, ptt };

  explicit Keyer(EventQueue& events, std::shared_ptr<KeyerClock> clock = nullptr,
                 std::unique_ptr<TxEvent> tx = nullptr);
  ~Keyer();
  Keyer(const Keyer&) = delete;
  Keyer& operator=(const Keyer&) = delete;

  /// Starts the thread; called once.
  void start();
  /// Waits at most `timeout` seconds for the thread to end after stop(); true if it ended.
  bool join(double timeout);

  void append(std::u32string_view text);
  std::size_t pending();
  void hold();
  void resume();
  void clear();
  void stop();
  bool ready() const;
  void set_timing(double lead_ms, double tail_ms, double max_tx_s);
  void set_speed(int lpm, int farns_wpm = 0);
  void set_lpm(int lpm);

  /// Replaces the port objects and lines after releasing key and PTT. The caller owns the old
  /// objects and closes them afterwards.
  void set_port(std::shared_ptr<SerialPort> port, std::string line, bool invert, std::shared_ptr<SerialPort> ptt_obj,
                std::string ptt_line, bool ptt_invert, bool ptt_enabled, bool simulate);
  /// Test key: key down sets the transmit event first.
  void manual_key(bool down);
  void key_up_safe();
  bool has_port() const { return has_port_.load(); }
  /// The transmit thread, for measuring its processor time.
  std::thread::native_handle_type thread_handle() { return thread_.native_handle(); }
  bool has_ptt_port() const { return has_ptt_port_.load(); }

  // Shared state. Fields marked (lock) are touched only while `lock` is held.
  EventQueue& events;
  std::mutex lock;
  std::mutex port_lock;
  std::deque<char32_t> buf;  // (lock)
  ThreadEvent wake;
  ThreadEvent abort_evt;
  std::atomic<std::uint64_t> gen{0};        // written under lock
  std::atomic<std::uint64_t> clear_gen{0};  // written under lock
  std::size_t taken = 0;                    // (lock)
  std::atomic<bool> held{false};            // written under lock
  std::atomic<bool> running{true};
  std::atomic<bool> busy{false};
  std::unique_ptr<TxEvent> tx_event;

  // Lines (port_lock).
  std::shared_ptr<SerialPort> port;
  std::string line = "RTS";
  bool invert = false;
  std::shared_ptr<SerialPort> ptt_obj;
  std::string ptt_line = "DTR";
  bool ptt_invert = false;
  std::atomic<bool> ptt_enabled{false};
  std::atomic<bool> ptt_on{false};
  std::atomic<bool> simulate{false};

  std::atomic<double> lead{0.05};
  std::atomic<double> tail{0.3};
  std::atomic<double> max_tx{300.0};
  std::atomic<bool> test_active{false};

  std::atomic<int> lpm{0};
  std::atomic<int> farns{0};
  std::atomic<double> uc{0.0};
  std::atomic<double> ug{0.0};
  std::atomic<double> unit{0.0};

  // Transmit thread's own state; `prosign` is also reset by clear().
  double tx_start = 0.0;
  std::atomic<bool> prosign{false};
  int ps_count = 0;
  double gap_done = 0.0;
  Last last = Last::none;
  double t_next = 0.0;

  // Operations of the transmit thread, public for tests.
  void run();
  void _post(Event e);
  void _push_back(char32_t ch, std::uint64_t cg);
  void _abort_char(char32_t ch, std::uint64_t cg);
  bool _wait_until(double deadline, std::uint64_t g);
  void _send(char32_t ch, std::uint64_t g, std::uint64_t cg);
  void _raise_thread_priority();

  /// The only place where lines change. `on` is the logical state (key down, PTT on); the line
  /// level follows from the inversion flag read under the same lock. With `g`, switches nothing
  /// and returns false when a hold or clear came in since the character was taken.
  bool _set_line(Which which, bool on, std::optional<std::uint64_t> g = std::nullopt);
  void _set_key(bool down);
  bool _key_down(std::uint64_t g);
  void _set_ptt(bool on);
  void _release();
  void _set_tx_flag(bool on);

 private:
  bool _start_transmission(double now, std::uint64_t g, std::uint64_t cg, char32_t ch);
  void _run_once();
  /// PTT off (a failure ignored), transmission over, transmit event reset.
  void _end_transmission();
  void _line_failed(char32_t ch, std::uint64_t cg, const std::string& message);

  std::shared_ptr<KeyerClock> clock_;
  // The previous character scheduled its gap and the thread came straight back for this one, so
  // the line stays on the ideal timeline even if that wait ended late.
  bool continuing_ = false;
  std::atomic<bool> has_port_{false};
  std::atomic<bool> has_ptt_port_{false};
  std::atomic<bool> swapping_{false};  // set_port is replacing the lines; written under lock
  ThreadEvent finished_;
  std::thread thread_;
};

}  // namespace keyspark
