#include "macros/placeholders.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "morse/alphabet.h"
#include "settings/field_tables.h"
#include "settings/settings_schema.h"
#include "settings/text_rules.h"

namespace keyspark {

namespace {

/// Replaces every case-insensitive occurrence of the ASCII `placeholder`, left to right,
/// without looking again at inserted text.
std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && ascii_iequal(text.substr(i, placeholder.size()), placeholder)) {
      out += value;
      i += placeholder.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

/// A speed-mark placeholder and the mark it stands for.
struct MarkPlaceholder {
  std::string_view placeholder;
  char32_t mark;
};
constexpr MarkPlaceholder kMarkPlaceholders[] = {{"{+}", SPEED_UP_MARK}, {"{-}", SPEED_DOWN_MARK}};

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

/// Removes every leftover made of braces around letters and underscores.
std::string remove_letter_placeholders(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string cut_numbers(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '0', 'T');
  std::replace(out.begin(), out.end(), '9', 'N');
  return out;
}

std::vector<std::string> valid_placeholders() {
  std::vector<std::string> out;
  for (const QsoField& f : QSO_FIELDS) out.emplace_back(f.placeholder);
  out.emplace_back("{NR}");
  for (const StationField& f : STATION_FIELDS) out.emplace_back(f.placeholder);
  return out;
}

std::vector<std::string> speed_mark_placeholders() {
  std::vector<std::string> out;
  for (const MarkPlaceholder& m : kMarkPlaceholders) out.emplace_back(m.placeholder);
  return out;
}

std::vector<std::string> unknown_placeholders(std::string_view text) {
  std::vector<std::string> valid = valid_placeholders();
  for (std::string& m : speed_mark_placeholders()) valid.push_back(std::move(m));
  // std::string orders by unsigned bytes, which for UTF-8 is code point order.
  std::set<std::string> found;
  std::size_t i = text.find('{');
  while (i != std::string_view::npos) {
    const std::size_t j = text.find_first_of("{}", i + 1);
    if (j == std::string_view::npos) break;
    if (text[j] == '{') {  // no match starts here; the next one may start at this brace
      i = j;
      continue;
    }
    std::string p = upper_text(text.substr(i, j - i + 1));
    if (std::find(valid.begin(), valid.end(), p) == valid.end()) found.insert(std::move(p));
    i = text.find('{', j + 1);
  }
  return {found.begin(), found.end()};
}

std::string unknown_placeholder_message(const std::vector<std::string>& unknown) {
  return "Unknown placeholder: " + join(unknown, "  ") + "\nValid: " + join(valid_placeholders(), "  ");
}

std::string field_text(const QsoValues& qso, std::string_view key) {
  const QsoField* f = find_qso_field(key);
  if (f == nullptr) return "";
  const auto it = qso.find(key);
  if (it != qso.end() && !it->second.empty()) return it->second;
  return std::string(f->empty_value);
}

std::string nr_text(const SettingsRecord& settings) {
  std::string t = std::to_string(settings.get(setting::SERIAL));
  const long long digits = settings.get(setting::SERIAL_DIGITS);
  if (static_cast<long long>(t.size()) < digits) t.insert(0, static_cast<std::size_t>(digits) - t.size(), '0');
  return settings.get(setting::CUT_NUMBERS) ? cut_numbers(t) : t;
}

std::string expand(std::string_view text, const QsoValues& qso, const SettingsRecord& settings) {
  if (text.find('{') == std::string_view::npos) return std::string(text);

  std::string s(text);
  // First, so that a value inserted below cannot change the speed.
  for (const MarkPlaceholder& m : kMarkPlaceholders) s = replace_placeholder(s, m.placeholder, u32_to_utf8(m.mark));
  for (const QsoField& f : QSO_FIELDS) s = replace_placeholder(s, f.placeholder, field_text(qso, f.key));
  for (std::size_t i = 0; i < STATION_FIELDS.size(); ++i) {
    s = replace_placeholder(s, STATION_FIELDS[i].placeholder, settings.get(STATION_KEYS[i]));
  }
  s = replace_placeholder(s, "{NR}", nr_text(settings));
  s = remove_letter_placeholders(s);

  std::string squeezed;  // runs of blanks become one; tabs and line breaks stay
  for (char c : s)
    if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;

  if (is_all_space(squeezed)) return "";
  return squeezed.substr(squeezed.find_first_not_of(' '));
}

}  // namespace keyspark
