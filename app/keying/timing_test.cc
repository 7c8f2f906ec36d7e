#include "morse/timing.h"

#include <gtest/gtest.h>

#include <string>

#include "keyer.h"

namespace keyspark {
namespace {

TEST(Timing, SpeedUnits) {
  struct Case {
    int lpm, farns;
    double uc, ug;
  };
  const Case cases[] = {
      {60, 0, 0.1, 0.1},   {60, 20, 0.06, 3.14 / 19}, {400, 0, 0.015, 0.015}, {25, 0, 0.24, 0.24},
      {60, 12, 0.1, 0.1},  // equal to the overall speed: ignored
      {60, 10, 0.1, 0.1},  // below it: ignored
      {100, 30, 0.04, (60.0 / 20 - 37.2 / 30) / 19},
  };
  for (const auto& c : cases) {
    const SpeedUnits u = speed_units(c.lpm, c.farns);
    EXPECT_NEAR(u.uc, c.uc, 1e-12) << c.lpm << "/" << c.farns;
    EXPECT_NEAR(u.ug, c.ug, 1e-12) << c.lpm << "/" << c.farns;
  }
}

TEST(Timing, KeyerStartsAtDefaultAndSetLpmKeepsFarnsworth) {
  EventQueue q;
  Keyer k(q);
  KeyerTiming t = k.timing();
  EXPECT_EQ(t.lpm, LPM_DEFAULT);
  EXPECT_EQ(t.farns, 0);
  EXPECT_DOUBLE_EQ(t.uc, 0.1);
  EXPECT_DOUBLE_EQ(t.ug, 0.1);
  k.set_speed(100, 30);
  k.set_lpm(120);
  t = k.timing();
  EXPECT_EQ(t.lpm, 120);
  EXPECT_EQ(t.farns, 30);
  EXPECT_NEAR(t.uc, 0.04, 1e-12);
  EXPECT_NEAR(t.ug, (60.0 / 24 - 37.2 / 30) / 19, 1e-12);
  EXPECT_DOUBLE_EQ(t.unit, t.uc);
}

TEST(Timing, Estimate) {
  const SpeedUnits plain = speed_units(60, 0), farns = speed_units(60, 20);
  struct Case {
    std::u32string text;
    SpeedUnits u;
    double seconds;
  };
  const Case cases[] = {
      {U"PARIS ", plain, 5.0},
      {U"PARIS ", farns, 5.0},
      {U"", plain, 0.0},
      {U"   ", farns, 3 * 7 * farns.ug},
      {U"a\u00DF#", plain, 0.0},
      {U"E ", plain, 0.8},
      {U"E\n", plain, 0.8},
      {U"<HH>", plain, 1.6},
      {U"<SK> E", plain, (5 + 1 + 9 + 1 + 4 + 1 + 3) * 0.1},  // S, K run together; 4 ug after a prosign letter
  };
  for (const auto& c : cases) EXPECT_NEAR(estimate_seconds(c.text, c.u.uc, c.u.ug), c.seconds, 1e-9);
}

}  // namespace
}  // namespace keyspark
