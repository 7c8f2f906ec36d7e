#include "settings/settings_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "keying/timing.h"
#include "settings/field_tables.h"
#include "settings/file_system.h"
#include "settings/text_rules.h"

namespace keyspark {

namespace {

using Json = nlohmann::ordered_json;
/// What a file is parsed into: its objects look keys up in logarithmic time, where the ordered
/// record searches linearly.
using ParsedJson = nlohmann::json;

Json text_list(const MacroTexts& texts) {
  Json list = Json::array();
  for (std::string_view t : texts) list.push_back(std::string(t));
  return list;
}

Settings make_defaults() {
  Settings d = Settings::object();
  d["geometry"] = "900x440+120+120";
  d["lpm"] = LPM_DEFAULT;
  d["speed_unit"] = "LPM";
  d["port"] = "";
  d["line"] = "RTS";
  d["invert"] = false;
  d["ptt_port"] = "";
  d["ptt_line"] = "DTR";
  d["ptt_invert"] = false;
  d["ptt_lead_ms"] = 50;
  d["ptt_tail_ms"] = 300;
  d["max_tx_s"] = 300;
  d["farnsworth_wpm"] = 0;
  d["serial"] = 1;
  d["serial_digits"] = 3;
  d["cut_numbers"] = false;
  d["hold_edit"] = true;
  d["always_on_top"] = false;
  d["style"] = "light";
  d["log_host"] = "127.0.0.1";
  d["log_rc_port"] = 2241;
  d["macros"] = text_list(DEFAULT_MACROS);
  d["macro_names"] = text_list(DEFAULT_MACRO_NAMES);
  d["my_name"] = "PETER";
  d["my_qth"] = "VIENNA";
  d["my_country"] = "AUSTRIA";
  d["my_antenna"] = "";
  d["my_rig"] = "";
  d["my_power"] = "";
  d["my_wx"] = "";
  d["macro_pos"] = "";
  d["macro_open"] = false;
  return d;
}

// Keys are checked in every build: a key outside the defaults table is a bug in the caller, and
// reading past the table's end must not be its symptom.
[[noreturn]] void not_a_key(std::string_view key) {
  throw std::logic_error("not a settings key: \"" + std::string(key) + "\"");
}

const Json& default_of(std::string_view key) {
  const auto it = DEFAULTS.find(key);
  if (it == DEFAULTS.end()) not_a_key(key);
  return *it;
}

/// The default of a key read as `type`; reading a key as another type than it holds is a bug too.
const Json& default_of(std::string_view key, Json::value_t type, const char* type_name) {
  const Json& d = default_of(key);
  if (d.type() != type)
    throw std::logic_error("settings key \"" + std::string(key) + "\" holds a " + d.type_name() + ", not a " +
                           type_name);
  return d;
}

/// A member of a record that holds every key of the defaults table, as one made by loading does.
Json& field(Settings& rec, std::string_view key) {
  const auto it = rec.find(key);
  if (it == rec.end()) not_a_key(key);
  return *it;
}

/// A value as a whole number for the number rule; none when it cannot be one.
std::optional<long long> whole_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<long long>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<unsigned long long>();
      return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                 ? std::numeric_limits<long long>::max()
                 : static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // Clamp in floating point first: converting an out-of-range double is undefined.
      if (t <= -9e18) return static_cast<long long>(-9e18);
      if (t >= 9e18) return static_cast<long long>(9e18);
      return static_cast<long long>(t);
    }
    case Json::value_t::string:
      return parse_whole_number(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

void number_rule(Settings& rec, std::string_view key, long long lo, long long hi) {
  Json& v = field(rec, key);
  const std::optional<long long> n = whole_number(v);
  v = n ? Json(std::clamp(*n, lo, hi)) : default_of(key);
}

void choice_rule(Settings& rec, std::string_view key, std::string_view a, std::string_view b) {
  Json& v = field(rec, key);
  if (!(v.is_string() && (v.get_ref<const std::string&>() == a || v.get_ref<const std::string&>() == b)))
    v = std::string(a);
}

void truth_rule(Settings& rec, std::string_view key) {
  Json& v = field(rec, key);
  v = truth_value(v);
}

/// Exactly 12 texts; a value that is not a list counts as an empty one.
Json macro_rule(const Json& v) {
  Json out = Json::array();
  if (v.is_array())
    for (const Json& e : v) {
      if (out.size() == 12) break;
      out.push_back(to_text(e));
    }
  while (out.size() < 12) out.push_back("");
  return out;
}

/// A value the rest of the program reads as one type, replaced by its default when it is not.
void type_rule(Settings& rec, std::string_view key) {
  Json& v = field(rec, key);
  if (v.type() != default_of(key).type()) v = default_of(key);
}

/// Deepest nesting of lists and objects a settings file may have; the library copies and dumps
/// values recursively, so a deeper file would exhaust the stack. Real files nest two levels.
constexpr int kMaxDepth = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Whether `token` is a well-formed JSON number whose value is too large for a double.
bool overflows_double(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t int_begin = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  const std::size_t int_digits = i - int_begin;
  if (int_digits == 0 || (int_digits > 1 && token[int_begin] == '0')) return false;
  std::size_t frac_begin = i, frac_digits = 0;
  if (i < token.size() && token[i] == '.') {
    frac_begin = ++i;
    while (i < token.size() && is_digit(token[i])) ++i;
    frac_digits = i - frac_begin;
    if (frac_digits == 0) return false;
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    const std::size_t exp_begin = i;
    for (; i < token.size() && is_digit(token[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    if (i == exp_begin) return false;
    if (negative) exponent = -exponent;
  }
  if (i != token.size()) return false;

  double value = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc::result_out_of_range)
    return false;
  // Out of range is too large or too small; only too large fails the parser (too small reads as 0).
  // The power of ten of the leading non-zero digit tells which.
  long long lead = static_cast<long long>(int_digits) - 1;
  std::size_t k = int_begin;
  for (; k < int_begin + int_digits && token[k] == '0'; ++k) --lead;
  if (k == int_begin + int_digits)
    for (k = frac_begin; k < frac_begin + frac_digits && token[k] == '0'; ++k) --lead;
  return lead + exponent > 0;
}

/// Prepares a file's text for the parser in one pass outside of texts: refuses nesting deeper than
/// kMaxDepth, and writes null, padded to the same length so the parser's positions stay right, in
/// place of a number too large for a double, which would otherwise make the library reject the
/// whole file.
Status prepare_json_text(std::string& text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;  // an escape hides the next byte
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
        ++end;
      if (overflows_double(std::string_view(text).substr(i, end - i)))
        text.replace(i, end - i, "null" + std::string(end - i - 4, ' '));  // such a token has 5 characters or more
      i = end;
    } else {
      if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return Failure{"nested deeper than " + std::to_string(kMaxDepth) + " levels"};
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
    }
  }
  return {};
}

std::string parser_message(const std::exception& e) {
  // The library prefixes its messages with "[json.exception.parse_error.101] ", which tells an
  // operator nothing.
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (const auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

/// Whether a member of the saved object is needed: the known keys and the old PTT setting.
bool wanted_member(const std::string& key) { return key == "ptt" || DEFAULTS.contains(key); }

/// The saved object with only its wanted members, or the failure's description. Other members are
/// dropped while parsing, so that a file full of them costs no more than its size.
Result<ParsedJson> parse_settings(const std::string& bytes) {
  const auto keep = [](int depth, ParsedJson::parse_event_t event, ParsedJson& parsed) {
    return depth != 1 || event != ParsedJson::parse_event_t::key ||
           wanted_member(parsed.get_ref<const std::string&>());
  };
  try {
    ParsedJson saved = ParsedJson::parse(bytes, keep);
    if (!saved.is_object()) return Failure{"not a settings object"};
    return saved;
  } catch (const std::exception& e) {
    return Failure{parser_message(e)};
  }
}

}  // namespace

const Settings DEFAULTS = make_defaults();

bool truth_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:  // the library's empty() calls every text non-empty
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
  }
  return false;
}

std::string to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

long long int_setting(const Settings& settings, std::string_view key) {
  const Json& fallback = default_of(key, Json::value_t::number_integer, "number");
  const auto it = settings.find(key);
  if (it != settings.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_unsigned()) return static_cast<long long>(
        std::min<unsigned long long>(it->get<unsigned long long>(), std::numeric_limits<long long>::max()));
  }
  return fallback.get<long long>();
}

