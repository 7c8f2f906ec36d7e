#include "settings/settings_schema.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "settings/text_rules.h"

namespace keyspark {

namespace {

template <class Spec>
constexpr bool repair_fits(const Spec& s) {
  if constexpr (std::is_same_v<Spec, IntSpec>) {
    for (std::size_t i = 0; i < s.values.size(); ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (s.values[k] == s.values[i] || s.values[i] < s.lo || s.hi < s.values[i]) return false;
    return s.repair == Repair::Number && s.lo <= s.hi && s.contains(s.def);
  } else if constexpr (std::is_same_v<Spec, DoubleSpec>) {
    return s.repair == Repair::Number && s.lo <= s.hi && s.step > 0 && s.contains(s.def);
  } else if constexpr (std::is_same_v<Spec, BoolSpec>) {
    return s.repair == Repair::Truth || s.repair == Repair::TypeCheck;
  } else if constexpr (std::is_same_v<Spec, TextSpec>) {
    if (s.repair == Repair::Choice) {
      // At least two distinct choices, the unused ones last, each with a label or none at all.
      if (s.choices[0].empty() || s.choices[1].empty()) return false;
      for (std::size_t i = 0; i < s.choices.size(); ++i) {
        if (s.choices[i].empty() && !s.choice_labels[i].empty()) return false;
        if (i > 0 && s.choices[i - 1].empty() && !s.choices[i].empty()) return false;
        for (std::size_t k = 0; k < i; ++k)
          if (!s.choices[i].empty() && s.choices[k] == s.choices[i]) return false;
      }
      return s.allows(s.def);
    }
    for (std::size_t i = 0; i < s.choices.size(); ++i)
      if (!s.choices[i].empty()) return false;
    return s.allows(s.def) &&
           (s.repair == Repair::TypeCheck || s.repair == Repair::Host || s.repair == Repair::Station);
  } else {
    for (std::string_view text : *s.def)
      if (!s.allows(text)) return false;
    return s.repair == Repair::TextList && !(*s.def)[0].empty();
  }
}

/// The loader, the record and the dialog rely on these; a table that breaks one does not compile.
consteval bool schema_is_sound() {
  for (std::size_t i = 0; i < SCHEMA.size(); ++i) {
    if (!std::visit([](const auto& s) { return repair_fits(s); }, SCHEMA[i])) return false;
    if (schema_index(key_of(SCHEMA[i])) != i) return false;  // keys are unique
  }
  // The station rule belongs to exactly the station texts, which placeholders and dialog list in table order.
  std::size_t stations = 0;
  for (const SettingSpec& s : SCHEMA) {
    // Not get_if: GCC 12 cannot compare the address of a constant's element with null at compile time.
    if (!std::holds_alternative<TextSpec>(s) || std::get<TextSpec>(s).repair != Repair::Station) continue;
    const std::string_view key = std::get<TextSpec>(s).key;
    if (stations == STATION_FIELDS.size() || key != STATION_FIELDS[stations].key) return false;
    if (STATION_KEYS[stations].key() != key) return false;
    ++stations;
  }
  return stations == STATION_FIELDS.size();
}
static_assert(schema_is_sound());

}  // namespace

double DoubleSpec::fit(double v) const {
  if (std::isnan(v)) return def;
  const double c = v < lo ? lo : v > hi ? hi : v;
  // On the grid, so that 3.3 typed or loaded is stored and saved as 3.3, not 3.2999999999999998.
  const double steps = std::round((c - lo) / step);
  const double out = std::round((lo + steps * step) * 1e9) / 1e9;
  return out < lo ? lo : out > hi ? hi : out;
}

Result<double> check_number_text(DoubleKey key, std::string_view text) {
  const DoubleSpec& s = spec(key);
  std::string t(text);
  const auto first = t.find_first_not_of(" \t");
  const auto last = t.find_last_not_of(" \t");
  t = first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
  double v = 0.0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  const auto [end, ec] = std::from_chars(b, e, v);
  if (!t.empty() && ec == std::errc() && end == e && std::isfinite(v) && s.contains(v)) return s.fit(v);
  const std::string_view name = s.dialog.name.empty() ? s.key : s.dialog.name;
  return Failure{std::string(name) + ": please enter a number " + number_text(key, s.lo) + " ... " +
                 number_text(key, s.hi)};
}

std::string number_text(DoubleKey key, double v) {
  const DoubleSpec& s = spec(key);
  int digits = 0;
  for (double st = s.step; digits < 6 && std::fabs(st - std::round(st)) > 1e-9; st *= 10) ++digits;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

Result<long long> check_number_text(IntKey key, std::string_view text) {
  const IntSpec& s = spec(key);
  const std::optional<long long> v = parse_whole_number(text);
  if (v && s.contains(*v)) return *v;
  const std::string_view name = s.dialog.name.empty() ? s.key : s.dialog.name;
  return Failure{std::string(name) + ": please enter a number " + std::to_string(s.lo) + " ... " +
                 std::to_string(s.hi)};
}

}  // namespace keyspark
