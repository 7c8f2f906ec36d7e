// The keyed timeline in virtual time: exact element and gap lengths, prosign runs, PTT, limits.
#include "keyer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morse/alphabet.h"
#include "test_doubles.h"
#include "timeline_test_support.h"

namespace keyspark {
namespace {

using testing::LineChange;
using testing::RecordingPort;
using testing::RecordingTxEvent;
using testing::GatedTxEvent;
using testing::VirtualClock;
using testing::Intervals;
using testing::intervals;
using testing::expect_intervals;
using testing::kinds;


/// A keying picture in units: '=' key down, '_' key up, one unit per character.
Intervals picture(const std::string& p, double unit) {
  Intervals out;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '_') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < p.size() && p[j] == '=') ++j;
    out.emplace_back(i * unit, j * unit);
    i = j;
  }
  return out;
}

/// A letter's pattern as a picture, with the one-unit gaps inside it.
std::string sign(char32_t ch) {
  std::string out;
  const std::string_view pattern = *morse_pattern(ch);
  for (char e : pattern) out += std::string(e == '.' ? "=" : "===") + "_";
  out.pop_back();
  return out;
}

class KeyerTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<VirtualClock>();
    while (events.get_nowait()) {
    }
    auto clock_fn = [c = clock] { return c->now(); };
    auto t = std::make_unique<RecordingTxEvent>(clock_fn);
    tx = t.get();
    keyer = std::make_unique<Keyer>(events, clock, std::move(t));
    port = std::make_shared<RecordingPort>(clock_fn);
  }
  void TearDown() override { keyer->stop(); }

  /// Keying on RTS, PTT (when enabled) on DTR of the same port.
  void connect(bool ptt) { keyer->set_port(port, Line::rts, false, ptt ? port : nullptr, Line::dtr, false, ptt); }

  /// Runs the thread until `done` says so, then stops it; returns every event posted.
  template <class Done>
  std::vector<Event> run_until(Done done) {
    std::vector<Event> got;
    keyer->start();
    while (!done(got)) {
      auto e = events.get(10.0);
      if (!e) {
        ADD_FAILURE() << "no event within 10 s";
        break;
      }
      got.push_back(*e);
    }
    keyer->stop();
    EXPECT_TRUE(keyer->join(10.0));
    return got;
  }
  /// Until the thread reports an error, or the virtual clock has passed `until` seconds without one.
  std::vector<Event> run_until_error(double until) {
    std::vector<Event> got;
    keyer->start();
    while (got.empty() || !std::holds_alternative<ev::Error>(got.back())) {
      if (auto e = events.get(0.01)) {
        got.push_back(*e);
      } else if (clock->now() > VirtualClock::kStart + until) {
        break;
      }
    }
    keyer->stop();
    EXPECT_TRUE(keyer->join(10.0));
    return got;
  }
  /// Until the transmission has ended: by default the second ("state").
  std::vector<Event> run_to_end(int states = 2) {
    return run_until([states](const std::vector<Event>& got) {
      int n = 0;
      for (const auto& e : got) n += std::holds_alternative<ev::State>(e);
      return n == states;
    });
  }

  std::shared_ptr<VirtualClock> clock;
  EventQueue events;
  RecordingTxEvent* tx = nullptr;
  std::unique_ptr<Keyer> keyer;
  std::shared_ptr<RecordingPort> port;
};

TEST_F(KeyerTimeline, TwoLettersAndAWordGap) {
  connect(false);
  keyer->append(U"E E");
  const auto got = run_to_end();
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "sent", "start", "sent", "state"}));
  for (const auto& e : got) {
    if (auto* s = std::get_if<ev::Sent>(&e)) {
      EXPECT_EQ(s->cg, 0u);
    }
  }
  expect_intervals(intervals(port->changes_of("RTS")), picture("=_______=", 0.1));
  EXPECT_TRUE(port->changes_of("DTR").empty());
  // The transmit event covers the whole transmission: from the first character to the end of the
  // tail, which counts from the end of the last letter gap (0.9 + 0.3 s).
  const auto txc = tx->changes();
  ASSERT_EQ(txc.size(), 2u);
  EXPECT_NEAR(txc[0].t - VirtualClock::kStart, 0.0, 1e-9);
  EXPECT_GE(txc[1].t - VirtualClock::kStart, 1.2 + 0.3 - 1e-9);
  EXPECT_LE(txc[1].t - VirtualClock::kStart, 1.2 + 0.3 + 0.005 + 1e-9);
  EXPECT_TRUE(tx->closed());
}

