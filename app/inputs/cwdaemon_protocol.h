// The requests of the cwdaemon keying protocol as loggers send them over UDP: one datagram, one
// request. Parsing only; what a request does is the network keyer's business.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keyspark::cwdaemon {

/// The most bytes read of one datagram; the rest is dropped.
inline constexpr std::size_t MAX_DATAGRAM = 256;
inline constexpr int DEFAULT_PORT = 6789;

/// Text to key. `text` is ready for the send text (prosign characters spelled out, speed marks in
/// place of + and -); `reply` holds what goes back once it has been keyed (a trailing caret asked
/// for it), without the line end.
struct Text {
  std::string text;
  std::optional<std::string> reply;
};
struct Reset {};
struct Speed {
  int wpm;
};
struct Abort {};
struct Ptt {
  bool on;
};
/// Key down for `seconds`; 0 ends a tune.
struct Tune {
  int seconds;
};
/// "h" + text goes back once the next text has been keyed.
struct Echo {
  std::string text;
};

/// cwdaemon's weighting, -50 ... 50 (0: standard), for as long as the logger keys.
struct Weight {
  int value;
};
/// cwdaemon's PTT delay in milliseconds, 0 ... 50: the PTT lead, for as long as the logger keys.
struct PttDelay {
  int ms;
};
using Request = std::variant<Text, Reset, Speed, Abort, Ptt, Tune, Echo, Weight, PttDelay>;

/// The request a datagram carries; none for one that asks for nothing Keyspark does (an unknown
/// code, a bad value, a setting that belongs to Keyspark's own setup, an exit request, empty text).
std::optional<Request> parse_request(std::string_view datagram);

/// Network text as send text: cwdaemon's prosign characters as Keyspark's prosigns, + and - as
/// speed marks, the extra-gap character dropped. Upper-casing and dropping what cannot be keyed is
/// left to the editor, as for typed text.
std::string send_text(std::string_view text);

/// The speed marks that move the speed of the text after them by `change` WPM: marks of two WPM,
/// and one of one WPM for an odd rest.
std::string speed_marks(int change);

}  // namespace keyspark::cwdaemon
