// The one table of settings: each key's type, default, range or choices, the repair made when a file
// is loaded, and what the setup dialog shows for it. Typed keys name its entries, so that a misspelt
// key, or a key used as another type than it has, does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "morse/timing.h"
#include "settings/field_tables.h"

namespace keyspark {

/// Whether a text can be kept as a setting. A text holding U+0000 cannot: device names, the toolkit
/// and every C string end at that character, so the port opened or the name shown would be another
/// than the one stored. Loading repairs such a text as a damaged value, and the record never holds one.
constexpr bool usable_text(std::string_view v) { return v.find('\0') == std::string_view::npos; }

/// How loading repairs a value taken from the file. A text that is not usable_text is damaged and
/// treated as a missing (null) value by every text rule.
enum class Repair : std::uint8_t {
  TypeCheck,  ///< taken as it is; a value of another type than the default's, or damaged, becomes the default
  Number,     ///< made a whole number and clamped into lo..hi; a value that is no number, or none of
              ///< the key's values, becomes the default
  Choice,     ///< one of the choices, compared exactly; anything else becomes the default
  Truth,      ///< the value's truth value
  Host,       ///< as text without white space around it; a false-like or damaged value becomes the default
  Station,    ///< as text; a false-like or damaged value becomes empty
  TextList,   ///< twelve texts: the elements as text (a damaged one empty), the first twelve, padded with empty texts
};

/// What the setup dialog shows for a setting; empty texts and zeros where it shows nothing.
struct DialogText {
  std::string_view label{};  ///< before the control, or a check button's own text
  std::string_view name{};   ///< how its messages name the setting
  std::string_view after{};  ///< after the control
  int step = 0;              ///< a spin box's increment; 0 when it has none
  int width = 0;             ///< the control's width in characters
};

/// A whole number kept within lo..hi; a key with `values` holds one of them only.
struct IntSpec {
  std::string_view key{};
  long long def = 0;
  long long lo = 0;
  long long hi = 0;
  DialogText dialog{};
  Repair repair = Repair::Number;
  /// The only values it may hold, in the order the dialog offers them; empty: any within lo..hi.
  std::span<const long long> values{};

  constexpr bool contains(long long v) const {
    if (v < lo || hi < v) return false;
    if (values.empty()) return true;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == v) return true;
    return false;
  }
  constexpr long long clamp(long long v) const { return v < lo ? lo : v > hi ? hi : v; }
  /// What the key keeps of `v`: clamped into the range, and the default when that is not one of the values.
  constexpr long long fit(long long v) const { return contains(clamp(v)) ? clamp(v) : def; }
};

/// A number with a fraction, kept within lo..hi on a grid of `step` (the dialog's increment).
struct DoubleSpec {
  std::string_view key{};
  double def = 0.0;
  double lo = 0.0;
  double hi = 0.0;
  double step = 0.1;
  DialogText dialog{};
  Repair repair = Repair::Number;

  constexpr bool contains(double v) const { return lo <= v && v <= hi; }
  /// What the key keeps of `v`: on the grid of `step`, clamped into the range; the default for
  /// a value that is no number (NaN).
  double fit(double v) const;
};

struct BoolSpec {
  std::string_view key{};
  bool def = false;
  Repair repair = Repair::Truth;
  DialogText dialog{};
};

/// A text; a key with choices holds one of them, and the dialog shows choice_labels (empty: the
/// choices themselves) in this order. Two or three choices; an unused last one is empty.
struct TextSpec {
  std::string_view key{};
  std::string_view def{};
  Repair repair = Repair::TypeCheck;
  std::array<std::string_view, 3> choices{};
  std::array<std::string_view, 3> choice_labels{};
  DialogText dialog{};