TEST_F(KeyerTimeline, ProsignRunsAndSkippedCharacters) {
  const std::string L = "___", W = "_______";
  struct Case {
    std::u32string text;
    std::string keyed;
  };
  const Case cases[] = {
      {U"<HH>", "=_=_=_=_=_=_=_="},
      {U"<SOS>", sign('S') + "_" + sign('O') + "_" + sign('S')},
      // The run ends by itself after four letters; E follows a normal letter gap.
      {U"<ABCDE>", sign('A') + "_" + sign('B') + "_" + sign('C') + "_" + sign('D') + L + sign('E')},
      // A space ends the run: the word gap comes first (nothing keyed before it), then two letters.
      {U"< SK>", W + sign('S') + L + sign('K')},
      {U"S>K", sign('S') + L + sign('K')},
      {U"Sa\u00DFK", sign('S') + L + sign('K')},
      {U"S\nK", sign('S') + W + sign('K')},
      {U"<SK>E", sign('S') + "_" + sign('K') + L + sign('E')},
      {U"<SK> E", sign('S') + "_" + sign('K') + W + sign('E')},
  };
  for (const auto& c : cases) {
    SetUp();
    connect(false);
    keyer->append(c.text);
    const auto got = run_to_end();
    int sent = 0;
    for (const auto& e : got) sent += std::holds_alternative<ev::Sent>(e);
    EXPECT_EQ(sent, static_cast<int>(c.text.size())) << "every character is reported as sent";
    SCOPED_TRACE(c.keyed);
    expect_intervals(intervals(port->changes_of("RTS")), picture(c.keyed, 0.1));
    TearDown();
  }
}

TEST_F(KeyerTimeline, FarnsworthStretchesOnlyTheGaps) {
  keyer->set_speed(60, 20);
  const double uc = 0.06, ug = 3.14 / 19;
  connect(false);
  keyer->append(U"PARIS PARIS");
  run_to_end();
  const auto iv = intervals(port->changes_of("RTS"));
  ASSERT_EQ(iv.size(), 2 * 14u);
  EXPECT_NEAR(iv[0].second - iv[0].first, uc, 1e-9);           // P starts with a dot
  EXPECT_NEAR(iv[1].second - iv[1].first, 3 * uc, 1e-9);       // then a dash
  EXPECT_NEAR(iv[4].first - iv[3].second, 3 * ug, 1e-9);       // letter gap P to A
  EXPECT_NEAR(iv[14].first, 5.0, 1e-9);                        // PARIS plus its word gap: 5 s
  EXPECT_NEAR(iv[14].first - iv[13].second, 7 * ug, 1e-9);     // word gap
}

