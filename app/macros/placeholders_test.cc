#include "macros/placeholders.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "morse/alphabet.h"
#include "settings/field_tables.h"

namespace keyspark {
namespace {

TEST(Placeholders, ValidListInEditorOrder) {
  EXPECT_EQ(valid_placeholders(),
            (std::vector<std::string>{"{CALL}", "{RST}", "{NAME}", "{QTH}", "{NR}", "{MY_NAME}", "{MY_QTH}",
                                      "{MY_COUNTRY}", "{MY_ANTENNA}", "{MY_RIG}", "{POWER}", "{WX}"}));
}

TEST(Placeholders, DefaultMacrosEndInOneBlankAndUseOnlyValidPlaceholders) {
  for (std::string_view m : DEFAULT_MACROS) {
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.substr(m.size() - 2, 1).find(' '), std::string_view::npos) << m;
    EXPECT_EQ(m.back(), ' ') << m;
    EXPECT_TRUE(unknown_placeholders(m).empty()) << m;
  }
  // The first old set is what the placeholder renaming left behind.
  EXPECT_EQ(unknown_placeholders(OLD_DEFAULT_MACROS[0][3]), (std::vector<std::string>{"{COUNTRY}", "{STTX}"}));
}

/// A text and the unknown placeholders it must report.
struct UnknownCase {
  const char* text;
  std::vector<std::string> unknown;
};

TEST(Placeholders, UnknownAreDistinctUpperCasedAndSorted) {
  const std::vector<UnknownCase> cases = {
      {"{CALL} {nr} {FOO} {foo} {}", {"{FOO}", "{}"}},
      {"{ NR } {Nr}", {"{ NR }"}},
      {"{{CALL}} {a{b}", {"{B}"}},
      {"{ä} {z} {WX}", {"{Z}", "{Ä}"}},
      {"no braces { at all", {}},
  };
  for (const UnknownCase& c : cases) EXPECT_EQ(unknown_placeholders(c.text), c.unknown) << c.text;
}

// "{+}" and "{-}" are valid besides the twelve; any other text of non-letters in braces is not.
TEST(Placeholders, SpeedMarkPlaceholdersAreValid) {
  EXPECT_EQ(speed_mark_placeholders(), (std::vector<std::string>{"{+}", "{-}"}));
  const std::vector<UnknownCase> cases = {
      {"{+}{+}5NN{-}{-}", {}},
      {"{{+}} {CALL}{-}", {}},
      {"{+} {*} {++} { + } {+-} {-}", {"{ + }", "{*}", "{++}", "{+-}"}},
  };
  for (const UnknownCase& c : cases) EXPECT_EQ(unknown_placeholders(c.text), c.unknown) << c.text;
}

TEST(Placeholders, SpeedMarkPlaceholdersExpandToTheKeyersMarks) {
  const std::string up = u32_to_utf8(SPEED_UP_MARK), down = u32_to_utf8(SPEED_DOWN_MARK);
  struct Case {
    const char* name;
    std::string text;
    QsoValues qso;
    std::string want;
  };
  const Case cases[] = {
      {"a fast exchange", "{+}{+}5NN{-}{-} ", {}, up + up + "5NN" + down + down + " "},
      {"between fields", "{CALL} {+}599 {NR}{-} ", {{"call", "DL1XY"}}, "DL1XY " + up + "599 007" + down + " "},
      {"a mark is no blank", "{CALL} {+}TU ", {}, up + "TU "},
      {"a mark alone is sent", "{+} ", {}, up + " "},
      {"blanks around marks squeezed", "K  {+}  {-}", {}, "K " + up + " " + down},
      {"a value holding a mark placeholder stays literal", "{NAME} ", {{"name", "{+}"}}, "{+} "},
      {"other non-letters stay as written", "{*} {++} K", {}, "{*} {++} K"},
  };
  SettingsRecord s;
  s.set(setting::SERIAL, 7);
  for (const Case& c : cases) EXPECT_EQ(expand(c.text, c.qso, s), c.want) << c.name;
}

TEST(Placeholders, UnknownPlaceholderMessage) {
  EXPECT_EQ(unknown_placeholder_message({"{FOO}", "{}"}),
            "Unknown placeholder: {FOO}  {}\nValid: {CALL}  {RST}  {NAME}  {QTH}  {NR}  {MY_NAME}  {MY_QTH}  "
            "{MY_COUNTRY}  {MY_ANTENNA}  {MY_RIG}  {POWER}  {WX}");
}

TEST(Placeholders, FieldTextFallsBackToTheEmptyEntryValue) {
  const QsoValues qso{{"call", "DL1XY"}, {"rst", ""}};
  EXPECT_EQ(field_text(qso, "call"), "DL1XY");
  EXPECT_EQ(field_text(qso, "rst"), "599");
  EXPECT_EQ(field_text(qso, "name"), "OM");
  EXPECT_EQ(field_text(qso, "qth"), "");
  EXPECT_EQ(field_text(qso, "band"), "");
}

TEST(Placeholders, NrText) {
  struct Case {
    int serial, digits;
    bool cut;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{7, 3, false, "007"},
                                         {7, 3, true, "TT7"},
                                         {90, 3, true, "TNT"},
                                         {1234, 3, false, "1234"},
                                         {99999, 5, true, "NNNNN"},
                                         {10, 1, false, "10"}}) {
    SettingsRecord s;
    s.set(setting::SERIAL, c.serial);
    s.set(setting::SERIAL_DIGITS, c.digits);
    s.set(setting::CUT_NUMBERS, c.cut);
    EXPECT_EQ(nr_text(s), c.want) << c.serial << " " << c.digits << " " << c.cut;
  }
  EXPECT_EQ(cut_numbers("1090"), "1TNT");
}

