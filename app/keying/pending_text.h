// The keyer's pending text, with its transmit-time estimate kept up to date.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "morse/timing.h"

namespace keyspark {

/// The characters still to be sent, front first, and the estimate units of exactly that text, as
/// estimate_units() would count it from scratch. A change recounts only what it touches: the
/// characters it takes away and brings in and the rest of the word around them (a character's
/// count depends on nothing before the last word gap), never the whole text. Not thread-safe: the
/// keyer guards it with its lock.
class PendingText {
 public:
  std::size_t size() const { return chars_.size(); }
  bool empty() const { return chars_.empty(); }
  const EstimateUnits& units() const { return units_; }
  std::u32string text() const { return {chars_.begin(), chars_.end()}; }
  /// `n` characters from `offset`; the range must lie inside the text.
  std::u32string slice(std::size_t offset, std::size_t n) const {
    const auto from = chars_.begin() + static_cast<std::ptrdiff_t>(offset);
    return {from, from + static_cast<std::ptrdiff_t>(n)};
  }

  void append(std::u32string_view s) { replace(chars_.size(), 0, s); }
  /// Replaces `removed` characters at `offset` with `inserted`. False, and nothing changed, when
  /// that range does not lie inside the text.
  bool splice(std::size_t offset, std::size_t removed, std::u32string_view inserted);
  /// The first character, taken away. The text must not be empty.
  char32_t take_front();
  /// Puts `ch` back in front.
  void put_front(char32_t ch) { replace(0, 0, std::u32string_view(&ch, 1)); }
  void clear();

 private:
  void replace(std::size_t offset, std::size_t removed, std::u32string_view inserted);
  /// The estimate's state after the first `offset` characters.
  EstimateState state_before(std::size_t offset) const;

  std::deque<char32_t> chars_;
  EstimateUnits units_;
};

}  // namespace keyspark
