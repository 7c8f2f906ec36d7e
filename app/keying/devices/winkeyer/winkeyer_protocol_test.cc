// The WinKeyer protocol: the command table against the manual's figures, the bytes of every encoder,
// the classes of the chip's bytes, and the host-byte parser on a stream of every command.
#include "winkeyer_protocol.h"

#include "morse/alphabet.h"

#include <gtest/gtest.h>

#include <string>

namespace keyspark::winkeyer {
namespace {

struct Row {
  std::uint8_t code;
  int args;
  int reply;
  bool buffered;
};

// The command summary of the WK2/WK3 manual, written out again by hand: argument bytes after the
// command (after the subcommand for admin commands) and the bytes the chip answers with.
TEST(WinkeyerTable, HostCommandsHaveTheManualsArgumentCounts) {
  const Row manual[] = {
      {0x01, 1, 0, false}, {0x02, 1, 0, false}, {0x03, 1, 0, false}, {0x04, 2, 0, false},
      {0x05, 3, 0, false}, {0x06, 1, 0, false}, {0x07, 0, 1, false}, {0x08, 0, 0, false},
      {0x09, 1, 0, false}, {0x0A, 0, 0, false}, {0x0B, 1, 0, false}, {0x0C, 1, 0, false},
      {0x0D, 1, 0, false}, {0x0E, 1, 0, false}, {0x0F, 15, 0, false}, {0x10, 1, 0, false},
      {0x11, 1, 0, false}, {0x12, 1, 0, false}, {0x13, 0, 0, false}, {0x14, 1, 0, false},
      {0x15, 0, 1, false}, {0x16, 1, 0, false}, {0x17, 1, 0, false}, {0x18, 1, 0, true},
      {0x19, 1, 0, true},  {0x1A, 1, 0, true},  {0x1B, 2, 0, true},  {0x1C, 1, 0, true},
      {0x1D, 1, 0, true},  {0x1E, 0, 0, true},  {0x1F, 0, 0, true},
  };
  ASSERT_EQ(host_commands().size(), std::size(manual));
  for (const Row& m : manual) {
    const CommandInfo* info = host_command(m.code);
    ASSERT_NE(info, nullptr) << int(m.code);
    EXPECT_EQ(info->code, m.code);
    EXPECT_EQ(info->args, m.args) << info->name;
    EXPECT_EQ(info->reply, m.reply) << info->name;
    EXPECT_EQ(info->buffered, m.buffered) << info->name;
    EXPECT_EQ(info->more_when_first_nonzero, m.code == 0x16) << info->name;
  }
  EXPECT_EQ(host_command(0x00), nullptr) << "the admin command has its own table";
  EXPECT_EQ(host_command(0x20), nullptr) << "0x20 and up are text";
}

TEST(WinkeyerTable, AdminCommandsHaveTheManualsArgumentCountsAndReplies) {
  const Row manual[] = {
      {0, 1, 0, false},   {1, 0, 0, false},  {2, 0, 1, false},   {3, 0, 0, false},  {4, 1, 1, false},
      {5, 0, 1, false},   {6, 0, 1, false},  {7, 0, 15, false},  {8, 0, 0, false},  {9, 0, 1, false},
      {10, 0, 0, false},  {11, 0, 0, false}, {12, 0, 256, false}, {13, 256, 0, false}, {14, 1, 0, false},
      {15, 1, 0, false},  {16, 0, 0, false}, {17, 0, 0, false},  {18, 0, 0, false}, {19, 2, 0, false},
      {20, 0, 0, false},  {21, 0, 1, false}, {22, 1, 0, false},  {23, 0, 1, false}, {24, 0, 1, false},
      {25, 1, 0, false},
  };
  ASSERT_EQ(admin_commands().size(), std::size(manual));
  for (const Row& m : manual) {
    const CommandInfo* info = admin_command(m.code);
    ASSERT_NE(info, nullptr) << int(m.code);
    EXPECT_EQ(info->code, m.code);
    EXPECT_EQ(info->args, m.args) << info->name;
    EXPECT_EQ(info->reply, m.reply) << info->name;
  }
  EXPECT_EQ(admin_command(26), nullptr);
}

struct EncoderCase {
  std::string what;
  Bytes got;
  Bytes want;
};

TEST(WinkeyerEncoders, SendTheManualsBytesAndClampToItsRanges) {
  ModeRegister echo_only;
  ModeRegister all_bits{true, true, 3, true, true, true, true};
  ModeRegister iambic_a;
  iambic_a.key_mode = 1;
  iambic_a.serial_echo = false;
  PinConfig no_ptt;
  no_ptt.ptt = false;
  const EncoderCase cases[] = {
      {"echo test", echo_test(0x55), {0x00, 0x04, 0x55}},
      {"host open", host_open(), {0x00, 0x02}},
      {"host close", host_close(), {0x00, 0x03}},
      {"mode, serial echo", set_mode(echo_only), {0x0E, 0x04}},
      {"mode, every bit", set_mode(all_bits), {0x0E, 0xFF}},
      {"mode, iambic A", set_mode(iambic_a), {0x0E, 0x10}},
      {"speed", set_speed(28), {0x02, 28}},
      {"speed below 5", set_speed(2), {0x02, 5}},
      {"speed above 99", set_speed(150), {0x02, 99}},
      {"speed from the pot", set_speed_from_pot(), {0x02, 0}},
      {"weighting", set_weighting(50), {0x03, 50}},
      {"weighting low", set_weighting(0), {0x03, 10}},
      {"weighting high", set_weighting(95), {0x03, 90}},
      {"ptt 10 ms units", set_ptt_lead_tail(50, 120), {0x04, 5, 12}},
      {"ptt rounded", set_ptt_lead_tail(44, 45), {0x04, 4, 5}},
      {"ptt clamped", set_ptt_lead_tail(-20, 9000), {0x04, 0, 250}},
      {"farnsworth", set_farnsworth(18), {0x0D, 18}},
      {"farnsworth off", set_farnsworth(0), {0x0D, 0}},
      {"farnsworth low", set_farnsworth(6), {0x0D, 10}},
      {"farnsworth high", set_farnsworth(120), {0x0D, 99}},
      {"ratio 1:3", set_dit_dah_ratio(3.0), {0x17, 50}},
      {"ratio 1:3.3", set_dit_dah_ratio(3.3), {0x17, 55}},
      {"ratio low", set_dit_dah_ratio(1.0), {0x17, 33}},
      {"ratio high", set_dit_dah_ratio(5.0), {0x17, 66}},
      {"compensation", set_key_compensation(12), {0x11, 12}},
      {"compensation clamped", set_key_compensation(400), {0x11, 250}},
      {"compensation negative", set_key_compensation(-3), {0x11, 0}},
      {"clear buffer", clear_buffer(), {0x0A}},
      {"key down", key_immediate(true), {0x0B, 0x01}},
      {"key up", key_immediate(false), {0x0B, 0x00}},
      {"merged letters", merge_letters('A', 'R'), {0x1B, 'A', 'R'}},
      {"merged letters, lower case", merge_letters('s', 'k'), {0x1B, 'S', 'K'}},
      {"buffered speed", buffered_speed(32), {0x1C, 32}},
      {"buffered speed clamped", buffered_speed(0), {0x1C, 5}},
      {"cancel buffered speed", cancel_buffered_speed(), {0x1E}},
      {"request status", request_status(), {0x15}},
      {"pins: key 1, sidetone, ptt", set_pin_config(PinConfig{}), {0x09, 0x07}},
      {"pins: no ptt", set_pin_config(no_ptt), {0x09, 0x06}},
      {"pins: every bit", set_pin_config(PinConfig{3, 3, true, true, true, true}), {0x09, 0xFF}},
      {"speed pot 10-50", speed_pot_setup(10, 40), {0x05, 10, 40, 0}},
      {"speed pot clamped", speed_pot_setup(1, 90), {0x05, 5, 63, 0}},
      {"get speed pot", get_speed_pot(), {0x07}},
  };
  EXPECT_EQ(resync(), (Bytes{0x13, 0x13, 0x13, 0x13}));
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
    // Each encoder's bytes are exactly one command as the table reads it: no byte short, none over.
    HostParser parser;
    const auto items = parser.push(c.got);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].kind, HostItem::Kind::Command) << c.what;
    EXPECT_FALSE(parser.in_command()) << c.what;
  }
  EXPECT_EQ(ModeRegister::from_byte(all_bits.byte()).byte(), 0xFF);
  EXPECT_EQ(ModeRegister::from_byte(0x10).key_mode, 1);
  EXPECT_EQ(PinConfig::from_byte(0xA5).byte(), 0xA5);
}