bool bool_setting(const Settings& settings, std::string_view key) {
  const Json& fallback = default_of(key, Json::value_t::boolean, "boolean");
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback.get<bool>();
}

std::string text_setting(const Settings& settings, std::string_view key) {
  const Json& fallback = default_of(key, Json::value_t::string, "string");
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback.get<std::string>();
}

std::string settings_path(std::string_view argv0) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(program_file(argv0)).parent_path();
  const fs::path candidate = base / SETTINGS_FILE_NAME;
  std::error_code ec;
  const bool exists = fs::exists(candidate, ec);
  if (!ec && is_writable(exists ? candidate.string() : base.string())) return candidate.string();

  const fs::path folder = fs::path(app_data_folder()) / APP_NAME;
  // If the folder cannot be made, loading yields the defaults and each save reports why.
  fs::create_directories(folder, ec);
  return (folder / SETTINGS_FILE_NAME).string();
}

LoadedSettings load_settings(const std::string& path) {
  LoadedSettings out{DEFAULTS, {}};
  Settings& rec = out.settings;

  Status loaded;
  Result<std::optional<std::string>> file = read_whole_file(path);
  if (!file) {
    loaded = Failure{file.error()};
  } else if (*file) {
    std::string& bytes = **file;
    loaded = prepare_json_text(bytes);
    if (loaded) {
      const Result<ParsedJson> saved = parse_settings(bytes);
      if (!saved) {
        loaded = Failure{saved.error()};
      } else {
        for (const auto& [key, value] : saved->items())
          if (key != "ptt") field(rec, key) = Json(value);
        // Older files kept PTT only as a second line on the keying port.
        if (const auto ptt = saved->find("ptt");
            ptt != saved->end() && (*ptt == "RTS" || *ptt == "DTR") && !saved->contains("ptt_port")) {
          field(rec, "ptt_port") = field(rec, "port");
          field(rec, "ptt_line") = ptt->get<std::string>();
        }
      }
    }
  }

  if (!loaded) {
    // The parser's message repeats the bytes it read, which need not be UTF-8.
    const std::string failure = u32_to_utf8(utf8_to_u32(loaded.error()));
    rec = DEFAULTS;
    const std::string bad = path + ".bad";
    if (rename_replacing(path, bad)) {
      out.warning = "Settings file was damaged (" + failure + ").\nDefaults loaded, old file kept as " +
                    std::filesystem::path(bad).filename().string();
    } else {
      out.warning = "Settings file could not be read (" + failure + ").\nDefaults loaded.";
    }
  }

  Json& macros_field = field(rec, "macros");
  Json& names_field = field(rec, "macro_names");
  Json macros = macro_rule(truth_value(macros_field) ? macros_field : Json::array());
  Json names = macro_rule(truth_value(names_field) ? names_field : Json::array());
  for (const MacroTexts& old : OLD_DEFAULT_MACROS) {
    if (macros == text_list(old)) {
      macros = text_list(DEFAULT_MACROS);
      names = text_list(DEFAULT_MACRO_NAMES);
      break;
    }
  }
  macros_field = std::move(macros);
  names_field = std::move(names);

  number_rule(rec, "lpm", LPM_MIN, LPM_MAX);
  number_rule(rec, "ptt_lead_ms", 0, 2000);
  number_rule(rec, "ptt_tail_ms", 0, 5000);
  number_rule(rec, "max_tx_s", 0, 3600);
  number_rule(rec, "farnsworth_wpm", 0, 80);
  number_rule(rec, "serial", 1, 99999);
  number_rule(rec, "serial_digits", 1, 5);
  number_rule(rec, "log_rc_port", 1, 65535);

  // Blanks only become empty, not the default: the operator cleared the host on purpose.
  Json& host = field(rec, "log_host");
  host = strip_space(truth_value(host) ? to_text(host) : "127.0.0.1");

  choice_rule(rec, "style", "light", "dark");
  truth_rule(rec, "cut_numbers");
  truth_rule(rec, "hold_edit");
  truth_rule(rec, "always_on_top");
  choice_rule(rec, "speed_unit", "LPM", "WPM");
  choice_rule(rec, "line", "RTS", "DTR");
  choice_rule(rec, "ptt_line", "DTR", "RTS");

  Json& ptt_port = field(rec, "ptt_port");
  if (!ptt_port.is_string()) ptt_port = "";
  if (ptt_port == field(rec, "port") && field(rec, "ptt_line") == field(rec, "line")) ptt_port = "";

  for (const StationField& f : STATION_FIELDS) {
    Json& v = field(rec, f.key);
    v = truth_value(v) ? to_text(v) : std::string();
  }

  truth_rule(rec, "invert");
  truth_rule(rec, "ptt_invert");

  // Taken from the file unchecked otherwise; the window reads them as these types.
  type_rule(rec, "geometry");
  type_rule(rec, "port");
  type_rule(rec, "macro_pos");
  type_rule(rec, "macro_open");
  return out;
}

std::string settings_file_text(const Settings& data) {
  std::string text = data.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  if (const std::string_view eol = text_line_end(); eol != "\n") {
    std::string converted;
    for (char c : text) {
      if (c == '\n') converted += eol;
      else converted += c;
    }
    text = std::move(converted);
  }
  return text;
}

Status save_settings(const std::string& path, const Settings& data) {
  // Saved through a symbolic link, not over it: a settings file kept with the user's other
  // dotfiles stays where the link points, and its temporary file sits beside it.
  const Result<std::string> target = link_target(path);
  const Status saved = target ? replace_file_durably(*target, *target + ".tmp", settings_file_text(data))
                              : Status(Failure{target.error()});
  if (!saved) return Failure{path + ": " + saved.error()};
  return {};
}

}  // namespace keyspark
