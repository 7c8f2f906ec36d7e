// The shorter texts of a narrow status line.
#include "core/status_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

// A device output is named in the port cell instead of the lines, and its note stands where the
// keyer would say Idle or Transmitting; Hold, an error and a missing port still come first.
TEST(StatusLine, ADeviceOutputNamesItselfInThePortCellAndItsNoteInTheState) {
  struct Case {
    const char* name;
    std::function<void(StatusSnapshot&)> set;
    std::string state, port;
    StateColour colour;
  };
  const std::string long_device = "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller-if00-port0";
  const Case cases[] = {
      {"the lines", [](StatusSnapshot&) {}, "Status: Idle", "Key /dev/ttyUSB0 RTS   PTT /dev/ttyUSB0 DTR",
       StateColour::fg},
      {"a WinKeyer", [](StatusSnapshot& s) { s.output_label = "WK3 /dev/ttyUSB1"; }, "Status: Idle",
       "WK3 /dev/ttyUSB1", StateColour::fg},
      {"a WinKeyer sending", [](StatusSnapshot& s) {
         s.output_label = "WK3 /dev/ttyUSB1";
         s.busy = true;
       },
       "Status: Transmitting", "WK3 /dev/ttyUSB1", StateColour::ok},
      {"the paddle", [](StatusSnapshot& s) {
         s.output_label = "WK3 /dev/ttyUSB1";
         s.output_note = "Paddle";
       },
       "Status: Paddle", "WK3 /dev/ttyUSB1", StateColour::fg},
      {"the paddle while text is sent", [](StatusSnapshot& s) {
         s.output_label = "WK3 /dev/ttyUSB1";
         s.output_note = "Paddle";
         s.busy = true;
       },
       "Status: Paddle", "WK3 /dev/ttyUSB1", StateColour::ok},
      {"a hold the paddle made says so", [](StatusSnapshot& s) {
         s.output_label = "WK3 /dev/ttyUSB1";
         s.output_note = "Paddle";
         s.held = true;
       },
       "Status: Hold - Paddle - ESC to resume, Clear to discard", "WK3 /dev/ttyUSB1", StateColour::warn},
      {"an error before the note", [](StatusSnapshot& s) {
         s.output_label = "CAT IC-7300 /dev/ttyUSB2";
         s.output_note = "Paddle";
         s.error = "The radio does not answer";
       },
       "Status: Error: The radio does not answer", "CAT IC-7300 /dev/ttyUSB2", StateColour::err},
      {"no output before the note", [](StatusSnapshot& s) {
         s.output_label = "CAT IC-7300 /dev/ttyUSB2";
         s.output_note = "Paddle";
         s.ready = false;
       },
       "Status: No COM port - open Setup", "CAT IC-7300 /dev/ttyUSB2", StateColour::err},
      {"the network note after the label", [](StatusSnapshot& s) {
         s.output_label = "CAT IC-7300 localhost:4532";
         s.net_port = 6789;
       },
       "Status: Idle", "CAT IC-7300 localhost:4532   Net UDP 6789", StateColour::fg},
      {"the WinKeyer emulation waiting for a logger", [](StatusSnapshot& s) {
         s.net_port = 6789;
         s.emulation = StatusSnapshot::Emulation::waiting;
       },
       "Status: Idle", "Key /dev/ttyUSB0 RTS   PTT /dev/ttyUSB0 DTR   Net UDP 6789   WK emu", StateColour::fg},
      {"a logger on the WinKeyer emulation", [](StatusSnapshot& s) { s.emulation = StatusSnapshot::Emulation::host; },
       "Status: Idle", "Key /dev/ttyUSB0 RTS   PTT /dev/ttyUSB0 DTR   WK emu: logger", StateColour::fg},
      {"the WinKeyer emulation's line failed", [](StatusSnapshot& s) { s.emulation = StatusSnapshot::Emulation::failed; },
       "Status: Idle", "Key /dev/ttyUSB0 RTS   PTT /dev/ttyUSB0 DTR   WK emu failed", StateColour::fg},
      // Cut to OUTPUT_LABEL_CHARS, the kind and the device name's end kept.
      {"a long device name cut in its middle", [&](StatusSnapshot& s) { s.output_label = "CAT IC-7300 " + long_device; },
       "Status: Idle", "CAT IC-7300 /dev/serial…ge_Controller-if00-port0", StateColour::fg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s;
    s.ready = true;
    s.port_name = "/dev/ttyUSB0";
    s.line = "RTS";
    s.keying_open = true;
    s.ptt_port = "/dev/ttyUSB0";
    s.ptt_line = "DTR";
    s.ptt_open = true;
    c.set(s);
    const StatusTexts t = status_texts(s);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.colour, c.colour);
  }
}

TEST(StatusLine, ANarrowLineLeavesOutTheNetworkNoteBeforeItCutsTheOutputsLabel) {
  StatusSnapshot s;
  s.ready = true;
  s.output_label = "WK3 /dev/ttyUSB1";
  s.net_port = 6789;
  s.emulation = StatusSnapshot::Emulation::host;
  for (auto cut = StatusCut::none; cut < StatusCut::net; cut = static_cast<StatusCut>(static_cast<int>(cut) + 1))
    EXPECT_EQ(status_texts(s, cut).port, "WK3 /dev/ttyUSB1   Net UDP 6789   WK emu: logger") << static_cast<int>(cut);
  EXPECT_EQ(status_texts(s, StatusCut::net).port, "WK3 /dev/ttyUSB1");
}

}  // namespace
}  // namespace keyspark