// Every character Keyspark keys reaches the chip as exactly its pattern: letters and digits as
// themselves, the rest as two merged letters whose patterns joined are the character's.
TEST(WinkeyerEncoders, EveryMorseCharacterIsKeyedWithItsOwnPattern) {
  auto pattern_of = [](std::uint8_t c) -> std::string {
    const auto p = morse_pattern(static_cast<char32_t>(c));
    return p ? std::string(*p) : std::string("?");
  };
  for (const MorseEntry& e : MORSE) {
    const auto bytes = keying_of(e.pattern);
    ASSERT_TRUE(bytes) << "no way to key " << e.pattern;
    const bool alnum = (e.ch >= U'A' && e.ch <= U'Z') || (e.ch >= U'0' && e.ch <= U'9');
    if (alnum) {
      EXPECT_EQ(*bytes, Bytes{static_cast<std::uint8_t>(e.ch)}) << e.pattern;
      continue;
    }
    ASSERT_EQ(bytes->size(), 3u) << e.pattern;
    EXPECT_EQ((*bytes)[0], 0x1B) << e.pattern;
    EXPECT_EQ(pattern_of((*bytes)[1]) + pattern_of((*bytes)[2]), std::string(e.pattern));
  }
  EXPECT_EQ(keying_of(".-.-.-"), (Bytes{0x1B, 'R', 'K'})) << "the full stop";
  EXPECT_EQ(keying_of("...---..."), (Bytes{0x1B, 'V', '7'})) << "SOS as one sign: the first split that works";
  EXPECT_FALSE(keying_of("................")) << "no two letters make sixteen dits";
  EXPECT_FALSE(keying_of(""));
}

