// Keyspark as a WinKeyer: what a logger's bytes make it do and what the logger reads back.
#include "inputs/winkeyer_emulation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "morse/alphabet.h"

namespace keyspark {
namespace {

namespace wk = winkeyer;
using Emu = WinkeyerEmulation;
using Bytes = wk::Bytes;

const std::string UP = u32_to_utf8(SPEED_UP_MARK);
const std::string DOWN = u32_to_utf8(SPEED_DOWN_MARK);
const std::string UP1 = u32_to_utf8(SPEED_UP_FINE_MARK);
const std::string DOWN1 = u32_to_utf8(SPEED_DOWN_FINE_MARK);

std::string describe(const Emu::Action& a) {
  struct V {
    std::string operator()(const Emu::Append& x) { return "append " + x.text; }
    std::string operator()(const Emu::Clear&) { return "clear"; }
    std::string operator()(const Emu::Pause& x) { return x.on ? "pause on" : "pause off"; }
    std::string operator()(const Emu::Backspace& x) { return "backspace " + x.text; }
    std::string operator()(const Emu::SetSpeed& x) { return "speed " + std::to_string(x.wpm); }
    std::string operator()(const Emu::SetWeighting& x) { return "weighting " + std::to_string(x.percent); }
    std::string operator()(const Emu::SetLeadTail& x) {
      return "lead/tail " + std::to_string(x.lead_ms) + "/" + std::to_string(x.tail_ms);
    }
    std::string operator()(const Emu::SetFarnsworth& x) { return "farnsworth " + std::to_string(x.wpm); }
    std::string operator()(const Emu::Tune& x) { return x.on ? "tune on" : "tune off"; }
    std::string operator()(const Emu::Ptt& x) { return x.on ? "ptt on" : "ptt off"; }
    std::string operator()(const Emu::KeyFor& x) { return "key for " + std::to_string(x.seconds); }
    std::string operator()(const Emu::Wait& x) { return "wait " + std::to_string(x.seconds); }
    std::string operator()(const Emu::HostOpen&) { return "open"; }
    std::string operator()(const Emu::HostClose&) { return "close"; }
    std::string operator()(const Emu::Reset&) { return "reset"; }
  };
  return std::visit(V{}, a);
}

/// The actions as text, adjacent appends joined (how a feed is chunked decides where they split).
std::vector<std::string> described(const std::vector<Emu::Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    std::string d = describe(a);
    if (d.rfind("append ", 0) == 0 && !out.empty() && out.back().rfind("append ", 0) == 0)
      out.back() += d.substr(7);
    else
      out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> feed(Emu& e, const Bytes& b) { return described(e.feed(b)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// An emulation the host has opened, its revision byte taken.
Emu opened(int own_wpm = 20) {
  Emu e(own_wpm);
  e.feed(wk::host_open());
  EXPECT_EQ(e.take_to_host(), Bytes{Emu::REVISION});
  return e;
}

using Strings = std::vector<std::string>;

// Argument bytes after each command as the K1EL WK2/WK3 manual gives them, written out here apart
// from the protocol table: a wrong count in the table reads every later byte as the wrong thing.
const std::map<int, int> HOST_ARGS = {
    {0x01, 1}, {0x02, 1}, {0x03, 1}, {0x04, 2}, {0x05, 3}, {0x06, 1}, {0x07, 0}, {0x08, 0},
    {0x09, 1}, {0x0A, 0}, {0x0B, 1}, {0x0C, 1}, {0x0D, 1}, {0x0E, 1}, {0x0F, 15}, {0x10, 1},
    {0x11, 1}, {0x12, 1}, {0x13, 0}, {0x14, 1}, {0x15, 0}, {0x16, 2},  // 16 with a nonzero first
    {0x17, 1}, {0x18, 1}, {0x19, 1}, {0x1A, 1}, {0x1B, 2}, {0x1C, 1}, {0x1D, 1}, {0x1E, 0},
    {0x1F, 0},
};
const std::map<int, int> ADMIN_ARGS = {
    {0, 1},  {1, 0},  {2, 0},  {3, 0},  {4, 1},   {5, 0},  {6, 0},  {7, 0},  {8, 0},
    {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 256}, {14, 1}, {15, 1}, {16, 0}, {17, 0},
    {18, 0}, {19, 2}, {20, 0}, {21, 0}, {22, 1},   {23, 0}, {24, 0}, {25, 1},
};

struct Case {
  std::string name;
  Bytes command;
};

std::vector<Case> every_command() {
  std::vector<Case> cases;
  // 'Q' as every argument: an argument read as text would show as a Q in the send text.
  for (const auto& row : wk::host_commands()) {
    const auto it = HOST_ARGS.find(row.code);
    EXPECT_NE(it, HOST_ARGS.end()) << std::string(row.name);
    if (it == HOST_ARGS.end()) continue;
    Bytes b{row.code};
    b.insert(b.end(), static_cast<std::size_t>(it->second), 'Q');
    cases.push_back({std::string(row.name), b});
  }
  cases.push_back({"pointer reset", {0x16, 0x00}});
  for (const auto& row : wk::admin_commands()) {
    const auto it = ADMIN_ARGS.find(row.code);
    EXPECT_NE(it, ADMIN_ARGS.end()) << std::string(row.name);
    if (it == ADMIN_ARGS.end()) continue;
    Bytes b{0x00, row.code};
    b.insert(b.end(), static_cast<std::size_t>(it->second), 'Q');
    cases.push_back({"admin " + std::string(row.name), b});
  }
  EXPECT_EQ(cases.size(), HOST_ARGS.size() + 1 + ADMIN_ARGS.size());
  return cases;
}

TEST(WinkeyerEmulation, EveryCommandTakesExactlyItsArgumentsWhereverTheStreamIsSplit) {
  // After each command: host open and a letter. Both must come out as themselves, whatever the
  // command was (a reset or close in between is reopened by the open).
  const Bytes tail = cat({wk::host_open(), text("E")});
  for (const auto& c : every_command()) {
    SCOPED_TRACE(c.name);
    const Bytes all = cat({c.command, tail});

    Emu whole = opened();
    const auto cmd_actions = feed(whole, c.command);
    for (const auto& a : cmd_actions) EXPECT_FALSE(a.rfind("append", 0) == 0 && a.back() == 'Q') << a;
    EXPECT_EQ(feed(whole, tail), (Strings{"open", "append E"}));
    const Bytes whole_reply = whole.take_to_host();

    for (std::size_t k = 0; k <= all.size(); ++k) {
      Emu split = opened();
      auto got = split.feed(std::span(all).first(k));
      auto rest = split.feed(std::span(all).subspan(k));
      got.insert(got.end(), rest.begin(), rest.end());
      Strings expected = cmd_actions;
      expected.push_back("open");
      expected.push_back("append E");
      ASSERT_EQ(described(got), expected) << "split after byte " << k;
      ASSERT_EQ(split.take_to_host(), whole_reply) << "split after byte " << k;
    }
  }
}

TEST(WinkeyerEmulation, OpenSequenceOfCqrlog) {
  // CQRLOG (uCWWinKeyer.pas): three nulls, an echo test of 20 it checks, host open, then its speed.
  Emu e(22);
  EXPECT_EQ(feed(e, Bytes{0x13, 0x13, 0x13}), Strings{});
  EXPECT_EQ(feed(e, Bytes{0x00, 0x04, 20}), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{20});
  EXPECT_EQ(feed(e, Bytes{0x00, 0x02}), Strings{"open"});
  EXPECT_EQ(e.take_to_host(), Bytes{31});
  EXPECT_EQ(feed(e, Bytes{0x02, 25}), Strings{"speed 25"});
  // Its text: upper-cased, '+' as a buffered speed change 5 up, punctuation merged, and 1F at the
  // end (it calls that the cancel; on the chip it is the buffered no-op).
  EXPECT_EQ(feed(e, cat({text("CQ "), {0x1C, 30}, text("DE"), {0x1B, 'D', 'N'}, {0x1F}})),
            Strings{"append CQ " + UP + UP + UP1 + "DE<DN>"});
  EXPECT_EQ(feed(e, Bytes{0x00, 0x03}), Strings{"close"});
}

TEST(WinkeyerEmulation, OpenSequenceOfQlog) {
  // QLog (CWWinKey.cpp): host open, then mode 0x84 (paddle watchdog off, serial echo on); its text
  // goes one byte at a time, and it stops sending while the last status said XOFF.
  Emu e(20);
  EXPECT_EQ(feed(e, Bytes{0x00, 0x02}), Strings{"open"});
  EXPECT_EQ(e.take_to_host(), Bytes{31});
  EXPECT_EQ(feed(e, Bytes{0x0E, 0x84}), Strings{});
  EXPECT_TRUE(e.mode().serial_echo);
  EXPECT_TRUE(e.mode().paddle_watchdog_off);
  EXPECT_EQ(feed(e, text("c")), Strings{"append C"});
  EXPECT_EQ(feed(e, text("q")), Strings{"append Q"});
  e.keyed(U'C');
  e.keyed(U'Q');
  EXPECT_EQ(e.take_to_host(), text("cq"));
  EXPECT_EQ(feed(e, Bytes{0x00, 0x03}), Strings{"close"});
  EXPECT_FALSE(e.host_open());
}

TEST(WinkeyerEmulation, OpenSequenceOfFldigi) {
  // fldigi 4.1 as it connects at its start: a reset queued while its port was closed, three
  // no-ops, an echo test of 0x55, host open, the 15 values, the pot setup and its speed with pot
  // reads between; its text one byte at a time, word spaces left out (it times them itself).
  Emu e(25);
  EXPECT_EQ(feed(e, Bytes{0x00, 0x01}), Strings{"reset"});
  EXPECT_EQ(feed(e, cat({{0x13, 0x13, 0x13}, {0x00, 0x04, 0x55}})), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{0x55});
  EXPECT_EQ(feed(e, Bytes{0x00, 0x02}), Strings{"open"});
  EXPECT_EQ(e.take_to_host(), Bytes{31});
  EXPECT_EQ(feed(e, Bytes{0x0F, 0xC4, 0x14, 0x06, 0x32, 0x00, 0x00, 0x0A, 0x19, 0x00, 0x00, 0x00, 0x32, 0x32, 0x07,
                          0xFF}),
            (Strings{"speed 20", "weighting 50", "lead/tail 0/0", "farnsworth 0"}));
  EXPECT_TRUE(e.mode().serial_echo);
  EXPECT_EQ(feed(e, cat({{0x05, 0x0A, 0x19, 0xFF}, {0x02, 0x14}, {0x07}})), Strings{"speed 20"});
  EXPECT_EQ(e.take_to_host(), Bytes{wk::speed_pot_byte(15)}) << "the pot reads Keyspark's 25 WPM from its 10";
  for (const char c : std::string("CQTEST")) {
    const std::string one(1, c);
    EXPECT_EQ(feed(e, text(one)), Strings{"append " + one});
  }
  // Its stop: a reset, then host close.
  EXPECT_EQ(feed(e, cat({{0x00, 0x01}, {0x00, 0x03}})), (Strings{"reset", "close"}));
  EXPECT_FALSE(e.host_open());
}

TEST(WinkeyerEmulation, BeforeHostOpenOnlyAdminCommandsAct) {
  Emu e(20);
  EXPECT_EQ(feed(e, cat({text("CQ"), {0x02, 30}, {0x0A}, {0x15}, {0x0F}, Bytes(15, 'Q')})), Strings{});
  e.busy(true);
  EXPECT_EQ(e.take_to_host(), Bytes{});
  EXPECT_EQ(feed(e, wk::echo_test(0x55)), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{0x55});
  EXPECT_EQ(feed(e, cat({wk::host_open(), text("CQ")})), (Strings{"open", "append CQ"}));
  EXPECT_EQ(feed(e, cat({wk::host_close(), text("CQ")})), Strings{"close"});
}

TEST(WinkeyerEmulation, WhatKeysparksOwnWinkeyerOutputSendsComesBackAsItsActions) {
  Emu e = opened(20);
  wk::ModeRegister mode;
  mode.contest_spacing = true;
  EXPECT_EQ(feed(e, wk::set_mode(mode)), Strings{});
  EXPECT_TRUE(e.mode().serial_echo);
  EXPECT_TRUE(e.mode().contest_spacing);
  EXPECT_EQ(feed(e, wk::set_speed(28)), Strings{"speed 28"});
  EXPECT_EQ(feed(e, wk::set_weighting(55)), Strings{"weighting 55"});
  EXPECT_EQ(feed(e, wk::set_ptt_lead_tail(50, 120)), Strings{"lead/tail 50/120"});
  EXPECT_EQ(feed(e, wk::set_farnsworth(15)), Strings{"farnsworth 15"});
  EXPECT_EQ(feed(e, wk::set_farnsworth(0)), Strings{"farnsworth 0"});
  EXPECT_EQ(feed(e, cat({text("TEST "), wk::buffered_speed(31), text("5NN"), wk::cancel_buffered_speed(),
                         wk::merge_letters('a', 'r'), *wk::keying_of(*morse_pattern(U'.'))})),
            Strings{"append TEST " + UP + UP1 + "5NN" + DOWN + DOWN1 + "<AR><RK>"});
  EXPECT_EQ(feed(e, wk::key_immediate(true)), Strings{"tune on"});
  EXPECT_EQ(e.take_to_host(), Bytes{0xC8});
  EXPECT_EQ(feed(e, wk::key_immediate(false)), Strings{"tune off"});
  EXPECT_EQ(e.take_to_host(), Bytes{0xC0});
  EXPECT_EQ(feed(e, wk::clear_buffer()), Strings{"clear"});
  EXPECT_EQ(feed(e, wk::request_status()), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{0xC0});
  EXPECT_EQ(feed(e, wk::set_speed_from_pot()), Strings{"speed 0"});
  EXPECT_EQ(feed(e, wk::speed_pot_setup(10, 20)), Strings{});
  EXPECT_EQ(feed(e, wk::get_speed_pot()), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{wk::speed_pot_byte(10)});
  e.set_own_speed(50);  // beyond the pot's range: it reads its top
  feed(e, wk::get_speed_pot());
  EXPECT_EQ(e.take_to_host(), Bytes{wk::speed_pot_byte(20)});
  EXPECT_EQ(feed(e, cat({wk::resync(), wk::host_close()})), Strings{"close"});
}

TEST(WinkeyerEmulation, BufferedSpeedChangesBecomeMarksFromTheSpeedThenCurrent) {
  Emu e = opened(30);
  // From the pot (Keyspark's own 30): 28 is one mark down.
  EXPECT_EQ(feed(e, cat({{0x1C, 28}, text("A")})), Strings{"append " + DOWN + "A"});
  // Each change is from the one before it; the cancel undoes all of them.
  EXPECT_EQ(feed(e, cat({{0x1C, 33}, text("B"), {0x1C, 30}, text("C"), {0x1E}})),
            Strings{"append " + UP + UP + UP1 + "B" + DOWN + DOWN1 + "C"});
  EXPECT_EQ(feed(e, Bytes{0x1E}), Strings{});
  // A host speed is what the changes count from, and a clear takes their change with the text.
  EXPECT_EQ(feed(e, Bytes{0x02, 20}), Strings{"speed 20"});
  EXPECT_EQ(feed(e, Bytes{0x1C, 25}), Strings{"append " + UP + UP + UP1});
  EXPECT_EQ(feed(e, cat({{0x0A}, {0x1C, 25}})), (Strings{"clear", "append " + UP + UP + UP1}));
  e.operator_break_in();
  EXPECT_EQ(feed(e, Bytes{0x1C, 22}), Strings{"append " + UP});
  // Out of the chip's range: 5 at the lowest.
  std::string to_5;
  for (int i = 0; i < 8; ++i) to_5 += DOWN;
  EXPECT_EQ(feed(e, Bytes{0x1C, 1}), Strings{"append " + to_5 + DOWN1});
}

TEST(WinkeyerEmulation, BufferedCommandsComeInTheirPlaceAmongTheText) {
  Emu e = opened();
  EXPECT_EQ(feed(e, cat({{0x18, 1}, text("CQ"), {0x1A, 2}, text("DE"), {0x19, 3}, {0x1F}, text("K"), {0x18, 0}})),
            (Strings{"ptt on", "append CQ", "wait 2", "append DE", "key for 3", "append K", "ptt off"}));
  EXPECT_EQ(feed(e, cat({{0x06, 1}, {0x06, 0}})), (Strings{"pause on", "pause off"}));
}

TEST(WinkeyerEmulation, TextIsTheSendTextsAlphabet) {
  Emu e = opened();
  // Lower case upper-cased; the chip's < and > prosigns as brackets; what cannot be keyed dropped.
  EXPECT_EQ(feed(e, text("cq de dl1abc/p <k> 5nn|?#")), Strings{"append CQ DE DL1ABC/P <AR>K<SK> 5NN?"});
}

TEST(WinkeyerEmulation, StatusBytesWhenBusyXoffAndBreakInChange) {
  Emu e = opened();
  e.busy(true);
  e.busy(true);
  EXPECT_EQ(e.take_to_host(), Bytes{0xC4});
  e.host_text_pending(Emu::XOFF_ABOVE + 1);
  EXPECT_EQ(e.take_to_host(), Bytes{0xC5});
  feed(e, wk::request_status());
  EXPECT_EQ(e.take_to_host(), Bytes{0xC5});
  e.host_text_pending(Emu::XON_AT_OR_BELOW + 1);  // draining, not yet below the mark
  EXPECT_EQ(e.take_to_host(), Bytes{});
  e.host_text_pending(Emu::XON_AT_OR_BELOW);
  EXPECT_EQ(e.take_to_host(), Bytes{0xC4});
  e.busy(false);
  EXPECT_EQ(e.take_to_host(), Bytes{0xC0});
  e.operator_break_in();
  EXPECT_EQ(e.take_to_host(), (Bytes{0xC6, 0xC0}));
  e.busy(false);
  EXPECT_EQ(e.take_to_host(), Bytes{});
}

TEST(WinkeyerEmulation, BackspaceDropsTheLastCharacterNotYetKeyed) {
  Emu e = opened();
  feed(e, cat({text("AB"), wk::merge_letters('S', 'K'), text("<")}));
  e.keyed(U'A');
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{"backspace <AR>"});
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{"backspace <SK>"});
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{"backspace B"});
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{});  // A is keyed already
  feed(e, text("CD"));
  feed(e, Bytes{0x0A});
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{});  // cleared
  // A unit half keyed stays.
  feed(e, text(">"));
  e.keyed(U'S');
  EXPECT_EQ(feed(e, Bytes{0x08}), Strings{});
}

