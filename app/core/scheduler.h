// Timers and the time of day of the user-interface thread, as a seam: the window gives Tk's
// timers, tests a manual clock that they advance instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace keyspark {

/// Delayed calls on the user-interface thread and its monotonic time in seconds.
class Scheduler {
 public:
  using Id = std::uint64_t;
  virtual ~Scheduler() = default;
  /// Runs `fn` once after `ms` milliseconds on the user-interface thread; the id cancels it.
  virtual Id after(int ms, std::function<void()> fn) = 0;
  /// Cancels a pending call (a finished or unknown id is fine) and sets `id` to 0.
  virtual void cancel(Id& id) = 0;
  virtual bool pending(Id id) const = 0;
  /// Seconds on a monotonic clock.
  virtual double now() const = 0;
};

/// Time that moves only when told: due calls run in order of their time, then of their scheduling.
class ManualScheduler : public Scheduler {
 public:
  Id after(int ms, std::function<void()> fn) override {
    const Id id = next_++;
    due_.emplace(std::pair{now_ms_ + (ms < 0 ? 0 : ms), id}, std::move(fn));
    return id;
  }
  void cancel(Id& id) override {
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first.second == id) {
        due_.erase(it);
        break;
      }
    }
    id = 0;
  }
  bool pending(Id id) const override {
    for (const auto& [key, fn] : due_) {
      if (key.second == id) return true;
    }
    return false;
  }
  double now() const override { return static_cast<double>(now_ms_) / 1000.0; }
  /// Moves the time `ms` milliseconds on, running every call that falls due on the way.
  void advance(long long ms) {
    const long long end = now_ms_ + ms;
    while (!due_.empty() && due_.begin()->first.first <= end) {
      auto node = due_.extract(due_.begin());
      now_ms_ = node.key().first;
      node.mapped()();
    }
    now_ms_ = end;
  }

 private:
  // Starts well away from zero, where "never" often lives.
  long long now_ms_ = 1'000'000;
  Id next_ = 1;
  std::map<std::pair<long long, Id>, std::function<void()>> due_;
};

}  // namespace keyspark