  /// Whether `v` is one of the choices.
  constexpr bool is_choice(std::string_view v) const {
    // Indexed: GCC 12 takes a range loop over a constant's member for a change of that constant.
    for (std::size_t i = 0; i < choices.size(); ++i)
      if (!choices[i].empty() && choices[i] == v) return true;
    return false;
  }
  /// Whether the key may hold `v`: a usable text, and for a key with choices one of them.
  constexpr bool allows(std::string_view v) const {
    return usable_text(v) && (repair != Repair::Choice || is_choice(v));
  }
};

/// Twelve texts, F1 first.
struct ListSpec {
  std::string_view key{};
  const MacroTexts* def = nullptr;
  Repair repair = Repair::TextList;

  /// Whether one of the twelve texts may be `v`.
  constexpr bool allows(std::string_view v) const { return usable_text(v); }
};

using SettingSpec = std::variant<IntSpec, BoolSpec, TextSpec, ListSpec, DoubleSpec>;

constexpr std::string_view key_of(const SettingSpec& s) {
  return std::visit([](const auto& spec) { return spec.key; }, s);
}

/// The serial speeds a radio's CAT port may be set to; 0 leaves the model's own.
inline constexpr std::array<long long, 11> CAT_BAUD_RATES{0, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

/// Every setting, in the order of the settings file.
inline constexpr std::array<SettingSpec, 50> SCHEMA{{
    TextSpec{.key = "geometry", .def = "900x440+120+120"},
    IntSpec{.key = "lpm", .def = LPM_DEFAULT, .lo = LPM_MIN, .hi = LPM_MAX},
    TextSpec{.key = "speed_unit", .def = "LPM", .repair = Repair::Choice, .choices = {"LPM", "WPM"}},
    TextSpec{.key = "port", .def = "", .dialog = {.label = "Keying port:", .width = 42}},
    TextSpec{.key = "line",
             .def = "RTS",
             .repair = Repair::Choice,
             .choices = {"RTS", "DTR"},
             .dialog = {.label = "Keying line:"}},
    BoolSpec{.key = "invert", .dialog = {.label = "Invert keying line (key down = line inactive)"}},
    // Also cleared on loading when it names the keying port while using the keying line.
    TextSpec{.key = "ptt_port", .def = "", .dialog = {.label = "PTT port:", .width = 42}},
    TextSpec{.key = "ptt_line",
             .def = "DTR",
             .repair = Repair::Choice,
             .choices = {"RTS", "DTR"},
             .dialog = {.label = "PTT line:"}},
    BoolSpec{.key = "ptt_invert", .dialog = {.label = "Invert PTT line (PTT on = line inactive)"}},
    IntSpec{.key = "ptt_lead_ms",
            .def = 50,
            .lo = 0,
            .hi = 2000,
            .dialog = {.label = "PTT lead time:",
                       .name = "PTT lead time",
                       .after = "ms  (PTT on before the first element)",
                       .step = 10,
                       .width = 6}},
    IntSpec{.key = "ptt_tail_ms",
            .def = 300,
            .lo = 0,
            .hi = 5000,
            .dialog = {.label = "PTT tail time:",
                       .name = "PTT tail time",
                       .after = "ms  (PTT stays on after the last element)",
                       .step = 50,
                       .width = 6}},
    IntSpec{.key = "max_tx_s",
            .def = 300,
            .lo = 0,
            .hi = 3600,
            .dialog = {.label = "Transmit time limit:",
                       .name = "Transmit time limit",
                       .after = "s  (continuous sending, then Hold; 0 = no limit)",
                       .step = 30,
                       .width = 6}},
    IntSpec{.key = "farnsworth_wpm",
            .def = 0,
            .lo = 0,
            .hi = 80,
            .dialog = {.label = "Farnsworth:",
                       .name = "Farnsworth speed",
                       .after = "WPM character speed  (0 = off; used only if faster than the speed field)",
                       .step = 1,
                       .width = 6}},
    IntSpec{.key = "serial",
            .def = 1,
            .lo = 1,
            .hi = 99999,
            .dialog = {.label = "Serial number {NR}:",
                       .name = "Serial number",
                       .after = "next number (New QSO counts up)      digits:",
                       .step = 1,
                       .width = 6}},
    IntSpec{.key = "serial_digits",
            .def = 3,
            .lo = 1,
            .hi = 5,
            .dialog = {.name = "Serial number digits", .after = "(3 = 001)", .step = 1, .width = 3}},
    BoolSpec{.key = "cut_numbers", .dialog = {.label = "Cut numbers in {NR}  (0 = T, 9 = N)"}},
    BoolSpec{.key = "hold_edit",
             .def = true,
             .dialog = {.label = "In Hold: keys edit the text, ESC again resumes  (off: any key resumes)"}},
    BoolSpec{.key = "always_on_top", .dialog = {.label = "Keep Keyspark always on top of other programs"}},
    TextSpec{.key = "style",
             .def = "light",
             .repair = Repair::Choice,
             .choices = {"light", "dark"},
             .choice_labels = {"Light style", "Dark style"},
             .dialog = {.label = "Window style:"}},
    TextSpec{.key = "log_host",
             .def = "127.0.0.1",
             .repair = Repair::Host,
             .dialog = {.label = "Log4OM PC:", .after = "(127.0.0.1 = this PC)", .width = 16}},
    IntSpec{.key = "log_rc_port",
            .def = 2241,
            .lo = 1,
            .hi = 65535,
            .dialog = {.label = "Remote control port:",
                       .name = "Log4OM remote control port",
                       .after = "UDP  (Log4OM inbound REMOTE_CONTROL, default 2241)",
                       .step = 1,
                       .width = 6}},
    ListSpec{.key = "macros", .def = &DEFAULT_MACROS},
    ListSpec{.key = "macro_names", .def = &DEFAULT_MACRO_NAMES},
    TextSpec{.key = STATION_FIELDS[0].key,
             .def = "PETER",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[0].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[1].key,
             .def = "VIENNA",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[1].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[2].key,
             .def = "AUSTRIA",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[2].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[3].key,
             .def = "",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[3].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[4].key,
             .def = "",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[4].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[5].key,
             .def = "",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[5].label, .width = 30}},
    TextSpec{.key = STATION_FIELDS[6].key,
             .def = "",
             .repair = Repair::Station,
             .dialog = {.label = STATION_FIELDS[6].label, .width = 30}},
    TextSpec{.key = "macro_pos", .def = ""},
    BoolSpec{.key = "macro_open", .repair = Repair::TypeCheck},
    BoolSpec{.key = "cwdaemon_enabled", .dialog = {.label = "Let loggers key Keyspark over the network"}},
    IntSpec{.key = "cwdaemon_port",
            .def = 6789,
            .lo = 1024,
            .hi = 65535,
            .dialog = {.label = "UDP port:",
                       .name = "Network keying port",
                       .after = "(cwdaemon's port is 6789)",
                       .step = 1,
                       .width = 6}},
    TextSpec{.key = "cwdaemon_listen",
             .def = "127.0.0.1",
             .repair = Repair::Choice,
             .choices = {"127.0.0.1", "0.0.0.0"},
             .choice_labels = {"This PC only", "All networks"},
             .dialog = {.label = "Listen on:"}},
    // Other PCs whose datagrams are heard when listening on all networks: addresses and networks
    // separated by blanks. Empty: this PC only. Setup refuses a malformed entry.
    TextSpec{.key = "cwdaemon_allow",
             .def = "",
             .dialog = {.label = "Loggers allowed from:",
                        .name = "Loggers allowed from",
                        .after = "(this PC, and e.g. 192.168.1.0/24 10.0.0.7)",
                        .width = 30}},
    // What keys the transmitter: the serial lines, a WinKeyer, or the radio's own keyer over CAT.
    // The choices are the names of OutputKind.
    TextSpec{.key = "output",
             .def = "lines",
             .repair = Repair::Choice,
             .choices = {"lines", "winkeyer", "hamlib"},
             .choice_labels = {"Serial lines (RTS/DTR)", "WinKeyer", "Radio (Hamlib CAT)"},
             .dialog = {.label = "Output:"}},
    TextSpec{.key = "winkeyer_port", .def = "", .dialog = {.label = "WinKeyer port:", .name = "WinKeyer port", .width = 42}},
    BoolSpec{.key = "winkeyer_pot", .dialog = {.label = "Speed pot sets the speed"}},
    BoolSpec{.key = "winkeyer_ptt", .def = true, .dialog = {.label = "PTT by the WinKeyer"}},
    // Hamlib's model number; 2 is NET rigctl, which talks to a running rigctld.
    IntSpec{.key = "hamlib_model",
            .def = 2,
            .lo = 1,
            .hi = 999999,
            .dialog = {.label = "Radio model:", .name = "Radio model", .width = 44}},
    TextSpec{.key = "hamlib_device",
             .def = "localhost:4532",
             .dialog = {.label = "Device:",
                        .name = "Radio device",
                        .after = "(serial device, or host:port for NET rigctl)",
                        .width = 30}},
    IntSpec{.key = "hamlib_baud",
            .def = 0,
            .lo = 0,
            .hi = 115200,
            .dialog = {.label = "Serial speed:", .name = "Serial speed", .after = "baud", .width = 9},
            .values = CAT_BAUD_RATES},
    BoolSpec{.key = "hamlib_ptt", .def = true, .dialog = {.label = "PTT by CAT"}},
    // Keyspark stands in for a WinKeyer that a logger opens. The device: the path of the link to
    // Keyspark's own pseudo-terminal, a serial device (one end of a pair), or on Windows Keyspark's
    // end of a virtual COM port pair. Empty: the default path of the link.
    BoolSpec{.key = "winkeyer_emulation", .dialog = {.label = "Act as a WinKeyer for a logger"}},
    TextSpec{.key = "winkeyer_emulation_device",
             .def = "",
             .dialog = {.label = "Device:", .name = "WinKeyer emulation device", .width = 42}},
    // The shape of the CW: 50 % weight and no compensation key as the plain timing does.
    IntSpec{.key = "weight",
            .def = 50,
            .lo = 25,
            .hi = 75,
            .dialog = {.label = "Weight:",
                       .name = "Weight",
                       .after = "%  (50 = standard; more lengthens every mark, keeping the speed)",
                       .step = 1,
                       .width = 6}},
    IntSpec{.key = "compensation_ms",
            .def = 0,
            .lo = 0,
            .hi = 15,
            .dialog = {.label = "Keying compensation:",
                       .name = "Keying compensation",
                       .after = "ms  (added to every mark, taken from the gap after it)",
                       .step = 1,
                       .width = 6}},
    // Seconds between the rounds of a macro sent repeatedly.
    IntSpec{.key = "auto_cq_interval_s",
            .def = 5,
            .lo = 1,
            .hi = 99,
            .dialog = {.label = "Repeat gap:",
                       .name = "Repeat gap",
                       .after = "s  (between the rounds of a repeated macro)",
                       .step = 1,
                       .width = 6}},
    // A dash in element units; the element unit, and with it the speed, stays.
    DoubleSpec{.key = "dah_ratio",
               .def = 3.0,
               .lo = 2.5,
               .hi = 4.5,
               .step = 0.1,
               .dialog = {.label = "Dah ratio:",
                          .name = "Dah ratio",
                          .after = ":1  (3.0 = standard; the length of a dah in dots)",
                          .width = 6}},
}};

