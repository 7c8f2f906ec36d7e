#include "settings/settings_schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keyspark {
namespace {

TEST(CheckNumberText, TakesWholeNumbersWithinTheRangeAndRefusesTheRest) {
  struct Case {
    IntKey key;
    std::string text;
    std::optional<long long> value;  // none: refused
  };
  const std::vector<Case> cases = {
      {setting::PTT_LEAD_MS, "2000", 2000},  {setting::PTT_LEAD_MS, "2001", std::nullopt},
      {setting::PTT_LEAD_MS, "2500", std::nullopt},
      {setting::PTT_LEAD_MS, "0", 0},        {setting::PTT_LEAD_MS, "-0", 0},
      {setting::PTT_LEAD_MS, "-1", std::nullopt},
      {setting::SERIAL, " 42 ", 42},         {setting::SERIAL, "+7", 7},
      {setting::SERIAL, "0", std::nullopt},  {setting::SERIAL, "99999", 99999},
      {setting::SERIAL_DIGITS, "9", std::nullopt},
      {setting::LOG_RC_PORT, "", std::nullopt},
      {setting::LOG_RC_PORT, "   ", std::nullopt},
      {setting::FARNSWORTH_WPM, "1e1", std::nullopt},
      {setting::FARNSWORTH_WPM, "12.0", std::nullopt},
      {setting::MAX_TX_S, "99999999999999999999999", std::nullopt},
      {setting::MAX_TX_S, "-99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<long long> got = check_number_text(c.key, c.text);
    if (c.value) {
      EXPECT_TRUE(got.ok() && *got == *c.value) << c.key.key() << " \"" << c.text << "\": " << got.error();
    } else {
      const IntSpec& s = spec(c.key);
      EXPECT_EQ(got.error(), std::string(s.dialog.name) + ": please enter a number " + std::to_string(s.lo) +
                                 " ... " + std::to_string(s.hi))
          << c.key.key() << " \"" << c.text << "\"";
    }
  }
}

TEST(CheckNumberText, TheDialogsFieldsRefuseWithTheirOwnNamesAndRangesInCheckingOrder) {
  std::vector<std::string> refusals;
  for (IntKey key : SETUP_NUMBER_CHECKS) refusals.push_back(check_number_text(key, "x").error());
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "PTT lead time: please enter a number 0 ... 2000",
                          "PTT tail time: please enter a number 0 ... 5000",
                          "Transmit time limit: please enter a number 0 ... 3600",
                          "Farnsworth speed: please enter a number 0 ... 80",
                          "Weight: please enter a number 25 ... 75",
                          "Keying compensation: please enter a number 0 ... 15",
                          "Repeat gap: please enter a number 1 ... 99",
                          "Serial number digits: please enter a number 1 ... 5",
                          "Serial number: please enter a number 1 ... 99999",
                          "Log4OM remote control port: please enter a number 1 ... 65535",
                          "Network keying port: please enter a number 1024 ... 65535",
                      }));
}

TEST(SettingSchema, EveryDialogNumberHasAUsableSpinBoxAndTakesItsOwnRange) {
  for (IntKey key : SETUP_NUMBER_CHECKS) {
    const IntSpec& s = spec(key);
    SCOPED_TRACE(std::string(key.key()));
    // An arrow click moves within the range, and the default is a value the dialog accepts.
    EXPECT_GT(s.dialog.step, 0);
    EXPECT_LE(s.dialog.step, s.hi - s.lo);
    EXPECT_GT(s.dialog.width, 0);
    for (long long v : {s.lo, s.def, s.hi}) {
      const Result<long long> got = check_number_text(key, std::to_string(v));
      EXPECT_TRUE(got.ok() && *got == v) << v;
    }
    for (long long v : {s.lo - 1, s.hi + 1}) EXPECT_FALSE(check_number_text(key, std::to_string(v)).ok()) << v;
  }
  // The speed is set in the main window, not in the dialog, and keeps the keyer's limits.
  EXPECT_EQ(spec(setting::LPM).dialog.step, 0);
  EXPECT_EQ(spec(setting::LPM).lo, LPM_MIN);
  EXPECT_EQ(spec(setting::LPM).hi, LPM_MAX);
  EXPECT_EQ(spec(setting::LPM).def, LPM_DEFAULT);
}

