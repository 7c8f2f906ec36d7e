/*
 * Checks the settings record and its file from the outside: texts are written into a temporary
 * folder, loaded, compared as JSON or as records, saved again and compared by content. Tables of
 * cases drive most of it, and each entry holds the input and just the keys whose values matter.
 * The expected default file and the old macro sets are spelled out here, so that a changed
 * constant shows up as a failure. Later parts let several threads or several simulated copies of
 * the program save to one path. The last part checks which settings path is chosen for a given
 * program place, with folder permissions and an environment variable set up for it.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "settings/field_tables.h"
#include "settings/file_system.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using Json = nlohmann::ordered_json;
using testing::AsUnprivileged;
using testing::read_file;
using testing::ScopedEnv;
using testing::StartGate;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The keys come in the order in which the JSON object holds them, because ordered_json keeps
// insertion order. Comparing two such lists therefore checks the order of the members as well as
// their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Goes through a vector on purpose. A braced list given straight to the JSON type may be read as
// an object when its elements look like key and value pairs, while a vector of texts becomes an
// array whatever it holds.
Json strings(std::vector<std::string> v) { return Json(std::move(v)); }

// Built from the constant tables, independent of the record's own conversion.
Json from_table(const MacroTexts& t) { return strings({t.begin(), t.end()}); }
// Does for a record's list what from_table does for a constant table, so the two results can be
// compared as JSON arrays of texts.
Json from_list(const TextList& t) { return strings({t.begin(), t.end()}); }

/// The keys of the defaults' file form, in file order.
std::vector<std::string> default_keys() { return keys_of(SettingsRecord().to_json()); }

/// A settings file's members and what some keys must hold after loading.
struct LoadCase {
  // Becomes the last part of the generated test name, so it must be unique within its table and
  // use just letters, digits and underscores.
  const char* name;
  std::string members;  // the JSON object's members, without the braces
  // Keys that are not listed here are not checked for their value, only for being present and,
  // where the default is a whole number, for still being one.
  std::vector<std::pair<std::string, Json>> expect;
};

// Each entry is one kind of odd value and the repair expected for it. For lpm the limits are 25
// and 400 and the default is 60: 10 gives 25, 1000 gives 400, 61.9 is cut to 61, and true counts
// as 1 and so ends at 25. A value that cannot be converted, such as "fast" or null, gives 60 and
// not a limit. The nesting entry puts 255 brackets inside the file's own object, which makes
// exactly 256 levels and must still load.
const std::vector<LoadCase> kLoadCases = {
    {"lpm_below_range", R"("lpm": 10)", {{"lpm", 25}}},
    {"lpm_above_range", R"("lpm": 1000)", {{"lpm", 400}}},
    {"lpm_fraction_truncated", R"("lpm": 61.9)", {{"lpm", 61}}},
    {"lpm_text", R"("lpm": "75")", {{"lpm", 75}}},
    {"lpm_text_with_blanks", R"("lpm": " 75 ")", {{"lpm", 75}}},
    {"lpm_signed_text", R"("lpm": "+80")", {{"lpm", 80}}},
    {"lpm_unparsable_text", R"("lpm": "fast")", {{"lpm", 60}}},
    {"lpm_exponent_text", R"("lpm": "1e2")", {{"lpm", 60}}},
    {"lpm_null", R"("lpm": null)", {{"lpm", 60}}},
    {"lpm_list", R"("lpm": [80])", {{"lpm", 60}}},
    {"lpm_true_counts_one", R"("lpm": true)", {{"lpm", 25}}},
    {"lpm_huge_number", R"("lpm": 1e300)", {{"lpm", 400}}},
    // A number with a fraction: any JSON number, clamped and put on the 0.1 grid; any other type
    // is the default, a text as much as a truth value.
    {"dah_ratio_fraction", R"("dah_ratio": 3.5)", {{"dah_ratio", 3.5}}},
    {"dah_ratio_whole_number", R"("dah_ratio": 4)", {{"dah_ratio", 4.0}}},
    {"dah_ratio_off_the_grid", R"("dah_ratio": 3.36)", {{"dah_ratio", 3.4}}},
    {"dah_ratio_below_range", R"("dah_ratio": 1)", {{"dah_ratio", 2.5}}},
    {"dah_ratio_above_range", R"("dah_ratio": 4.51)", {{"dah_ratio", 4.5}}},
    {"dah_ratio_huge_number", R"("dah_ratio": -1e300)", {{"dah_ratio", 2.5}}},
    {"dah_ratio_text", R"("dah_ratio": "3.5")", {{"dah_ratio", 3.0}}},
    {"dah_ratio_truth_value", R"("dah_ratio": true)", {{"dah_ratio", 3.0}}},
    {"dah_ratio_null", R"("dah_ratio": null)", {{"dah_ratio", 3.0}}},
    {"dah_ratio_list", R"("dah_ratio": [3.5])", {{"dah_ratio", 3.0}}},
    {"lpm_huge_text", R"("lpm": "-99999999999999999999999")", {{"lpm", 25}}},
    {"serial_zero", R"("serial": 0)", {{"serial", 1}}},
    {"serial_digits_nine", R"("serial_digits": 9)", {{"serial_digits", 5}}},
    {"log_rc_port_too_high", R"("log_rc_port": 70000)", {{"log_rc_port", 65535}}},
    {"ptt_lead_negative", R"("ptt_lead_ms": -5.5)", {{"ptt_lead_ms", 0}}},
    {"max_tx_text_too_high", R"("max_tx_s": "3601")", {{"max_tx_s", 3600}}},
    {"style_capital", R"("style": "Dark")", {{"style", "light"}}},
    {"style_dark", R"("style": "dark")", {{"style", "dark"}}},
    {"speed_unit_lower_case", R"("speed_unit": "wpm")", {{"speed_unit", "LPM"}}},
    {"line_number", R"("line": 5, "ptt_line": "RTS")", {{"line", "RTS"}, {"ptt_line", "RTS"}}},
    {"ptt_line_unknown", R"("ptt_line": "CTS")", {{"ptt_line", "DTR"}}},
    {"truth_values",
     R"("cut_numbers": "false", "hold_edit": [], "always_on_top": {"a": 1}, "invert": "", "ptt_invert": 2)",
     {{"cut_numbers", true}, {"hold_edit", false}, {"always_on_top", true}, {"invert", false}, {"ptt_invert", true}}},
    {"truth_value_zero", R"("cut_numbers": 0, "hold_edit": 0.0)", {{"cut_numbers", false}, {"hold_edit", false}}},
    {"macros_too_many",
     R"("macros": ["1","2","3","4","5","6","7","8","9","10","11","12","13","14"])",
     {{"macros", strings({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"})}}},
    {"macros_too_few_and_number",
     R"("macros": ["CQ ", 73, null])",
     {{"macros", strings({"CQ ", "73", "", "", "", "", "", "", "", "", "", ""})}}},
    {"macros_not_a_list", R"("macros": "CQ", "macro_names": 0)",
     {{"macros", strings(std::vector<std::string>(12))}, {"macro_names", strings(std::vector<std::string>(12))}}},
    {"changed_old_macros_kept",
     R"("macros": ["CQ CQ CQ DE OE1XYZ K ", "DE N0CALL ", "TU UR RST 599 599 ",
                   "NAME PETER PETER ", "QTH VIENNA VIENNA ", "<BK> ", "TNX FER QSO 73 <SK> ", "QRZ? "],
        "macro_names": ["MINE"])",
     {{"macros", strings({"CQ CQ CQ DE OE1XYZ K ", "DE N0CALL ", "TU UR RST 599 599 ", "NAME PETER PETER ",
                          "QTH VIENNA VIENNA ", "<BK> ", "TNX FER QSO 73 <SK> ", "QRZ? ", "", "", "", ""})},
      {"macro_names", strings({"MINE", "", "", "", "", "", "", "", "", "", "", ""})}}},
    {"old_ptt_migrated", R"("ptt": "DTR", "port": "/dev/ttyUSB0", "line": "RTS")",
     {{"ptt_port", "/dev/ttyUSB0"}, {"ptt_line", "DTR"}}},
    {"old_ptt_on_the_keying_line", R"("ptt": "DTR", "port": "/dev/ttyUSB0", "line": "DTR")",
     {{"ptt_port", ""}, {"ptt_line", "DTR"}, {"line", "DTR"}}},
    {"old_ptt_ignored_beside_ptt_port", R"("ptt": "RTS", "port": "/dev/ttyUSB0", "ptt_port": "/dev/ttyUSB1")",
     {{"ptt_port", "/dev/ttyUSB1"}, {"ptt_line", "DTR"}}},
    {"old_ptt_lower_case_ignored", R"("ptt": "rts", "port": "/dev/ttyUSB0")", {{"ptt_port", ""}}},
    {"ptt_same_line_as_keying", R"("port": "/dev/ttyUSB0", "ptt_port": "/dev/ttyUSB0", "ptt_line": "RTS")",
     {{"ptt_port", ""}}},
    {"ptt_port_number", R"("ptt_port": 3)", {{"ptt_port", ""}}},
    {"log_host_null", R"("log_host": null)", {{"log_host", "127.0.0.1"}}},
    {"log_host_empty", R"("log_host": "")", {{"log_host", "127.0.0.1"}}},
    {"log_host_blanks_around", R"("log_host": "  192.168.1.20 ")", {{"log_host", "192.168.1.20"}}},
    {"log_host_blanks_only", R"("log_host": "   ")", {{"log_host", ""}}},
    {"station_texts_empty_absent_and_odd", R"("my_name": "", "my_qth": 12, "my_wx": null, "my_rig": "IC-7300")",
     {{"my_name", ""}, {"my_qth", "12"}, {"my_wx", ""}, {"my_rig", "IC-7300"}, {"my_country", "AUSTRIA"}}},
    {"unchecked_keys_of_wrong_type", R"("geometry": 5, "port": ["x"], "macro_open": 1, "macro_pos": "+10+20")",
     {{"geometry", "900x440+120+120"}, {"port", ""}, {"macro_open", false}, {"macro_pos", "+10+20"}}},
    {"unknown_key_dropped", R"("colour": "red", "lpm": 100)", {{"lpm", 100}}},
    {"network_keying_repaired", R"("cwdaemon_enabled": 1, "cwdaemon_port": 80, "cwdaemon_listen": "10.0.0.1")",
     {{"cwdaemon_enabled", true}, {"cwdaemon_port", 1024}, {"cwdaemon_listen", "127.0.0.1"}}},
    {"network_keying_all_networks", R"("cwdaemon_port": 99999, "cwdaemon_listen": "0.0.0.0")",
     {{"cwdaemon_enabled", false}, {"cwdaemon_port", 65535}, {"cwdaemon_listen", "0.0.0.0"}, {"cwdaemon_allow", ""}}},
    // Taken as written: what the listener cannot read of it lets nobody in.
    {"network_keying_allowed_hosts", R"("cwdaemon_allow": " 192.168.1.0/24 10.0.0.300 ")",
     {{"cwdaemon_allow", " 192.168.1.0/24 10.0.0.300 "}}},
    {"network_keying_allowed_hosts_of_wrong_type", R"("cwdaemon_allow": ["10.0.0.7"])", {{"cwdaemon_allow", ""}}},
    // The keying output: a choice like the others, compared exactly.
    {"output_winkeyer", R"("output": "winkeyer", "winkeyer_port": "/dev/pts/7", "winkeyer_pot": 1, "winkeyer_ptt": "")",
     {{"output", "winkeyer"}, {"winkeyer_port", "/dev/pts/7"}, {"winkeyer_pot", true}, {"winkeyer_ptt", false}}},
    {"output_hamlib", R"("output": "hamlib", "hamlib_model": "3073", "hamlib_device": "/dev/ttyUSB1", "hamlib_baud": 19200)",
     {{"output", "hamlib"}, {"hamlib_model", 3073}, {"hamlib_device", "/dev/ttyUSB1"}, {"hamlib_baud", 19200},
      {"hamlib_ptt", true}}},
    {"output_unknown", R"("output": "cat")", {{"output", "lines"}}},
    {"output_capital", R"("output": "WinKeyer")", {{"output", "lines"}}},
    {"output_number", R"("output": 1)", {{"output", "lines"}}},
    {"output_absent_gives_the_defaults", R"("port": "/dev/ttyUSB0")",
     {{"output", "lines"}, {"winkeyer_port", ""}, {"winkeyer_pot", false}, {"winkeyer_ptt", true},
      {"hamlib_model", 2}, {"hamlib_device", "localhost:4532"}, {"hamlib_baud", 0}, {"hamlib_ptt", true}}},
    {"hamlib_model_below_one", R"("hamlib_model": 0)", {{"hamlib_model", 1}}},
    {"hamlib_model_not_a_number", R"("hamlib_model": "IC-7300")", {{"hamlib_model", 2}}},
    {"winkeyer_port_of_wrong_type", R"("winkeyer_port": 5, "hamlib_device": null)",
     {{"winkeyer_port", ""}, {"hamlib_device", "localhost:4532"}}},
    // Only a serial speed a port runs at; one above the fastest is the fastest.
    {"hamlib_baud_odd_rate", R"("hamlib_baud": 5000)", {{"hamlib_baud", 0}}},
    {"hamlib_baud_negative", R"("hamlib_baud": -9600)", {{"hamlib_baud", 0}}},
    {"hamlib_baud_too_fast", R"("hamlib_baud": 921600)", {{"hamlib_baud", 115200}}},
    {"hamlib_baud_text", R"("hamlib_baud": " 4800 ")", {{"hamlib_baud", 4800}}},
    {"later_duplicate_wins", R"("lpm": 100, "lpm": 120)", {{"lpm", 120}}},
    // A number beyond a double's range is a value that cannot be converted; the rest of the file stays.
    {"overflowing_numbers_read_as_defaults",
     R"("lpm": 1e400, "ptt_lead_ms": -1E+400, "serial": 7, "max_tx_s": )" + std::string(400, '9') +
         R"(, "my_rig": 1e400, "macros": ["CQ ", 2e999], "my_qth": "1e400")",
     {{"lpm", 60}, {"ptt_lead_ms", 50}, {"serial", 7}, {"max_tx_s", 300}, {"my_rig", ""},
      {"macros", strings({"CQ ", "", "", "", "", "", "", "", "", "", "", ""})}, {"my_qth", "1e400"}}},
    {"tiny_and_large_finite_numbers", R"("lpm": 1e-400, "serial": 1.7976931348623157e308, "ptt_tail_ms": -0.0)",
     {{"lpm", 25}, {"serial", 99999}, {"ptt_tail_ms", 0}}},
    {"nesting_at_the_limit", R"("my_rig": )" + std::string(255, '[') + std::string(255, ']'),
     {{"my_rig", std::string(255, '[') + std::string(255, ']')}}},
    {"brackets_inside_texts_do_not_nest", R"("my_rig": "\"[{)" + std::string(300, '[') + R"(\\")",
     {{"my_rig", "\"[{" + std::string(300, '[') + "\\"}}},
};

/// Whether the saved text has the member `key` with exactly this scalar value on its own line.
bool saved_as(const std::string& text, const std::string& key, const Json& value) {
  // The line break and the two blanks in front tie the match to a member of the outermost object
  // at the file's indentation. For lpm and 25 the text searched for is a line break, two blanks
  // and "lpm": 25.
  const std::string line = "\n  \"" + key + "\": " + value.dump();
  const auto at = text.find(line);
  // The character after the match must end the value, or 25 would also be found in 250. A comma
  // follows every member but the last, which is followed by the line end. The size comparison
  // comes first so that the index is never beyond the text.
  return at != std::string::npos && at + line.size() < text.size() &&
         (text[at + line.size()] == ',' || text[at + line.size()] == text_line_end().front());
}

// GoogleTest finds this by argument-dependent lookup and uses it wherever it shows the parameter.
// Without it a case would be printed as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Takes its cases from two tables, the odd values and the damaged texts, which are instantiated
// separately under different prefixes.
class LoadRules : public ::testing::TestWithParam<LoadCase> {};

// Follows one case through a whole round: write, load, compare, save over the same path and look
// at the bytes. The second half matters because a value may compare equal in memory and still be
// written in another form, as 61.0 instead of 61.
TEST_P(LoadRules, RepairsSilentlyAndKeepsTheDefaultKeys) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  // The braces are added here, so a case lists bare members and can also hold what a JSON object
  // built in code could not, such as the same key twice or a number like 1e400.
  write_file(path, std::string("{") + GetParam().members + "}");

  const LoadedRecord loaded = load_settings(path);
  const Json got = loaded.record.to_json();

  // A repaired value is no damage: the user is not told about it, and the file is not moved aside.
  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(keys_of(got), default_keys());
  // The JSON value is const here, and reading a const object with a key it lacks is not allowed by
  // the library. Each expected key must therefore be one that the record writes, never an unknown
  // one such as "colour".
  for (const auto& [key, want] : GetParam().expect) EXPECT_EQ(got[key], want) << key;
  EXPECT_TRUE(fs::exists(path)) << "a readable file stays where it is";
  // 61.0 compares equal to 61, so the type is checked on its own: a float would be saved as 61.0.
  const Json defaults = SettingsRecord().to_json();
  // Goes over the keys of the defaults and not just the expected ones, so a whole number turned
  // into a fraction is noticed for settings the case does not mention.
  for (const auto& [key, value] : defaults.items()) {
    if (value.is_number_integer()) {
      EXPECT_TRUE(got[key].is_number_integer()) << key;
    }
  }

  // The error text of a successful save is empty. Comparing that text instead of a plain success
  // flag puts the reason into the failure message.
  ASSERT_EQ(save_settings(path, loaded.record).error(), "");
  const std::string saved = read_file(path);
  for (const auto& [key, want] : GetParam().expect) {
    // Lists are left out because the file spreads them over several lines while dump() writes them
    // on one, so saved_as could not find them. Their content has already been compared above.
    if (!want.is_structured()) {
      EXPECT_TRUE(saved_as(saved, key, want)) << key << " in\n" << saved;
    }
  }
}

// The generator turns the case's name into the test's suffix. Without it the tests would be
// numbered, and inserting a case would rename those behind it.
INSTANTIATE_TEST_SUITE_P(Settings, LoadRules, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills the list up with empty texts, as loading does with a short macro list: the two texts ""
// and "B" become those two followed by ten empty ones. A list of more than twelve would be cut.
Json twelve(std::vector<std::string> first) {
  first.resize(12);
  return strings(std::move(first));
}

/// Texts holding U+0000, which the file stores as \u0000: a port or name cut at that character
/// would open or show another one than stored, so each is repaired like any damaged value of its key.
const std::vector<LoadCase> kDamagedTextCases = {
    {"geometry", R"("geometry": "900x440\u0000+5+5")", {{"geometry", "900x440+120+120"}}},
    {"port", R"("port": "/dev/ttyFAKE0\u0000xx", "line": "DTR", "lpm": 90)",
     {{"port", ""}, {"line", "DTR"}, {"lpm", 90}}},
    {"port_only_nul", R"("port": "\u0000")", {{"port", ""}}},
    {"ptt_port", R"("port": "/dev/ttyFAKE0", "ptt_port": "/dev/ttyFAKE1\u0000", "ptt_line": "RTS")",
     {{"ptt_port", ""}, {"port", "/dev/ttyFAKE0"}, {"ptt_line", "RTS"}}},
    {"old_ptt_on_a_damaged_port", R"("ptt": "DTR", "port": "/dev/ttyFAKE0\u0000xx")",
     {{"port", ""}, {"ptt_port", ""}, {"ptt_line", "DTR"}}},
    {"speed_unit", R"("speed_unit": "WPM\u0000")", {{"speed_unit", "LPM"}}},
    {"line", R"("line": "DTR\u0000")", {{"line", "RTS"}}},
    {"ptt_line", R"("ptt_line": "RTS\u0000")", {{"ptt_line", "DTR"}}},
    {"style", R"("style": "dark\u0000")", {{"style", "light"}}},
    {"log_host", R"("log_host": " 192.168.1.20\u0000.evil.example ")", {{"log_host", "127.0.0.1"}}},
    {"macros", R"("macros": ["CQ\u0000 TEST ", "DE N0CALL ", "\u0000", 73])",
     {{"macros", twelve({"", "DE N0CALL ", "", "73"})}}},
    {"macro_names", R"("macro_names": ["N\u0000M", "B"])", {{"macro_names", twelve({"", "B"})}}},
    // A station text the file holds is used even when empty: the default name would be another
    // operator's.
    {"station_texts",
     R"("my_name": "N\u0000M", "my_qth": "\u0000", "my_country": "AUSTRIA\u0000", "my_antenna": "DIPOLE\u0000",
        "my_rig": "\u0000IC-7300", "my_power": "100\u0000W", "my_wx": "SUNNY\u0000")",
     {{"my_name", ""}, {"my_qth", ""}, {"my_country", ""}, {"my_antenna", ""}, {"my_rig", ""}, {"my_power", ""},
      {"my_wx", ""}}},
    {"macro_pos", R"("macro_pos": "+10+20\u0000")", {{"macro_pos", ""}}},
    {"cwdaemon_listen", R"("cwdaemon_listen": "0.0.0.0\u0000")", {{"cwdaemon_listen", "127.0.0.1"}}},
    {"cwdaemon_allow", R"("cwdaemon_allow": "10.0.0.7\u0000")", {{"cwdaemon_allow", ""}}},
    {"output", R"("output": "winkeyer\u0000")", {{"output", "lines"}}},
    {"winkeyer_port", R"("winkeyer_port": "/dev/ttyUSB0\u0000x")", {{"winkeyer_port", ""}}},
    {"hamlib_device", R"("hamlib_device": "/dev/ttyUSB1\u0000")", {{"hamlib_device", "localhost:4532"}}},
    {"winkeyer_emulation_device", R"("winkeyer_emulation_device": "/tmp/wk\u0000/x")",
     {{"winkeyer_emulation_device", ""}}},
};

// Runs the same test body over the damaged texts. Its own prefix keeps the generated names apart
// from those of the first table.
INSTANTIATE_TEST_SUITE_P(DamagedTexts, LoadRules, ::testing::ValuesIn(kDamagedTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Whether any text in `v`, at any depth, holds U+0000.
bool holds_nul(const Json& v) {
  // A text has to be searched for the character itself, since dump() would show it as an escape.
  // Iterating a JSON object yields its values, so the recursion below covers lists and objects
  // alike but does not look at the keys. Numbers, truth values and null hold no text and give
  // false.
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  return v.is_structured() && std::any_of(v.begin(), v.end(), holds_nul);
}

// Guards the table above rather than the loader. When a text or list setting is added to the
// schema without a damaged case of its own, this fails and names the key.
TEST(LoadSettings, EveryTextSettingHasADamagedTextCase) {
  for (const SettingSpec& s : SCHEMA) {
    if (!std::holds_alternative<TextSpec>(s) && !std::holds_alternative<ListSpec>(s)) continue;
    const std::string key(key_of(s));
    const bool covered = std::any_of(kDamagedTextCases.begin(), kDamagedTextCases.end(), [&](const LoadCase& c) {
      // The quote before the key keeps "port" from matching inside "ptt_port". The members are raw
      // source text, so what is searched for further down is the six characters of the escape and
      // not U+0000 itself.
      const std::size_t at = c.members.find("\"" + key + "\": ");
      if (at == std::string::npos) return false;
      // The member's value: up to the end of its first text.
      const std::size_t value = at + key.size() + 4;
      // Cuts out the value up to the closing quote of its first text, starting one character in to
      // step over the opening quote. In the ptt_port case the piece for "port" is just
      // "/dev/ttyFAKE0 without an escape, so that case does not count as covering port. When
      // nothing follows the value, the search gives npos, and the huge count that results is
      // limited by substr to the end of the text.
      const std::string_view text = std::string_view(c.members).substr(value, c.members.find("\", ", value + 1) - value);
      // Both halves are needed: the key's value must be damaged in the input, and the case must
      // also say what the key holds afterwards. For a list, this means that the damaged text has
      // to be its first one.
      return text.find("\\u0000") != std::string_view::npos &&
             std::any_of(c.expect.begin(), c.expect.end(), [&](const auto& e) { return e.first == key; });
    });
    EXPECT_TRUE(covered) << key;
  }
}

// Looks at all values of the record, not only those a case lists, so a U+0000 carried over from
// one setting to another would be found too.
TEST(LoadSettings, DamagedTextsLeaveNoNulInTheRecordOrTheNextFile) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  for (const LoadCase& c : kDamagedTextCases) {
    write_file(path, "{" + c.members + "}");
    const SettingsRecord loaded = load_settings(path).record;
    EXPECT_FALSE(holds_nul(loaded.to_json())) << c.name;
    ASSERT_EQ(save_settings(path, loaded).error(), "");
    // JSON writes U+0000 as an escape, so the saved file has to be searched for the escape. A
    // search for the character itself would find nothing even if the text had been kept.
    EXPECT_EQ(read_file(path).find("\\u0000"), std::string::npos) << c.name;
  }
}

// The default macro sets of earlier versions as published, independent of the constant table.
const std::vector<std::vector<std::string>> kOldDefaultSets = {
    {"CQ CQ DE N0CALL N0CALL PSE K ", "CQ CQ CQ DX DE N0CALL N0CALL N0CALL PSE K ", "{CALL} DE N0CALL PSE K ",
     "{CALL} DE N0CALL YR RST {STTX} {STTX} OP {NAME} {QTH} {COUNTRY} =HW? ",
     "{CALL} DE N0CALL 73 GD DX {NAME} QSL VIA LOTW OR BUREAU N0CALL SK ", "{CALL} TU 5NN TNX TSQ 73 CIAO EE ",
     "{CALL} AGN PSE ", "{CALL} DE N0CALL YR GE OM =RST {STTX} {STTX} =OP {NAME} TU CIAO TNX TSQ 73 ", "N0CALL ",
     "{CALL} 5NN 73 ", "{CALL} DE N0CALL {MY_ANTENNA} {MY_RIG} {POWER} HW? ", "{CALL} TU 5NN =GO=LUCK= 73 "},
    {"CQ CQ CQ DE N0CALL N0CALL N0CALL K ", "DE N0CALL ", "TU UR RST 599 599 ", "NAME PETER PETER ",
     "QTH VIENNA VIENNA ", "<BK> ", "TNX FER QSO 73 <SK> ", "QRZ? ", "", "", "", ""},
    {"CQ CQ CQ DE N0CALL N0CALL N0CALL K ", "{CALL} DE N0CALL ", "TNX {NAME} UR RST 599 599 ", "NAME PETER PETER ",
     "QTH VIENNA VIENNA ", "<BK> ", "TNX FER QSO {NAME} 73 <SK> ", "QRZ? ", "", "", "", ""},
};

/// One old default set (index into OLD_DEFAULT_MACROS), stored whole or without its trailing empty texts.
struct MigrationCase {
  // The same index is used for the program's table and for the list above, so both must keep their
  // sets in the same order.
  std::size_t set;
  bool trailing_empties_dropped;
};

// Prints for example "1 short", which tells the two forms of one set apart in failure messages.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.set << (c.trailing_empties_dropped ? " short" : ""); }

// Its parameter picks a set and the form in which it is stored. The set's texts are not copied
// into the parameter.
class OldDefaultMacros : public ::testing::TestWithParam<MigrationCase> {};

// A file that still holds an untouched old default set gets today's macros. The comparison must be
// for the whole set: the case changed_old_macros_kept differs in its first two texts and keeps
// everything, its own button name included.
TEST_P(OldDefaultMacros, AreReplacedByTheCurrentDefaultsWithTheirNames) {
  const MigrationCase c = GetParam();
  // Stops the test when the two tables differ in length, because the next line indexes both with
  // the same number.
  ASSERT_EQ(OLD_DEFAULT_MACROS.size(), kOldDefaultSets.size());
  // Compares the program's table with the texts spelled out here. Without this a typing error in
  // that table would show up only as a migration that does not happen.
  EXPECT_EQ(from_table(OLD_DEFAULT_MACROS[c.set]), strings(kOldDefaultSets[c.set]));

  std::vector<std::string> stored = kOldDefaultSets[c.set];
  // The second and third sets end in four empty texts, so their short form has eight. The first
  // set has no empty text at its end, which is why it has no short case.
  if (c.trailing_empties_dropped)
    while (!stored.empty() && stored.back().empty()) stored.pop_back();
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  // The list of key and value pairs becomes an object. The two names are the user's own and are
  // there to be replaced.
  write_file(path, Json{{"macros", stored}, {"macro_names", {"MINE", "ALSO MINE"}}}.dump());

  const LoadedRecord loaded = load_settings(path);

  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(from_list(loaded.record.get(setting::MACROS)), from_table(DEFAULT_MACROS));
  // The names have to go together with the macros. The buttons would otherwise show the names of
  // texts that are no longer there.
  EXPECT_EQ(from_list(loaded.record.get(setting::MACRO_NAMES)), from_table(DEFAULT_MACRO_NAMES));
}

// The short form is tested only for the two sets where it differs from the whole one.
INSTANTIATE_TEST_SUITE_P(Settings, OldDefaultMacros,
                         ::testing::Values(MigrationCase{0, false}, MigrationCase{1, false}, MigrationCase{1, true},
                                           MigrationCase{2, false}, MigrationCase{2, true}),
                         [](const auto& info) {
                           // Counts the sets from one in the names, so index 0 gives "set1" and
                           // the short form of index 2 gives "set3_short".
                           return "set" + std::to_string(info.param.set + 1) +
                                  (info.param.trailing_empties_dropped ? "_short" : "");
                         });

// The first start is no fault, so there is no warning. Loading must not leave a file behind
// either, since reading settings is not supposed to write any.
TEST(LoadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  const LoadedRecord loaded = load_settings(path);
  EXPECT_EQ(loaded.record, SettingsRecord());
  EXPECT_EQ(loaded.warning, "");
  EXPECT_FALSE(fs::exists(path));
}

// Compares the complete list in one go, so a setting that is added, renamed, removed or moved
// needs the same change here. The order matters because it is the order in which the file is
// written and in which SettingKeySet::keys() reports.
TEST(LoadSettings, DefaultsHaveTheFortyFourKeysInFileOrder) {
  EXPECT_EQ(default_keys(),
            (std::vector<std::string>{"geometry",   "lpm",         "speed_unit",    "port",          "line",
                                      "invert",     "ptt_port",    "ptt_line",      "ptt_invert",    "ptt_lead_ms",
                                      "ptt_tail_ms", "max_tx_s",   "farnsworth_wpm", "serial",       "serial_digits",
                                      "cut_numbers", "hold_edit",  "always_on_top", "style",         "log_host",
                                      "log_rc_port", "macros",     "macro_names",   "my_name",       "my_qth",
                                      "my_country", "my_antenna",  "my_rig",        "my_power",      "my_wx",
                                      "macro_pos",  "macro_open",  "cwdaemon_enabled", "cwdaemon_port",
                                      "cwdaemon_listen", "cwdaemon_allow", "output", "winkeyer_port",
                                      "winkeyer_pot", "winkeyer_ptt", "hamlib_model", "hamlib_device",
                                      "hamlib_baud", "hamlib_ptt", "winkeyer_emulation",
                                      "winkeyer_emulation_device", "weight", "compensation_ms",
                                      "auto_cq_interval_s", "dah_ratio"}));
}

TEST(LoadSettings, ByteOrderMarkIsAccepted) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  // The three bytes in front are the UTF-8 byte order mark, which some editors put there and which
  // is not part of JSON. The brace ends the last hex escape; a hex digit in its place would be
  // taken into the escape.
  write_file(path, "\xEF\xBB\xBF{\"lpm\": 80}");
  const LoadedRecord loaded = load_settings(path);
  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(loaded.record.get(setting::LPM), 80);
}

/// A damaged file's content and the error description its warning must carry (none: any).
struct DamagedCase {
  // Serves as the test's suffix, as in the other tables.
  const char* name;
  std::string content;
  // Left empty where the words come from the JSON parser, so that its wording is not pinned here.
  // It is given where the message is a fixed one of the loader.
  std::optional<std::string> description;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

// The cases are files that cannot be read as a settings object at all, in contrast to LoadRules,
// where single values are repaired.
class DamagedFile : public ::testing::TestWithParam<DamagedCase> {};

// Checks the three results of a damaged file together: the defaults are loaded, the content
// survives under the new name, and the warning has its fixed beginning and end around a changing
// description.
TEST_P(DamagedFile, IsKeptAsBadAndDefaultsLoad) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, GetParam().content);
  // An older kept file already stands at the target name. The move must replace it, so that the
  // name in the warning leads to the file that was just found damaged.
  write_file(path + ".bad", "an older damaged file");

  const LoadedRecord loaded = load_settings(path);

  EXPECT_EQ(loaded.record, SettingsRecord());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(path + ".bad"), GetParam().content);
  const std::string head = "Settings file was damaged (";
  const std::string tail = ").\nDefaults loaded, old file kept as Keyspark.json.bad";
  // Has to stop the test when it fails. The substr calls below subtract both lengths from the
  // size, and with a shorter warning the unsigned result would wrap around to a huge number.
  ASSERT_GT(loaded.warning.size(), head.size() + tail.size()) << loaded.warning;
  EXPECT_EQ(loaded.warning.substr(0, head.size()), head);
  EXPECT_EQ(loaded.warning.substr(loaded.warning.size() - tail.size()), tail);
  const std::string description =
      loaded.warning.substr(head.size(), loaded.warning.size() - head.size() - tail.size());
  if (GetParam().description) {
    EXPECT_EQ(description, *GetParam().description);
  }
  // The library starts its messages with an identifier of its own, which means nothing to a user
  // and must not reach the warning.
  EXPECT_EQ(description.find("json.exception"), std::string::npos) << description;
  // The parser repeats the bytes it read; the toast needs valid UTF-8.
  EXPECT_EQ(u32_to_utf8(utf8_to_u32(loaded.warning)), loaded.warning) << "not valid UTF-8: " << loaded.warning;
}

// Gives lists nested to the wanted depth, for example [[[]]] for 3. With 0 the text is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The first two cases are valid JSON and fail only because they are not objects. The nesting cases
// show the limit from the other side: 256 lists inside the file's object make 257 levels, one more
// than allowed. The depth of 20000 is there for a parser that calls itself for each level and
// could run out of stack. In the unclosed case the depth must be reported although the text is
// also a syntax error.
INSTANTIATE_TEST_SUITE_P(Settings, DamagedFile,
                         ::testing::Values(DamagedCase{"array", "[1, 2]", "not a settings object"},
                                           DamagedCase{"bare_string", "\"lpm\"", "not a settings object"},
                                           DamagedCase{"syntax_error", "{\"lpm\": 80,", std::nullopt},
                                           DamagedCase{"empty_file", "", std::nullopt},
                                           DamagedCase{"bad_utf8", "{\"my_name\": \"J\xF6RG\"}", std::nullopt},
                                           DamagedCase{"bad_utf8_outside_texts", "{\"lpm\": \xF6}", std::nullopt},
                                           DamagedCase{"nesting_beyond_the_limit",
                                                       "{\"my_rig\": " + nested(256) + "}",
                                                       "nested deeper than 256 levels"},
                                           DamagedCase{"deep_nesting_does_not_crash",
                                                       "{\"my_rig\": " + nested(20000) + "}",
                                                       "nested deeper than 256 levels"},
                                           DamagedCase{"deep_nesting_of_objects",
                                                       "{\"my_rig\": " + [] {
                                                         // Builds 20000 nested objects around a single 0,
                                                         // because a limit that counted just square brackets
                                                         // would let this through.
                                                         std::string s;
                                                         for (int i = 0; i < 20000; ++i) s += "{\"a\": ";
                                                         return s + "0" + std::string(20000, '}');
                                                       }() + "}",
                                                       "nested deeper than 256 levels"},
                                           DamagedCase{"unclosed_deep_nesting", "{\"my_rig\": " +
                                                       std::string(20000, '['), "nested deeper than 256 levels"},
                                           DamagedCase{"overflow_beside_a_syntax_error",
                                                       "{\"lpm\": 1e400,}", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening a folder as a file fails in a different way from reading a broken text, but the user
// gets the same treatment: it is moved aside and the defaults load. That the result is still a
// folder shows that it was renamed and not copied.
TEST(LoadSettings, AFolderInItsPlaceIsKeptAsBadAtOnce) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  fs::create_directory(path);
  const LoadedRecord loaded = load_settings(path);
  EXPECT_EQ(loaded.warning,
            "Settings file was damaged (not a regular file).\nDefaults loaded, old file kept as Keyspark.json.bad");
  EXPECT_EQ(loaded.record, SettingsRecord());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(path + ".bad"));
}

// The unknown members come first and the known ones last, so the known ones must be found however
// much stands before them. The repaired record must not carry any of the others along.
TEST(LoadSettings, ManyUnknownKeysAreDropped) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    // Each value is a nested structure and not a plain number, so whole subtrees have to be
    // dropped. The comma at the end is always right, because known members follow after the loop.
    text += "\"unknown" + n + "\": {\"k\": [" + n + "]}, ";
  }
  text += "\"lpm\": 90, \"my_name\": \"ANNA\"}";
  write_file(path, text);

  const LoadedRecord loaded = load_settings(path);

  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(keys_of(loaded.record.to_json()), default_keys());
  EXPECT_EQ(loaded.record.get(setting::LPM), 90);
  EXPECT_EQ(loaded.record.get(setting::MY_NAME), "ANNA");
}

// The exact text expected for a record of defaults, with two blanks of indentation, one list entry
// per line and a line break at the end. It is written out and not built from the schema, so every
// change of a default or of the layout has to be repeated here. Line ends are "\n"; with_line_ends
// turns them into the platform's before a comparison.
const std::string kDefaultsFile = R"({
  "geometry": "900x440+120+120",
  "lpm": 60,
  "speed_unit": "LPM",
  "port": "",
  "line": "RTS",
  "invert": false,
  "ptt_port": "",
  "ptt_line": "DTR",
  "ptt_invert": false,
  "ptt_lead_ms": 50,
  "ptt_tail_ms": 300,
  "max_tx_s": 300,
  "farnsworth_wpm": 0,
  "serial": 1,
  "serial_digits": 3,
  "cut_numbers": false,
  "hold_edit": true,
  "always_on_top": false,
  "style": "light",
  "log_host": "127.0.0.1",
  "log_rc_port": 2241,
  "macros": [
    "CQ CQ DE N0CALL N0CALL PSE K ",
    "CQ CQ CQ DX DE N0CALL N0CALL N0CALL PSE K ",
    "{CALL} DE N0CALL PSE K ",
    "{CALL} DE N0CALL YR RST {RST} {RST} OP {MY_NAME} {MY_QTH} {MY_COUNTRY} =HW? ",
    "{CALL} DE N0CALL 73 GD DX {NAME} QSL VIA LOTW OR BUREAU N0CALL SK ",
    "{CALL} TU 5NN TNX TSQ 73 CIAO EE ",
    "{CALL} AGN PSE ",
    "{CALL} DE N0CALL YR GE OM =RST {RST} {RST} =OP {MY_NAME} TU CIAO TNX TSQ 73 ",
    "N0CALL ",
    "{CALL} 5NN 73 ",
    "{CALL} DE N0CALL {MY_ANTENNA} {MY_RIG} {POWER} HW? ",
    "{CALL} TU 5NN =GO=LUCK= 73 "
  ],
  "macro_names": [
    "CQ SHORT",
    "CQ LONG",
    "ANSWER",
    "QSO",
    "73",
    "THX",
    "REPEAT",
    "QSO SHORT",
    "MY CALLSIGN",
    "5NN",
    "RAPORT",
    "TU 73"
  ],
  "my_name": "PETER",
  "my_qth": "VIENNA",
  "my_country": "AUSTRIA",
  "my_antenna": "",
  "my_rig": "",
  "my_power": "",
  "my_wx": "",
  "macro_pos": "",
  "macro_open": false,
  "cwdaemon_enabled": false,
  "cwdaemon_port": 6789,
  "cwdaemon_listen": "127.0.0.1",
  "cwdaemon_allow": "",
  "output": "lines",
  "winkeyer_port": "",
  "winkeyer_pot": false,
  "winkeyer_ptt": true,
  "hamlib_model": 2,
  "hamlib_device": "localhost:4532",
  "hamlib_baud": 0,
  "hamlib_ptt": true,
  "winkeyer_emulation": false,
  "winkeyer_emulation_device": "",
  "weight": 50,
  "compensation_ms": 0,
  "auto_cq_interval_s": 5,
  "dah_ratio": 3.0
}
)";

/// A file text written with "\n" as the platform writes it.
std::string with_line_ends(const std::string& text) {
  // Copies character by character and puts in the platform's line end for each "\n". The input
  // must hold bare "\n" ends: where the platform uses "\r\n", a text that already had them would
  // get a second "\r".
  std::string out;
  for (char c : text) {
    if (c == '\n') out += text_line_end();
    else out += c;
  }
  return out;
}

// Replaces the first match only, so the text searched for must be specific enough to hit the right
// place. When it is not there, the failure is recorded and the text comes back unchanged, which
// lets the test go on to its own comparison.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from;
  } else {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The expected text starts from the defaults and gets the same three changes as the record.
// Comparing all bytes shows that the umlauts are written as UTF-8 and not as escapes, and that
// nothing else in the file has moved.
TEST(SaveSettings, WritesUmlautsAsThemselvesAndReadsThemBack) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  SettingsRecord s;
  ASSERT_TRUE(s.set(setting::MY_NAME, "JÖRG"));
  ASSERT_TRUE(s.set(setting::MY_QTH, "MÜNCHEN"));
  s.set(setting::MACROS, 8, "GRÜSSE AUS WIEN ");
  ASSERT_EQ(save_settings(path, s).error(), "");

  std::string want = replaced(kDefaultsFile, "\"my_name\": \"PETER\"", "\"my_name\": \"JÖRG\"");
  want = replaced(want, "\"my_qth\": \"VIENNA\"", "\"my_qth\": \"MÜNCHEN\"");
  // The quote directly before the callsign makes this match the ninth macro alone, the one stored
  // at index 8. In the other macros something stands between the quote and the callsign.
  want = replaced(want, "\"N0CALL \",", "\"GRÜSSE AUS WIEN \",");
  EXPECT_EQ(read_file(path), with_line_ends(want));

  const LoadedRecord back = load_settings(path);
  EXPECT_EQ(back.warning, "");
  EXPECT_EQ(back.record, s);
}

// The old member is gone from the file, but its meaning is kept: the file names no keying line, so
// that is RTS by default, and PTT on DTR of the same port becomes a ptt_port entry.
TEST(SaveSettings, UnknownAndOldKeysVanishAtTheNextSave) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, R"({"colour": "red", "ptt": "DTR", "port": "/dev/ttyUSB0"})");
  const LoadedRecord loaded = load_settings(path);
  ASSERT_EQ(save_settings(path, loaded.record).error(), "");
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  // The quotes are part of the search, since ptt_port, ptt_line and others begin with the same
  // letters and have to be there.
  EXPECT_EQ(text.find("\"ptt\""), std::string::npos);
  EXPECT_NE(text.find("\"ptt_port\": \"/dev/ttyUSB0\""), std::string::npos);
}

/// Fixture files under testdata: NAME.in.json as a user's file may look, NAME.out.json as the
/// program of before the settings schema saved it after loading NAME.in.json.
class EarlierFiles : public ::testing::TestWithParam<const char*> {
 protected:
  // Reports a missing fixture with its path before reading. Otherwise the test would show just a
  // difference in content and not its cause.
  static std::string fixture(const std::string& file) {
    const std::string path = std::string(KEYSPARK_SETTINGS_TESTDATA) + "/" + file;
    if (!fs::is_regular_file(path)) ADD_FAILURE() << "missing fixture " << path;
    return read_file(path);
  }
  std::string input() const { return fixture(std::string(GetParam()) + ".in.json"); }
  // The fixtures have "\n" line ends; a file saved on this platform has its own.
  std::string saved() const { return with_line_ends(fixture(std::string(GetParam()) + ".out.json")); }

  // Must stay declared before path, because members are initialised in the order of declaration
  // and path asks this one for its name.
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
};

// Covers loading and saving together, down to the byte. Any change in a repair rule, in the order
// of the keys or in the number format shows up here as a difference from what users' files looked
// like before.
TEST_P(EarlierFiles, LoadAndSaveToTheSameBytesAsBefore) {
  write_file(path, input());
  const LoadedRecord loaded = load_settings(path);
  EXPECT_EQ(loaded.warning, "");
  ASSERT_EQ(save_settings(path, loaded.record).error(), "");
  EXPECT_EQ(read_file(path), saved());
}

// A file that was saved once must be stable. Repairing it a second time, from the text or from the
// record's own JSON form, must not change anything more.
TEST_P(EarlierFiles, SavedFilesLoadAndSaveUnchanged) {
  write_file(path, saved());
  const LoadedRecord loaded = load_settings(path);
  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(loaded.record.file_text(), saved());
  EXPECT_EQ(SettingsRecord::from_json(loaded.record.to_json()), loaded.record);
}

// The same files go through the other way of saving. The copy has changed nothing, yet the file is
// written when its text differs from the repaired record's, as with unknown or reordered keys.
TEST_P(EarlierFiles, SavingOnlyChangesWritesTheSameBytesAsBefore) {
  write_file(path, input());
  SettingsRecord base = load_settings(path).record;
  SettingsRecord mine = base;
  const Result<SettingKeySet> changed = save_settings_changes(path, base, mine);
  ASSERT_TRUE(changed.ok()) << changed.error();
  // The values shown are evaluated only when the check fails, which means that the set is not
  // empty. Taking the first key is therefore fine there and would not be in front of the check.
  EXPECT_TRUE(changed->empty()) << changed->keys().front();
  EXPECT_EQ(read_file(path), saved());
}

INSTANTIATE_TEST_SUITE_P(Settings, EarlierFiles,
                         ::testing::Values("defaults", "customised", "sim_port", "odd_geometry",
                                           "geometry_wrong_type", "macro_open", "old_ptt", "old_ptt_same_line",
                                           "old_default_macros", "wrong_types", "unknown_keys_reordered",
                                           "bom_and_limits", "huge_numbers", "network_keying", "keying_output"),
                         [](const auto& info) { return std::string(info.param); });

// Ties the record's defaults to the written-out text above, on which the umlaut test builds as
// well. It also checks that no temporary file is left beside the saved one.
TEST(SettingsRecord, DefaultsAreSavedAsTheDefaultsFile) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  ASSERT_EQ(save_settings(path, SettingsRecord()).error(), "");
  EXPECT_EQ(read_file(path), with_line_ends(kDefaultsFile));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(load_settings(dir.file("missing.json")).record, SettingsRecord());
}

// Checks the returned number as well as the stored one, because a caller may show the result of
// set() instead of reading the record again. Keys with a range take the nearer limit. The serial
// speed has a list of values instead: 38401 is not in it and gives the default 0, while 1000000 is
// above the fastest and gives 115200.
TEST(SettingsRecord, NumbersAreClampedIntoTheirRange) {
  struct Case {
    IntKey key;
    long long value, stored;
  };
  const Case cases[] = {
      {setting::LPM, 10, 25},           {setting::LPM, 1000, 400},        {setting::LPM, 61, 61},
      {setting::SERIAL, 0, 1},          {setting::SERIAL, 100000, 99999}, {setting::SERIAL_DIGITS, 9, 5},
      {setting::LOG_RC_PORT, 70000, 65535}, {setting::PTT_LEAD_MS, -1, 0}, {setting::MAX_TX_S, 3600, 3600},
      {setting::HAMLIB_MODEL, 0, 1},    {setting::HAMLIB_MODEL, 3073, 3073},
      // A serial speed is one a port runs at, or the model's own (0).
      {setting::HAMLIB_BAUD, 38400, 38400}, {setting::HAMLIB_BAUD, 38401, 0}, {setting::HAMLIB_BAUD, 1000000, 115200},
      {setting::HAMLIB_BAUD, -1, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that no value stays over from the case before.
    SettingsRecord r;
    EXPECT_EQ(r.set(c.key, c.value), c.stored) << c.key.key() << " " << c.value;
    EXPECT_EQ(r.get(c.key), c.stored) << c.key.key() << " " << c.value;
  }
}

// The ratio moves in steps of 0.1 between 2.5 and 4.5, so 3.34 becomes 3.3 and 7.0 becomes 4.5.
// The sum 2.5 + 0.1 + 0.1 + 0.1 can carry a rounding error and must still be stored as exactly the
// number that 2.8 stands for. NaN lies on neither side of the range and gives the default 3.0.
TEST(SettingsRecord, FractionsAreClampedOntoTheirGridAndSavedAsFractions) {
  struct Case {
    double value, stored;
    const char* saved;
  };
  const Case cases[] = {
      {3.0, 3.0, "3.0"},  {3.3, 3.3, "3.3"},  {3.34, 3.3, "3.3"}, {2.5, 2.5, "2.5"},
      {4.5, 4.5, "4.5"},  {2.0, 2.5, "2.5"},  {7.0, 4.5, "4.5"},  {2.5 + 0.1 + 0.1 + 0.1, 2.8, "2.8"},
      {-1e308, 2.5, "2.5"}, {std::numeric_limits<double>::quiet_NaN(), 3.0, "3.0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SettingsRecord r;
    // Compared exactly and not within a tolerance. A value a tiny step beside the grid would be
    // written with a long tail of digits.
    EXPECT_EQ(r.set(setting::DAH_RATIO, c.value), c.stored);
    EXPECT_EQ(r.get(setting::DAH_RATIO), c.stored);
    const std::string path = dir.file("ratio.json");
    ASSERT_EQ(save_settings(path, r).error(), "");
    const std::string text = read_file(path);
    EXPECT_TRUE(saved_as(text, "dah_ratio", Json::parse(c.saved))) << text;
    // Searches for the written form itself as well, so that a whole ratio has to appear as 3.0 and
    // not as 3.
    EXPECT_NE(text.find(std::string("\"dah_ratio\": ") + c.saved), std::string::npos) << text;
    EXPECT_EQ(load_settings(path).record.get(setting::DAH_RATIO), c.stored);
  }
}

// Choices are compared letter by letter, so "Dark" and "wpm" are refused. Free texts are taken as
// they are: "nonsense" is accepted as a geometry, and the blanks around a host name stay, although
// loading would trim them.
TEST(SettingsRecord, TextsWithChoicesRefuseOthersAndKeepTheirValue) {
  struct Case {
    TextKey key;
    std::string value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {setting::STYLE, "dark", true},       {setting::STYLE, "Dark", false},
      {setting::STYLE, "", false},          {setting::SPEED_UNIT, "WPM", true},
      {setting::SPEED_UNIT, "wpm", false},  {setting::LINE, "DTR", true},
      {setting::LINE, "CTS", false},        {setting::PTT_LINE, "RTS", true},
      {setting::PORT, "(none - simulation, no output)", true},
      {setting::PORT, "", true},            {setting::LOG_HOST, "  spaces kept  ", true},
      {setting::MY_NAME, "JÖRG 🙂", true},  {setting::GEOMETRY, "nonsense", true},
      {setting::OUTPUT, "winkeyer", true},  {setting::OUTPUT, "hamlib", true},
      {setting::OUTPUT, "lines", true},     {setting::OUTPUT, "", false},
      {setting::OUTPUT, "Hamlib", false},   {setting::WINKEYER_PORT, "/dev/pts/3", true},
  };
  for (const Case& c : cases) {
    SettingsRecord r;
    // Has to be a copy. get() returns a reference into the record, so a reference kept here would
    // change together with the value and the comparison below would prove nothing.
    const std::string before = r.get(c.key);
    EXPECT_EQ(r.set(c.key, c.value), c.taken) << c.key.key() << " " << c.value;
    EXPECT_EQ(r.get(c.key), c.taken ? c.value : before) << c.key.key() << " " << c.value;
  }
}

// A setter refuses where loading repairs: the caller hears of it through the result, and the good
// value stays. Each key is first set to a value that differs from an empty text, so a setter that
// cleared the value would be noticed.
TEST(SettingsRecord, TextsHoldingNulAreRefusedAndTheOldValueKept) {
  using namespace std::string_literals;
  struct Case {
    TextKey key;
    std::string good;  // a text the key takes, set first
  };
  const std::vector<Case> cases = {
      {setting::GEOMETRY, "800x400+1+1"},  {setting::SPEED_UNIT, "WPM"},       {setting::PORT, "/dev/ttyFAKE0"},
      {setting::LINE, "DTR"},              {setting::PTT_PORT, "/dev/ttyFAKE1"}, {setting::PTT_LINE, "RTS"},
      {setting::STYLE, "dark"},            {setting::LOG_HOST, "192.168.1.20"}, {setting::MY_NAME, "ANNA"},
      {setting::MY_QTH, "GRAZ"},           {setting::MY_COUNTRY, "AUSTRIA"},  {setting::MY_ANTENNA, "DIPOLE"},
      {setting::MY_RIG, "IC-7300"},        {setting::MY_POWER, "100W"},       {setting::MY_WX, "SUNNY"},
      {setting::MACRO_POS, "+10+20"},      {setting::CWDAEMON_LISTEN, "0.0.0.0"},
      {setting::CWDAEMON_ALLOW, "192.168.1.0/24 10.0.0.7"},
      {setting::OUTPUT, "hamlib"},         {setting::WINKEYER_PORT, "/dev/ttyUSB0"},
      {setting::HAMLIB_DEVICE, "192.168.1.5:4532"}, {setting::WINKEYER_EMULATION_DEVICE, "COM20"},
  };
  // Counts the text settings in the schema and compares that with the table, so a new text setting
  // cannot be added without a case here.
  std::size_t text_keys = 0;
  for (const SettingSpec& s : SCHEMA) text_keys += std::holds_alternative<TextSpec>(s) ? 1 : 0;
  EXPECT_EQ(cases.size(), text_keys) << "every text setting has a case";

  for (const Case& c : cases) {
    SettingsRecord r;
    ASSERT_TRUE(r.set(c.key, c.good)) << c.key.key();
    // The character stands in the middle, alone and at the start. The s suffix is needed: a plain
    // literal would be read as a C string and end at U+0000, so the bad part would be gone before
    // it reached the setter.
    for (const std::string& bad : {c.good + "\0xx"s, "\0"s, "\0"s + c.good}) {
      EXPECT_FALSE(r.set(c.key, bad)) << c.key.key();
      EXPECT_EQ(r.get(c.key), c.good) << c.key.key();
    }
  }

  SettingsRecord r;
  const SettingsRecord before = r;
  // A single list entry is refused like a text setting, at the first place and at the last.
  EXPECT_FALSE(r.set(setting::MACRO_NAMES, 0, "N\0M"s));
  EXPECT_FALSE(r.set(setting::MACROS, 11, "CQ\0 TEST "s));
  TextList names;
  names.fill("OK");
  // Only the sixth of twelve names is bad. A setter that stored one after the other would already
  // have replaced five of them before it noticed.
  names[5] = "N\0M"s;
  EXPECT_FALSE(r.set(setting::MACRO_NAMES, names));
  EXPECT_EQ(r, before) << "nothing stored, not even the usable names";
  names[5] = "OK";
  EXPECT_TRUE(r.set(setting::MACRO_NAMES, names));
  EXPECT_TRUE(r.set(setting::MACROS, 11, "CQ TEST "));
  EXPECT_EQ(r.get(setting::MACRO_NAMES), names);
  EXPECT_EQ(r.get(setting::MACROS)[11], "CQ TEST ");
}

// Moves settings of every type away from their defaults, because a value that is lost and replaced
// by its default could not be seen otherwise.
TEST(SettingsRecord, ChangedValuesSurviveSaveAndLoad) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  SettingsRecord r;
  r.set(setting::LPM, 133);
  r.set(setting::INVERT, true);
  r.set(setting::HOLD_EDIT, false);
  ASSERT_TRUE(r.set(setting::STYLE, "dark"));
  ASSERT_TRUE(r.set(setting::PORT, "/dev/ttyUSB0"));
  ASSERT_TRUE(r.set(setting::PTT_PORT, "/dev/ttyUSB0"));
  // PTT and keying share a port in this record, and for a moment also the line RTS, until the next
  // call moves keying to DTR. The setters accept that, since each of them looks at its own value
  // only; the rule about both is applied on loading. The finished record has two different lines
  // and so comes back unchanged.
  ASSERT_TRUE(r.set(setting::PTT_LINE, "RTS"));
  ASSERT_TRUE(r.set(setting::LINE, "DTR"));
  ASSERT_TRUE(r.set(setting::MY_QTH, "MÜNCHEN"));
  ASSERT_TRUE(r.set(setting::OUTPUT, "winkeyer"));
  ASSERT_TRUE(r.set(setting::WINKEYER_PORT, "/dev/pts/4"));
  r.set(setting::WINKEYER_POT, true);
  r.set(setting::WINKEYER_PTT, false);
  r.set(setting::HAMLIB_MODEL, 1035);
  ASSERT_TRUE(r.set(setting::HAMLIB_DEVICE, "/dev/ttyUSB3"));
  r.set(setting::HAMLIB_BAUD, 4800);
  r.set(setting::HAMLIB_PTT, false);
  r.set(setting::MACROS, 11, "GRÜSSE 73 ");
  TextList names;
  names.fill("N");
  r.set(setting::MACRO_NAMES, names);
  // An index beyond the twelve texts is a mistake in the calling code and not bad input, so it
  // throws instead of returning false.
  EXPECT_THROW(r.set(setting::MACROS, 12, "F13"), std::out_of_range);

  ASSERT_EQ(save_settings(path, r).error(), "");
  const LoadedRecord back = load_settings(path);
  EXPECT_EQ(back.warning, "");
  EXPECT_EQ(back.record, r);
  EXPECT_EQ(back.record.get(setting::MACROS)[11], "GRÜSSE 73 ");
  EXPECT_EQ(back.record.get(setting::MACRO_NAMES), names);
}

// The setters let the conflict through, and from_json resolves it by emptying the PTT port. The
// second half changes nothing but the line and shows that the shared port alone is allowed.
TEST(SettingsRecord, PttOnTheKeyingLineIsSwitchedOffOnLoading) {
  SettingsRecord r;
  ASSERT_TRUE(r.set(setting::PORT, "/dev/ttyUSB0"));
  ASSERT_TRUE(r.set(setting::PTT_PORT, "/dev/ttyUSB0"));
  ASSERT_TRUE(r.set(setting::PTT_LINE, "RTS"));  // the keying line
  EXPECT_EQ(SettingsRecord::from_json(r.to_json()).get(setting::PTT_PORT), "");
  ASSERT_TRUE(r.set(setting::PTT_LINE, "DTR"));
  EXPECT_EQ(SettingsRecord::from_json(r.to_json()).get(setting::PTT_PORT), "/dev/ttyUSB0");
}

TEST(SettingsRecord, AnythingButAnObjectGivesTheDefaults) {
  for (const Json& v : {Json(nullptr), Json::array({1, 2}), Json("lpm"), Json(5)})
    EXPECT_EQ(SettingsRecord::from_json(v), SettingsRecord()) << v.dump();
}

// A key names one setting of one type: the wrong kind of key does not fit a reader or a setter.
template <class Key, class... Args>
concept settable = requires(SettingsRecord r, Key key, Args... args) { r.set(key, args...); };
// Checked while compiling. Numbers come back by value, texts as references into the record, which
// are valid only as long as the record is.
static_assert(std::same_as<decltype(SettingsRecord().get(setting::LPM)), long long>);
static_assert(std::same_as<decltype(SettingsRecord().get(setting::MY_NAME)), const std::string&>);
// The accepted calls are checked as well. Without them the refusals below would also hold if the
// concept were false for everything.
static_assert(settable<IntKey, long long> && settable<TextKey, std::string> && settable<BoolKey, bool>);
static_assert(!settable<TextKey, long long>);
static_assert(!settable<IntKey, std::string>);
static_assert(!settable<BoolKey, std::string>);
// A text with an index fits list keys only.
static_assert(!settable<TextKey, int, const char*>);
static_assert(!schema_has<IntSpec>("lmp") && !schema_has<IntSpec>("my_name") && schema_has<IntSpec>("lpm"));

// Four threads save different records to one path at the same moment, and the file must then hold
// exactly one of them. Which one wins is left open. A mixture of two, a failed save or a temporary
// file left behind is an error.
TEST(SaveSettings, SavesAtTheSameMomentNeverTearTheFile) {
  constexpr unsigned kSeed = 20240611;
  constexpr int kRounds = 150;
  constexpr int kSavers = 4;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  // A fixed seed gives the same records on each run, though not the same interleaving of the
  // threads. The generator is used by the main thread alone, before the savers start, and needs no
  // lock.
  std::mt19937 rng(kSeed);
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");

  for (int round = 0; round < kRounds; ++round) {
    // Records of different lengths, so that one written over another shows.
    std::vector<SettingsRecord> records(kSavers);
    std::vector<std::string> texts;
    for (int i = 0; i < kSavers; ++i) {
      // 376 possible remainders added to 25 give 25 to 400, the whole range of the key, so no
      // value is clamped.
      records[i].set(setting::LPM, 25 + static_cast<int>(rng() % 376));
      // Each saver has its own letter from A to D and a length from 1 to 400. A long text
      // overwritten by a shorter one would leave a tail of the wrong letter.
      records[i].set(setting::MY_NAME, std::string(1 + rng() % 400, static_cast<char>('A' + i)));
      texts.push_back(records[i].file_text());
    }
    // Sized before the threads start, and each thread writes its own element only, so no lock is
    // needed. The errors are checked after the join because a fatal assertion inside a thread
    // would leave just that thread's function.
    std::vector<std::string> errors(kSavers);
    StartGate start(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i)
      savers.emplace_back([&, i] {
        start.arrive_and_wait();
        errors[i] = save_settings(path, records[i]).error();
      });
    // The file and the errors may be read only after all threads have ended.
    for (std::thread& t : savers) t.join();

    for (int i = 0; i < kSavers; ++i) ASSERT_EQ(errors[i], "") << "round " << round;
    const std::string text = read_file(path);
    // Looks for the complete text among the four candidates, so a torn file fails even if it
    // happens to be valid JSON.
    ASSERT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << "round " << round << ":\n" << text;
    ASSERT_FALSE(fs::exists(path + ".tmp")) << "round " << round;
  }
}

/// One running copy of the program on a settings file: the record it last loaded or saved, and its
/// record now.
struct Copy {
  // base is declared before mine and so is initialised first, which lets mine be copied from it.
  // Both start equal, which means that this copy has changed nothing yet.
  explicit Copy(const std::string& file) : path(file), base(load_settings(file).record), mine(base) {}
  // Passes both records by reference. After a successful save both hold what the file holds, so a
  // change already saved does not count as this copy's change the next time.
  Result<SettingKeySet> save() { return save_settings_changes(path, base, mine); }

  std::string path;
  SettingsRecord base;
  SettingsRecord mine;
};

/// The file both copies start from: a few settings away from their defaults, so that a value the
/// copies did not touch can be told from a default written over it.
SettingsRecord starting_record() {
  // The speed is 80 and not the default 60, for example. A 60 in the file after a save would mean
  // that a default was written over it.
  SettingsRecord r;
  r.set(setting::LPM, 80);
  r.set(setting::FARNSWORTH_WPM, 15);
  r.set(setting::MY_RIG, "IC-7300");
  r.set(setting::MACROS, 6, "{CALL} AGN ");
  return r;
}

/// `texts` with some of them replaced, as the file shows them.
Json with_texts(TextList texts, std::initializer_list<std::pair<std::size_t, const char*>> changes) {
  // Works on its own copy of the texts and uses at(), so a wrong index in a case throws instead of
  // writing beyond the array.
  for (const auto& [i, text] : changes) texts.at(i) = text;
  return from_list(texts);
}
// Starts from the macros of starting_record, so the seventh text, which that function sets, is
// part of every expected list.
Json starting_macros(std::initializer_list<std::pair<std::size_t, const char*>> changes) {
  return with_texts(starting_record().get(setting::MACROS), changes);
}

/// Two copies on one file change settings; after both saved, in either order, the file holds
/// `a_first` when A saved first and `b_first` when B did.
struct TwoCopiesCase {
  const char* name;
  // Functions without a result, because the fatal assertions used in some of them return from the
  // function and need a void return type.
  std::function<void(SettingsRecord&)> change_a, change_b;
  // The two lists differ only where both copies change the same setting, since there the later
  // save wins. In the other cases the order must not matter.
  std::vector<std::pair<std::string, Json>> a_first, b_first;
};

void PrintTo(const TwoCopiesCase& c, std::ostream* os) { *os << c.name; }

// Each parameter is run in both orders inside one test, so a case describes the changes once.
class TwoCopies : public ::testing::TestWithParam<TwoCopiesCase> {};

// Both copies load the same file, change their own records and save one after the other. The
// second saver is the interesting one: its record still has the old values for what the first one
// changed, and it must take those from the file instead of writing its own over them.
TEST_P(TwoCopies, EachSaveKeepsWhatTheOtherChanged) {
  const TwoCopiesCase& c = GetParam();
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A saves first" : "B saves first");
    TempDir dir;
    const std::string path = dir.file("Keyspark.json");
    ASSERT_EQ(save_settings(path, starting_record()).error(), "");
    // Both must load before either one saves. A copy loaded later would already have the other's
    // change in its base, and nothing would have to be merged.
    Copy a(path), b(path);
    c.change_a(a.mine);
    c.change_b(b.mine);

    Copy& first = a_first ? a : b;
    Copy& last = a_first ? b : a;
    const Result<SettingKeySet> first_saved = first.save();
    ASSERT_TRUE(first_saved.ok()) << first_saved.error();
    // Copied before saving, because save() updates the record in place and the old values are
    // needed to check what it reports.
    const SettingsRecord last_before = last.mine;
    const Result<SettingKeySet> last_saved = last.save();
    ASSERT_TRUE(last_saved.ok()) << last_saved.error();

    const LoadedRecord file = load_settings(path);
    EXPECT_EQ(file.warning, "");
    const Json got = file.record.to_json();
    for (const auto& [key, want] : a_first ? c.a_first : c.b_first) EXPECT_EQ(got[key], want) << key;
    // Nobody changed these: the starting values stay.
    EXPECT_EQ(file.record.get(setting::FARNSWORTH_WPM), 15);
    EXPECT_EQ(file.record.get(setting::MY_RIG), "IC-7300");
    EXPECT_EQ(file.record.get(setting::MACROS)[6], "{CALL} AGN ");
    // The copy that saved last now runs with the other's changes too, and knows the file holds them.
    EXPECT_EQ(last.mine, file.record);
    EXPECT_EQ(last.base, file.record);
    // It is told exactly which of its values changed.
    const Json before = last_before.to_json();
    const std::vector<std::string_view> told = last_saved->keys();
    for (const std::string& key : default_keys()) {
      // Checks both directions for each key: a changed value must be reported, and an unchanged
      // one must not be. The copy's own changes are not among them, since its record already had
      // those values.
      EXPECT_EQ(std::find(told.begin(), told.end(), key) != told.end(), before[key] != got[key]) << key;
    }
    // Written as every save writes a record.
    EXPECT_EQ(read_file(path), file.record.file_text());
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

// Speed against style shows the plain case. When both change the speed, 100 in A and 120 in B, the
// file ends with 120 if A saved first and with 100 if B did.
INSTANTIATE_TEST_SUITE_P(
    Settings, TwoCopies,
    ::testing::Values(
        // The fault as met: a speed change lost to the other copy's save of a style change.
        TwoCopiesCase{"different_settings", [](SettingsRecord& r) { r.set(setting::LPM, 100); },
                      [](SettingsRecord& r) { ASSERT_TRUE(r.set(setting::STYLE, "dark")); },
                      {{"lpm", 100}, {"style", "dark"}},
                      {{"lpm", 100}, {"style", "dark"}}},
        TwoCopiesCase{"same_setting_last_save_wins", [](SettingsRecord& r) { r.set(setting::LPM, 100); },
                      [](SettingsRecord& r) { r.set(setting::LPM, 120); }, {{"lpm", 120}}, {{"lpm", 100}}},
        TwoCopiesCase{"changed_and_changed_back", [](SettingsRecord& r) {
                        // What counts is the value at the time of saving and not that a setter was
                        // called. The speed goes from 80 to 200 and back to 80, which equals the
                        // base, so B's 120 is kept in both orders.
                        r.set(setting::LPM, 200);
                        r.set(setting::LPM, 80);
                      },
                      [](SettingsRecord& r) { r.set(setting::LPM, 120); }, {{"lpm", 120}}, {{"lpm", 120}}},
        TwoCopiesCase{"several_of_each",
                      [](SettingsRecord& r) {
                        // Both copies change the serial number, and each also changes settings the
                        // other leaves alone. Just the serial number may depend on the order.
                        r.set(setting::SERIAL, 42);
                        ASSERT_TRUE(r.set(setting::MY_NAME, "ANNA"));
                        r.set(setting::HOLD_EDIT, false);
                      },
                      [](SettingsRecord& r) {
                        r.set(setting::SERIAL, 7);
                        ASSERT_TRUE(r.set(setting::MY_QTH, "GRAZ"));
                        ASSERT_TRUE(r.set(setting::SPEED_UNIT, "WPM"));
                      },
                      {{"serial", 7}, {"my_name", "ANNA"}, {"my_qth", "GRAZ"}, {"hold_edit", false},
                       {"speed_unit", "WPM"}},
                      {{"serial", 42}, {"my_name", "ANNA"}, {"my_qth", "GRAZ"}, {"hold_edit", false},
                       {"speed_unit", "WPM"}}},
        // Each macro and each button name is a setting of its own.
        TwoCopiesCase{"different_macros",
                      [](SettingsRecord& r) { ASSERT_TRUE(r.set(setting::MACROS, 0, "CQ TEST A ")); },
                      [](SettingsRecord& r) {
                        // Macro 4 and its name are changed here while A changes macro 0 of the
                        // same list. If the list were merged as one value, the later save would
                        // undo the other copy's macro.
                        ASSERT_TRUE(r.set(setting::MACROS, 4, "73 B "));
                        ASSERT_TRUE(r.set(setting::MACRO_NAMES, 4, "BYE"));
                      },
                      {{"macros", starting_macros({{0, "CQ TEST A "}, {4, "73 B "}})},
                       {"macro_names", with_texts(SettingsRecord().get(setting::MACRO_NAMES), {{4, "BYE"}})}},
                      {{"macros", starting_macros({{0, "CQ TEST A "}, {4, "73 B "}})},
                       {"macro_names", with_texts(SettingsRecord().get(setting::MACRO_NAMES), {{4, "BYE"}})}}},
        TwoCopiesCase{"same_macro_last_save_wins",
                      [](SettingsRecord& r) { ASSERT_TRUE(r.set(setting::MACROS, 0, "CQ A ")); },
                      [](SettingsRecord& r) { ASSERT_TRUE(r.set(setting::MACROS, 0, "CQ B ")); },
                      {{"macros", starting_macros({{0, "CQ B "}})}},
                      {{"macros", starting_macros({{0, "CQ A "}})}}},
        // Each copy's choice is sound alone; together PTT would key the keying line, so it goes off
        // as on loading.
        TwoCopiesCase{"together_ptt_on_the_keying_line",
                      [](SettingsRecord& r) {
                        // A sets the PTT port while its keying port is still empty, and B sets the
                        // keying port without any PTT port. Merged, both are on the same port with
                        // the line DTR, so the repair empties ptt_port.
                        ASSERT_TRUE(r.set(setting::PTT_PORT, "/dev/ttyFAKE0"));
                        ASSERT_TRUE(r.set(setting::PTT_LINE, "DTR"));
                      },
                      [](SettingsRecord& r) {
                        ASSERT_TRUE(r.set(setting::PORT, "/dev/ttyFAKE0"));
                        ASSERT_TRUE(r.set(setting::LINE, "DTR"));
                      },
                      {{"port", "/dev/ttyFAKE0"}, {"line", "DTR"}, {"ptt_port", ""}, {"ptt_line", "DTR"}},
                      {{"port", "/dev/ttyFAKE0"}, {"line", "DTR"}, {"ptt_port", ""}, {"ptt_line", "DTR"}}}),
    [](const auto& info) { return std::string(info.param.name); });

/// The file the path names: a save replaces the file with a new one.
unsigned long long inode_of(const std::string& path) { return testing::file_id(path); }

// Two copies saving at the same moment, each its own setting: neither change is lost, whichever
// reads the file first.
TEST(SaveSettingsChanges, CopiesSavingAtTheSameMomentKeepBothChanges) {
  // Each copy changes its own setting in every round, and both are saved at once. A save that read
  // the file, and then wrote it after the other had written, would lose that change. The copies
  // live on through all rounds, so the later rounds also start from bases that do not yet know the
  // other's last change.
  constexpr int kRounds = 200;
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  ASSERT_TRUE(save_settings(path, starting_record()).ok());
  Copy a(path), b(path);
  for (int round = 0; round < kRounds; ++round) {
    // Runs from 25 to 224, inside the range of the key, so the stored value is the one compared
    // below. It differs in each round, which makes it a change every time.
    const int speed = 25 + round;
    const std::string name = "OP" + std::to_string(round);
    a.mine.set(setting::LPM, speed);
    b.mine.set(setting::MY_NAME, name);
    StartGate start(2);
    std::string error_a, error_b;
    std::thread ta([&] {
      start.arrive_and_wait();
      // The error is handed out through a variable of its own for each thread and checked after
      // the join, as in the test with four savers.
      if (const auto r = a.save(); !r) error_a = r.error();
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      if (const auto r = b.save(); !r) error_b = r.error();
    });
    ta.join();
    tb.join();
    ASSERT_EQ(error_a + error_b, "") << "round " << round;
    const SettingsRecord now = load_settings(path).record;
    ASSERT_EQ(now.get(setting::LPM), speed) << "round " << round << ": A's change lost";
    ASSERT_EQ(now.get(setting::MY_NAME), name) << "round " << round << ": B's change lost";
    ASSERT_EQ(now.get(setting::MY_RIG), "IC-7300");
  }
}

// Saving without changes of one's own works like reading the file again: b receives what a has
// saved. Since the result equals the file's text, no write takes place.
TEST(SaveSettingsChanges, ACopyThatChangedNothingTakesTheOthersChangesAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  ASSERT_EQ(save_settings(path, starting_record()).error(), "");
  Copy a(path), b(path);
  a.mine.set(setting::LPM, 100);
  ASSERT_TRUE(a.mine.set(setting::STYLE, "dark"));
  const Result<SettingKeySet> a_saved = a.save();
  ASSERT_TRUE(a_saved.ok()) << a_saved.error();
  EXPECT_TRUE(a_saved->empty());
  const std::string text = read_file(path);
  // Remembers which file stands at the path. Equal content alone could not show that nothing was
  // written, but a save replaces the file by a new one and so changes this number.
  const unsigned long long written = inode_of(path);

  const Result<SettingKeySet> b_saved = b.save();

  ASSERT_TRUE(b_saved.ok()) << b_saved.error();
  // The keys come in file order, with lpm before style, and name exactly the two values that
  // changed in b.
  EXPECT_EQ(b_saved->keys(), (std::vector<std::string_view>{"lpm", "style"}));
  EXPECT_TRUE(b_saved->contains(setting::LPM));
  EXPECT_FALSE(b_saved->contains(setting::MY_RIG));
  EXPECT_EQ(b.mine, a.mine);
  EXPECT_EQ(b.base, a.mine);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(inode_of(path), written) << "the file was written again";
}

/// What stands at the settings path when a copy saves: nothing, or a file loading would move aside.
struct UnusableFileCase {
  const char* name;
  // Without a value there is no file at all. An empty text stands for a file that exists and has
  // no content, which is damaged and not missing.
  std::optional<std::string> content;
};

void PrintTo(const UnusableFileCase& c, std::ostream* os) { *os << c.name; }

// Saving to such a path differs from loading from it: nothing is kept as ".bad" and no warning is
// given.
class SaveOverUnusableFile : public ::testing::TestWithParam<UnusableFileCase> {};

// When there is no usable file to merge with, the copy's whole record is written, not only its
// changes. Merging with defaults instead would bring the speed back from 80 to 60. The syntax
// error case holds a speed of 100, which must not be picked up from the broken text either.
TEST_P(SaveOverUnusableFile, WritesThisCopysRecord) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  ASSERT_EQ(save_settings(path, starting_record()).error(), "");
  Copy a(path);
  ASSERT_TRUE(a.mine.set(setting::STYLE, "dark"));
  const SettingsRecord mine = a.mine;
  // Takes the file away only after the copy has loaded it, so that base holds real values and the
  // copy's change is a change against them.
  fs::remove(path);
  if (GetParam().content) write_file(path, *GetParam().content);

  const Result<SettingKeySet> saved = a.save();

  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->empty());
  EXPECT_EQ(a.mine, mine);
  EXPECT_EQ(a.base, mine);
  EXPECT_EQ(read_file(path), mine.file_text());
  EXPECT_FALSE(fs::exists(path + ".bad"));
}

INSTANTIATE_TEST_SUITE_P(Settings, SaveOverUnusableFile,
                         ::testing::Values(UnusableFileCase{"missing", std::nullopt},
                                           UnusableFileCase{"syntax_error", "{\"lpm\": 100,"},
                                           UnusableFileCase{"not_an_object", "[\"lpm\", 100]"},
                                           UnusableFileCase{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Reads of the record by key. A saved member of the wrong type reads as the default, and a key
/// the schema does not know, or a key of another type than the entry it names, cannot be made.
TEST(SettingReads, TakeKnownKeysAndRefuseOthers) {
  Json saved = SettingsRecord().to_json();
  saved["lpm"] = 140;
  saved["geometry"] = 7;  // wrong type: the default is read instead
  // A number is not taken as a truth value for this key, so 1 gives the default false. Other
  // switches, such as cut_numbers or cwdaemon_enabled, do turn a number into true or false.
  saved["macro_open"] = 1;
  saved["colour"] = "red";
  saved["count"] = 5;
  saved["flag"] = true;
  const SettingsRecord s = SettingsRecord::from_json(saved);
  EXPECT_EQ(s.get(setting::LPM), 140);
  EXPECT_EQ(s.get(setting::GEOMETRY), "900x440+120+120");
  EXPECT_FALSE(s.get(setting::MACRO_OPEN));
  EXPECT_TRUE(s.get(setting::HOLD_EDIT));
}

// The keys refused: a key object for any of them would stop the compilation.
static_assert(!schema_has<TextSpec>("colour") && !schema_has<IntSpec>("count") && !schema_has<BoolSpec>("flag"),
              "unknown keys");
// A misspelt key is refused at compile time and so cannot quietly read a default while the program
// runs.
static_assert(!schema_has<IntSpec>("lmp") && !schema_has<BoolSpec>("hold_edits") && !schema_has<TextSpec>("my_nam"),
              "misspelt keys");
static_assert(!schema_has<TextSpec>("") && !schema_has<IntSpec>("") && !schema_has<BoolSpec>("") &&
                  !schema_has<ListSpec>(""),
              "the empty key");
// These keys exist but hold another type. Without this rule, a read through such a key would ask
// the stored value for a type it does not have.
static_assert(!schema_has<IntSpec>("my_qth") && !schema_has<TextSpec>("serial") && !schema_has<BoolSpec>("macros"),
              "keys of another type");
// Shows that schema_has can be true. The refusals above would hold just as well if it refused
// everything.
static_assert(schema_has<IntSpec>("lpm") && schema_has<TextSpec>("my_name") && schema_has<BoolSpec>("hold_edit"),
              "the keys read above");

/// Where settings_path looks: a program folder and a per-user folder, both temporary.
class SettingsPath : public ::testing::Test {
 protected:
  SettingsPath() {
    fs::create_directories(program_dir());
    fs::create_directories(config_dir());
    // Open to everyone, because some tests give up root rights and must then still be able to
    // create the per-user folder in here.
    fs::permissions(config_dir(), fs::perms(0777));
  }
  fs::path program_dir() const { return root_.path() / "program"; }
  fs::path config_dir() const { return root_.path() / "config"; }
  std::string program() const { return (program_dir() / "keyspark").string(); }
  std::string fallback() const { return (config_dir() / "Keyspark" / "Keyspark.json").string(); }

  // Must stay declared before app_data_, whose initial value is a path below it. Members are
  // destroyed in reverse order, so the variable's guard goes before the folder it points into.
  TempDir root_;
  ScopedEnv app_data_{testing::APP_DATA_VARIABLE, config_dir().string()};
};

// Asks twice, without a settings file and with one, since a new file and an existing one may be
// checked for writing in different ways. The last check makes sure that the per-user folder is not
// created when it is not chosen.
TEST_F(SettingsPath, NextToTheProgramWhenItsFolderIsWritable) {
  EXPECT_EQ(settings_path(program()), (program_dir() / "Keyspark.json").string());
  write_file((program_dir() / "Keyspark.json").string(), "{}");
  EXPECT_EQ(settings_path(program()), (program_dir() / "Keyspark.json").string());
  EXPECT_FALSE(fs::exists(config_dir() / "Keyspark"));
}

// Installed: <prefix>/bin/keyspark beside <prefix>/share/keyspark. The settings are the user's
// even when the program's folder is writable (as root); a program in a "bin" folder without the
// data folder (the portable file kept in ~/bin) keeps them next to it.
TEST_F(SettingsPath, AnInstalledProgramKeepsThemInThePerUserFolderEvenWhenItCouldWriteItsOwn) {
  const fs::path prefix = root_.path() / "usr";
  fs::create_directories(prefix / "bin");
  const std::string installed = (prefix / "bin" / "keyspark").string();
  write_file(installed, "");
  // The program was started directly: argument 0 and the executable are the same file, and there
  // is neither an unpack tree nor a launcher.
  const ProgramPlace place{installed, installed, "", std::nullopt};
  EXPECT_EQ(settings_path(place), (prefix / "bin" / "Keyspark.json").string()) << "no data folder: portable";
  EXPECT_EQ(installed_data_folder(installed), std::nullopt);
  // Creating this folder is the only change between the two results. From here on the same program
  // counts as installed and its settings move to the per-user folder.
  fs::create_directories(prefix / "share" / "keyspark");
  EXPECT_EQ(installed_data_folder(installed), (prefix / "share" / "keyspark").string());
  EXPECT_EQ(settings_path(place), fallback());
  EXPECT_FALSE(fs::exists(prefix / "bin" / "Keyspark.json"));
  EXPECT_EQ(installed_data_folder(program()), std::nullopt) << "a program folder not named bin";
}

// The unpack tree holds each version's folder, which the start of another version deletes: a program
// started from there keeps its settings beside the launcher that unpacked it, or in the per-user folder.
TEST_F(SettingsPath, AProgramInTheUnpackTreeNeverKeepsThemThere) {
  const fs::path tree = root_.path() / "cache" / "Keyspark";
  const fs::path unpacked = tree / "1.7.5" / "keyspark";
  const fs::path download = root_.path() / "download";
  fs::create_directories(unpacked.parent_path());
  fs::create_directories(download);
  write_file(unpacked.string(), "");
  write_file((download / "Keyspark").string(), "");
  struct Case {
    const char* name;
    ProgramPlace place;
    std::string expected;
  } cases[] = {
      {"started straight from its unpack folder",
       {unpacked.string(), unpacked.string(), tree.string(), std::nullopt}, fallback()},
      {"started straight from there, its launcher known",
       {unpacked.string(), unpacked.string(), tree.string(), (download / "Keyspark").string()},
       (download / "Keyspark.json").string()},
      {"started by its launcher", {(download / "Keyspark").string(), unpacked.string(), tree.string(),
                                   (download / "Keyspark").string()}, (download / "Keyspark.json").string()},
      {"a launcher kept in the tree itself",
       {unpacked.string(), unpacked.string(), tree.string(), (tree / "Keyspark").string()}, fallback()},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_path(c.place), c.expected) << c.name;
  EXPECT_FALSE(fs::exists(unpacked.parent_path() / "Keyspark.json"));
}

// Paths are UTF-8 inside the program whatever the system's code page (Windows reads a plain string in
// its ANSI code page): a program in a folder named with letters beyond ASCII keeps its settings beside
// itself, in that folder and no other, and reads them back.
TEST_F(SettingsPath, AFolderNamedBeyondAsciiKeepsItsSettingsBesideTheProgram) {
  // The name holds characters of two, three and four bytes in UTF-8. The last one needs two units
  // in UTF-16, which a conversion for Windows paths has to handle as well.
  const fs::path dir = program_dir() / path_of_utf8("J\xc3\xbcrgen \xe4\xb8\xad\xf0\x9f\x93\xbb");
  fs::create_directories(dir);
  const std::string path = settings_path(utf8_of_path(dir / "keyspark"));
  EXPECT_EQ(path, utf8_of_path(dir / "Keyspark.json"));
  SettingsRecord record;
  record.set(setting::LPM, 123);
  ASSERT_TRUE(save_settings(path, record).ok());
  EXPECT_TRUE(fs::is_regular_file(dir / "Keyspark.json")) << "written in the folder itself";
  // A path decoded in the wrong way would create a second folder with a garbled name next to the
  // right one, and loading through the same wrong path would still succeed. Counting the entries
  // reveals that.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_dir()), fs::directory_iterator()), 1) << "no other folder";
  EXPECT_EQ(load_settings(path).record.get(setting::LPM), 123);
}

TEST_F(SettingsPath, RelativeProgramPathIsMadeAbsolute) {
  const fs::path old = fs::current_path();
  fs::current_path(root_.path());
  const std::string got = settings_path("program/keyspark");
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked and before the temporary folder is removed.
  fs::current_path(old);
  EXPECT_EQ(got, (program_dir() / "Keyspark.json").string());
}

TEST_F(SettingsPath, PerUserFolderWhenTheProgramFolderIsNotWritable) {
  fs::permissions(program_dir(), fs::perms(0555));
  // Declared outside the block so that the result outlives it. The guard ends with the block, and
  // the checks and the cleaning up run with the former rights again.
  std::string got;
  {
    AsUnprivileged nobody;
    // Root may write regardless of the permission bits, so without giving up its rights the folder
    // would look writable. Where this is not possible the test is skipped, since it could not show
    // anything.
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    got = settings_path(program());
  }
  EXPECT_EQ(got, fallback());
  // Choosing the per-user folder also creates it, so that the first save finds a place to write
  // to.
  EXPECT_TRUE(fs::is_directory(config_dir() / "Keyspark"));
}

// Here the folder could be written and only the existing file could not. Looking at the folder
// alone would choose a path whose file is write-protected.
TEST_F(SettingsPath, PerUserFolderWhenTheFileIsNotWritable) {
  // Opened to everyone so that the file's own permissions are the only reason left for the other
  // place.
  fs::permissions(program_dir(), fs::perms(0777));
  write_file((program_dir() / "Keyspark.json").string(), "{}");
  fs::permissions(program_dir() / "Keyspark.json", fs::perms(0444));
  std::string got;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    got = settings_path(program());
  }
  EXPECT_EQ(got, fallback());
}

}  // namespace
}  // namespace keyspark