/// The position of `key` in SCHEMA; none for a key the table lacks.
constexpr std::optional<std::size_t> schema_index(std::string_view key) {
  for (std::size_t i = 0; i < SCHEMA.size(); ++i)
    if (key_of(SCHEMA[i]) == key) return i;
  return std::nullopt;
}

/// Whether SCHEMA has `key` with the kind of entry `Spec`.
template <class Spec>
constexpr bool schema_has(std::string_view key) {
  const std::optional<std::size_t> i = schema_index(key);
  return i && std::holds_alternative<Spec>(SCHEMA[*i]);
}

/// Names an entry of SCHEMA of the kind `Spec`. Made only at compile time, from a name the table has
/// with that kind, so a key object always names a real setting of its type.
template <class Spec>
class SettingKey {
 public:
  consteval explicit SettingKey(std::string_view key) : index_(checked_index(key)) {}

  constexpr std::size_t index() const { return index_; }
  constexpr const Spec& spec() const { return std::get<Spec>(SCHEMA[index_]); }
  constexpr std::string_view key() const { return spec().key; }
  friend constexpr bool operator==(SettingKey, SettingKey) = default;

 private:
  static consteval std::size_t checked_index(std::string_view key) {
    if (!schema_has<Spec>(key)) throw "not a settings key of this type";  // stops the compilation
    return *schema_index(key);
  }

