// Reading keyed timelines back in tests: intervals of a line in virtual time, and event kinds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/events.h"
#include "test_doubles.h"

namespace keyspark::testing {

/// (down, up) times of a line relative to the virtual start.
using Intervals = std::vector<std::pair<double, double>>;

inline Intervals intervals(const std::vector<LineChange>& changes) {
  Intervals out;
  bool down = false;
  double since = 0;
  for (const auto& c : changes) {
    if (c.level && !down) since = c.t - VirtualClock::kStart;
    if (!c.level && down) out.emplace_back(since, c.t - VirtualClock::kStart);
    down = c.level;
  }
  return out;
}

inline void expect_intervals(const Intervals& got, const Intervals& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << "key down #" << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << "key up #" << i;
  }
}

inline std::vector<std::string> kinds(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(event_kind(e));
  return out;
}

}  // namespace keyspark::testing
