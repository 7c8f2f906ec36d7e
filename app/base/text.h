// Text as the keyer sees it: a sequence of Unicode code points, converted from and to UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace keyspark {

/// Decodes UTF-8; each invalid byte becomes U+FFFD, so no input is rejected.
std::u32string utf8_to_u32(std::string_view s);
/// Encodes code points as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string u32_to_utf8(std::u32string_view s);
std::string u32_to_utf8(char32_t c);

/// Where a text too long to show is cut.
enum class Cut { end, middle };
/// `text` as a label shows it: at most `max_chars` characters, the cut marked with "…". A label
/// sized to a long text asks X for a window wider than any it can make, which ends the program.
std::string shown_text(std::string_view text, std::size_t max_chars, Cut cut = Cut::end);

/// A file-system path from UTF-8 text, on every system: a plain std::string would be read in the
/// ANSI code page on Windows, which turns every non-ASCII letter of a folder name into another one.
std::filesystem::path path_of_utf8(std::string_view text);
/// The path as UTF-8 text.
std::string utf8_of_path(const std::filesystem::path& path);

}  // namespace keyspark
