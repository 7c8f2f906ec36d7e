// Doubles for the edge of the machine (serial port, named event) and a virtual clock, for tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "keyer_clock.h"
#include "serial_port.h"
#include "tx_event.h"

namespace keyspark::testing {

inline double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Virtual time for the transmit thread: every wait advances the clock instead of sleeping, so
/// timelines are exact. Actions scheduled with at() run on the transmit thread when time reaches
/// them, the way a user's command would arrive in the middle of a wait.
class VirtualClock : public KeyerClock {
 public:
  static constexpr double kStart = 1000.0;
  /// Every wait ends this much after its deadline, like a thread woken late.
  std::atomic<double> late{0.0};

  double now() override {
    std::function<void()> fn;
    double t;
    {
      std::lock_guard<std::mutex> g(mu_);
      t = t_;
      if (!read_actions_.empty() && read_actions_.begin()->first <= t_) {
        fn = std::move(read_actions_.begin()->second);
        read_actions_.erase(read_actions_.begin());
      }
    }
    if (fn) fn();
    return t;
  }
  void pause(ThreadEvent&, double rem) override { advance(rem + late); }
  void idle_wait(ThreadEvent& wake, double timeout) override {
    // Idle passes take no virtual work: let the test's own threads run meanwhile.
    std::this_thread::yield();
    if (!wake.is_set()) advance(timeout);
  }
  /// Time spent inside a call, as a slow driver call spends it.
  void spend(double dt) { advance(dt); }
  /// Runs `fn` when the clock reaches kStart + `t`.
  void at(double t, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    actions_.emplace(kStart + t, std::move(fn));
  }
  /// Runs `fn` at the first reading of the time at or after kStart + `t`: the moment a wait has
  /// found its deadline reached and the thread goes on to its next switch.
  void at_read(double t, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    read_actions_.emplace(kStart + t, std::move(fn));
  }

 private:
  // Stops at the first due action so that the thread reacts to it at once.
  void advance(double dt) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      const double target = t_ + dt;
      if (!actions_.empty() && actions_.begin()->first <= target) {
        t_ = std::max(t_, actions_.begin()->first);
        fn = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
      } else {
        t_ = target;
      }
    }
    if (fn) fn();
  }

  std::mutex mu_;
  double t_ = kStart;
  std::multimap<double, std::function<void()>> actions_;
  std::multimap<double, std::function<void()>> read_actions_;
};

/// One switch of a line: when, which line ("RTS" or "DTR"), and the level set.
struct LineChange {
  double t;
  std::string line;
  bool level;
};

/// A serial port that records every line switch with the time of a given clock, and fails on demand.
class RecordingPort : public SerialPort {
 public:
  explicit RecordingPort(std::function<double()> clock = steady_now) : clock_(std::move(clock)) {}

  void set_rts(bool level) override { record("RTS", level); }
  void set_dtr(bool level) override { record("DTR", level); }
  void probe() override {
    std::lock_guard<std::mutex> g(mu_);
    ++probes_;
    if (unplugged_) throw PortError(message_);
  }
  void close() noexcept override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  /// From now on every switch fails, after `ok_before` more successful ones; the port still
  /// answers a probe, like a driver that refuses the switch.
  void fail_after(int ok_before, std::string message = "device reports readiness to read but returned no data") {
    std::lock_guard<std::mutex> g(mu_);
    ok_left_ = ok_before;
    message_ = std::move(message);
  }
  /// The adapter is pulled out: every switch and every probe fails from now on.
  void unplug(std::string message = "Input/output error") {
    std::lock_guard<std::mutex> g(mu_);
    ok_left_ = 0;
    unplugged_ = true;
    message_ = std::move(message);
  }
  int probes() {
    std::lock_guard<std::mutex> g(mu_);
    return probes_;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  std::vector<LineChange> changes() {
    std::lock_guard<std::mutex> g(mu_);
    return changes_;
  }
  /// Changes of one line, levels only.
  std::vector<LineChange> changes_of(const std::string& line) {
    std::vector<LineChange> out;
    for (const auto& c : changes())
      if (c.line == line) out.push_back(c);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return changes_.size();
  }

 private:
  void record(const char* line, bool level) {
    std::lock_guard<std::mutex> g(mu_);
    if (ok_left_ >= 0 && ok_left_-- == 0) {
      ok_left_ = 0;
      throw PortError(message_);
    }
    changes_.push_back({clock_(), line, level});
  }

  std::function<double()> clock_;
  std::mutex mu_;
  std::vector<LineChange> changes_;
  int ok_left_ = -1;
  bool unplugged_ = false;
  int probes_ = 0;
  std::string message_;
  bool closed_ = false;
};

/// A port whose next switch, once armed, blocks inside the call until the test releases it, the
/// way a driver call can hang on a USB adapter that is being unplugged. Released with `fail`, that
/// switch and every later one throw, as on a port that has gone.
class GatedPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  void set_rts(bool level) override {
    gate();
    RecordingPort::set_rts(level);
  }
  void set_dtr(bool level) override {
    gate();
    RecordingPort::set_dtr(level);
  }
  void probe() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (gone_) throw PortError("port has gone");
    }
    RecordingPort::probe();
  }
  void arm() {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = true;
  }
  /// Waits until a switch is blocked in the gate; false after `timeout` seconds.
  bool wait_blocked(double timeout = 10.0) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(timeout), [this] { return blocked_; });
  }
  void release(bool fail) {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
      gone_ = fail;
    }
    cv_.notify_all();
  }
  /// The thread that was blocked in the gate.
  std::thread::id blocked_thread() {
    std::lock_guard<std::mutex> g(mu_);
    return blocked_thread_;
  }

 private:
  void gate() {
    std::unique_lock<std::mutex> g(mu_);
    if (armed_) {
      armed_ = false;
      blocked_ = true;
      blocked_thread_ = std::this_thread::get_id();
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
    }
    if (gone_) throw PortError("port has gone");
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, blocked_ = false, released_ = false, gone_ = false;
  std::thread::id blocked_thread_;
};

