// Splitting pending text into pieces for a radio's own keyer, each with the times its characters
// are estimated to be sent. A rig keying from CAT text confirms nothing per character and has no
// end-of-buffer signal, so Keyspark hands it short pieces and colours them sent by its own timing.
// Pure: no Hamlib, no clock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keyspark {

struct CatPacingLimits {
  /// Characters of text in one piece; Kenwood's and Elecraft's KY command takes 24.
  std::size_t max_chars = 24;
  /// A piece's estimated length, so that hold, clear and edits take effect within one piece.
  double max_seconds = 3.0;
};

/// The rig keyer's speed range in WPM, the keyer's letters-per-minute range divided by five.
inline constexpr int CAT_WPM_MIN = 5;
inline constexpr int CAT_WPM_MAX = 80;

struct CatPiece {
  /// What to hand the rig: ASCII, word gaps as single spaces, a prosign that is one Morse character
  /// ("<AR>" is "+") as that character, other prosigns as their letters.
  std::string text;
  /// How many characters of the pending text the piece covers (speed marks, brackets and characters
  /// the rig cannot send included).
  std::size_t taken = 0;
  /// The net speed change, in WPM, of the speed marks at the piece's start; the piece goes at
  /// `wpm`: the speed given plus that change, within CAT_WPM_MIN..CAT_WPM_MAX.
  int wpm_change = 0;
  int wpm = 0;
  /// For each character taken: seconds from the start of the piece until it is sent (a letter's
  /// last element ends, a word gap is over). Characters that key nothing take the time before them.
  std::vector<double> ends;
  /// The piece's estimated length, with the letter gap after its last character.
  double seconds = 0;
  /// The piece ends with a keyed character rather than a word gap: a word gap starting the next
  /// piece is then shorter.
  bool ends_with_char = false;
};

/// The next piece of `pending` at `wpm`: whole words while they fit the limits; a word that alone
/// does not fit is cut between characters; a speed mark after the start ends the piece before it,
/// since the rig's speed changes between pieces. A prosign run still open at the end of `pending`
/// goes as its letters so far. Empty (taken 0) only when `pending` is empty.
/// `after_char`: the previous piece ended with a keyed character.
CatPiece next_cat_piece(std::u32string_view pending, int wpm, bool after_char = false,
                        const CatPacingLimits& limits = {});

}  // namespace keyspark
