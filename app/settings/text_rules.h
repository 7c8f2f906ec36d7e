// Small text rules shared by the settings, macro and Log4OM code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keyspark {

/// White space as operators meet it in pasted text: ASCII spaces and controls plus Unicode spaces.
bool is_space(char32_t c);
/// `s` without white space at either end.
std::string strip_space(std::string_view s);
/// True when `s` is empty or holds white space only.
bool is_all_space(std::string_view s);
/// Every character upper-cased (one-to-one mappings only, so lengths in characters are kept).
std::string upper_text(std::string_view s);
/// ASCII-only case-insensitive comparison; placeholders and XML tags are ASCII.
bool ascii_iequal(std::string_view a, std::string_view b);
/// A decimal integer, optionally signed, blanks around it allowed; none for anything else. Huge
/// values saturate, so they fail every range check instead of overflowing.
std::optional<long long> parse_whole_number(std::string_view text);
/// Why a field's text was refused: it holds a NUL character, which no stored or shown text may
/// (everything after it would be lost). `field` is the field's label without its colon.
std::string nul_refused_message(std::string_view field);
/// An error text cut to fit a toast: at most 120 characters, the last three "..." when cut.
std::string short_error(std::string_view text);

}  // namespace keyspark
