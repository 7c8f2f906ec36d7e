#include "inputs/winkeyer_emulation_keyer.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/text.h"

namespace keyspark {

using Emu = WinkeyerEmulation;

WinkeyerEmulationKeyer::WinkeyerEmulationKeyer(EmulationHost& host, std::function<void()> wake,
                                               std::function<void()> stop_now, EmulationPortOpener open)
    : host_(host), wake_(std::move(wake)), stop_now_(std::move(stop_now)), open_(std::move(open)) {}

WinkeyerEmulationKeyer::~WinkeyerEmulationKeyer() { _close(); }

Status WinkeyerEmulationKeyer::configure(const EmulationConfig& config) {
  if (config == config_ && (!config.enabled || (port_ && !failed_))) return {};
  // What came in is carried out first: a clear the output has acted on already must reach the host.
  poll();
  // A clear that came in after that has held the output already: the host must still clear it.
  if (_close()) host_.emu_clear();
  config_ = config;
  failed_ = false;
  if (!config.enabled) return {};
  const std::string device = config.device.empty() ? default_emulation_device() : config.device;
  if (device.empty()) {
    failed_ = true;
    return Failure{"WinKeyer emulation: no device is set.\nInstall a virtual COM port pair and enter Keyspark's end "
                   "in Setup."};
  }
  // Under the lock until the port is ours: what a host sends at once waits for it, or the chip's
  // first answers would go nowhere.
  std::lock_guard<PiMutex> g(mu_);
  auto opened = open_(
      device, [this](std::span<const std::uint8_t> b) { _on_bytes(b); }, [this](bool present) { _on_host(present); });
  if (!opened) {
    failed_ = true;
    return Failure{"WinKeyer emulation: " + device + " cannot be opened (" + opened.error() + ")."};
  }
  port_ = std::move(*opened);
  return {};
}

bool WinkeyerEmulationKeyer::_close() {
  std::unique_ptr<WinkeyerEmulationPort> port;
  {
    std::lock_guard<PiMutex> g(mu_);
    port = std::move(port_);
  }
  // Outside the lock: the line's thread may be waiting for it in a handler, and is joined here.
  port.reset();
  std::lock_guard<PiMutex> g(mu_);
  emu_.host_gone();
  const bool cleared = std::any_of(inbox_.actions.begin(), inbox_.actions.end(),
                                   [](const Emu::Action& a) { return std::holds_alternative<Emu::Clear>(a); });
  inbox_ = Inbox{};
  return cleared;
}

bool WinkeyerEmulationKeyer::host_present() const { return port_ && port_->host_present(); }

bool WinkeyerEmulationKeyer::host_open() const {
  std::lock_guard<PiMutex> g(mu_);
  return port_ && emu_.host_open();
}

std::string WinkeyerEmulationKeyer::device() const {
  if (port_) return port_->device();
  return config_.device.empty() ? default_emulation_device() : config_.device;
}

std::string WinkeyerEmulationKeyer::failure() const { return port_ ? port_->failure() : std::string(); }

void WinkeyerEmulationKeyer::_flush_locked() {
  const winkeyer::Bytes out = emu_.take_to_host();
  if (!out.empty() && port_) port_->write(out);
}

void WinkeyerEmulationKeyer::_on_bytes(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard<PiMutex> g(mu_);
    std::vector<Emu::Action> actions = emu_.feed(bytes);
    // The chip's answers (the revision at open, an echo test) go at once: a host waits for them.
    _flush_locked();
    // The key goes up now, not once the GUI thread gets round to it; and before the GUI thread can
    // see the clear, whose carrying out ends this hold.
    const bool clear = std::any_of(actions.begin(), actions.end(),
                                   [](const Emu::Action& a) { return std::holds_alternative<Emu::Clear>(a); });
    if (clear && stop_now_) stop_now_();
    for (Emu::Action& a : actions) inbox_.actions.push_back(std::move(a));
  }
  if (wake_) wake_();
}

