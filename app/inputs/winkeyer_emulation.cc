#include "inputs/winkeyer_emulation.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "inputs/cwdaemon_protocol.h"
#include "morse/alphabet.h"

namespace keyspark {

namespace wk = winkeyer;

namespace {

// Places in the 15 values of "load defaults" and "get values".
enum Value : std::size_t {
  V_MODE = 0,
  V_SPEED = 1,
  V_SIDETONE = 2,
  V_WEIGHT = 3,
  V_LEAD = 4,
  V_TAIL = 5,
  V_MIN_WPM = 6,
  V_WPM_RANGE = 7,
  V_X2_MODE = 8,
  V_KEY_COMP = 9,
  V_FARNSWORTH = 10,
  V_SWITCHPOINT = 11,
  V_RATIO = 12,
  V_PINS = 13,
  V_X1_MODE = 14,
};

/// WinKeyer 3 answers to "get firmware minor" and "get IC type".
constexpr std::uint8_t FIRMWARE_MINOR = 0;
constexpr std::uint8_t IC_TYPE = 1;

char32_t upper(std::uint8_t b) { return b >= 'a' && b <= 'z' ? char32_t(b - 'a' + 'A') : char32_t(b); }

/// The argument bytes this emulation reads of a command: a command with fewer is read past rather
/// than read beyond its end.
std::size_t args_read(const wk::HostItem& item) {
  if (item.admin) {
    switch (static_cast<wk::Admin>(*item.admin)) {
      case wk::Admin::EchoTest:
      case wk::Admin::LoadX1Mode:
      case wk::Admin::LoadX2Mode: return 1;
      default: return 0;
    }
  }
  switch (static_cast<wk::Command>(item.code)) {
    case wk::Command::PttLeadTail:
    case wk::Command::MergeLetters:
    case wk::Command::SpeedPotSetup: return 2;
    case wk::Command::LoadDefaults: return 15;
    case wk::Command::GetSpeedPot:
    case wk::Command::Backspace:
    case wk::Command::ClearBuffer:
    case wk::Command::RequestStatus:
    case wk::Command::CancelBufferedSpeed:
    case wk::Command::Null:
    case wk::Command::BufferedNop: return 0;
    default: return item.code <= 0x1F ? 1 : 0;
  }
}

int speed_arg(std::uint8_t b) { return std::clamp<int>(b, wk::MIN_WPM, wk::MAX_WPM); }

}  // namespace

WinkeyerEmulation::WinkeyerEmulation(int own_wpm) : own_wpm_(own_wpm) { reset_state(); }

void WinkeyerEmulation::reset_state() {
  parser_ = wk::HostParser{};
  open_ = false;
  mode_ = wk::ModeRegister{};
  status_ = wk::Status{};
  host_wpm_ = 0;
  mark_wpm_ = 0;
  pot_min_wpm_ = wk::MIN_WPM;
  pot_range_wpm_ = 30;
  pending_ = 0;
  units_.clear();
  values_ = {mode_.byte(), 0, 5, 50, 0, 0, static_cast<std::uint8_t>(pot_min_wpm_),
             static_cast<std::uint8_t>(pot_range_wpm_), 0, 0, 0, 50, 50, wk::PinConfig{}.byte(), 0};
}

void WinkeyerEmulation::set_own_speed(int wpm) { own_wpm_ = wpm; }

void WinkeyerEmulation::host_gone() {
  reset_state();
  to_host_.clear();
}

std::vector<WinkeyerEmulation::Action> WinkeyerEmulation::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Action> out;
  for (const std::uint8_t b : bytes)
    if (auto item = parser_.push(b)) act(*item, out);
  return out;
}

void WinkeyerEmulation::act(const wk::HostItem& item, std::vector<Action>& out) {
  if (item.kind == wk::HostItem::Kind::Command && item.code == 0x00) return act_admin(item, out);
  // A closed chip takes admin commands only; the rest is read past so the stream stays in step.
  if (!open_) return;
  if (item.kind == wk::HostItem::Kind::Text) return text(item.code, out);
  act_command(item, out);
}

