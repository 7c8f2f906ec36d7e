// What a text becomes on its way into the send text, whoever sends it: the operator's typing and
// pasting, a macro, a logger over the network.
#include "keying/send_text.h"

#include "base/text.h"
#include "morse/alphabet.h"

namespace keyspark {

/// Characters that are kept for sending. Tcl 8.6 holds a character outside the Basic Multilingual
/// Plane as two, which would put the editor and the keyer's buffer out of step; none of them has
/// a Morse sign, so they are dropped like control and format characters.
bool printable_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c > 0xFFFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;            // surrogates
  if (c >= 0xE000 && c <= 0xF8FF) return false;            // private use
  if (c == 0xFFFE || c == 0xFFFF || c == 0xFEFF) return false;
  if (c == 0x00A0 || c == 0x00AD || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F || c == 0x3000) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;            // spaces of other widths, zero-width marks
  if (c >= 0x2028 && c <= 0x202E) return false;            // line and paragraph separators, bidi controls
  if (c >= 0x2060 && c <= 0x206F) return false;            // invisible operators, bidi isolates
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;            // interlinear annotation
  return true;
}

std::string clean_send_text(std::string_view text) {
  // Tcl 8.6 hands a character outside the BMP back as two encoded surrogates (ED A0..BF xx each):
  // they go before decoding, like the character itself would.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      i += 2;
      continue;
    }
    if (b == 0xC0 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      ++i;  // Tcl's form of NUL: a control character, dropped
      continue;
    }
    bytes += text[i];
  }
  std::u32string in = utf8_to_u32(bytes);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'\r') {
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
      c = U'\n';
    }
    if (c == U'\t') c = U' ';
    if (c == U'\n' || printable_char(c)) out.push_back(to_upper(c));
  }
  return u32_to_utf8(out);
}

std::u32string break_long_lines(std::u32string text, std::size_t run) {
  for (char32_t& c : text) {
    if (c == U'\n') {
      run = 0;
    } else if (c == U' ' && run >= SOFT_BREAK_CHARS) {
      c = U'\n';
      run = 0;
    } else {
      ++run;
    }
  }
  return text;
}

}  // namespace keyspark
