#include "pending_text.h"

#include "morse/alphabet.h"

namespace keyspark {

bool PendingText::splice(std::size_t offset, std::size_t removed, std::u32string_view inserted) {
  if (offset > chars_.size() || removed > chars_.size() - offset) return false;
  replace(offset, removed, inserted);
  return true;
}

char32_t PendingText::take_front() {
  const char32_t ch = chars_.front();
  replace(0, 1, {});
  return ch;
}

void PendingText::clear() {
  chars_.clear();
  units_ = {};
}

void PendingText::replace(std::size_t offset, std::size_t removed, std::u32string_view inserted) {
  // Count the old and the new text from the same state; past the change both read the same
  // characters, and once their states agree again the rest counts the same in both.
  EstimateState was = state_before(offset), now = was;
  EstimateUnits gone, added;
  std::size_t i = offset;
  for (; i < offset + removed; ++i) was = estimate_step(was, chars_[i], gone);
  for (char32_t ch : inserted) now = estimate_step(now, ch, added);
  for (; i < chars_.size() && was != now; ++i) {
    was = estimate_step(was, chars_[i], gone);
    now = estimate_step(now, chars_[i], added);
  }
  // Inserting first leaves the text as it was if memory runs out; erasing cannot fail.
  if (!inserted.empty()) {
    chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(offset + removed), inserted.begin(), inserted.end());
  }
  if (removed != 0) {
    const auto from = chars_.begin() + static_cast<std::ptrdiff_t>(offset);
    chars_.erase(from, from + static_cast<std::ptrdiff_t>(removed));
  }
  units_ += added;
  units_ -= gone;
}

EstimateState PendingText::state_before(std::size_t offset) const {
  // A word gap leaves the start state behind it, so counting from the last one is enough.
  std::size_t from = offset;
  while (from > 0 && !is_word_char(chars_[from - 1])) --from;
  EstimateState s;
  EstimateUnits ignored;
  for (std::size_t i = from; i < offset; ++i) s = estimate_step(s, chars_[i], ignored);
  return s;
}

}  // namespace keyspark