TEST(SettingSchema, StationTextsFollowTheFieldTable) {
  ASSERT_EQ(STATION_KEYS.size(), STATION_FIELDS.size());
  for (std::size_t i = 0; i < STATION_KEYS.size(); ++i) {
    EXPECT_EQ(STATION_KEYS[i].key(), STATION_FIELDS[i].key);
    EXPECT_EQ(spec(STATION_KEYS[i]).dialog.label, STATION_FIELDS[i].label);
    EXPECT_EQ(spec(STATION_KEYS[i]).repair, Repair::Station);
  }
}

TEST(SettingSchema, NoTextSettingAllowsATextHoldingNul) {
  using namespace std::string_literals;
  for (const SettingSpec& entry : SCHEMA) {
    SCOPED_TRACE(std::string(key_of(entry)));
    if (std::holds_alternative<TextSpec>(entry)) {
      const TextSpec& s = std::get<TextSpec>(entry);
      // Even a text that is allowed up to the U+0000, as a choice or the default is.
      for (std::string_view good : {s.def, s.choices[0]}) {
        EXPECT_TRUE(s.allows(good)) << good;
        EXPECT_FALSE(s.allows(std::string(good) + "\0xx"s)) << good;
        EXPECT_FALSE(s.allows("\0"s + std::string(good))) << good;
      }
    } else if (std::holds_alternative<ListSpec>(entry)) {
      const ListSpec& s = std::get<ListSpec>(entry);
      for (std::string_view good : *s.def) EXPECT_TRUE(s.allows(good)) << good;
      EXPECT_FALSE(s.allows("N\0M"s));
      EXPECT_FALSE(s.allows("\0"s));
    }
  }
  EXPECT_TRUE(usable_text(""));
  EXPECT_TRUE(usable_text("JÖRG \\0"));  // a backslash and a zero are two ordinary characters
}

TEST(CheckNumberText, TheDahRatioTakesAFractionWithinItsRangeOntoItsGrid) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"3.0", 3.0}, {"3", 3.0},     {" 3.5 ", 3.5}, {"2.5", 2.5},     {"4.5", 4.5},      {"3.36", 3.4},
      {"2.4", {}},  {"4.6", {}},    {"", {}},       {"  ", {}},       {"abc", {}},       {"3,5", {}},
      {"3.5x", {}}, {"nan", {}},    {"inf", {}},    {"1e400", {}},    {"3 5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const Result<double> got = check_number_text(setting::DAH_RATIO, c.text);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_EQ(got.error(), "Dah ratio: please enter a number 2.5 ... 4.5");
    }
  }
  EXPECT_EQ(number_text(setting::DAH_RATIO, 3.0), "3.0");
  EXPECT_EQ(number_text(setting::DAH_RATIO, 3.3), "3.3");
}

TEST(PttOnKeyingLine, OnlyTheSamePortAndTheSameLineClash) {
  struct Case {
    const char *port, *line, *ptt_port, *ptt_line;
    bool clash;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", "RTS", "/dev/ttyUSB0", "RTS", true},
      {"/dev/ttyUSB0", "RTS", "/dev/ttyUSB0", "DTR", false},
      {"/dev/ttyUSB0", "RTS", "/dev/ttyUSB1", "RTS", false},
      {"", "RTS", "", "RTS", false},  // no PTT port: PTT is off
      {"(none - simulation, no output)", "DTR", "(none - simulation, no output)", "DTR", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ptt_on_keying_line(c.port, c.line, c.ptt_port, c.ptt_line), c.clash)
        << c.port << " " << c.line << " / " << c.ptt_port << " " << c.ptt_line;
}

}  // namespace
}  // namespace keyspark