// Weight, dah ratio and compensation: every mark starts where the dah length puts it, and only its
// key-up moves; the gap after a mark keeps at least a tenth of an element unit.
TEST_F(KeyerTimeline, WeightRatioAndCompensationShapeTheMarks) {
  struct Case {
    const char* name;
    int lpm, weight;
    double ratio;
    int comp_ms;
    std::u32string text;
    Intervals keyed;
  };
  const Case cases[] = {
      // 60 %: dot 1.2, dah 3.2, element gap 0.8 units; the letter and word gaps 0.2 shorter too.
      {"weight 60", 60, 60, 3.0, 0, U"AE E", {{0.0, 0.12}, {0.2, 0.52}, {0.8, 0.92}, {1.6, 1.72}}},
      {"weight 25", 60, 25, 3.0, 0, U"AE", {{0.0, 0.05}, {0.2, 0.45}, {0.8, 0.85}}},
      // A dah of 4 units; the element unit stays, so the letter after it starts a unit later.
      {"ratio 4.0", 60, 50, 4.0, 0, U"AE", {{0.0, 0.1}, {0.2, 0.6}, {0.9, 1.0}}},
      {"ratio 2.5", 60, 50, 2.5, 0, U"TE", {{0.0, 0.25}, {0.55, 0.65}}},
      {"compensation 5 ms", 60, 50, 3.0, 5, U"AE", {{0.0, 0.105}, {0.2, 0.505}, {0.8, 0.905}}},
      {"all three", 60, 60, 4.0, 5, U"AE", {{0.0, 0.125}, {0.2, 0.625}, {0.9, 1.025}}},
      // 400 LPM: a unit of 15 ms, 22.5 ms longer marks. The element gap keeps 1.5 ms; the letter
      // gap (45 ms) has room for the whole lengthening.
      {"gap kept at a tenth of a unit", 400, 75, 3.0, 15, U"IE", {{0.0, 0.0285}, {0.03, 0.0675}, {0.09, 0.1275}}},
      // Inside a prosign run the gap after a letter is one unit, and kept as the element gap is;
      // the closing bracket makes it up to a letter gap, with room for the whole lengthening.
      {"prosign run", 400, 75, 3.0, 15, U"<II>E",
       {{0.0, 0.0285}, {0.03, 0.0585}, {0.06, 0.0885}, {0.09, 0.1185}, {0.15, 0.1875}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    keyer->set_speed(c.lpm);
    keyer->set_shape(c.weight, c.ratio, c.comp_ms);
    connect(false);
    keyer->append(c.text);
    run_to_end();
    expect_intervals(intervals(port->changes_of("RTS")), c.keyed);
    TearDown();
  }
}

// PARIS stays 50 units at any weight and compensation; a longer dah lengthens it by the word's
// four dahs: 54 units at 4.0, 48 at 2.5.
TEST_F(KeyerTimeline, ParisTakesFourMoreUnitsPerUnitOfDahRatio) {
  struct Case {
    int weight;
    double ratio;
    int comp_ms;
    double units;
  };
  for (const Case& c : {Case{50, 3.0, 0, 50}, Case{70, 3.0, 10, 50}, Case{50, 4.0, 0, 54}, Case{30, 2.5, 3, 48}}) {
    SCOPED_TRACE(c.ratio);
    SetUp();
    keyer->set_shape(c.weight, c.ratio, c.comp_ms);
    connect(false);
    keyer->append(U"PARIS PARIS");
    run_to_end();
    const auto iv = intervals(port->changes_of("RTS"));
    ASSERT_EQ(iv.size(), 2 * 14u);
    EXPECT_NEAR(iv[14].first, c.units * 0.1, 1e-9);
    TearDown();
  }
}

// Set back to 50 %, 3.0 and 0 ms, the line is keyed to the very same instants as by a keyer that
// was never given a shape.
TEST_F(KeyerTimeline, TheDefaultShapeKeysExactlyThePlainTimeline) {
  const std::u32string text = U"CQ DE <SK> 73 PARIS";
  connect(false);
  keyer->append(text);
  run_to_end();
  // Transitions only: the release at the end switches a line that is up already, at a time the
  // test's own pace decides.
  const Intervals plain = intervals(port->changes_of("RTS"));
  ASSERT_FALSE(plain.empty());
  for (int farns : {0, 25}) {
    SCOPED_TRACE(farns);
    TearDown();
    SetUp();
    keyer->set_speed(LPM_DEFAULT, farns);
    keyer->set_shape(65, 4.2, 7);
    keyer->set_shape(50, 3.0, 0);
    connect(false);
    keyer->append(text);
    run_to_end();
    const Intervals shaped = intervals(port->changes_of("RTS"));
    ASSERT_EQ(shaped.size(), plain.size());
    if (farns == 0) {
      for (std::size_t i = 0; i < plain.size(); ++i) {
        // The same doubles, not only close ones.
        EXPECT_EQ(shaped[i].first, plain[i].first) << i;
        EXPECT_EQ(shaped[i].second, plain[i].second) << i;
      }
    } else {
      // With Farnsworth the marks are still the plain ones: whole units of the character speed.
      const double uc = 1.2 / 25;
      for (const auto& [down, up] : shaped) {
        const double units = (up - down) / uc;
        EXPECT_TRUE(std::fabs(units - 1) < 1e-9 || std::fabs(units - 3) < 1e-9) << units;
      }
    }
  }
}

// A wait that ends late delays that edge only; the following deadlines stay on the ideal timeline.
TEST_F(KeyerTimeline, LateWakeUpsDoNotAccumulate) {
  clock->late = 0.0007;
  connect(false);
  std::u32string text;
  for (int i = 0; i < 50; ++i) text += U"EI<SK>a ";
  keyer->append(text);
  run_to_end();
  const auto iv = intervals(port->changes_of("RTS"));
  std::string keyed;
  for (int i = 0; i < 50; ++i) keyed += sign('E') + "___" + sign('I') + "___" + sign('S') + "_" + sign('K') + "_______";
  const Intervals want = picture(keyed, 0.1);
  ASSERT_EQ(iv.size(), want.size());
  for (std::size_t i = 0; i < iv.size(); ++i) {
    EXPECT_GE(iv[i].first - want[i].first, -1e-9) << i;
    EXPECT_LE(iv[i].first - want[i].first, 0.0007 + 1e-9) << i;
  }
}

TEST_F(KeyerTimeline, PttLeadAndTail) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  keyer->append(U"E");
  const auto got = run_to_end();
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "state"}));
  const auto ptt = intervals(port->changes_of("DTR"));
  ASSERT_EQ(ptt.size(), 1u);
  EXPECT_NEAR(ptt[0].first, 0.0, 1e-9);
  // E is keyed from 0.05 to 0.15, its letter gap ends at 0.45; the tail counts from there.
  EXPECT_GE(ptt[0].second, 0.45 + 0.3 - 1e-9);
  EXPECT_LE(ptt[0].second, 0.45 + 0.3 + 0.005 + 1e-9);
  expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.15}});
}