TEST(WinkeyerChipBytes, TheTopTwoBitsSayStatusPotOrEcho) {
  for (int b = 0; b < 256; ++b) {
    const ChipByte d = decode_chip_byte(static_cast<std::uint8_t>(b));
    if ((b & 0xC0) == 0xC0) {
      EXPECT_EQ(d.kind, ChipByte::Kind::Status) << b;
      EXPECT_EQ(d.status.byte(), b & 0xDF) << "bit 5 is always 0 in a status byte: " << b;
    } else if ((b & 0xC0) == 0x80) {
      EXPECT_EQ(d.kind, ChipByte::Kind::SpeedPot) << b;
      EXPECT_EQ(d.value, b & 0x3F) << b;
    } else {
      EXPECT_EQ(d.kind, ChipByte::Kind::Echo) << b;
      EXPECT_EQ(d.value, b) << b;
    }
  }
  struct {
    std::uint8_t b;
    Status s;
  } bits[] = {
      {0xC0, {}},
      {0xC1, {.xoff = true}},
      {0xC2, {.break_in = true}},
      {0xC4, {.busy = true}},
      {0xC8, {.key_down = true}},
      {0xD0, {.wait = true}},
      {0xC5, {.xoff = true, .busy = true}},
  };
  for (const auto& c : bits) {
    EXPECT_EQ(decode_chip_byte(c.b).status, c.s) << int(c.b);
    EXPECT_EQ(status_byte(c.s), c.b);
  }
  EXPECT_EQ(speed_pot_byte(17), 0x80 | 17);
  EXPECT_EQ(speed_pot_byte(99), 0x80 | 63);
}

TEST(WinkeyerHostParser, SplitsAStreamOfEveryCommandWhateverTheChunks) {
  // Every host and admin command with arguments of its own length, and text between them.
  Bytes stream;
  std::vector<HostItem> want;
  auto text = [&](std::string_view s) {
    for (char c : s) {
      stream.push_back(static_cast<std::uint8_t>(c));
      want.push_back({HostItem::Kind::Text, static_cast<std::uint8_t>(c), std::nullopt, {}});
    }
  };
  auto cmd = [&](std::uint8_t code, std::optional<std::uint8_t> sub, Bytes args) {
    stream.push_back(code);
    if (sub) stream.push_back(*sub);
    stream.insert(stream.end(), args.begin(), args.end());
    want.push_back({HostItem::Kind::Command, code, sub, std::move(args)});
  };
  for (const CommandInfo& a : admin_commands()) {
    Bytes args;
    for (int i = 0; i < a.args; ++i) args.push_back(static_cast<std::uint8_t>(0x30 + i % 40));
    cmd(0x00, a.code, args);
    text("E");
  }
  for (const CommandInfo& h : host_commands()) {
    if (h.more_when_first_nonzero) continue;
    Bytes args;
    // Arguments that look like commands and text: only the count may tell them apart.
    for (int i = 0; i < h.args; ++i) args.push_back(static_cast<std::uint8_t>(i % 2 ? 0x41 : 0x0A));
    cmd(h.code, std::nullopt, args);
    text("CQ ");
  }
  cmd(0x16, std::nullopt, {0x00});
  cmd(0x16, std::nullopt, {0x01, 0x05});
  cmd(0x16, std::nullopt, {0x03, 0x02});
  text("TEST");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    HostParser parser;
    std::vector<HostItem> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      const auto part = std::span(stream).subspan(i, std::min(chunk, stream.size() - i));
      for (auto& item : parser.push(part)) got.push_back(std::move(item));
    }
    EXPECT_EQ(got, want) << "chunks of " << chunk;
    EXPECT_FALSE(parser.in_command());
  }
}

TEST(WinkeyerHostParser, WaitsForTheLastArgumentOfACommandSplitAcrossReads) {
  HostParser parser;
  EXPECT_FALSE(parser.push(0x04));
  EXPECT_TRUE(parser.in_command());
  EXPECT_FALSE(parser.push(5));
  const auto item = parser.push(12);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->code, 0x04);
  EXPECT_EQ(item->args, (Bytes{5, 12}));
  EXPECT_FALSE(parser.in_command());
  // The admin command waits for its subcommand, then for the echo test's byte.
  EXPECT_FALSE(parser.push(0x00));
  EXPECT_FALSE(parser.push(0x04));
  const auto echo = parser.push(0x0A);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->admin, std::optional<std::uint8_t>(4));
  EXPECT_EQ(echo->args, Bytes{0x0A});
}

}  // namespace
}  // namespace keyspark::winkeyer
