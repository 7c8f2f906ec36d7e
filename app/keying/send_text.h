// The rules a text follows on its way into the send text, whoever sends it. No Tk: the core puts
// a logger's text into the queue by the same rules as the editor puts the operator's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keyspark {

/// Whether a character is kept for sending: printable, in the Basic Multilingual Plane.
bool printable_char(char32_t c);
/// A text as it goes into the editor: line ends as "\n", tabs as spaces, unsendable characters
/// dropped, letters in capitals. Takes Tcl's own forms of NUL and of characters outside the BMP.
std::string clean_send_text(std::string_view text);

/// A line of the editor longer than this breaks at its next space: a line break is keyed exactly
/// like a space.
inline constexpr std::size_t SOFT_BREAK_CHARS = 500;
/// `text` with each space that comes at least SOFT_BREAK_CHARS characters after the last line
/// break turned into one; `run` characters of the line precede the text.
std::u32string break_long_lines(std::u32string text, std::size_t run);

}  // namespace keyspark
