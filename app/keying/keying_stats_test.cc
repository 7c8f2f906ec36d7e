// Switch delay and timing error of the keyed edges: the statistics, the ring the transmit thread
// fills, and what a slow adapter does to them at high and low speed.
#include "keying_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "keyer.h"
#include "test_doubles.h"

namespace keyspark {
namespace {

using testing::SlowPort;
using testing::VirtualClock;

// A sample whose switch starts `late` after its due time and takes `delay`.
SwitchSample sample(double due, double late, double delay, bool down = true) {
  return {due, due + late, due + late + delay, down};
}

TEST(SwitchStats, PercentilesMaxAndHistogramOfATable) {
  struct Case {
    const char* what;
    std::vector<double> delays;  // ms
    double p50, p99, max;        // ms
    std::vector<std::size_t> histogram;  // 1 ms bins, 4 of them
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, 0, {0, 0, 0, 0}},
      {"one", {2.5}, 2.5, 2.5, 2.5, {0, 0, 1, 0}},
      {"even split", {0.5, 0.5, 1.5, 1.5}, 0.5, 1.5, 1.5, {2, 2, 0, 0}},
      // 99 fast switches and one of 16 ms, the latency timer's tick: p99 stays fast, max does not;
      // the last bin takes everything beyond the scale.
      {"one slow in a hundred", [] {
         std::vector<double> v(99, 0.2);
         v.push_back(16.0);
         return v;
       }(), 0.2, 0.2, 16.0, {99, 0, 0, 1}},
      {"two slow in a hundred", [] {
         std::vector<double> v(98, 0.2);
         v.push_back(16.0);
         v.push_back(3.0);
         return v;
       }(), 0.2, 3.0, 16.0, {98, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SwitchSample> samples;
    double due = 10.0;
    for (const double d : c.delays) {
      samples.push_back(sample(due, 0.0, d / 1000.0));
      due += 0.05;
    }
    // Newest first: the statistics must not depend on the order.
    std::reverse(samples.begin(), samples.end());
    const SwitchStats s = switch_stats(samples, 0.001, 4);
    EXPECT_EQ(s.delay.n, c.delays.size());
    EXPECT_NEAR(s.delay.p50 * 1000, c.p50, 1e-9);
    EXPECT_NEAR(s.delay.p99 * 1000, c.p99, 1e-9);
    EXPECT_NEAR(s.delay.max * 1000, c.max, 1e-9);
    EXPECT_EQ(s.delay.histogram, c.histogram);
    EXPECT_NEAR(s.error.max, 0.0, 1e-12);
  }
}

TEST(SwitchStats, TimingErrorIsStartMinusDueAndEarlyCountsInTheFirstBin) {
  const std::vector<SwitchSample> samples = {sample(1.0, 0.004, 0.001), sample(2.0, -0.002, 0.001),
                                             sample(3.0, 0.0005, 0.001)};
  const SwitchStats s = switch_stats(samples, 0.001, 5);
  EXPECT_NEAR(s.error.p50, 0.0005, 1e-12);
  EXPECT_NEAR(s.error.max, 0.004, 1e-12);
  EXPECT_EQ(s.error.histogram, (std::vector<std::size_t>{2, 0, 0, 0, 1}));
  EXPECT_NEAR(s.delay.p99, 0.001, 1e-12);
}

TEST(SwitchStats, TooSlowAboveATenthOfADot) {
  EXPECT_TRUE(switch_too_slow(0.003, 0.020));    // 60 WPM
  EXPECT_FALSE(switch_too_slow(0.002, 0.020));   // exactly a tenth is still fine
  EXPECT_FALSE(switch_too_slow(0.003, 0.120));   // 10 WPM
  EXPECT_FALSE(switch_too_slow(0.003, 0.0));     // no speed known
}

TEST(KeyingStatsRing, KeepsTheLastSamplesInOrderAndReadsOnlyNewOnes) {
  KeyingStats ring;
  const std::size_t total = KeyingStats::kCapacity + 100;
  for (std::size_t i = 0; i < total; ++i) ring.record(sample(static_cast<double>(i), 0, 0.001, i % 2 == 0));
  std::uint64_t next = 0;
  const auto all = ring.read(0, &next);
  ASSERT_EQ(all.size(), KeyingStats::kCapacity);
  EXPECT_EQ(next, total);
  EXPECT_EQ(all.front().due, 100.0);
  EXPECT_EQ(all.back().due, static_cast<double>(total - 1));
  EXPECT_FALSE(all.back().down);  // total - 1 is odd
  EXPECT_TRUE(ring.read(next).empty());
  ring.record(sample(1e6, 0, 0.002));
  const auto fresh = ring.read(next, &next);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].due, 1e6);
  EXPECT_EQ(next, total + 1);
}

TEST(KeyingStatsRing, AReaderBesideTheWriterSeesOnlyWholeSamples) {
  // Each sample is written with its fields tied together; a torn copy would break the tie.
  KeyingStats ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      const double d = i;
      ring.record({d, d + 1, d + 3, i % 2 == 1});
    }
    done = true;
  });
  std::size_t seen = 0, torn = 0;
  double last_due = -1;
  while (!done) {
    for (const SwitchSample& s : ring.read(0)) {
      const bool whole = s.start == s.due + 1 && s.ret == s.due + 3 && s.down == (static_cast<long>(s.due) % 2 == 1);
      torn += !whole;
      ++seen;
    }
  }
  writer.join();
  for (const SwitchSample& s : ring.read(0)) {
    EXPECT_GT(s.due, last_due);
    last_due = s.due;
  }
  EXPECT_EQ(torn, 0u) << "of " << seen;
  EXPECT_EQ(last_due, 199999.0);
}

