// Parsing the datagrams of the cwdaemon protocol, hostile ones included.
#include "inputs/cwdaemon_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/text.h"
#include "morse/alphabet.h"

namespace keyspark::cwdaemon {
namespace {

const std::string UP = u32_to_utf8(SPEED_UP_MARK);
const std::string DOWN = u32_to_utf8(SPEED_DOWN_MARK);

std::string describe(const std::optional<Request>& r) {
  if (!r) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using R = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<R, Text>) return "text[" + v.text + "]" + (v.reply ? " reply[" + *v.reply + "]" : "");
        if constexpr (std::is_same_v<R, Reset>) return "reset";
        if constexpr (std::is_same_v<R, Speed>) return "speed " + std::to_string(v.wpm);
        if constexpr (std::is_same_v<R, Abort>) return "abort";
        if constexpr (std::is_same_v<R, Ptt>) return std::string("ptt ") + (v.on ? "on" : "off");
        if constexpr (std::is_same_v<R, Tune>) return "tune " + std::to_string(v.seconds);
        if constexpr (std::is_same_v<R, Echo>) return "echo[" + v.text + "]";
        if constexpr (std::is_same_v<R, Weight>) return "weight " + std::to_string(v.value);
        if constexpr (std::is_same_v<R, PttDelay>) return "ptt delay " + std::to_string(v.ms);
      },
      *r);
}

TEST(CwdaemonProtocol, DatagramsBecomeRequests) {
  const std::string nul("CQ\0TEST", 7);
  const struct {
    std::string datagram, request;
  } cases[] = {
      {"cq de dl1abc", "text[cq de dl1abc]"},
      {"TEST\r\n", "text[TEST]"},
      {"5NN*=<(!&>", "text[5NN<AR><BT><SK><KN><VE><AS><BK>]"},
      {"++5NN--", "text[" + UP + UP + "5NN" + DOWN + DOWN + "]"},
      {"TU~ 73", "text[TU 73]"},
      {"TU 73^", "text[TU 73] reply[TU 73]"},
      {"^", "text[] reply[]"},
      {"A^B", "text[A^B]"},
      {nul, "text[CQ]"},
      {"", "none"},
      {"\r\n", "none"},
      {"~", "none"},
      {"\x1b" "0", "reset"},
      {"\x1b" "2 25", "speed 25"},
      {"\x1b" "2" "30", "speed 30"},
      {"\x1b" "2", "none"},
      {"\x1b" "2x", "none"},
      {"\x1b" "2 0", "none"},
      {"\x1b" "2 -5", "none"},
      {"\x1b" "2 99999999999999999999", "speed 1000"},
      {"\x1b" "4", "abort"},
      {"\x1b" "7-20", "weight -20"},
      {"\x1b" "7 50", "weight 50"},
      {"\x1b" "7-51", "none"},
      {"\x1b" "7", "none"},
      {"\x1b" "d30", "ptt delay 30"},
      {"\x1b" "d 0", "ptt delay 0"},
      {"\x1b" "d51", "none"},
      {"\x1b" "d-1", "none"},
      {"\x1b" "a1", "ptt on"},
      {"\x1b" "a 0", "ptt off"},
      {"\x1b" "a2", "none"},
      {"\x1b" "c5", "tune 5"},
      {"\x1b" "c0", "tune 0"},
      {"\x1b" "c11", "none"},
      {"\x1b" "hQSO 1", "echo[QSO 1]"},
      {"\x1b" "5", "none"},
      {"\x1b" "6", "none"},
      {"\x1b" "3800", "none"},
      {"\x1b" "750", "weight 50"},
      {"\x1b" "z", "none"},
      {"\x1b", "none"},
      {std::string(300, 'E'), "text[" + std::string(MAX_DATAGRAM, 'E') + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_request(c.datagram)), c.request) << c.datagram;
}

// A speed request between texts becomes marks of two WPM and, for an odd rest, one of one WPM.
TEST(CwdaemonProtocol, SpeedMarksMoveTheSpeedByExactlyTheChange) {
  const std::string FINE_UP = u32_to_utf8(SPEED_UP_FINE_MARK), FINE_DOWN = u32_to_utf8(SPEED_DOWN_FINE_MARK);
  EXPECT_EQ(speed_marks(0), "");
  EXPECT_EQ(speed_marks(1), FINE_UP);
  EXPECT_EQ(speed_marks(-1), FINE_DOWN);
  EXPECT_EQ(speed_marks(4), UP + UP);
  EXPECT_EQ(speed_marks(5), UP + UP + FINE_UP);
  EXPECT_EQ(speed_marks(-5), DOWN + DOWN + FINE_DOWN);
  for (int change = -75; change <= 75; ++change) {
    const std::u32string marks = utf8_to_u32(speed_marks(change));
    int sum = 0;
    for (const char32_t m : marks) sum += speed_mark_wpm(m);
    EXPECT_EQ(sum, change);
    EXPECT_LE(marks.size(), static_cast<std::size_t>(std::abs(change) / 2 + 1)) << change;
  }
}

// Whatever arrives, parsing ends with a request or none, and text never carries a NUL, CR or LF
// or grows beyond what the prosigns spell out.
TEST(CwdaemonProtocol, RandomDatagramsAreParsedSafely) {
  constexpr unsigned kSeed = 6789;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 rng(kSeed);
  for (int i = 0; i < 20000; ++i) {
    std::string d(rng() % 300, '\0');
    for (char& c : d) c = static_cast<char>(rng() % 256);
    if (i % 3 == 0 && !d.empty()) d[0] = '\x1b';
    const std::optional<Request> r = parse_request(d);
    if (const auto* t = r ? std::get_if<Text>(&*r) : nullptr) {
      EXPECT_EQ(t->text.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
      EXPECT_LE(t->text.size(), 4 * MAX_DATAGRAM);
    }
  }
}

}  // namespace
}  // namespace keyspark::cwdaemon
