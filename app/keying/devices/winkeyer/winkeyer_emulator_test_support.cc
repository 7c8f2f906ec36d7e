// The tests' WinKeyer: one thread serves the pty's master side.
#include "winkeyer_emulator_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "morse/alphabet.h"

namespace keyspark::winkeyer {

WinkeyerEmulator::WinkeyerEmulator(EmulatorOptions options) : options_(options) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  device_ = ::ptsname(master_);
  slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ < 0) throw std::runtime_error("no pty slave");
  // Raw from the start, so nothing the host writes before its own setup is echoed back to us.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

WinkeyerEmulator::~WinkeyerEmulator() {
  {
    std::lock_guard l(mutex_);
    stop_ = true;
  }
  thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

std::vector<HostItem> WinkeyerEmulator::received() const {
  std::lock_guard l(mutex_);
  return received_;
}

std::vector<HostItem> WinkeyerEmulator::commands() const {
  std::lock_guard l(mutex_);
  std::vector<HostItem> out;
  std::copy_if(received_.begin(), received_.end(), std::back_inserter(out),
               [](const HostItem& i) { return i.kind == HostItem::Kind::Command; });
  return out;
}

std::string WinkeyerEmulator::sent() const {
  std::lock_guard l(mutex_);
  return sent_;
}

std::vector<int> WinkeyerEmulator::sent_speeds() const {
  std::lock_guard l(mutex_);
  return sent_speeds_;
}

bool WinkeyerEmulator::host_is_open() const {
  std::lock_guard l(mutex_);
  return open_;
}

int WinkeyerEmulator::speed() const {
  std::lock_guard l(mutex_);
  return buffered_speed_ ? buffered_speed_ : speed_ ? speed_ : pot_min_ + pot_;
}

ModeRegister WinkeyerEmulator::mode() const {
  std::lock_guard l(mutex_);
  return mode_;
}

std::size_t WinkeyerEmulator::buffered() const {
  std::lock_guard l(mutex_);
  return buffer_.size();
}

Status WinkeyerEmulator::status() const {
  std::lock_guard l(mutex_);
  return current_status();
}

std::size_t WinkeyerEmulator::overflowed() const {
  std::lock_guard l(mutex_);
  return overflowed_;
}

void WinkeyerEmulator::paddle(bool on) {
  std::lock_guard l(mutex_);
  break_in_ = on;
  if (on) {
    // The operator's paddle takes over: what the host had buffered is dropped.
    buffer_.clear();
    cut_char();
    buffered_speed_ = 0;
  }
  report_status_if_changed();
  changed_.notify_all();
}

void WinkeyerEmulator::turn_pot(int value) {
  std::lock_guard l(mutex_);
  pot_ = std::clamp(value, 0, 63);
  if (open_) answer({speed_pot_byte(pot_)}, Clock::now());
}

std::size_t WinkeyerEmulator::xoff_reports() const {
  std::lock_guard l(mutex_);
  return xoff_reports_;
}

std::size_t WinkeyerEmulator::sent_into_xoff() const {
  std::lock_guard l(mutex_);
  return sent_into_xoff_;
}

std::size_t WinkeyerEmulator::cut() const {
  std::lock_guard l(mutex_);
  return cut_;
}

void WinkeyerEmulator::go_silent() {
  std::lock_guard l(mutex_);
  options_.silent = true;
  answers_.clear();
}

void WinkeyerEmulator::hang_up() {
  std::lock_guard l(mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
  changed_.notify_all();
}

bool WinkeyerEmulator::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock l(mutex_);
    changed_.wait_for(l, std::chrono::milliseconds(5));
  }
}

Status WinkeyerEmulator::current_status() const {
  Status s;
  s.xoff = buffer_.size() > options_.xoff_mark;
  s.break_in = break_in_;
  s.busy = sending_ || !buffer_.empty();
  s.key_down = key_down_;
  return s;
}