// A keyer at `wpm` on a port whose switches take 3 ms of virtual time keys "PARIS PARIS".
SwitchStats keyed_on_slow_port(int wpm, double* dot) {
  auto clock = std::make_shared<VirtualClock>();
  EventQueue events;
  Keyer keyer(events, clock, std::make_unique<testing::RecordingTxEvent>([clock] { return clock->now(); }));
  auto port = std::make_shared<SlowPort>(clock, 0.003);
  keyer.set_speed(wpm * 5);
  keyer.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
  keyer.append(U"PARIS PARIS");
  keyer.start();
  int states = 0;
  while (states < 2) {
    auto e = events.get(10.0);
    if (!e) {
      ADD_FAILURE() << "no event within 10 s";
      break;
    }
    states += std::holds_alternative<ev::State>(*e);
  }
  keyer.stop();
  EXPECT_TRUE(keyer.join(10.0));
  *dot = keyer.timing().uc;
  const auto samples = keyer.keying_stats().read(0);
  // PARIS: 14 elements, each a key-down and a key-up; twice.
  EXPECT_EQ(samples.size(), 2u * 2 * 14);
  // Every key-down on the line is an element's; the releases around the text are no elements.
  const auto downs = [](const auto& v, auto level) { return std::count_if(v.begin(), v.end(), level); };
  EXPECT_EQ(downs(samples, [](const SwitchSample& s) { return s.down; }), 28);
  EXPECT_EQ(downs(port->changes_of("RTS"), [](const testing::LineChange& c) { return c.level; }), 28);
  return switch_stats(samples, 0.001, 20);
}

TEST(KeyingStatsOnAKeyer, ASlowAdapterWarnsAtSixtyWpmAndNotAtTen) {
  struct Case {
    int wpm;
    double dot;
    bool warn;
  };
  for (const Case c : {Case{60, 0.020, true}, Case{10, 0.120, false}}) {
    SCOPED_TRACE(c.wpm);
    double dot = 0;
    const SwitchStats s = keyed_on_slow_port(c.wpm, &dot);
    EXPECT_NEAR(dot, c.dot, 1e-9);
    EXPECT_NEAR(s.delay.p50, 0.003, 1e-9);
    EXPECT_NEAR(s.delay.p99, 0.003, 1e-9);
    EXPECT_NEAR(s.delay.max, 0.003, 1e-9);
    EXPECT_EQ(s.delay.histogram[3], s.delay.n);
    // Deadlines are absolute: the time lost in the driver does not push the next edge late.
    EXPECT_NEAR(s.error.max, 0.0, 1e-9);
    EXPECT_EQ(switch_too_slow(s.delay.p99, dot), c.warn);
  }
}

}  // namespace
}  // namespace keyspark
