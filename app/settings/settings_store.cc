#include "settings/settings_store.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/onefile_env.h"
#include "base/text.h"
#include "settings/field_tables.h"
#include "settings/file_system.h"
#include "settings/text_rules.h"

namespace keyspark {

namespace {

using Json = nlohmann::ordered_json;
/// What a file is parsed into: its objects look keys up in logarithmic time, where the ordered
/// record searches linearly.
using ParsedJson = nlohmann::json;

TextList text_list_of(const MacroTexts& texts) {
  TextList out;
  std::copy(texts.begin(), texts.end(), out.begin());
  return out;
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

/// The value a text rule works on: a damaged text counts as missing, as if the file held null.
const Json& text_value(const Json& v) {
  static const Json missing;
  return v.is_string() && !usable_text(v.get_ref<const std::string&>()) ? missing : v;
}

/// Exactly 12 texts; a false-like value, or one that is not a list, counts as an empty list.
TextList text_list_rule(const Json& v) {
  TextList out;
  if (v.is_array())
    for (std::size_t i = 0; i < out.size() && i < v.size(); ++i) out[i] = to_text(text_value(v[i]));
  return out;
}

long long number_rule(const IntSpec& s, const Json& v) {
  const std::optional<long long> n = whole_number(v);
  return n ? s.fit(*n) : s.def;
}

/// A number of any JSON kind, fitted into the range; anything else (a text, a truth value) is of
/// the wrong type and becomes the default.
double fraction_rule(const DoubleSpec& s, const Json& v) {
  return v.is_number() ? s.fit(v.get<double>()) : s.def;
}

bool bool_rule(const BoolSpec& s, const Json& v) {
  if (s.repair == Repair::TypeCheck) return v.is_boolean() ? v.get<bool>() : s.def;
  return truth_value(v);
}

std::string text_rule(const TextSpec& s, const Json& raw) {
  const Json& v = text_value(raw);
  switch (s.repair) {
    case Repair::Host:
      // Blanks only become empty, not the default: the operator cleared the host on purpose.
      return strip_space(truth_value(v) ? to_text(v) : std::string(s.def));
    case Repair::Station:
      return truth_value(v) ? to_text(v) : std::string();
    case Repair::Choice:
    case Repair::TypeCheck:
      if (v.is_string() && s.allows(v.get_ref<const std::string&>())) return v.get<std::string>();
      return std::string(s.def);
    default:
      break;
  }
  throw std::logic_error("no text rule for \"" + std::string(s.key) + "\"");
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
bool wanted_member(const std::string& key) { return key == "ptt" || schema_index(key).has_value(); }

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

/// The record a settings file's bytes hold, repaired; the failure's description when they hold none.
Result<SettingsRecord> parse_record(std::string bytes) {
  if (const Status prepared = prepare_json_text(bytes); !prepared) return Failure{prepared.error()};
  const Result<ParsedJson> saved = parse_settings(bytes);
  if (!saved) return Failure{saved.error()};
  return SettingsRecord::from_json(Json(*saved));
}

/// Replaces the settings file with `text`; on failure the message is "path: error description".
Status update_settings_file(const std::string& path, const FileUpdate& update) {
  // Saved through a symbolic link, not over it: a settings file kept with the user's other
  // dotfiles stays where the link points, and its temporary file sits beside it.
  const Result<std::string> target = link_target(path);
  const Status saved = target ? update_file_durably(*target, *target + ".tmp", update) : Status(Failure{target.error()});
  if (!saved) return Failure{path + ": " + saved.error()};
  return {};
}

Status write_settings_text(const std::string& path, std::string_view text) {
  return update_settings_file(path, [text](const std::string*) { return std::optional<std::string>(std::in_place, text); });
}

}  // namespace

std::vector<std::string_view> SettingKeySet::keys() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < SCHEMA.size(); ++i)
    if (bits_.test(i)) out.push_back(key_of(SCHEMA[i]));
  return out;
}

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

std::optional<std::string> installed_data_folder(const std::string& program) {
  namespace fs = std::filesystem;
  const fs::path bin = path_of_utf8(program).parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path data = bin.parent_path() / "share" / "keyspark";
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return std::nullopt;
  return utf8_of_path(data);
}

namespace {

/// A file's whole content as a path, without its line end; none when there is no such file.
std::optional<std::string> read_note(const std::filesystem::path& note) {
  const auto read = read_whole_file(utf8_of_path(note));
  if (!read.ok() || !read.value()) return std::nullopt;
  std::string text = *read.value();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

ProgramPlace this_program(std::string_view argv0) {
  namespace fs = std::filesystem;
  ProgramPlace place;
  place.argv0 = std::string(argv0);
  place.executable = running_program_file();
  if (const std::string cache = user_cache_folder(); !cache.empty()) {
    place.unpack_tree = utf8_of_path(path_of_utf8(cache) / APP_NAME);
  }
  const char* launched = std::getenv(ENV_ONEFILE_DIRECTORY);
  if (launched != nullptr && launched[0] != '\0') {
    // The launcher gives its own full path as argument 0.
    place.launcher = program_file(argv0);
  } else if (!place.executable.empty() && !place.unpack_tree.empty() &&
             is_within(place.executable, place.unpack_tree)) {
    std::error_code ec;
    const auto noted = read_note(path_of_utf8(place.executable).parent_path() / LAUNCHER_NOTE_FILE_NAME);
    if (noted && fs::is_regular_file(path_of_utf8(*noted), ec)) place.launcher = noted;
  }
  return place;
}

void remember_launcher(const ProgramPlace& place) {
  if (!place.launcher || place.executable.empty() || place.unpack_tree.empty() ||
      !is_within(place.executable, place.unpack_tree) || is_within(*place.launcher, place.unpack_tree)) {
    return;
  }
  const std::string note = utf8_of_path(path_of_utf8(place.executable).parent_path() / LAUNCHER_NOTE_FILE_NAME);
  const auto now = read_note(path_of_utf8(note));
  if (now == place.launcher) return;
  (void)replace_file_durably(note, note + ".tmp", *place.launcher + std::string(text_line_end()));
}

std::string settings_path(const ProgramPlace& place) {
  namespace fs = std::filesystem;
  const fs::path folder = path_of_utf8(app_data_folder()) / APP_NAME;
  const auto fallback = [&] {
    std::error_code ec;
    // If the folder cannot be made, loading yields the defaults and each save reports why.
    fs::create_directories(folder, ec);
    return utf8_of_path(folder / SETTINGS_FILE_NAME);
  };
  // An installed program's folder is the system's, writable or not (root can write /usr/bin): its
  // settings are the user's. Told by the file that runs, whatever link or name started it.
  if (!place.executable.empty() && installed_data_folder(place.executable)) return fallback();

  std::string program = place.launcher ? *place.launcher : program_file(place.argv0);
  // The unpack tree holds other versions' folders, which a later start deletes with their files.
  if (!place.unpack_tree.empty() && is_within(program, place.unpack_tree)) return fallback();
  const fs::path base = path_of_utf8(program).parent_path();
  const fs::path candidate = base / SETTINGS_FILE_NAME;
  std::error_code ec;
  const bool exists = fs::exists(candidate, ec);
  if (!ec && is_writable(utf8_of_path(exists ? candidate : base))) return utf8_of_path(candidate);
  return fallback();
}

std::string settings_path(std::string_view argv0) { return settings_path(this_program(argv0)); }

SettingsRecord::SettingsRecord() {
  for (std::size_t i = 0; i < SCHEMA.size(); ++i) {
    values_[i] = std::visit(
        [](const auto& s) -> Value {
          using Spec = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<Spec, IntSpec>) return s.def;
          else if constexpr (std::is_same_v<Spec, BoolSpec>) return s.def;
          else if constexpr (std::is_same_v<Spec, TextSpec>) return std::string(s.def);
          else if constexpr (std::is_same_v<Spec, DoubleSpec>) return s.def;
          else return text_list_of(*s.def);
        },
        SCHEMA[i]);
  }
}

SettingsRecord SettingsRecord::from_json(const Json& saved) {
  SettingsRecord rec;
  if (!saved.is_object()) return rec;

  // The members to repair: the known keys, and what the old PTT setting stands for.
  std::array<const Json*, SCHEMA.size()> raw{};
  for (auto it = saved.begin(); it != saved.end(); ++it)
    if (const std::optional<std::size_t> i = schema_index(it.key())) raw[*i] = &it.value();
  // Older files kept PTT only as a second line on the keying port.
  const Json empty_port = std::string(spec(setting::PORT).def);
  if (const auto ptt = saved.find("ptt");
      ptt != saved.end() && (*ptt == "RTS" || *ptt == "DTR") && raw[setting::PTT_PORT.index()] == nullptr) {
    const Json* port = raw[setting::PORT.index()];
    raw[setting::PTT_PORT.index()] = port != nullptr ? port : &empty_port;
    raw[setting::PTT_LINE.index()] = &*ptt;
  }

  for (std::size_t i = 0; i < SCHEMA.size(); ++i) {
    if (raw[i] == nullptr) continue;
    const Json& v = *raw[i];
    rec.values_[i] = std::visit(
        [&v](const auto& s) -> Value {
          using Spec = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<Spec, IntSpec>) return number_rule(s, v);
          else if constexpr (std::is_same_v<Spec, BoolSpec>) return bool_rule(s, v);
          else if constexpr (std::is_same_v<Spec, TextSpec>) return text_rule(s, v);
          else if constexpr (std::is_same_v<Spec, DoubleSpec>) return fraction_rule(s, v);
          else return text_list_rule(truth_value(v) ? v : Json::array());
        },
        SCHEMA[i]);
  }