  std::size_t index_;
};

using IntKey = SettingKey<IntSpec>;
using BoolKey = SettingKey<BoolSpec>;
using TextKey = SettingKey<TextSpec>;
using ListKey = SettingKey<ListSpec>;
using DoubleKey = SettingKey<DoubleSpec>;

constexpr const IntSpec& spec(IntKey k) { return k.spec(); }
constexpr const BoolSpec& spec(BoolKey k) { return k.spec(); }
constexpr const TextSpec& spec(TextKey k) { return k.spec(); }
constexpr const ListSpec& spec(ListKey k) { return k.spec(); }
constexpr const DoubleSpec& spec(DoubleKey k) { return k.spec(); }

/// One constant per setting, named after its key.
namespace setting {
inline constexpr TextKey GEOMETRY{"geometry"};
inline constexpr IntKey LPM{"lpm"};
inline constexpr TextKey SPEED_UNIT{"speed_unit"};
inline constexpr TextKey PORT{"port"};
inline constexpr TextKey LINE{"line"};
inline constexpr BoolKey INVERT{"invert"};
inline constexpr TextKey PTT_PORT{"ptt_port"};
inline constexpr TextKey PTT_LINE{"ptt_line"};
inline constexpr BoolKey PTT_INVERT{"ptt_invert"};
inline constexpr IntKey PTT_LEAD_MS{"ptt_lead_ms"};
inline constexpr IntKey PTT_TAIL_MS{"ptt_tail_ms"};
inline constexpr IntKey MAX_TX_S{"max_tx_s"};
inline constexpr IntKey FARNSWORTH_WPM{"farnsworth_wpm"};
inline constexpr IntKey SERIAL{"serial"};
inline constexpr IntKey SERIAL_DIGITS{"serial_digits"};
inline constexpr BoolKey CUT_NUMBERS{"cut_numbers"};
inline constexpr BoolKey HOLD_EDIT{"hold_edit"};
inline constexpr BoolKey ALWAYS_ON_TOP{"always_on_top"};
inline constexpr TextKey STYLE{"style"};
inline constexpr TextKey LOG_HOST{"log_host"};
inline constexpr IntKey LOG_RC_PORT{"log_rc_port"};
inline constexpr ListKey MACROS{"macros"};
inline constexpr ListKey MACRO_NAMES{"macro_names"};
inline constexpr TextKey MY_NAME{"my_name"};
inline constexpr TextKey MY_QTH{"my_qth"};
inline constexpr TextKey MY_COUNTRY{"my_country"};
inline constexpr TextKey MY_ANTENNA{"my_antenna"};
inline constexpr TextKey MY_RIG{"my_rig"};
inline constexpr TextKey MY_POWER{"my_power"};
inline constexpr TextKey MY_WX{"my_wx"};
inline constexpr TextKey MACRO_POS{"macro_pos"};
inline constexpr BoolKey MACRO_OPEN{"macro_open"};
inline constexpr BoolKey CWDAEMON_ENABLED{"cwdaemon_enabled"};
inline constexpr IntKey CWDAEMON_PORT{"cwdaemon_port"};
inline constexpr TextKey CWDAEMON_LISTEN{"cwdaemon_listen"};
inline constexpr TextKey CWDAEMON_ALLOW{"cwdaemon_allow"};
inline constexpr TextKey OUTPUT{"output"};
inline constexpr TextKey WINKEYER_PORT{"winkeyer_port"};
inline constexpr BoolKey WINKEYER_POT{"winkeyer_pot"};
inline constexpr BoolKey WINKEYER_PTT{"winkeyer_ptt"};
inline constexpr IntKey HAMLIB_MODEL{"hamlib_model"};
inline constexpr TextKey HAMLIB_DEVICE{"hamlib_device"};
inline constexpr IntKey HAMLIB_BAUD{"hamlib_baud"};
inline constexpr BoolKey HAMLIB_PTT{"hamlib_ptt"};
inline constexpr BoolKey WINKEYER_EMULATION{"winkeyer_emulation"};
inline constexpr TextKey WINKEYER_EMULATION_DEVICE{"winkeyer_emulation_device"};
inline constexpr IntKey WEIGHT{"weight"};
inline constexpr IntKey COMPENSATION_MS{"compensation_ms"};
inline constexpr IntKey AUTO_CQ_INTERVAL_S{"auto_cq_interval_s"};
inline constexpr DoubleKey DAH_RATIO{"dah_ratio"};
}  // namespace setting