TEST(WinkeyerEmulation, EchoesWhatTheHostSentAsItIsKeyedWhenTheModeAsks) {
  Emu e = opened();
  feed(e, Bytes{0x0E, 0x00});  // no echo
  feed(e, text("ab"));
  e.keyed(U'A');
  e.keyed(U'B');
  EXPECT_EQ(e.take_to_host(), Bytes{});

  feed(e, Bytes{0x0E, 0x04});
  feed(e, cat({text("c< "), {0x1B, 'k', 'n'}, text("X")}));  // a merge as a host may send it, lower case
  e.keyed(U'C');
  e.keyed(U'A');
  EXPECT_EQ(e.take_to_host(), text("c"));  // '<' once its prosign is keyed whole
  e.keyed(U'R');
  e.keyed(U' ');
  e.keyed(U'K');
  e.keyed(U'N');
  EXPECT_EQ(e.take_to_host(), text("< kn"));
  // What the operator keyed, or the host did not send, is not echoed; a host character the editor
  // dropped is passed over.
  e.keyed(U'Q');
  EXPECT_EQ(e.take_to_host(), Bytes{});
  feed(e, text("YZ"));
  e.keyed(U'Y');
  EXPECT_EQ(e.take_to_host(), text("Y"));  // X was passed over
  feed(e, Bytes{0x0A});
  e.keyed(U'Z');
  EXPECT_EQ(e.take_to_host(), Bytes{});
}

