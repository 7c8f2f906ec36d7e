// The transmit thread's reaction to hold, clear and stop on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "keyer.h"
#include "test_doubles.h"

namespace keyspark {
namespace {

using testing::RecordingPort;
using testing::steady_now;

// Generous for sanitizer builds on a loaded machine; a thread that waited for its element to end
// would take hundreds of milliseconds.
constexpr double kReaction = 0.05;

template <class Pred>
bool wait_for(Pred pred, double timeout = 5.0) {
  const double end = steady_now() + timeout;
  while (!pred()) {
    if (steady_now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool line_is(RecordingPort& p, const char* line, bool level) {
  const auto c = p.changes_of(line);
  return !c.empty() && c.back().level == level;
}

class KeyerRealTime : public ::testing::Test {
 protected:
  void SetUp() override {
    keyer.set_speed(25);  // a dash lasts 0.72 s
    keyer.set_timing(50, 300, 300);
    keyer.set_port(port, "RTS", false, port, "DTR", false, true, false);
    keyer.start();
  }
  /// Next event, failing the test if none comes within `timeout`.
  Event next(double timeout = 5.0) {
    auto e = events.get(timeout);
    if (!e) {
      ADD_FAILURE() << "no event";
      return ev::State{};
    }
    return *e;
  }
  std::string next_kind(double timeout = 5.0) { return event_kind(next(timeout)); }
  /// Appends `text` and returns 100 ms into its first key-down (on `line`), the time of a command.
  void append_and_wait_into(const std::u32string& text, const char* line = "RTS") {
    keyer.append(text);
    ASSERT_TRUE(wait_for([&] { return line_is(*port, line, true); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EventQueue events;
  Keyer keyer{events};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
};

TEST_F(KeyerRealTime, HoldDuringADashPutsTheCharacterBackAndResumeSendsItWhole) {
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"TE"));
  const double t_hold = steady_now();
  keyer.hold();
  const double t_returned = steady_now();
  // hold() itself puts key and PTT up, before it returns.
  for (const char* line : {"RTS", "DTR"}) {
    bool released = false;
    for (const auto& c : port->changes_of(line)) {
      if (c.t >= t_hold && c.t <= t_returned && !c.level) released = true;
    }
    EXPECT_TRUE(released) << line;
  }

  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  const Event back = next(1.0);
  ASSERT_TRUE(std::holds_alternative<ev::Back>(back));
  EXPECT_EQ(std::get<ev::Back>(back).cg, 0u);
  EXPECT_LT(steady_now() - t_hold, kReaction);
  {
    std::lock_guard<std::mutex> g(keyer.lock);
    EXPECT_EQ(std::u32string(keyer.buf.begin(), keyer.buf.end()), U"TE");
    EXPECT_EQ(keyer.taken, 0u);
  }
  const std::size_t n = port->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(port->count(), n) << "nothing switches while held";

  keyer.resume();
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  EXPECT_EQ(next_kind(2.0), "sent");
  // The new transmission has a new lead, and T is keyed whole: one dash of 0.72 s.
  const auto ptt = port->changes_of("DTR");
  const auto key = port->changes_of("RTS");
  ASSERT_GE(ptt.size(), 2u);
  ASSERT_GE(key.size(), 2u);
  const auto& ptt_on = ptt.back();
  const auto& down = key[key.size() - 2];
  const auto& up = key.back();
  EXPECT_TRUE(ptt_on.level);
  EXPECT_TRUE(down.level);
  EXPECT_NEAR(down.t - ptt_on.t, 0.05, 0.02);
  EXPECT_NEAR(up.t - down.t, 0.72, 0.02);
  keyer.clear();
}

TEST_F(KeyerRealTime, ClearDuringADashDropsTheText) {
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"TTT"));
  const double t_clear = steady_now();
  keyer.clear();
  EXPECT_TRUE(line_is(*port, "RTS", false));
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  const Event back = next(1.0);
  ASSERT_TRUE(std::holds_alternative<ev::Back>(back));
  EXPECT_EQ(std::get<ev::Back>(back).cg, 0u) << "the old clear generation";
  EXPECT_LT(steady_now() - t_clear, kReaction);
  EXPECT_EQ(keyer.clear_gen, 1u);
  {
    std::lock_guard<std::mutex> g(keyer.lock);
    EXPECT_TRUE(keyer.buf.empty());
    EXPECT_EQ(keyer.taken, 0u);
  }
  keyer.set_speed(400);
  keyer.append(U"E");
  EXPECT_EQ(next_kind(), "state");
  const Event start = next();
  ASSERT_TRUE(std::holds_alternative<ev::Start>(start));
  EXPECT_EQ(std::get<ev::Start>(start).cg, 1u);
  EXPECT_EQ(next_kind(), "sent");
}

TEST_F(KeyerRealTime, HoldDuringThePttLeadKeysNothing) {
  keyer.set_timing(1000, 300, 300);
  ASSERT_NO_FATAL_FAILURE(append_and_wait_into(U"E", "DTR"));  // the lead lasts 1 s
  const double t_hold = steady_now();
  keyer.hold();
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(1.0), "back");
  EXPECT_LT(steady_now() - t_hold, kReaction);
  for (const auto& c : port->changes_of("RTS")) EXPECT_FALSE(c.level);
  EXPECT_TRUE(line_is(*port, "DTR", false));
  EXPECT_EQ(keyer.pending(), 1u);
}

TEST_F(KeyerRealTime, StopDuringAWordGapEndsTheThreadAtOnce) {
  keyer.append(U"E E");
  EXPECT_EQ(next_kind(), "state");
  EXPECT_EQ(next_kind(), "start");
  EXPECT_EQ(next_kind(), "sent");
  EXPECT_EQ(next_kind(), "sent");  // the space: its 1.68 s gap has begun
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double t_stop = steady_now();
  keyer.stop();
  EXPECT_TRUE(keyer.join(1.0));
  EXPECT_LT(steady_now() - t_stop, kReaction);
  EXPECT_TRUE(line_is(*port, "RTS", false));
  EXPECT_TRUE(line_is(*port, "DTR", false));
  EXPECT_FALSE(keyer.busy);
}

// Once hold() has returned, no key-down of the interrupted text may follow, however the two threads
// interleave.
TEST_F(KeyerRealTime, NoKeyDownAfterHoldReturns) {
  keyer.set_speed(400);
  keyer.set_timing(0, 0, 300);
  const unsigned seed = 20261215;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 15000);
  std::vector<std::pair<std::size_t, std::size_t>> held_windows;
  for (int i = 0; i < 60; ++i) {
    keyer.append(U"EEEEETTTTT");
    keyer.resume();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    keyer.hold();
    const std::size_t from = port->count();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng) / 5));
    held_windows.emplace_back(from, port->count());
  }
  keyer.clear();
  const auto changes = port->changes();
  for (auto [from, to] : held_windows) {
    for (std::size_t i = from; i < to; ++i) EXPECT_FALSE(changes[i].level) << "change " << i << " on " << changes[i].line;
  }
}

}  // namespace
}  // namespace keyspark
