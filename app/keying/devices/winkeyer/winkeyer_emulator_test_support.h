// A WinKeyer of the tests' own, on a pseudo-terminal: it answers the host as the chip does, "sends"
// its buffer with its own timing (scaled down, so tests run fast), echoes each character once it has
// been sent completely, reports its status, and records everything the host sent. Options make it slow
// to answer, or silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winkeyer_protocol.h"

namespace keyspark::winkeyer {

struct EmulatorOptions {
  /// What host open answers with, in decimal: WK2 20-23, WK3 30-31.
  std::uint8_t revision = 31;
  /// Characters and buffered commands the buffer holds; more are lost.
  std::size_t buffer_size = 128;
  /// XOFF is on while the buffer holds more than this.
  std::size_t xoff_mark = 85;
  /// Time of the emulation against real Morse time: 0.01 sends 20 WPM text a hundred times fast.
  double time_scale = 0.01;
  /// Answers (echo test, host open, status requests) come this late: a slow device.
  std::chrono::milliseconds answer_delay{0};
  /// Reads everything, answers nothing: a device that is not a WinKeyer, or a dead one.
  bool silent = false;
};

class WinkeyerEmulator {
 public:
  explicit WinkeyerEmulator(EmulatorOptions options = {});
  ~WinkeyerEmulator();
  WinkeyerEmulator(const WinkeyerEmulator&) = delete;
  WinkeyerEmulator& operator=(const WinkeyerEmulator&) = delete;

  /// The device a host opens (the pty's slave, /dev/pts/N).
  const std::string& device() const { return device_; }

  // ---- What the host did. ----
  /// Every command (with its arguments) and text character, in the order received.
  std::vector<HostItem> received() const;
  /// The commands only.
  std::vector<HostItem> commands() const;
  /// Characters keyed so far (merged letters as their two letters), and the speed each was keyed at.
  std::string sent() const;
  std::vector<int> sent_speeds() const;
  bool host_is_open() const;
  /// The speed now (WPM), the mode register, the characters and buffered commands waiting, the status.
  int speed() const;
  ModeRegister mode() const;
  std::size_t buffered() const;
  Status status() const;
  /// Characters lost because the buffer was full.
  std::size_t overflowed() const;
  /// Times XOFF was reported, and the characters or buffered commands the host sent after the chip
  /// had told it of XOFF and echoed a character since (a host that read the echo had read the XOFF
  /// before it: the stream keeps its order).
  std::size_t xoff_reports() const;
  std::size_t sent_into_xoff() const;
  /// The character being keyed, cut off by a clear or the paddle, is not echoed and not in sent().
  std::size_t cut() const;

  // ---- What the operator does. ----
  /// The paddle touched (break-in: the buffer is dropped) or let go.
  void paddle(bool on);
  /// The speed pot turned to `value` (0-63 above its minimum).
  void turn_pot(int value);
  /// The device goes away (a USB cable pulled): the pty's master closes.
  void hang_up();
  /// From now on it answers nothing and echoes nothing: a chip that has locked up.
  void go_silent();

  /// Waits until `done()` holds, at most `timeout`; whether it holds.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    enum class Kind { Text, Merged, Speed, CancelSpeed, Other } kind;
    std::uint8_t a = 0, b = 0;
  };
  using Clock = std::chrono::steady_clock;

  void run();
  void handle(const HostItem& item, Clock::time_point now);
  void handle_admin(const HostItem& item, Clock::time_point now);
  void enqueue(Entry e);
  void advance(Clock::time_point now);
  void finish_char();
  void cut_char();
  void answer(Bytes bytes, Clock::time_point now);
  void flush_answers(Clock::time_point now);
  void report_status_if_changed();
  Status current_status() const;
  Clock::duration char_time(const Entry& e) const;

  EmulatorOptions options_;
  std::string device_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master reads no hang-up before the host opens the device
  std::thread thread_;
  bool stop_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  HostParser parser_;
  std::vector<HostItem> received_;
  std::string sent_;
  std::vector<int> sent_speeds_;
  std::deque<Entry> buffer_;
  bool sending_ = false;
  Clock::time_point char_end_{};
  std::deque<std::pair<Clock::time_point, Bytes>> answers_;
  bool open_ = false;
  bool paused_ = false;
  bool break_in_ = false;
  bool key_down_ = false;
  int speed_ = 0;  // 0: from the pot
  int buffered_speed_ = 0;
  int pot_min_ = 5;
  int pot_ = 15;
  ModeRegister mode_ = ModeRegister::from_byte(0);
  std::size_t overflowed_ = 0;
  std::uint8_t last_status_ = 0xC0;
  Entry keying_{};  // the entry being keyed while sending_
  std::size_t xoff_reports_ = 0;
  std::size_t echoes_since_xoff_ = 0;
  bool xoff_told_ = false;
  std::size_t sent_into_xoff_ = 0;
  std::size_t cut_ = 0;
};

}  // namespace keyspark::winkeyer
