/*
 * Converts between UTF-8 and code points, and shortens labels by decoding, cutting and encoding
 * again, so that a cut never splits a character's bytes. The path helpers go through char8_t
 * strings, which std::filesystem reads as UTF-8 on every system.
 */
#include "base/text.h"

namespace keyspark {

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07;
    }
    // len is still 0 for a stray continuation byte or a lead byte from 0xF8 up. A sequence that
    // would run past the end is refused before its later bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Reject overlong forms, surrogates and values beyond Unicode.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so a good character after a broken lead byte survives: C3 41
      // gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string u32_to_utf8(char32_t c) {
  std::string out;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += u32_to_utf8(c);
  return out;
}

std::string shown_text(std::string_view text, std::size_t max_chars, Cut cut) {
  const std::u32string u = utf8_to_u32(text);
  // A limit of 0 returns the whole text, which also keeps the subtraction below from wrapping
  // around.
  if (u.size() <= max_chars || max_chars == 0) return std::string(text);
  const std::size_t keep = max_chars - 1;
  if (cut == Cut::end) return u32_to_utf8(u.substr(0, keep)) + "\u2026";
  // One place is taken by the ellipsis. With max_chars 8, keep is 7: the first 3 and the last 4
  // characters remain.
  const std::size_t head = keep / 2;
  return u32_to_utf8(u.substr(0, head)) + "\u2026" + u32_to_utf8(u.substr(u.size() - (keep - head)));
}

std::filesystem::path path_of_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of_path(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace keyspark