  // Rules across keys. A stored set of old default macros becomes today's, names included.
  for (const MacroTexts& old : OLD_DEFAULT_MACROS) {
    if (rec.get(setting::MACROS) == text_list_of(old)) {
      rec.set(setting::MACROS, text_list_of(DEFAULT_MACROS));
      rec.set(setting::MACRO_NAMES, text_list_of(DEFAULT_MACRO_NAMES));
      break;
    }
  }
  if (ptt_on_keying_line(rec.get(setting::PORT), rec.get(setting::LINE), rec.get(setting::PTT_PORT),
                         rec.get(setting::PTT_LINE)))
    rec.slot<std::string>(setting::PTT_PORT).clear();
  return rec;
}

const SettingsRecord DEFAULTS{};

LoadedRecord load_settings(const std::string& path) {
  LoadedRecord out;
  Status loaded;
  Result<std::optional<std::string>> file = read_whole_file(path);
  if (!file) {
    loaded = Failure{file.error()};
  } else if (*file) {
    Result<SettingsRecord> saved = parse_record(std::move(**file));
    if (saved) out.record = std::move(*saved);
    else loaded = Failure{saved.error()};
  }
  if (!loaded) {
    // The parser's message repeats the bytes it read, which need not be UTF-8.
    const std::string failure = u32_to_utf8(utf8_to_u32(loaded.error()));
    if (const Result<std::string> bad = move_aside(path, ".bad")) {
      out.warning = "Settings file was damaged (" + failure + ").\nDefaults loaded, old file kept as " +
                    utf8_of_path(path_of_utf8(*bad).filename());
    } else {
      out.warning = "Settings file could not be read (" + failure + ").\nDefaults loaded.";
    }
  }
  return out;
}

long long SettingsRecord::get(IntKey key) const { return slot<long long>(key); }
bool SettingsRecord::get(BoolKey key) const { return slot<bool>(key); }
const std::string& SettingsRecord::get(TextKey key) const { return slot<std::string>(key); }
const TextList& SettingsRecord::get(ListKey key) const { return slot<TextList>(key); }
double SettingsRecord::get(DoubleKey key) const { return slot<double>(key); }

long long SettingsRecord::set(IntKey key, long long value) { return slot<long long>(key) = spec(key).fit(value); }

void SettingsRecord::set(BoolKey key, bool value) { slot<bool>(key) = value; }

double SettingsRecord::set(DoubleKey key, double value) { return slot<double>(key) = spec(key).fit(value); }

bool SettingsRecord::set(TextKey key, std::string_view value) {
  if (!spec(key).allows(value)) return false;
  slot<std::string>(key) = value;
  return true;
}

bool SettingsRecord::set(ListKey key, std::size_t i, std::string_view text) {
  std::string& stored = slot<TextList>(key).at(i);
  if (!spec(key).allows(text)) return false;
  stored = text;
  return true;
}

bool SettingsRecord::set(ListKey key, TextList texts) {
  for (const std::string& text : texts)
    if (!spec(key).allows(text)) return false;
  slot<TextList>(key) = std::move(texts);
  return true;
}

SettingKeySet SettingsRecord::differences(const SettingsRecord& other) const {
  SettingKeySet out;
  for (std::size_t i = 0; i < SCHEMA.size(); ++i) out.bits_.set(i, values_[i] != other.values_[i]);
  return out;
}

SettingsRecord SettingsRecord::merge(const SettingsRecord& base, const SettingsRecord& mine,
                                     const SettingsRecord& theirs) {
  SettingsRecord out = theirs;
  for (std::size_t i = 0; i < SCHEMA.size(); ++i) {
    if (const TextList* texts = std::get_if<TextList>(&mine.values_[i])) {
      // One copy edits F1 while the other edits F5: both edits stay.
      const TextList& was = std::get<TextList>(base.values_[i]);
      TextList& merged = std::get<TextList>(out.values_[i]);
      for (std::size_t k = 0; k < merged.size(); ++k)
        if ((*texts)[k] != was[k]) merged[k] = (*texts)[k];
    } else if (mine.values_[i] != base.values_[i]) {
      out.values_[i] = mine.values_[i];
    }
  }
  // Values from two copies can clash (PTT moved by one onto the line the other chose for keying);
  // the file must hold what loading it gives back.
  return from_json(out.to_json());
}

Json SettingsRecord::to_json() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < SCHEMA.size(); ++i) {
    Json& v = out[std::string(key_of(SCHEMA[i]))];
    std::visit(
        [&v](const auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, TextList>) {
            v = Json::array();
            for (const std::string& t : value) v.push_back(t);
          } else {
            v = value;
          }
        },
        values_[i]);
  }
  return out;
}

std::string SettingsRecord::file_text() const {
  std::string text = to_json().dump(2, ' ', false, Json::error_handler_t::replace);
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

Status save_settings(const std::string& path, const SettingsRecord& data) {
  return write_settings_text(path, data.file_text());
}

Result<SettingKeySet> save_settings_changes(const std::string& path, SettingsRecord& base, SettingsRecord& mine) {
  std::optional<SettingsRecord> merged;
  const Status saved = update_settings_file(path, [&](const std::string* on_disk) -> std::optional<std::string> {
    // A missing or damaged file keeps nothing another copy saved, so this copy's record is all there is.
    std::optional<SettingsRecord> theirs;
    if (on_disk != nullptr) {
      if (Result<SettingsRecord> parsed = parse_record(*on_disk)) theirs = std::move(*parsed);
    }
    merged = SettingsRecord::merge(base, mine, theirs ? *theirs : mine);
    std::string text = merged->file_text();
    if (on_disk != nullptr && *on_disk == text) return std::nullopt;
    return text;
  });
  if (!saved) return Failure{saved.error()};
  const SettingKeySet changed = mine.differences(*merged);
  base = *merged;
  mine = *merged;
  return changed;
}

}  // namespace keyspark
