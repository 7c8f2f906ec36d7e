#include "keying/devices/hamlib/cat_pacing.h"

#include <algorithm>
#include <optional>

#include "morse/alphabet.h"
#include "morse/timing.h"

namespace keyspark {

namespace {

// The ASCII character whose pattern is `pattern`, if there is one: a prosign that the rig can key
// as one character keeps its merged letters.
std::optional<char> ascii_with_pattern(std::string_view pattern) {
  for (const auto& e : MORSE)
    if (e.ch < 0x80 && e.pattern == pattern) return static_cast<char>(e.ch);
  return std::nullopt;
}

// A group of pending characters that goes to the rig as one character (or as none).
struct Group {
  std::size_t end;       // one past the group's last pending character
  std::optional<char> sent;
};

// A prosign run from the bracket at `i`: the letters up to the closing bracket, a word gap, a speed
// mark or the fourth letter, as the element keyer ends it. Sent as one character when their merged
// pattern is one; otherwise the bracket keys nothing and the letters go one by one.
Group prosign_group(std::u32string_view text, std::size_t i) {
  std::string merged;
  int letters = 0;
  std::size_t k = i + 1;
  bool ended = false;
  while (k < text.size()) {
    const char32_t c = text[k];
    if (c == PROSIGN_CLOSE) {
      ++k;
      ended = true;
      break;
    }
    if (is_word_char(c) || is_speed_mark(c)) {
      ended = true;
      break;
    }
    if (const auto p = morse_pattern(c)) {
      merged += *p;
      ++letters;
    }
    ++k;
    if (letters == PROSIGN_MAX) {
      if (k < text.size() && text[k] == PROSIGN_CLOSE) ++k;
      ended = true;
      break;
    }
  }
  if (ended && letters > 0)
    if (const auto c = ascii_with_pattern(merged)) return {k, c};
  return {i + 1, std::nullopt};
}

Group group_at(std::u32string_view text, std::size_t i) {
  const char32_t ch = text[i];
  if (is_word_char(ch)) return {i + 1, ' '};
  if (ch == PROSIGN_OPEN) return prosign_group(text, i);
  // The rig takes ASCII only: Ä, Ö and Ü, and characters without a pattern, key nothing.
  if (ch < 0x80 && morse_pattern(ch)) return {i + 1, static_cast<char>(ch)};
  return {i + 1, std::nullopt};
}

}  // namespace

CatPiece next_cat_piece(std::u32string_view pending, int wpm, bool after_char, const CatPacingLimits& limits) {
  CatPiece p;
  std::size_t i = 0;
  while (i < pending.size() && is_speed_mark(pending[i])) {
    p.wpm_change += speed_mark_wpm(pending[i]);
    p.ends.push_back(0);
    ++i;
  }
  p.wpm = std::clamp(wpm + p.wpm_change, CAT_WPM_MIN, CAT_WPM_MAX);
  // A rig keyer has no Farnsworth spacing: element and gap units are the same.
  const double unit = speed_units(5.0 * p.wpm, 0).uc;

  EstimateState state{after_char, false};
  double t = 0;
  // The last word boundary: where a piece cut by a limit ends.
  struct Cut {
    std::size_t taken, text_size, ends_size;
    double t;
    EstimateState state;
  };
  std::optional<Cut> boundary;
  bool over = false;

  while (i < pending.size()) {
    if (is_speed_mark(pending[i])) break;
    // The end of a word is a boundary too: a piece cut at its word gap keeps the word whole.
    if (is_word_char(pending[i]) && state.last_char) boundary = Cut{i, p.text.size(), p.ends.size(), t, state};
    const Group g = group_at(pending, i);
    double end = t;
    double after = t;
    EstimateState next = state;
    if (g.sent) {
      EstimateUnits u;
      next = estimate_step(state, static_cast<char32_t>(*g.sent), u);
      after = t + static_cast<double>(u.uc + u.ug) * unit;
      end = *g.sent == ' ' ? after : t + static_cast<double>(u.uc) * unit;
      const bool too_long = p.text.size() + 1 > limits.max_chars || after > limits.max_seconds + 1e-9;
      // At least one keyed character per piece, however slow.
      if (too_long && !p.text.empty()) {
        over = true;
        break;
      }
      p.text += *g.sent;
    }
    for (std::size_t k = i; k < g.end; ++k) p.ends.push_back(end);
    t = after;
    state = next;
    i = g.end;
    if (g.sent == ' ' && (i == pending.size() || !is_word_char(pending[i])))
      boundary = Cut{i, p.text.size(), p.ends.size(), t, state};
  }
  if (over && boundary) {
    i = boundary->taken;
    p.text.resize(boundary->text_size);
    p.ends.resize(boundary->ends_size);
    t = boundary->t;
    state = boundary->state;
  }
  p.taken = i;
  p.seconds = t;
  p.ends_with_char = state.last_char;
  return p;
}

}  // namespace keyspark