TEST_F(KeyerTimeline, TextAppendedDuringTheTailContinuesTheTransmission) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  keyer->append(U"E");
  clock->at(0.6, [this] { keyer->append(U"E"); });
  const auto got = run_to_end();
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "start", "sent", "state"}));
  const auto ptt = intervals(port->changes_of("DTR"));
  ASSERT_EQ(ptt.size(), 1u) << "PTT stays on: no new lead";
  expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.15}, {0.6, 0.7}});
  EXPECT_GE(ptt[0].second, 1.0 + 0.3 - 1e-9);
  EXPECT_LE(ptt[0].second, 1.0 + 0.3 + 0.005 + 1e-9);
}

// A closing bracket outside a run, arriving during the tail, must not leave an old deadline behind.
TEST_F(KeyerTimeline, BracketAppendedDuringTheTailKeepsFullElements) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  keyer->append(U"E");
  clock->at(0.6, [this] { keyer->append(U">E"); });
  run_to_end();
  expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.15}, {0.6, 0.7}});
}

// Changing ports in the middle of a character: the old port is left with nothing switched on, and
// the character is sent again whole on the new one, after a new lead.
TEST_F(KeyerTimeline, PortChangeInTheMiddleOfACharacter) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  auto fresh = std::make_shared<RecordingPort>([c = clock] { return c->now(); });
  keyer->append(U"T");
  clock->at(0.2, [this, fresh] { keyer->set_port(fresh, Line::rts, false, fresh, Line::dtr, false, true); });
  const auto got = run_to_end(3);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "back", "state", "start", "sent", "state"}));
  EXPECT_FALSE(port->changes_of("RTS").back().level);
  EXPECT_FALSE(port->changes_of("DTR").back().level);
  expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.2}});
  expect_intervals(intervals(fresh->changes_of("RTS")), {{0.25, 0.55}});
  const auto ptt = intervals(fresh->changes_of("DTR"));
  ASSERT_EQ(ptt.size(), 1u);
  EXPECT_NEAR(ptt[0].first, 0.2, 1e-9);
}

