// The WinKeyer 2/3 host protocol: the command table, encoders of what Keyspark sends, a decoder of the
// bytes the chip sends back, and a parser of host bytes for the device side (an emulation, or a test
// that checks what was sent). Serial format: 1200 baud, 8 data bits, no parity, 2 stop bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace keyspark::winkeyer {

using Bytes = std::vector<std::uint8_t>;

/// Host command bytes. 0x01-0x17 act at once; 0x18-0x1F are buffered: they take their place in the
/// chip's buffer among the characters and act when the chip reaches them.
enum class Command : std::uint8_t {
  Admin = 0x00,
  Sidetone = 0x01,
  Speed = 0x02,
  Weighting = 0x03,
  PttLeadTail = 0x04,
  SpeedPotSetup = 0x05,
  Pause = 0x06,
  GetSpeedPot = 0x07,
  Backspace = 0x08,
  PinConfig = 0x09,
  ClearBuffer = 0x0A,
  KeyImmediate = 0x0B,
  Hscw = 0x0C,
  Farnsworth = 0x0D,
  Mode = 0x0E,
  LoadDefaults = 0x0F,
  FirstExtension = 0x10,
  KeyCompensation = 0x11,
  PaddleSwitchpoint = 0x12,
  Null = 0x13,
  SoftwarePaddle = 0x14,
  RequestStatus = 0x15,
  Pointer = 0x16,
  DitDahRatio = 0x17,
  BufferedPtt = 0x18,
  BufferedKey = 0x19,
  BufferedWait = 0x1A,
  MergeLetters = 0x1B,
  BufferedSpeed = 0x1C,
  BufferedHscw = 0x1D,
  CancelBufferedSpeed = 0x1E,
  BufferedNop = 0x1F,
};

/// Subcommands of the admin command 0x00 (the manual numbers them in decimal).
enum class Admin : std::uint8_t {
  Calibrate = 0,
  Reset = 1,
  HostOpen = 2,
  HostClose = 3,
  EchoTest = 4,
  PaddleA2d = 5,
  SpeedA2d = 6,
  GetValues = 7,
  Reserved = 8,
  GetCal = 9,
  SetWk1Mode = 10,
  SetWk2Mode = 11,
  DumpEeprom = 12,
  LoadEeprom = 13,
  SendMessage = 14,
  LoadX1Mode = 15,
  FirmwareUpdate = 16,
  SetLowBaud = 17,
  SetHighBaud = 18,
  SetRttyRegisters = 19,
  SetWk3Mode = 20,
  ReadVcc = 21,
  LoadX2Mode = 22,
  GetFirmwareMinor = 23,
  GetIcType = 24,
  SetSidetoneVolume = 25,
};

/// One row of the command table.
struct CommandInfo {
  std::uint8_t code;
  std::string_view name;
  /// Argument bytes after the command byte (after the subcommand byte for admin commands).
  int args;
  /// Bytes the chip answers with; 0 for none.
  int reply;
  /// Takes its place in the chip's buffer (acts in turn with the text) rather than at once.
  bool buffered;
  /// One more argument follows when the first argument is not zero (the pointer command).
  bool more_when_first_nonzero = false;
};

/// The host commands 0x01-0x1F, in code order (index = code - 1).
std::span<const CommandInfo> host_commands();
/// The admin subcommands 0-25, in code order (index = subcommand).
std::span<const CommandInfo> admin_commands();
/// The row of a host command byte 0x01-0x1F, or of an admin subcommand; none for other codes.
const CommandInfo* host_command(std::uint8_t code);
const CommandInfo* admin_command(std::uint8_t sub);

// ---- Encoders. Values out of the chip's range are clamped to it. ----

/// Admin echo test: the chip answers with `probe`.
Bytes echo_test(std::uint8_t probe);
/// Admin host open: the chip answers with one revision byte, in decimal (WK2: 20-23, WK3: 30-31). Read
/// it as a plain reply: 30 and 31 are below 0x20 and would decode as echoes.
Bytes host_open();
/// Admin host close: the chip returns to standalone operation.
Bytes host_close();
/// Four null commands, before the echo test: they complete any command a previous session left half
/// sent, so the chip's parser is in step with the host again.
Bytes resync();

/// The mode register (command 0x0E), bit by bit.
struct ModeRegister {
  bool paddle_watchdog_off = false;  // bit 7
  bool paddle_echo = false;          // bit 6: paddled characters are echoed too
  std::uint8_t key_mode = 0;         // bits 5-4: 0 iambic B, 1 iambic A, 2 ultimatic, 3 bug
  bool paddle_swap = false;          // bit 3
  bool serial_echo = true;           // bit 2: each character is echoed as it is sent
  bool autospace = false;            // bit 1
  bool contest_spacing = false;      // bit 0: word gap of six dits instead of seven
  std::uint8_t byte() const;
  static ModeRegister from_byte(std::uint8_t b);
};
Bytes set_mode(const ModeRegister& mode);