TEST(WinkeyerEmulation, LoadDefaultsActsAndGetValuesReadsThemBack) {
  Emu e = opened();
  // Mode, speed, sidetone, weight, lead, tail, min WPM, range, X2, compensation, Farnsworth,
  // switchpoint, ratio, pins, X1.
  const Bytes values = {0x40, 24, 5, 60, 3, 7, 10, 25, 0, 0, 18, 50, 50, 0x05, 0};
  EXPECT_EQ(feed(e, cat({{0x0F}, values})),
            (Strings{"speed 24", "weighting 60", "lead/tail 30/70", "farnsworth 18"}));
  EXPECT_FALSE(e.mode().serial_echo);
  feed(e, Bytes{0x00, 0x07});
  EXPECT_EQ(e.take_to_host(), values);
  feed(e, Bytes{0x02, 30});
  feed(e, Bytes{0x00, 0x07});
  EXPECT_EQ(e.take_to_host().at(1), 30);
}

TEST(WinkeyerEmulation, AdminAnswersAndReset) {
  Emu e = opened();
  feed(e, cat({{0x00, 9}, {0x00, 23}, {0x00, 24}, {0x00, 5}, {0x00, 21}}));
  EXPECT_EQ(e.take_to_host(), (Bytes{31, 0, 1, 0, 0}));
  // Mode switches and baud changes are taken; nothing answers them.
  EXPECT_EQ(feed(e, cat({{0x00, 10}, {0x00, 11}, {0x00, 20}, {0x00, 17}, {0x00, 18}})), Strings{});
  EXPECT_EQ(e.take_to_host(), Bytes{});
  EXPECT_TRUE(e.host_open());
  feed(e, Bytes{0x0E, 0x00});
  EXPECT_EQ(feed(e, cat({{0x00, 0x01}, text("CQ")})), Strings{"reset"});
  EXPECT_FALSE(e.host_open());
  EXPECT_TRUE(e.mode().serial_echo);  // the mode is the chip's own again
}

}  // namespace
}  // namespace keyspark