TEST_F(KeyerTimeline, TransmitTimeLimitHoldsTheKeyer) {
  keyer->set_timing(50, 300, 10);
  connect(true);
  std::u32string text;
  for (int i = 0; i < 4; ++i) text += U"PARIS ";
  keyer->append(text);
  const auto got = run_until([](const std::vector<Event>& g) {
    return !g.empty() && std::holds_alternative<ev::Timeout>(g.back());
  });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::string(event_kind(got[got.size() - 2])), "back");
  EXPECT_DOUBLE_EQ(std::get<ev::Timeout>(got.back()).limit, 10.0);
  // Two words (10 s plus the lead) went out; the first character taken after 10 s is back in front.
  int sent = 0;
  for (const auto& e : got) sent += std::holds_alternative<ev::Sent>(e);
  EXPECT_EQ(sent, 12);
  EXPECT_TRUE(keyer->held());
  EXPECT_FALSE(keyer->busy());
  EXPECT_FALSE(keyer->ptt_on());
  const KeyerBuffer b = keyer->buffer();
  EXPECT_EQ(b.text, U"PARIS PARIS ");
  EXPECT_EQ(b.taken, 12u);
  EXPECT_FALSE(port->changes_of("DTR").back().level);
  EXPECT_FALSE(port->changes_of("RTS").back().level);
  EXPECT_FALSE(tx->changes().back().level);
}

TEST_F(KeyerTimeline, NoLimitWhenZero) {
  keyer->set_timing(0, 0, 0);
  keyer->set_speed(400);
  connect(false);
  std::u32string text;
  for (int i = 0; i < 400; ++i) text += U"PARIS ";  // 6 minutes at 400 LPM: past the default limit
  keyer->append(text);
  const auto got = run_to_end();
  int sent = 0;
  for (const auto& e : got) {
    sent += std::holds_alternative<ev::Sent>(e);
    EXPECT_FALSE(std::holds_alternative<ev::Timeout>(e));
  }
  EXPECT_EQ(sent, static_cast<int>(text.size()));
  EXPECT_NEAR(intervals(port->changes_of("RTS")).back().second, 400 * 0.75 - 7 * 0.015, 1e-6);
}

TEST_F(KeyerTimeline, TestKeyBlocksSending) {
  connect(false);
  keyer->set_test_active(true);
  keyer->append(U"E");
  keyer->start();
  while (clock->now() < VirtualClock::kStart + 2.0) std::this_thread::yield();
  EXPECT_EQ(keyer->pending(), 1u);
  EXPECT_TRUE(intervals(port->changes_of("RTS")).empty());
  keyer->set_test_active(false);
  auto e = events.get(10.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(event_kind(*e)), "state");
  e = events.get(10.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(event_kind(*e)), "start");
}

TEST_F(KeyerTimeline, PortFailingInTheMiddleOfACharacter) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  port->fail_after(3);  // PTT on, A's dot down and up; the dash's key-down fails
  keyer->append(U"AB");
  const auto got = run_until([](const std::vector<Event>& g) {
    return !g.empty() && std::holds_alternative<ev::Error>(g.back());
  });
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "back", "error"}));
  EXPECT_EQ(std::get<ev::Back>(got[2]).cg, 0u);
  EXPECT_EQ(std::get<ev::Error>(got[3]).text, "device reports readiness to read but returned no data");
  EXPECT_EQ(std::get<ev::Error>(got[3]).port_gen, keyer->port_generation()) << "the ports as dropped";
  EXPECT_FALSE(keyer->has_port());
  EXPECT_FALSE(keyer->has_ptt_port());
  EXPECT_FALSE(keyer->ready());
  EXPECT_FALSE(keyer->busy());
  EXPECT_FALSE(keyer->ptt_on());
  const KeyerBuffer b = keyer->buffer();
  EXPECT_EQ(b.text, U"AB");
  EXPECT_EQ(b.taken, 0u);
  // The ports are dropped, not switched any more: sending again in simulation leaves them alone.
  const std::size_t switched = port->count();
  keyer->set_port(std::make_shared<NullPort>(), Line::rts, false, nullptr, Line::dtr, false, false);
  EXPECT_EQ(port->count(), switched);
  EXPECT_FALSE(tx->changes().back().level);
}