void WinkeyerEmulation::act_admin(const wk::HostItem& item, std::vector<Action>& out) {
  if (!item.admin || item.args.size() < args_read(item)) return;
  switch (static_cast<wk::Admin>(*item.admin)) {
    case wk::Admin::Reset:
      reset_state();
      out.emplace_back(Reset{});
      break;
    case wk::Admin::HostOpen:
      open_ = true;
      status_ = wk::Status{};
      to_host_.push_back(REVISION);
      out.emplace_back(HostOpen{});
      break;
    case wk::Admin::HostClose:
      open_ = false;
      out.emplace_back(HostClose{});
      break;
    case wk::Admin::EchoTest:
      to_host_.push_back(item.args[0]);
      break;
    case wk::Admin::GetValues:
      values_[V_SPEED] = static_cast<std::uint8_t>(host_wpm_);
      to_host_.insert(to_host_.end(), values_.begin(), values_.end());
      break;
    // On a WinKeyer 3 admin 9 reads the major firmware revision.
    case wk::Admin::GetCal: to_host_.push_back(REVISION); break;
    case wk::Admin::GetFirmwareMinor: to_host_.push_back(FIRMWARE_MINOR); break;
    case wk::Admin::GetIcType: to_host_.push_back(IC_TYPE); break;
    // Readings of hardware there is none of: an answer still, so a host that waits for one goes on.
    case wk::Admin::PaddleA2d:
    case wk::Admin::SpeedA2d:
    case wk::Admin::ReadVcc: to_host_.push_back(0); break;
    case wk::Admin::LoadX1Mode: values_[V_X1_MODE] = item.args[0]; break;
    case wk::Admin::LoadX2Mode: values_[V_X2_MODE] = item.args[0]; break;
    // The WK1/WK2/WK3 command sets differ in commands Keyspark does not act on, and the baud rate
    // is the transport's: all accepted as they are.
    default: break;
  }
}

void WinkeyerEmulation::act_command(const wk::HostItem& item, std::vector<Action>& out) {
  const auto& a = item.args;
  if (a.size() < args_read(item)) return;
  switch (static_cast<wk::Command>(item.code)) {
    case wk::Command::Sidetone: values_[V_SIDETONE] = a[0]; break;
    case wk::Command::Speed:
      host_wpm_ = a[0] == 0 ? 0 : speed_arg(a[0]);
      values_[V_SPEED] = static_cast<std::uint8_t>(host_wpm_);
      out.emplace_back(SetSpeed{host_wpm_});
      break;
    case wk::Command::Weighting: {
      const int percent = std::clamp<int>(a[0], 10, 90);
      values_[V_WEIGHT] = static_cast<std::uint8_t>(percent);
      out.emplace_back(SetWeighting{percent});
      break;
    }
    case wk::Command::PttLeadTail:
      values_[V_LEAD] = a[0];
      values_[V_TAIL] = a[1];
      out.emplace_back(SetLeadTail{a[0] * 10, a[1] * 10});
      break;
    case wk::Command::SpeedPotSetup:
      pot_min_wpm_ = speed_arg(a[0]);
      pot_range_wpm_ = std::min<int>(a[1], 63);
      values_[V_MIN_WPM] = static_cast<std::uint8_t>(pot_min_wpm_);
      values_[V_WPM_RANGE] = static_cast<std::uint8_t>(pot_range_wpm_);
      break;
    case wk::Command::Pause: out.emplace_back(Pause{a[0] != 0}); break;
    case wk::Command::GetSpeedPot:
      to_host_.push_back(wk::speed_pot_byte(std::clamp(own_wpm_ - pot_min_wpm_, 0, pot_range_wpm_)));
      break;
    case wk::Command::Backspace:
      if (!units_.empty() && units_.back().done == 0) {
        out.emplace_back(Backspace{units_.back().text});
        units_.pop_back();
      }
      break;
    case wk::Command::PinConfig: values_[V_PINS] = a[0]; break;
    case wk::Command::ClearBuffer:
      forget_host_text();
      out.emplace_back(Clear{});
      break;
    case wk::Command::KeyImmediate: {
      const bool on = a[0] != 0;
      wk::Status s = status_;
      s.key_down = on;
      set_status(s);
      out.emplace_back(Tune{on});
      break;
    }
    case wk::Command::Farnsworth: {
      const int wpm = a[0] == 0 ? 0 : std::clamp<int>(a[0], 10, 99);
      values_[V_FARNSWORTH] = static_cast<std::uint8_t>(wpm);
      out.emplace_back(SetFarnsworth{wpm});
      break;
    }
    case wk::Command::Mode:
      mode_ = wk::ModeRegister::from_byte(a[0]);
      values_[V_MODE] = a[0];
      break;
    case wk::Command::LoadDefaults: {
      // The settings a logger downloads at open: each one Keyspark has acts as its own command would.
      const wk::HostItem one[] = {
          {wk::HostItem::Kind::Command, 0x0E, std::nullopt, {a[V_MODE]}},
          {wk::HostItem::Kind::Command, 0x02, std::nullopt, {a[V_SPEED]}},
          {wk::HostItem::Kind::Command, 0x01, std::nullopt, {a[V_SIDETONE]}},
          {wk::HostItem::Kind::Command, 0x03, std::nullopt, {a[V_WEIGHT]}},
          {wk::HostItem::Kind::Command, 0x04, std::nullopt, {a[V_LEAD], a[V_TAIL]}},
          {wk::HostItem::Kind::Command, 0x05, std::nullopt, {a[V_MIN_WPM], a[V_WPM_RANGE], 0}},
          {wk::HostItem::Kind::Command, 0x0D, std::nullopt, {a[V_FARNSWORTH]}},
          {wk::HostItem::Kind::Command, 0x09, std::nullopt, {a[V_PINS]}},
      };
      for (const auto& i : one) act_command(i, out);
      values_ = {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14]};
      break;
    }
    case wk::Command::RequestStatus: to_host_.push_back(status_.byte()); break;
    case wk::Command::BufferedPtt: out.emplace_back(Ptt{a[0] != 0}); break;
    case wk::Command::BufferedKey: out.emplace_back(KeyFor{a[0]}); break;
    case wk::Command::BufferedWait: out.emplace_back(Wait{a[0]}); break;
    case wk::Command::MergeLetters: {
      const char32_t c1 = upper(a[0]);
      const char32_t c2 = upper(a[1]);
      Unit unit{{c1, c2}, {{a[0]}, {a[1]}}, u32_to_utf8(std::u32string{PROSIGN_OPEN, c1, c2, PROSIGN_CLOSE})};
      append(unit.text, out);
      units_.push_back(std::move(unit));
      break;
    }
    case wk::Command::BufferedSpeed: speed_change(speed_arg(a[0]), out); break;
    case wk::Command::CancelBufferedSpeed: speed_change(current_wpm(), out); break;
    // Sidetone, high-speed CW, keying compensation, paddle settings, the pointer commands and the
    // ratio shape a keyer Keyspark does not have, or its own settings: read and left alone.
    default: break;
  }
}