/// One expansion: the macro text, the QSO entries, station texts to set, and the text to send.
struct ExpandCase {
  const char* name;
  std::string text;
  QsoValues qso;
  std::vector<std::pair<TextKey, const char*>> station;
  std::string want;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, GivesTheTextToSend) {
  SettingsRecord s;
  s.set(setting::SERIAL, 7);
  for (const auto& [key, value] : GetParam().station) ASSERT_TRUE(s.set(key, value)) << key.key();
  EXPECT_EQ(expand(GetParam().text, GetParam().qso, s), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Macros, Expand,
    ::testing::Values(
        ExpandCase{"no_brace_sent_as_stored", "  CQ  CQ   DE N0CALL  ", {}, {}, "  CQ  CQ   DE N0CALL  "},
        ExpandCase{"f3_empty_call", std::string(DEFAULT_MACROS[2]), {}, {}, "DE N0CALL PSE K "},
        ExpandCase{"f3_with_call", std::string(DEFAULT_MACROS[2]), {{"call", "OE1ABC"}}, {}, "OE1ABC DE N0CALL PSE K "},
        ExpandCase{"f4_double_rst",
                   std::string(DEFAULT_MACROS[3]),
                   {{"call", "DL1XY"}},
                   {},
                   "DL1XY DE N0CALL YR RST 599 599 OP PETER VIENNA AUSTRIA =HW? "},
        ExpandCase{"f11_empty_station_texts", std::string(DEFAULT_MACROS[10]), {}, {}, "DE N0CALL HW? "},
        ExpandCase{"lower_and_mixed_case", "{call} {Rst} {my_name} {nr} {Power} ", {{"call", "DL1XY"}},
                   {{setting::MY_POWER, "PWR 5W"}}, "DL1XY 599 PETER 007 PWR 5W "},
        ExpandCase{"unknown_letters_vanish", "QRZ {FOO} ", {}, {}, "QRZ "},
        ExpandCase{"unknown_lower_case_vanishes", "QRZ {foo_bar} ", {}, {}, "QRZ "},
        ExpandCase{"digits_stay", "QRZ {N1} ", {}, {}, "QRZ {N1} "},
        ExpandCase{"empty_and_blank_braces_stay", "{} { NR } K", {}, {}, "{} { NR } K"},
        ExpandCase{"value_holding_wx", "{NAME} ", {{"name", "{WX}"}}, {{setting::MY_WX, "WX SUNNY 15C"}}, "WX SUNNY 15C "},
        ExpandCase{"station_text_holding_call_removed", "OP {MY_NAME} K", {}, {{setting::MY_NAME, "{CALL}"}}, "OP K"},
        ExpandCase{"literal_backslashes_and_dollars", "{CALL} K", {{"call", R"(A\1$&$0\\B$)"}}, {},
                   R"(A\1$&$0\\B$ K)"},
        ExpandCase{"value_case_kept", "TNX {NAME} ", {{"name", "Hans"}}, {}, "TNX Hans "},
        ExpandCase{"all_empty_sends_nothing", "{CALL} {QTH} ", {}, {}, ""},
        ExpandCase{"white_space_only_sends_nothing", "{CALL}\n", {}, {}, ""},
        ExpandCase{"tabs_and_line_breaks_kept", "K {CALL}  \tX\n\n ", {}, {}, "K \tX\n\n "},
        ExpandCase{"umlauts_kept", "{MY_QTH} ", {}, {{setting::MY_QTH, "MÜNCHEN"}}, "MÜNCHEN "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keyspark