void WinkeyerEmulator::report_status_if_changed() {
  const Status status = current_status();
  const std::uint8_t now = status.byte();
  if (now == last_status_) return;
  last_status_ = now;
  if (open_ && !options_.silent && master_ >= 0) {
    if (status.xoff && !xoff_told_) {
      ++xoff_reports_;
      echoes_since_xoff_ = 0;
    }
    xoff_told_ = status.xoff;
  }
  // The chip tells the host of every change of its status on its own, once the host is open.
  if (open_ && !options_.silent && master_ >= 0) (void)!::write(master_, &now, 1);
}

void WinkeyerEmulator::answer(Bytes bytes, Clock::time_point now) {
  if (options_.silent) return;
  answers_.emplace_back(now + options_.answer_delay, std::move(bytes));
}

void WinkeyerEmulator::flush_answers(Clock::time_point now) {
  while (!answers_.empty() && answers_.front().first <= now) {
    const Bytes& b = answers_.front().second;
    if (master_ >= 0) (void)!::write(master_, b.data(), b.size());
    answers_.pop_front();
  }
}

WinkeyerEmulator::Clock::duration WinkeyerEmulator::char_time(const Entry& e) const {
  const int wpm = std::max(buffered_speed_ ? buffered_speed_ : speed_ ? speed_ : pot_min_ + pot_, 1);
  auto units = [](std::uint8_t c) {
    if (c == ' ') return 4;  // with the letter gap before it, a word gap of seven
    const auto pattern = morse_pattern(static_cast<char32_t>(to_upper(c)));
    if (!pattern) return 0;
    int n = 2;  // the rest of the letter gap after the last element's own gap
    for (char el : *pattern) n += el == '-' ? 4 : 2;
    return n;
  };
  const int n = e.kind == Entry::Kind::Merged ? units(e.a) + units(e.b) - 2 : units(e.a);
  const double ms = n * 1200.0 / wpm * options_.time_scale;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

void WinkeyerEmulator::enqueue(Entry e) {
  if (buffer_.size() >= options_.buffer_size) {
    ++overflowed_;
    return;
  }
  buffer_.push_back(e);
}

void WinkeyerEmulator::finish_char() {
  // The chip echoes a letter once it has been sent completely.
  const int wpm = buffered_speed_ ? buffered_speed_ : speed_ ? speed_ : pot_min_ + pot_;
  const Entry& e = keying_;
  sent_.push_back(static_cast<char>(e.a));
  sent_speeds_.push_back(wpm);
  if (e.kind == Entry::Kind::Merged) {
    sent_.push_back(static_cast<char>(e.b));
    sent_speeds_.push_back(wpm);
  }
  if (mode_.serial_echo && master_ >= 0 && !options_.silent) {
    if (e.kind == Entry::Kind::Merged) {
      const std::uint8_t two[2] = {e.a, e.b};
      (void)!::write(master_, two, 2);
    } else {
      (void)!::write(master_, &e.a, 1);
    }
    if (xoff_told_) ++echoes_since_xoff_;
  }
  changed_.notify_all();
}

void WinkeyerEmulator::cut_char() {
  if (sending_) ++cut_;
  sending_ = false;
}

void WinkeyerEmulator::advance(Clock::time_point now) {
  for (;;) {
    if (sending_) {
      if (now < char_end_) return;
      sending_ = false;
      finish_char();
    }
    if (paused_ || break_in_ || buffer_.empty()) {
      report_status_if_changed();
      return;
    }
    const Entry e = buffer_.front();
    buffer_.pop_front();
    switch (e.kind) {
      case Entry::Kind::Speed: buffered_speed_ = e.a; continue;
      case Entry::Kind::CancelSpeed: buffered_speed_ = 0; continue;
      case Entry::Kind::Other: continue;
      case Entry::Kind::Text:
      case Entry::Kind::Merged: break;
    }
    keying_ = e;
    sending_ = true;
    char_end_ = now + char_time(e);
    report_status_if_changed();
    changed_.notify_all();
  }
}

void WinkeyerEmulator::handle_admin(const HostItem& item, Clock::time_point now) {
  const std::uint8_t sub = item.admin.value_or(0xFF);
  switch (static_cast<Admin>(sub)) {
    case Admin::EchoTest: answer({item.args.at(0)}, now); return;
    case Admin::HostOpen:
      open_ = true;
      last_status_ = 0xC0;
      answer({options_.revision}, now);
      return;
    case Admin::HostClose:
      open_ = false;
      buffer_.clear();
      cut_char();
      return;
    case Admin::Reset:
      open_ = false;
      buffer_.clear();
      cut_char();
      speed_ = 0;
      mode_ = ModeRegister::from_byte(0);
      return;
    default:
      if (const CommandInfo* info = admin_command(sub); info && info->reply > 0)
        answer(Bytes(static_cast<std::size_t>(info->reply), 0), now);
      return;
  }
}

void WinkeyerEmulator::handle(const HostItem& item, Clock::time_point now) {
  received_.push_back(item);
  changed_.notify_all();
  if (item.kind == HostItem::Kind::Command && item.code == 0x00) return handle_admin(item, now);
  // A closed chip takes admin commands only.
  if (!open_) return;
  const CommandInfo* row = item.kind == HostItem::Kind::Command ? host_command(item.code) : nullptr;
  const bool to_buffer = item.kind == HostItem::Kind::Text || (row && row->buffered);
  if (to_buffer && xoff_told_ && echoes_since_xoff_ > 0) ++sent_into_xoff_;
  if (item.kind == HostItem::Kind::Text) {
    enqueue({Entry::Kind::Text, item.code});
    report_status_if_changed();
    return;
  }
  const auto arg = [&](std::size_t i) { return i < item.args.size() ? item.args[i] : std::uint8_t{0}; };
  switch (static_cast<Command>(item.code)) {
    case Command::Speed: speed_ = arg(0); break;
    case Command::SpeedPotSetup: pot_min_ = arg(0); break;
    case Command::Pause: paused_ = arg(0) != 0; break;
    case Command::GetSpeedPot: answer({speed_pot_byte(pot_)}, now); break;
    case Command::Backspace:
      if (!buffer_.empty()) buffer_.pop_back();
      break;
    case Command::ClearBuffer:
      buffer_.clear();
      cut_char();
      buffered_speed_ = 0;
      break;
    case Command::KeyImmediate: key_down_ = arg(0) != 0; break;
    case Command::Mode: mode_ = ModeRegister::from_byte(arg(0)); break;
    case Command::RequestStatus: answer({current_status().byte()}, now); break;
    case Command::MergeLetters: enqueue({Entry::Kind::Merged, arg(0), arg(1)}); break;
    case Command::BufferedSpeed: enqueue({Entry::Kind::Speed, arg(0)}); break;
    case Command::CancelBufferedSpeed: enqueue({Entry::Kind::CancelSpeed}); break;
    default:
      if (const CommandInfo* info = host_command(item.code); info && info->buffered) enqueue({Entry::Kind::Other});
      break;
  }
  report_status_if_changed();
}

void WinkeyerEmulator::run() {
  std::uint8_t buf[256];
  for (;;) {
    int fd;
    int wait_ms = 2;
    {
      std::lock_guard l(mutex_);
      if (stop_) return;
      fd = master_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, wait_ms);
    std::lock_guard l(mutex_);
    if (master_ < 0) continue;
    const auto now = Clock::now();
    if (p.revents & POLLIN) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i)
        if (auto item = parser_.push(buf[i])) handle(*item, now);
    }
    advance(now);
    report_status_if_changed();
    flush_answers(now);
  }
}

}  // namespace keyspark::winkeyer
