#include "settings/text_rules.h"

#include <limits>

#include "morse/alphabet.h"
#include "base/text.h"

namespace keyspark {

bool is_space(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip_space(std::string_view s) {
  const std::u32string u = utf8_to_u32(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return u32_to_utf8(std::u32string_view(u).substr(b, e - b));
}

bool is_all_space(std::string_view s) {
  for (char32_t c : utf8_to_u32(s))
    if (!is_space(c)) return false;
  return true;
}

std::string upper_text(std::string_view s) {
  std::u32string u = utf8_to_u32(s);
  for (char32_t& c : u) c = to_upper(c);
  return u32_to_utf8(u);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string short_error(std::string_view text) {
  const std::u32string u = utf8_to_u32(text);
  if (u.size() < 120) return std::string(text);
  return u32_to_utf8(std::u32string_view(u).substr(0, 117)) + "...";
}

std::optional<long long> parse_whole_number(std::string_view raw) {
  const std::string s = strip_space(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max() / 10 - 1;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (n < kMax) n = n * 10 + (s[i] - '0');  // beyond every range we clamp to, so stop growing
  }
  return negative ? -n : n;
}

std::string nul_refused_message(std::string_view field) {
  return std::string(field) + ": the text holds a NUL character, which cannot be stored.\nRemove it and try again.";
}

}  // namespace keyspark