void WinkeyerEmulation::text(std::uint8_t b, std::vector<Action>& out) {
  const char32_t ch = upper(b);
  Unit unit;
  // The chip's '<' and '>' are the prosigns AR and SK; in the send text they are brackets.
  if (ch == U'<' || ch == U'>') {
    const std::u32string letters = ch == U'<' ? U"AR" : U"SK";
    unit = Unit{letters, {{}, {b}}, u32_to_utf8(std::u32string{PROSIGN_OPEN} + letters + PROSIGN_CLOSE)};
  } else if (is_word_char(ch) || morse_pattern(ch)) {
    unit = Unit{{ch}, {{b}}, u32_to_utf8(ch)};
  } else {
    return;  // nothing Keyspark can key (the chip's half gap '|' among them)
  }
  append(unit.text, out);
  units_.push_back(std::move(unit));
}

void WinkeyerEmulation::append(std::string_view text, std::vector<Action>& out) {
  if (!out.empty())
    if (auto* last = std::get_if<Append>(&out.back())) {
      last->text += text;
      return;
    }
  out.emplace_back(Append{std::string(text)});
}

void WinkeyerEmulation::speed_change(int to_wpm, std::vector<Action>& out) {
  const int change = to_wpm - (current_wpm() + mark_wpm_);
  if (change == 0) return;
  mark_wpm_ += change;
  append(cwdaemon::speed_marks(change), out);
}

void WinkeyerEmulation::forget_host_text() {
  units_.clear();
  // Keyspark's clear drops the marks' speed change with the text.
  mark_wpm_ = 0;
}

void WinkeyerEmulation::keyed(char32_t ch) {
  // The next unit whose next character this is; units before it were not keyed (the editor dropped
  // them) and are passed over without an echo.
  const auto it = std::find_if(units_.begin(), units_.end(), [ch](const Unit& u) { return u.chars[u.done] == ch; });
  if (it == units_.end()) return;
  units_.erase(units_.begin(), it);
  Unit& u = units_.front();
  if (open_ && mode_.serial_echo) to_host_.insert(to_host_.end(), u.echoes[u.done].begin(), u.echoes[u.done].end());
  if (++u.done == u.chars.size()) units_.pop_front();
}

void WinkeyerEmulation::busy(bool on) {
  wk::Status s = status_;
  s.busy = on;
  set_status(s);
}

void WinkeyerEmulation::host_text_pending(std::size_t count) {
  pending_ = count;
  wk::Status s = status_;
  if (count > XOFF_ABOVE) s.xoff = true;
  if (count <= XON_AT_OR_BELOW) s.xoff = false;
  set_status(s);
}

void WinkeyerEmulation::operator_break_in() {
  forget_host_text();
  wk::Status s = status_;
  s.break_in = true;
  s.busy = true;
  set_status(s);
  set_status(wk::Status{});
}

void WinkeyerEmulation::set_status(const wk::Status& s) {
  if (s == status_) return;
  status_ = s;
  if (open_) to_host_.push_back(status_.byte());
}

wk::Bytes WinkeyerEmulation::take_to_host() { return std::exchange(to_host_, {}); }

}  // namespace keyspark