// The PTT-off at the end of the tail fails: the driver refuses it, or the adapter was pulled out
// during the tail. PTT may still be on, so it is a line failure like any other, not an idle keyer.
TEST_F(KeyerTimeline, AFailingPttOffAtTheEndIsReportedAndDropsThePorts) {
  struct Case {
    const char* name;
    bool own_ptt_port;
    bool unplug;
    const char* message;
  };
  const Case cases[] = {
      {"PTT port refuses the switch", true, false, "device reports readiness to read but returned no data"},
      {"PTT port pulled out during the tail", true, true, "Input/output error"},
      {"shared port pulled out during the tail", false, true, "Input/output error"},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(c.name);
    keyer->set_timing(50, 300, 300);
    auto ptt = c.own_ptt_port ? std::make_shared<RecordingPort>([cl = clock] { return cl->now(); }) : port;
    keyer->set_port(port, Line::rts, false, ptt, Line::dtr, false, true);
    // E is keyed from 0.05 to 0.15; its letter gap ends at 0.45 and the tail at 0.75.
    if (c.unplug) {
      clock->at(0.6, [ptt] { ptt->unplug(); });
    } else {
      ptt->fail_after(1);  // PTT on goes through, PTT off does not
    }
    keyer->append(U"E");
    const auto got = run_until_error(5.0);
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "state", "error"}));
    EXPECT_EQ(std::get<ev::Error>(got.back()).text, c.message);
    EXPECT_EQ(std::get<ev::Error>(got.back()).port_gen, keyer->port_generation()) << "the ports as dropped";
    EXPECT_FALSE(keyer->has_port());
    EXPECT_FALSE(keyer->has_ptt_port());
    EXPECT_TRUE(keyer->release_owed()) << "PTT may have been left on";
    EXPECT_FALSE(keyer->busy());
    EXPECT_FALSE(keyer->ptt_on());
    EXPECT_FALSE(tx->changes().back().level);
    expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.15}});
    TearDown();
  }
}

// PTT on a port of its own is switched on once and then left alone while the text is keyed; if
// that port goes, the loss is noticed after the character during which it went, not at the end.
TEST_F(KeyerTimeline, APttPortLostInTheMiddleOfATextIsNoticedAtOnce) {
  keyer->set_timing(50, 300, 300);
  auto ptt = std::make_shared<RecordingPort>([cl = clock] { return cl->now(); });
  keyer->set_port(port, Line::rts, false, ptt, Line::dtr, false, true);
  clock->at(0.5, [ptt] { ptt->unplug(); });  // during the second E, keyed from 0.45 to 0.55
  keyer->append(U"EEEEE");
  const auto got = run_until_error(10.0);
  // The second E was keyed whole and is sent; nothing is put back.
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "start", "sent", "error"}));
  EXPECT_EQ(std::get<ev::Error>(got.back()).text, "Input/output error");
  EXPECT_EQ(std::get<ev::Error>(got.back()).port_gen, keyer->port_generation());
  const KeyerBuffer b = keyer->buffer();
  EXPECT_EQ(b.text, U"EEE") << "the rest of the text waits";
  EXPECT_EQ(b.taken, 2u);
  expect_intervals(intervals(port->changes_of("RTS")), {{0.05, 0.15}, {0.45, 0.55}});
  EXPECT_FALSE(port->changes_of("RTS").back().level) << "the key is up";
  EXPECT_FALSE(keyer->ready());
  EXPECT_TRUE(keyer->release_owed());
  EXPECT_FALSE(keyer->busy());
  EXPECT_FALSE(keyer->ptt_on());
  EXPECT_FALSE(tx->changes().back().level);
}

