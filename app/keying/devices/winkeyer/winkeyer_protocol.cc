// The WinKeyer command table and the byte formats of both directions.
#include "winkeyer_protocol.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace keyspark::winkeyer {
namespace {

// The command set of the WK2/WK3 manual. The chip knows the length of every command from its first
// bytes; a parser that gets one count wrong reads the rest of the stream as the wrong commands.
constexpr std::array<CommandInfo, 31> HOST = {{
    {0x01, "sidetone", 1, 0, false},
    {0x02, "speed", 1, 0, false},
    {0x03, "weighting", 1, 0, false},
    {0x04, "ptt lead/tail", 2, 0, false},
    {0x05, "speed pot setup", 3, 0, false},
    {0x06, "pause", 1, 0, false},
    {0x07, "get speed pot", 0, 1, false},
    {0x08, "backspace", 0, 0, false},
    {0x09, "pin config", 1, 0, false},
    {0x0A, "clear buffer", 0, 0, false},
    {0x0B, "key immediate", 1, 0, false},
    {0x0C, "hscw", 1, 0, false},
    {0x0D, "farnsworth", 1, 0, false},
    {0x0E, "mode", 1, 0, false},
    {0x0F, "load defaults", 15, 0, false},
    {0x10, "first extension", 1, 0, false},
    {0x11, "key compensation", 1, 0, false},
    {0x12, "paddle switchpoint", 1, 0, false},
    {0x13, "null", 0, 0, false},
    {0x14, "software paddle", 1, 0, false},
    {0x15, "request status", 0, 1, false},
    // 16 00 resets the input pointer; 16 01/02/03 nn move it or add nulls.
    {0x16, "pointer", 1, 0, false, true},
    {0x17, "dit/dah ratio", 1, 0, false},
    {0x18, "buffered ptt", 1, 0, true},
    {0x19, "buffered key", 1, 0, true},
    {0x1A, "buffered wait", 1, 0, true},
    {0x1B, "merge letters", 2, 0, true},
    {0x1C, "buffered speed", 1, 0, true},
    {0x1D, "buffered hscw", 1, 0, true},
    {0x1E, "cancel buffered speed", 0, 0, true},
    {0x1F, "buffered nop", 0, 0, true},
}};

constexpr std::array<CommandInfo, 26> ADMIN = {{
    {0, "calibrate", 1, 0, false},  // 00 00, a pause of 100 ms, FF
    {1, "reset", 0, 0, false},
    {2, "host open", 0, 1, false},
    {3, "host close", 0, 0, false},
    {4, "echo test", 1, 1, false},
    {5, "paddle a2d", 0, 1, false},
    {6, "speed a2d", 0, 1, false},
    {7, "get values", 0, 15, false},
    {8, "reserved", 0, 0, false},
    {9, "get cal", 0, 1, false},
    {10, "set wk1 mode", 0, 0, false},
    {11, "set wk2 mode", 0, 0, false},
    {12, "dump eeprom", 0, 256, false},
    {13, "load eeprom", 256, 0, false},
    {14, "send message", 1, 0, false},
    {15, "load x1mode", 1, 0, false},
    {16, "firmware update", 0, 0, false},
    {17, "set low baud", 0, 0, false},
    {18, "set high baud", 0, 0, false},
    {19, "set rtty registers", 2, 0, false},
    {20, "set wk3 mode", 0, 0, false},
    {21, "read vcc", 0, 1, false},
    {22, "load x2mode", 1, 0, false},
    {23, "get firmware minor", 0, 1, false},
    {24, "get ic type", 0, 1, false},
    {25, "set sidetone volume", 1, 0, false},
}};

std::uint8_t clamped(int v, int lo, int hi) { return static_cast<std::uint8_t>(std::clamp(v, lo, hi)); }

Bytes command(Command c, std::initializer_list<std::uint8_t> args = {}) {
  Bytes b{static_cast<std::uint8_t>(c)};
  b.insert(b.end(), args);
  return b;
}

Bytes admin(Admin a, std::initializer_list<std::uint8_t> args = {}) {
  Bytes b{0x00, static_cast<std::uint8_t>(a)};
  b.insert(b.end(), args);
  return b;
}

std::uint8_t letter(char c) {
  // The chip keys upper-case letters; lower case is the same letter to it, but say it plainly.
  return static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

}  // namespace

std::span<const CommandInfo> host_commands() { return HOST; }
std::span<const CommandInfo> admin_commands() { return ADMIN; }

const CommandInfo* host_command(std::uint8_t code) {
  if (code == 0 || code > HOST.size()) return nullptr;
  return &HOST[code - 1];
}

const CommandInfo* admin_command(std::uint8_t sub) { return sub < ADMIN.size() ? &ADMIN[sub] : nullptr; }

Bytes echo_test(std::uint8_t probe) { return admin(Admin::EchoTest, {probe}); }
Bytes host_open() { return admin(Admin::HostOpen); }
Bytes host_close() { return admin(Admin::HostClose); }
Bytes resync() { return Bytes(4, static_cast<std::uint8_t>(Command::Null)); }

std::uint8_t ModeRegister::byte() const {
  return static_cast<std::uint8_t>((paddle_watchdog_off ? 0x80 : 0) | (paddle_echo ? 0x40 : 0) |
                                   ((key_mode & 0x3) << 4) | (paddle_swap ? 0x08 : 0) |
                                   (serial_echo ? 0x04 : 0) | (autospace ? 0x02 : 0) |
                                   (contest_spacing ? 0x01 : 0));
}

ModeRegister ModeRegister::from_byte(std::uint8_t b) {
  ModeRegister m;
  m.paddle_watchdog_off = b & 0x80;
  m.paddle_echo = b & 0x40;
  m.key_mode = (b >> 4) & 0x3;
  m.paddle_swap = b & 0x08;
  m.serial_echo = b & 0x04;
  m.autospace = b & 0x02;
  m.contest_spacing = b & 0x01;
  return m;
}

Bytes set_mode(const ModeRegister& mode) { return command(Command::Mode, {mode.byte()}); }
Bytes set_speed(int wpm) { return command(Command::Speed, {clamped(wpm, MIN_WPM, MAX_WPM)}); }
Bytes set_speed_from_pot() { return command(Command::Speed, {0}); }
Bytes set_weighting(int percent) { return command(Command::Weighting, {clamped(percent, 10, 90)}); }

Bytes set_ptt_lead_tail(int lead_ms, int tail_ms) {
  auto units = [](int ms) { return clamped((std::max(ms, 0) + 5) / 10, 0, 250); };
  return command(Command::PttLeadTail, {units(lead_ms), units(tail_ms)});
}

Bytes set_farnsworth(int wpm) {
  return command(Command::Farnsworth, {wpm <= 0 ? std::uint8_t{0} : clamped(wpm, 10, 99)});
}

Bytes set_dit_dah_ratio(double dah_per_dit) {
  const double nn = std::isfinite(dah_per_dit) ? std::round(dah_per_dit * 50.0 / 3.0) : 50.0;
  return command(Command::DitDahRatio, {clamped(static_cast<int>(std::clamp(nn, 0.0, 255.0)), 33, 66)});
}

Bytes set_key_compensation(int ms) { return command(Command::KeyCompensation, {clamped(ms, 0, 250)}); }
Bytes clear_buffer() { return command(Command::ClearBuffer); }
Bytes key_immediate(bool down) { return command(Command::KeyImmediate, {std::uint8_t(down ? 1 : 0)}); }
Bytes merge_letters(char first, char second) { return command(Command::MergeLetters, {letter(first), letter(second)}); }
Bytes buffered_speed(int wpm) { return command(Command::BufferedSpeed, {clamped(wpm, MIN_WPM, MAX_WPM)}); }
Bytes cancel_buffered_speed() { return command(Command::CancelBufferedSpeed); }
Bytes request_status() { return command(Command::RequestStatus); }

std::uint8_t PinConfig::byte() const {
  return static_cast<std::uint8_t>(((ultimatic_priority & 0x3) << 6) | ((hang_time & 0x3) << 4) |
                                   (key_out_2 ? 0x08 : 0) | (key_out_1 ? 0x04 : 0) | (sidetone ? 0x02 : 0) |
                                   (ptt ? 0x01 : 0));
}

PinConfig PinConfig::from_byte(std::uint8_t b) {
  PinConfig p;
  p.ultimatic_priority = (b >> 6) & 0x3;
  p.hang_time = (b >> 4) & 0x3;
  p.key_out_2 = b & 0x08;
  p.key_out_1 = b & 0x04;
  p.sidetone = b & 0x02;
  p.ptt = b & 0x01;
  return p;
}

Bytes set_pin_config(const PinConfig& pins) { return command(Command::PinConfig, {pins.byte()}); }

Bytes speed_pot_setup(int min_wpm, int range_wpm) {
  // The third byte is unused by the chip and sent as zero.
  return command(Command::SpeedPotSetup, {clamped(min_wpm, MIN_WPM, MAX_WPM), clamped(range_wpm, 0, 63), 0});
}

Bytes get_speed_pot() { return command(Command::GetSpeedPot); }

std::optional<std::uint8_t> letter_for(std::string_view pattern) {
  static constexpr std::array<std::pair<char, std::string_view>, 36> LETTERS = {{
      {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},     {'F', "..-."},
      {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},  {'K', "-.-"},   {'L', ".-.."},
      {'M', "--"},    {'N', "-."},    {'O', "---"},   {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},
      {'S', "..."},   {'T', "-"},     {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},
      {'Y', "-.--"},  {'Z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
      {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."}, {'9', "----."},
  }};
  for (const auto& [c, p] : LETTERS)
    if (p == pattern) return static_cast<std::uint8_t>(c);
  return std::nullopt;
}

std::optional<Bytes> keying_of(std::string_view pattern) {
  if (auto c = letter_for(pattern)) return Bytes{*c};
  // Punctuation and the umlauts: the chip's own tables differ between models for some of them, and
  // have no place at all for the others; two merged letters key the pattern exactly on every model.
  for (std::size_t k = 1; k < pattern.size(); ++k) {
    const auto a = letter_for(pattern.substr(0, k));
    const auto b = letter_for(pattern.substr(k));
    if (a && b) return merge_letters(static_cast<char>(*a), static_cast<char>(*b));
  }
  return std::nullopt;
}

std::uint8_t Status::byte() const {
  return static_cast<std::uint8_t>(0xC0 | (wait ? 0x10 : 0) | (key_down ? 0x08 : 0) | (busy ? 0x04 : 0) |
                                   (break_in ? 0x02 : 0) | (xoff ? 0x01 : 0));
}

std::uint8_t status_byte(const Status& status) { return status.byte(); }
std::uint8_t speed_pot_byte(int value) { return static_cast<std::uint8_t>(0x80 | clamped(value, 0, 63)); }

ChipByte decode_chip_byte(std::uint8_t b) {
  if ((b & 0xC0) == 0xC0) {
    Status s;
    s.xoff = b & 0x01;
    s.break_in = b & 0x02;
    s.busy = b & 0x04;
    s.key_down = b & 0x08;
    s.wait = b & 0x10;
    return {ChipByte::Kind::Status, s, 0};
  }
  if ((b & 0xC0) == 0x80) return {ChipByte::Kind::SpeedPot, {}, static_cast<std::uint8_t>(b & 0x3F)};
  return {ChipByte::Kind::Echo, {}, b};
}

std::optional<HostItem> HostParser::complete_if_done() {
  if (wanted_ != 0) return std::nullopt;
  auto item = std::move(pending_);
  pending_.reset();
  return item;
}

std::optional<HostItem> HostParser::push(std::uint8_t b) {
  if (!pending_) {
    if (b >= 0x20) return HostItem{HostItem::Kind::Text, b, std::nullopt, {}};
    pending_ = HostItem{HostItem::Kind::Command, b, std::nullopt, {}};
    wanted_ = b == 0x00 ? -1 : host_command(b)->args;
    return complete_if_done();
  }
  if (wanted_ < 0) {
    pending_->admin = b;
    const CommandInfo* info = admin_command(b);
    // An admin subcommand the table does not know takes no arguments: better one lost byte than a
    // stream read out of step.
    wanted_ = info ? info->args : 0;
    return complete_if_done();
  }
  pending_->args.push_back(b);
  --wanted_;
  if (pending_->args.size() == 1 && !pending_->admin) {
    const CommandInfo* info = host_command(pending_->code);
    if (info && info->more_when_first_nonzero && b != 0) ++wanted_;
  }
  return complete_if_done();
}

std::vector<HostItem> HostParser::push(std::span<const std::uint8_t> bytes) {
  std::vector<HostItem> items;
  for (std::uint8_t b : bytes)
    if (auto item = push(b)) items.push_back(std::move(*item));
  return items;
}

}  // namespace keyspark::winkeyer