/// The station texts in the order of STATION_FIELDS.
inline constexpr std::array<TextKey, 7> STATION_KEYS{setting::MY_NAME,    setting::MY_QTH, setting::MY_COUNTRY,
                                                     setting::MY_ANTENNA, setting::MY_RIG, setting::MY_POWER,
                                                     setting::MY_WX};

/// The number fields of the setup dialog in the order it checks them; the dah ratio, a number
/// with a fraction, is checked after them.
inline constexpr std::array<IntKey, 11> SETUP_NUMBER_CHECKS{
    setting::PTT_LEAD_MS, setting::PTT_TAIL_MS,     setting::MAX_TX_S,           setting::FARNSWORTH_WPM,
    setting::WEIGHT,      setting::COMPENSATION_MS, setting::AUTO_CQ_INTERVAL_S, setting::SERIAL_DIGITS,
    setting::SERIAL,      setting::LOG_RC_PORT,     setting::CWDAEMON_PORT,
};

/// The number typed into the field of `key`: a decimal integer, blanks around it allowed, within
/// the key's range. Otherwise the dialog's refusal, e.g. "PTT lead time: please enter a number 0 ... 2000".
Result<long long> check_number_text(IntKey key, std::string_view text);
/// The same for a number with a fraction ("3.5", "3"): within the range, put on the key's grid.
/// Otherwise e.g. "Dah ratio: please enter a number 2.5 ... 4.5".
Result<double> check_number_text(DoubleKey key, std::string_view text);
/// A value of `key` as the dialog shows it, with one digit per step's place: "3.0".
std::string number_text(DoubleKey key, double v);

/// Whether PTT would switch the very line that keys: the same port and the same line. An empty PTT
/// port means no PTT and never clashes.
constexpr bool ptt_on_keying_line(std::string_view port, std::string_view line, std::string_view ptt_port,
                                  std::string_view ptt_line) {
  return !ptt_port.empty() && ptt_port == port && ptt_line == line;
}

/// The setup dialog's refusal of PTT on the keying line.
inline constexpr std::string_view PTT_ON_KEYING_LINE_MESSAGE =
    "PTT and keying are on the same port:\nplease use the other line (RTS / DTR) for PTT.";

}  // namespace keyspark