// With PTT on the keying port, every key switch tries the port: it is not asked besides.
TEST_F(KeyerTimeline, APttPortOfItsOwnIsAskedAfterEachCharacterAndASharedOneNever) {
  keyer->set_timing(50, 300, 300);
  auto ptt = std::make_shared<RecordingPort>([cl = clock] { return cl->now(); });
  keyer->set_port(port, Line::rts, false, ptt, Line::dtr, false, true);
  keyer->append(U"E E");
  run_to_end();
  EXPECT_EQ(ptt->probes(), 2);
  EXPECT_EQ(port->probes(), 0);
  SetUp();
  keyer->set_timing(50, 300, 300);
  connect(true);
  keyer->append(U"E E");
  run_to_end();
  EXPECT_EQ(port->probes(), 0);
}

TEST_F(KeyerTimeline, SimulationSendsWithoutAPortAndNeverSetsTheTransmitEvent) {
  auto null = std::make_shared<NullPort>();
  keyer->set_port(null, Line::rts, false, null, Line::dtr, false, true);
  EXPECT_TRUE(keyer->ready());
  keyer->append(U"TEST");
  const auto got = run_to_end();
  EXPECT_EQ(kinds(got).size(), 2u + 2 * 4);
  EXPECT_TRUE(tx->changes().empty());
}

TEST_F(KeyerTimeline, LevelsFollowLineAndInversion) {
  struct Case {
    const char* line;
    bool invert;
  };
  for (const Case c : {Case{"RTS", false}, Case{"RTS", true}, Case{"DTR", false}, Case{"DTR", true}}) {
    SetUp();
    auto clock_fn = [cl = clock] { return cl->now(); };
    auto key = std::make_shared<RecordingPort>(clock_fn);
    auto ptt = std::make_shared<RecordingPort>(clock_fn);
    const char* other = std::string(c.line) == "RTS" ? "DTR" : "RTS";
    keyer->set_port(key, line_named(c.line), c.invert, ptt, line_named(other), c.invert, true);
    const std::size_t key_before = key->count(), ptt_before = ptt->count();
    keyer->append(U"E");
    run_to_end();
    const auto kc = key->changes(), pc = ptt->changes();
    SCOPED_TRACE(std::string(c.line) + (c.invert ? " inverted" : ""));
    ASSERT_EQ(kc.size(), key_before + 3);  // down, up, and the release at stop
    ASSERT_GE(pc.size(), ptt_before + 2);
    EXPECT_EQ(kc[key_before].line, c.line);
    EXPECT_EQ(kc[key_before].level, !c.invert);  // key down
    EXPECT_EQ(kc[key_before + 1].level, c.invert);
    EXPECT_EQ(pc[ptt_before].line, other);
    EXPECT_EQ(pc[ptt_before].level, !c.invert);  // PTT on
    EXPECT_EQ(pc[ptt_before + 1].level, c.invert);
    TearDown();
  }
}