void WinkeyerEmulationKeyer::_on_host(bool present) {
  {
    std::lock_guard<PiMutex> g(mu_);
    // The next host starts with a closed chip, not in the middle of a command the last one cut off.
    if (!present) emu_.host_gone();
    inbox_.host_changed = true;
  }
  if (wake_) wake_();
}

void WinkeyerEmulationKeyer::poll() {
  Inbox in;
  {
    std::lock_guard<PiMutex> g(mu_);
    in = std::exchange(inbox_, Inbox{});
  }
  if (flood_told_ && host_.emu_pending() < EMULATION_TEXT_CAP / 2) flood_told_ = false;
  for (Emu::Action& action : in.actions) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Emu::Append>) {
            const std::size_t n = utf8_to_u32(a.text).size();
            if (host_.emu_pending() + n > EMULATION_TEXT_CAP) {
              if (!flood_told_) {
                flood_told_ = true;
                host_.emu_toast("WinKeyer emulation: more than " + std::to_string(EMULATION_TEXT_CAP) +
                                " characters wait to be sent.\nText from the logger is dropped until they are keyed.");
              }
              return;
            }
            host_.emu_append(a.text);
          } else if constexpr (std::is_same_v<A, Emu::Clear>) {
            host_.emu_clear();
          } else if constexpr (std::is_same_v<A, Emu::Pause>) {
            host_.emu_pause(a.on);
          } else if constexpr (std::is_same_v<A, Emu::Backspace>) {
            host_.emu_backspace(a.text);
          } else if constexpr (std::is_same_v<A, Emu::SetSpeed>) {
            // 0: the pot, which is Keyspark's own speed control: nothing to change.
            if (a.wpm > 0) host_.emu_speed_wpm(a.wpm);
          } else if constexpr (std::is_same_v<A, Emu::Tune>) {
            host_.emu_tune(a.on);
          } else if constexpr (std::is_same_v<A, Emu::KeyFor>) {
            host_.emu_key_for(a.seconds);
          } else if constexpr (std::is_same_v<A, Emu::Ptt>) {
            host_.emu_ptt(a.on);
          } else if constexpr (std::is_same_v<A, Emu::HostOpen> || std::is_same_v<A, Emu::HostClose> ||
                               std::is_same_v<A, Emu::Reset>) {
            // A host that closes or resets the chip leaves nothing keyed by hand behind.
            if (!std::is_same_v<A, Emu::HostOpen>) {
              host_.emu_tune(false);
              host_.emu_ptt(false);
            }
            host_.emu_changed();
          }
          // The operator's weighting, PTT times and Farnsworth stay: they are the station's, not
          // the logger's. A buffered wait has no place in the send text.
        },
        action);
  }
  if (in.host_changed) {
    // A host that went away holds no key down.
    if (!host_present()) {
      host_.emu_tune(false);
      host_.emu_ptt(false);
    }
    host_.emu_changed();
  }
}

void WinkeyerEmulationKeyer::keyed(char32_t ch) {
  std::lock_guard<PiMutex> g(mu_);
  emu_.keyed(ch);
  _flush_locked();
}

bool WinkeyerEmulationKeyer::host_text_waiting() const {
  std::lock_guard<PiMutex> g(mu_);
  return emu_.host_text_waiting();
}

void WinkeyerEmulationKeyer::sending(bool busy) {
  std::lock_guard<PiMutex> g(mu_);
  emu_.busy(busy);
  _flush_locked();
}

void WinkeyerEmulationKeyer::pending(std::size_t count) {
  std::lock_guard<PiMutex> g(mu_);
  emu_.host_text_pending(count);
  _flush_locked();
}

void WinkeyerEmulationKeyer::break_in() {
  std::lock_guard<PiMutex> g(mu_);
  if (!emu_.host_text_waiting()) return;
  emu_.operator_break_in();
  _flush_locked();
}

void WinkeyerEmulationKeyer::own_speed(int wpm) {
  std::lock_guard<PiMutex> g(mu_);
  emu_.set_own_speed(wpm);
}

}  // namespace keyspark
