// The shorter texts of a narrow status line.
#include "core/status_line.h"

#include <gtest/gtest.h>

namespace keyspark {
namespace {

TEST(StatusLine, ANarrowLineLeavesOutTheLeastNeededFirstAndKeepsStateAndPort) {
  StatusSnapshot s;
  s.lpm = 60;
  s.farnsworth_wpm = 20;
  s.mark_wpm = 2;
  s.pending = 12;
  s.pending_seconds = 13.0;
  s.nr = "007";
  s.held = true;
  s.port_name = "/dev/ttyFAKE0";
  s.line = "RTS";
  s.keying_open = true;
  s.net_port = 6789;
  struct Step {
    StatusCut cut;
    std::string speed, buffer;
    bool fixed_width;
    std::string state = "Status: Hold - ESC to resume, Clear to discard";
    std::string port = "Key /dev/ttyFAKE0 RTS   Net UDP 6789";
  };
  const Step steps[] = {
      {StatusCut::none, "Speed: 60 LPM / 12 WPM  (chars 20 WPM)  (marks +2 WPM)", "Buffer: 12  (~0:13)", true},
      {StatusCut::buffer_width, "Speed: 60 LPM / 12 WPM  (chars 20 WPM)  (marks +2 WPM)", "Buffer: 12  (~0:13)", false},
      {StatusCut::speed_extras, "Speed: 60 LPM / 12 WPM", "Buffer: 12  (~0:13)", false},
      {StatusCut::speed_word, "60 LPM / 12 WPM", "Buffer: 12  (~0:13)", false},
      {StatusCut::speed, "", "Buffer: 12  (~0:13)", false},
      {StatusCut::buffer_time, "", "Buffer: 12", false},
      // Key, PTT and a network note make a long port cell: the note goes before a port name would.
      {StatusCut::net, "", "Buffer: 12", false, "Status: Hold - ESC to resume, Clear to discard",
       "Key /dev/ttyFAKE0 RTS"},
  };
  static_assert(STATUS_CUT_MOST == StatusCut::net);
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.cut));
    const StatusTexts t = status_texts(s, step.cut);
    EXPECT_EQ(t.speed, step.speed);
    EXPECT_EQ(t.buffer, step.buffer);
    EXPECT_EQ(t.buffer_fixed_width, step.fixed_width);
    EXPECT_EQ(t.state, step.state);
    EXPECT_EQ(t.nr, "NR 007");
    EXPECT_EQ(t.port, step.port);
  }
}

}  // namespace
}  // namespace keyspark
