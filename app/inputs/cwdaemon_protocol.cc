#include "inputs/cwdaemon_protocol.h"

#include <algorithm>

#include "base/text.h"
#include "morse/alphabet.h"
#include "settings/text_rules.h"

namespace keyspark::cwdaemon {

namespace {

constexpr char ESC = '\x1b';

/// The decimal value after a request's code: blanks before it allowed, nothing after it but blanks.
std::optional<long long> value_of(std::string_view v) { return parse_whole_number(v); }

}  // namespace

std::string send_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '*': out += "<AR>"; break;
      case '=': out += "<BT>"; break;
      case '<': out += "<SK>"; break;
      case '(': out += "<KN>"; break;
      case '!': out += "<VE>"; break;
      case '&': out += "<AS>"; break;
      case '>': out += "<BK>"; break;
      case '+': out += u32_to_utf8(SPEED_UP_MARK); break;
      case '-': out += u32_to_utf8(SPEED_DOWN_MARK); break;
      case '~': break;  // an extra gap: not kept
      default: out += c;
    }
  }
  return out;
}

std::string speed_marks(int change) {
  static_assert(SPEED_MARK_WPM == 2 * SPEED_FINE_MARK_WPM, "a fine mark is the odd rest of the others");
  const bool up = change > 0;
  const int wpm = up ? change : -change;
  std::u32string marks(static_cast<std::size_t>(wpm / SPEED_MARK_WPM), up ? SPEED_UP_MARK : SPEED_DOWN_MARK);
  if (wpm % SPEED_MARK_WPM != 0) marks += up ? SPEED_UP_FINE_MARK : SPEED_DOWN_FINE_MARK;
  return u32_to_utf8(marks);
}

std::optional<Request> parse_request(std::string_view datagram) {
  std::string_view d = datagram.substr(0, std::min(datagram.size(), MAX_DATAGRAM));
  d = d.substr(0, d.find('\0'));
  std::string s;
  s.reserve(d.size());
  for (const char c : d)
    if (c != '\r' && c != '\n') s += c;
  if (s.empty()) return std::nullopt;

  if (s[0] != ESC) {
    std::optional<std::string> reply;
    if (s.back() == '^') {
      s.pop_back();
      reply = s;
    }
    std::string text = send_text(s);
    if (text.empty() && !reply) return std::nullopt;
    return Text{std::move(text), std::move(reply)};
  }
  if (s.size() < 2) return std::nullopt;
  const std::string_view arg = std::string_view(s).substr(2);
  switch (s[1]) {
    case '0':
      return Reset{};
    case '2':
      if (const auto v = value_of(arg); v && *v > 0) return Speed{static_cast<int>(std::min<long long>(*v, 1000))};
      return std::nullopt;
    case '4':
      return Abort{};
    case 'a':
      if (const auto v = value_of(arg); v && (*v == 0 || *v == 1)) return Ptt{*v == 1};
      return std::nullopt;
    case 'c':
      if (const auto v = value_of(arg); v && *v >= 0 && *v <= 10) return Tune{static_cast<int>(*v)};
      return std::nullopt;
    case 'h':
      return Echo{std::string(arg)};
    case '7':
      if (const auto v = value_of(arg); v && *v >= -50 && *v <= 50) return Weight{static_cast<int>(*v)};
      return std::nullopt;
    case 'd':
      if (const auto v = value_of(arg); v && *v >= 0 && *v <= 50) return PttDelay{static_cast<int>(*v)};
      return std::nullopt;
    default:
      // Exit (5), word mode (6) and the sound card, tone, device and band settings belong to
      // Keyspark's own setup; anything else is unknown.
      return std::nullopt;
  }
}

}  // namespace keyspark::cwdaemon