/// A port whose every switch takes `cost` seconds of a virtual clock, like a USB serial adapter
/// that delivers each line change only at its next latency tick.
class SlowPort : public RecordingPort {
 public:
  SlowPort(std::shared_ptr<VirtualClock> clock, double cost)
      : RecordingPort([clock] { return clock->now(); }), clock_(std::move(clock)), cost_(cost) {}
  void set_rts(bool level) override {
    clock_->spend(cost_);
    RecordingPort::set_rts(level);
  }
  void set_dtr(bool level) override {
    clock_->spend(cost_);
    RecordingPort::set_dtr(level);
  }

 private:
  std::shared_ptr<VirtualClock> clock_;
  double cost_;
};

/// A transmit event that records its state changes.
class RecordingTxEvent : public TxEvent {
 public:
  explicit RecordingTxEvent(std::function<double()> clock = steady_now) : clock_(std::move(clock)) {}
  void set(bool on) noexcept override {
    std::lock_guard<std::mutex> g(mu_);
    if (on == state_) return;
    state_ = on;
    changes_.push_back({clock_(), "tx", on});
  }
  void close() noexcept override {
    set(false);
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  std::vector<LineChange> changes() {
    std::lock_guard<std::mutex> g(mu_);
    return changes_;
  }
  bool closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  std::function<double()> clock_;
  std::mutex mu_;
  bool state_ = false;
  bool closed_ = false;
  std::vector<LineChange> changes_;
};

/// A transmit event whose next change to `state`, once armed (optionally only from one thread),
/// blocks until the test releases it: a point where the test can stop that thread between two
/// steps that take no lock.
class GatedTxEvent : public RecordingTxEvent {
 public:
  using RecordingTxEvent::RecordingTxEvent;
  void set(bool on) noexcept override {
    {
      std::unique_lock<std::mutex> g(mu_);
      if (armed_ && on == state_ && (only_from_ == std::thread::id() || only_from_ == std::this_thread::get_id())) {
        armed_ = false;
        blocked_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return released_; });
      }
    }
    RecordingTxEvent::set(on);
  }
  void arm(bool state, std::thread::id only_from = {}) {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = true;
    state_ = state;
    only_from_ = only_from;
  }
  bool wait_blocked(double timeout = 10.0) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(timeout), [this] { return blocked_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, state_ = false, blocked_ = false, released_ = false;
  std::thread::id only_from_;
};

/// The letters keyed on a line, read back from its switches: elements one unit apart belong to
/// one letter, a longer gap starts the next. Exact in virtual time.
inline std::u32string decode_letters(const std::vector<LineChange>& changes, double unit) {
  std::map<std::string, char32_t, std::less<>> by_pattern;
  for (const auto& e : MORSE) by_pattern.emplace(e.pattern, e.ch);
  std::u32string out;
  std::string pattern;
  auto flush = [&] {
    if (pattern.empty()) return;
    const auto it = by_pattern.find(pattern);
    out += it == by_pattern.end() ? U'\uFFFD' : it->second;
    pattern.clear();
  };
  bool down = false;
  double down_at = 0, up_at = -1e9;
  for (const auto& c : changes) {
    if (c.level && !down) {
      if (c.t - up_at > 1.5 * unit) flush();
      down_at = c.t;
    }
    if (!c.level && down) {
      pattern += c.t - down_at < 2 * unit ? '.' : '-';
      up_at = c.t;
    }
    down = c.level;
  }
  flush();
  return out;
}

}  // namespace keyspark::testing