inline constexpr int MIN_WPM = 5;
inline constexpr int MAX_WPM = 99;
/// Speed in WPM, 5-99, at once.
Bytes set_speed(int wpm);
/// Speed 0: the chip takes its speed from its speed pot.
Bytes set_speed_from_pot();
/// Weighting in percent, 10-90; 50 is normal.
Bytes set_weighting(int percent);
/// PTT lead and tail in milliseconds; sent in 10 ms units, 0-250 each (so up to 2.5 s), rounded to the
/// nearest unit.
Bytes set_ptt_lead_tail(int lead_ms, int tail_ms);
/// Farnsworth character speed in WPM, 10-99; 0 turns it off.
Bytes set_farnsworth(int wpm);
/// Dah to dit ratio (3.0 is normal), sent as 50 * ratio / 3 in the range 33-66 (ratio 2.0-4.0).
Bytes set_dit_dah_ratio(double dah_per_dit);
/// Keying compensation in milliseconds, 0-250: every element is longer by it, every gap shorter.
Bytes set_key_compensation(int ms);
/// Clears the chip's buffer and stops what it sends, at once.
Bytes clear_buffer();
/// Key down (tune) or up, at once.
Bytes key_immediate(bool down);
/// Two letters keyed as one character, without the letter gap between them (a prosign).
Bytes merge_letters(char first, char second);
/// A speed change that acts when the chip reaches it in its buffer; WPM 5-99.
Bytes buffered_speed(int wpm);
/// Back to the speed before the buffered changes.
Bytes cancel_buffered_speed();
/// Asks for a status byte.
Bytes request_status();

/// The pin configuration (command 0x09), bit by bit.
struct PinConfig {
  std::uint8_t ultimatic_priority = 0;  // bits 7-6
  std::uint8_t hang_time = 0;           // bits 5-4: paddle PTT hang, 1 to 2 word gaps
  bool key_out_2 = false;               // bit 3
  bool key_out_1 = true;                // bit 2
  bool sidetone = true;                 // bit 1
  bool ptt = true;                      // bit 0: the chip switches its PTT output
  std::uint8_t byte() const;
  static PinConfig from_byte(std::uint8_t b);
};
Bytes set_pin_config(const PinConfig& pins);
/// The speed pot's range: its lowest WPM and how many WPM it spans (the pot then reports 0 to `range`).
Bytes speed_pot_setup(int min_wpm, int range_wpm);
/// Asks for the speed pot's value; the chip answers with a speed pot byte.
Bytes get_speed_pot();

/// The chip's own character for `pattern` (letters and digits, whose patterns are beyond doubt), or
/// none.
std::optional<std::uint8_t> letter_for(std::string_view pattern);
/// How the chip keys exactly `pattern` as one character: its own letter, or two of its letters merged
/// (command 0x1B) whose patterns joined make it. None when neither exists. The chip echoes each letter.
std::optional<Bytes> keying_of(std::string_view pattern);

// ---- Bytes from the chip. ----

struct Status {
  bool xoff = false;      // bit 0: the buffer is nearly full; send no more until it clears
  bool break_in = false;  // bit 1: the operator is on the paddle
  bool busy = false;      // bit 2: sending Morse
  bool key_down = false;  // bit 3: keyed down by a tune (key immediate) command
  bool wait = false;      // bit 4: waiting for a timed event
  std::uint8_t byte() const;
  friend bool operator==(const Status&, const Status&) = default;
};

struct ChipByte {
  enum class Kind { Status, SpeedPot, Echo };
  Kind kind;
  /// The status byte's bits; all clear for other kinds.
  Status status;
  /// The speed pot value 0-63 (add the pot's minimum WPM), or the echoed character; 0 for status.
  std::uint8_t value = 0;
};
ChipByte decode_chip_byte(std::uint8_t b);
/// What the chip sends for `status`, and for a speed pot value 0-63.
std::uint8_t status_byte(const Status& status);
std::uint8_t speed_pot_byte(int value);

// ---- Host bytes, as the device side reads them. ----

struct HostItem {
  enum class Kind { Command, Text };
  Kind kind;
  /// The command byte (Command), or the character (Text).
  std::uint8_t code = 0;
  /// For an admin command: its subcommand.
  std::optional<std::uint8_t> admin;
  /// The argument bytes, as many as the table gives.
  Bytes args;
  friend bool operator==(const HostItem&, const HostItem&) = default;
};

/// Splits a stream of host bytes into complete commands and text characters, whatever the chunks it
/// arrives in. Bytes 0x20 and above outside a command are text.
class HostParser {
 public:
  /// Takes one byte; returns an item when the byte completes one.
  std::optional<HostItem> push(std::uint8_t b);
  /// Takes a chunk; returns the items it completes, in order.
  std::vector<HostItem> push(std::span<const std::uint8_t> bytes);
  /// A command is started and waits for more bytes.
  bool in_command() const { return pending_.has_value(); }

 private:
  std::optional<HostItem> complete_if_done();
  std::optional<HostItem> pending_;
  int wanted_ = 0;  // argument bytes still to come; -1 while an admin subcommand is to come
};

}  // namespace keyspark::winkeyer