// set_speed from the user-interface thread while characters are taken: every character is keyed
// with the element and the gap of one setting, never the element of one and the gap of the other.
TEST_F(KeyerTimeline, EachCharacterKeysOneConsistentSpeed) {
  keyer->set_timing(0, 0, 0);
  connect(false);
  const std::size_t n = 2000;
  std::atomic<bool> flipping{true};
  std::atomic<int> flips{0};
  std::thread ui([&] {
    for (bool farnsworth = false; flipping; farnsworth = !farnsworth) {
      keyer->set_speed(60, farnsworth ? 20 : 0);
      ++flips;
      std::this_thread::yield();
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stop{flipping, ui};
  while (flips < 2) std::this_thread::yield();
  // In virtual time a run of text takes milliseconds, and a scheduler may keep the flipping thread
  // off the processor for all of it: more runs until both speeds have been seen.
  // One thread for all runs: a stopped keyer does not start again.
  int plain = 0, farns = 0;
  keyer->start();
  for (int run = 0; run < 20 && (plain == 0 || farns == 0); ++run) {
    const std::size_t before = port->changes_of("RTS").size();
    keyer->append(std::u32string(n, U'E'));
    for (std::size_t sent = 0; sent < n;) {
      const auto e = events.get(10.0);
      ASSERT_TRUE(e) << "no event within 10 s";
      sent += std::holds_alternative<ev::Sent>(*e);
    }
    const auto all = port->changes_of("RTS");
    // 60 LPM: a dot of 0.1 s and a letter gap of 0.3 s; with Farnsworth 20 WPM: 0.06 s and 3 x 0.165 s.
    const auto iv = intervals({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    ASSERT_GT(iv.size(), n / 2);
    for (std::size_t i = 0; i + 1 < iv.size(); ++i) {
      const double dot = iv[i].second - iv[i].first, gap = iv[i + 1].first - iv[i].second;
      const bool is_plain = std::abs(dot - 0.1) < 1e-9 && std::abs(gap - 0.3) < 1e-9;
      const bool is_farns = std::abs(dot - 0.06) < 1e-9 && std::abs(gap - 3 * 3.14 / 19) < 1e-9;
      plain += is_plain;
      farns += is_farns;
      ASSERT_TRUE(is_plain || is_farns) << "character " << i << ": dot " << dot << " s, gap " << gap << " s";
    }
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(farns, 0);
}

// A hold, clear, stop or port change that comes in while the thread is starting a transmission is
// final: once it has returned, the old generation switches nothing on, not even PTT.
TEST(KeyerStartRace, CommandDuringTheStartSwitchesNothingOn) {
  const std::pair<const char*, std::function<void(Keyer&)>> commands[] = {
      {"hold", [](Keyer& k) { k.hold(); }},
      {"clear", [](Keyer& k) { k.clear(); }},
      {"stop", [](Keyer& k) { k.stop(); }},
      {"set_port",
       [](Keyer& k) { k.set_port(std::make_shared<NullPort>(), Line::rts, false, nullptr, Line::dtr, false, false); }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    EventQueue events;
    auto clock = std::make_shared<VirtualClock>();
    auto gated = std::make_unique<GatedTxEvent>();
    GatedTxEvent* tx = gated.get();
    Keyer keyer(events, clock, std::move(gated));
    auto port = std::make_shared<RecordingPort>();
    keyer.set_port(port, Line::rts, false, port, Line::dtr, false, true);
    keyer.set_timing(0, 0, 300);
    tx->arm(true);  // the transmit thread stops right at the start, before PTT goes on
    keyer.start();
    keyer.append(U"T");
    ASSERT_TRUE(tx->wait_blocked());
    const std::size_t before = port->count();
    command(keyer);
    tx->release();
    keyer.stop();
    ASSERT_TRUE(keyer.join(10.0));
    const auto changes = port->changes();
    for (std::size_t i = before; i < changes.size(); ++i) EXPECT_FALSE(changes[i].level) << changes[i].line;
    EXPECT_FALSE(keyer.ptt_on());
    EXPECT_FALSE(keyer.busy());
  }
}

TEST_F(KeyerTimeline, HoldOnAPortThatHasGoneStillReleases) {
  keyer->set_timing(50, 300, 300);
  connect(true);
  keyer->append(U"T");
  clock->at(0.2, [this] {
    port->fail_after(0);  // unplugged in the middle of the dash
    keyer->hold();
  });
  const auto got = run_until([](const std::vector<Event>& g) {
    return !g.empty() && std::holds_alternative<ev::Back>(g.back());
  });
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "back"}));
  EXPECT_FALSE(keyer->busy());
  EXPECT_FALSE(keyer->ptt_on());
  EXPECT_FALSE(tx->changes().back().level);
  EXPECT_EQ(keyer->buffer().text, U"T");
}

// A hold that lands after a gap's wait has ended but before the next key-down: the key-down itself
// checks the generation under the port lock, so nothing more is keyed.
TEST_F(KeyerTimeline, HoldJustBeforeAKeyDownKeysNothingMore) {
  connect(false);
  keyer->append(U"I");  // dot 0 to 0.1, gap to 0.2, dot from 0.2
  clock->at_read(0.2, [this] { keyer->hold(); });
  const auto got = run_until([](const std::vector<Event>& g) {
    return !g.empty() && std::holds_alternative<ev::Back>(g.back());
  });
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "back"}));
  expect_intervals(intervals(port->changes_of("RTS")), {{0.0, 0.1}});
  EXPECT_EQ(keyer->buffer().text, U"I");
}

}  // namespace
}  // namespace keyspark
