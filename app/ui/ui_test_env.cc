// The manual clock of the window tests.
#include <algorithm>

#include "ui/ui_test_env.h"

namespace keyspark::testing {

ManualClock::Handle ManualClock::start(int ms, std::function<void()> due) {
  const Handle h = next_++;
  const long long at = now_ms_ + std::max(ms, 0);
  queue_.emplace(std::make_pair(at, h), std::move(due));
  due_at_[h] = at;
  return h;
}

void ManualClock::stop(Handle h) {
  // A handle that has already run or been stopped is not found and changes nothing.
  if (auto it = due_at_.find(h); it != due_at_.end()) {
    queue_.erase({it->second, h});
    due_at_.erase(it);
  }
}

void ManualClock::advance(int ms) {
  const long long until = now_ms_ + std::max(ms, 0);
  while (!queue_.empty() && queue_.begin()->first.first <= until) {
    // The timer leaves both maps before it runs, so its callback may start or stop timers.
    auto node = queue_.extract(queue_.begin());
    due_at_.erase(node.key().second);
    // The callback sees its own due time: from 1000000, advance(50) runs a 20 ms timer at 1000020.
    now_ms_ = std::max(now_ms_, node.key().first);
    node.mapped()();
  }
  now_ms_ = until;
}

}  // namespace keyspark::testing
