// Keyspark as a WinKeyer for a logger: the line the logger opens, the chip's protocol on it, and
// what the logger asks for carried out through the program around it. The line's thread reads the
// host's bytes, answers what the chip answers at once and acts on a clear at once (the key must not
// wait for the GUI thread); the rest is carried out on the GUI thread, in the order it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/pi_mutex.h"
#include "base/result.h"
#include "inputs/winkeyer_emulation.h"
#include "inputs/winkeyer_emulation_port.h"

namespace keyspark {

/// The most host characters waiting to be keyed; a host that ignores XOFF loses what lies beyond.
inline constexpr std::size_t EMULATION_TEXT_CAP = 10000;

/// What the emulation does through the program around it; called on the GUI thread only.
class EmulationHost {
 public:
  /// Appends `text` (the send text's alphabet) at the end of the send text as network text.
  virtual void emu_append(const std::string& text) = 0;
  /// Removes `text` from the end of the send text if it is there and nothing of it is keyed yet.
  virtual void emu_backspace(const std::string& text) = 0;
  /// The host's clear: key up, the unsent text gone. The output was held the moment it came in.
  virtual void emu_clear() = 0;
  /// The host's pause: hold, or end a hold the host made.
  virtual void emu_pause(bool on) = 0;
  /// The host's speed; within Keyspark's range.
  virtual void emu_speed_wpm(int wpm) = 0;
  /// Key down until told otherwise (within the transmit limit), or up.
  virtual void emu_tune(bool on) = 0;
  /// Key down for `seconds`.
  virtual void emu_key_for(int seconds) = 0;
  virtual void emu_ptt(bool on) = 0;
  /// Characters of the send text not yet keyed.
  virtual std::size_t emu_pending() const = 0;
  /// A host came or went, or the line failed: what the status line shows has changed.
  virtual void emu_changed() = 0;
  virtual void emu_toast(const std::string& message) = 0;

 protected:
  ~EmulationHost() = default;
};

struct EmulationConfig {
  bool enabled = false;
  /// The setting as it stands; empty: the default path.
  std::string device;
  friend bool operator==(const EmulationConfig&, const EmulationConfig&) = default;
};

/// Opens the emulation's line; tests give one that fails or records.
using EmulationPortOpener = std::function<Result<std::unique_ptr<WinkeyerEmulationPort>>(
    const std::string&, WinkeyerEmulationPort::BytesHandler, WinkeyerEmulationPort::HostHandler)>;

class WinkeyerEmulationKeyer {
 public:
  /// `wake` is called from the line's thread when something waits for poll(); `stop_now` the
  /// moment the host's clear arrives, before the GUI thread hears of it: it must put the key up and
  /// take no further character, from any thread.
  WinkeyerEmulationKeyer(EmulationHost& host, std::function<void()> wake, std::function<void()> stop_now,
                         EmulationPortOpener open = WinkeyerEmulationPort::open);
  ~WinkeyerEmulationKeyer();
  WinkeyerEmulationKeyer(const WinkeyerEmulationKeyer&) = delete;
  WinkeyerEmulationKeyer& operator=(const WinkeyerEmulationKeyer&) = delete;

  /// Opens or closes the line as the settings say; the failure to open it is the error. Unchanged
  /// settings change nothing, except that a line that failed is tried again.
  Status configure(const EmulationConfig& config);
  /// Whether the line is open.
  bool active() const { return port_ != nullptr; }
  /// Whether a host has the line open.
  bool host_present() const;
  /// Whether the host has opened the chip (host open, not yet closed).
  bool host_open() const;
  /// Where the logger finds the emulation: the link's path, or the device opened.
  std::string device() const;
  /// The line's failure (a device that went away); empty while all is well.
  std::string failure() const;

  /// On the GUI thread: carries out what the host asked for.
  void poll();

  // ---- what Keyspark did, on the GUI thread ----
  /// A character of the host's text was keyed: its echo goes to the host.
  void keyed(char32_t ch);
  /// Whether any of the host's text waits to be keyed or echoed.
  bool host_text_waiting() const;
  /// Keyspark keys (or not); the host hears busy and idle.
  void sending(bool busy);
  /// The send text holds `count` characters not yet keyed: XOFF above the chip's mark.
  void pending(std::size_t count);
  /// The operator took over (Esc, Clear, typing) while the host's text waited: the host hears a
  /// paddle break-in and no echo of that text.
  void break_in();
  /// Keyspark's own speed: what the pot reads.
  void own_speed(int wpm);

 private:
  struct Inbox {
    std::deque<WinkeyerEmulation::Action> actions;
    bool host_changed = false;
    bool overflow = false;
  };

  void _on_bytes(std::span<const std::uint8_t> bytes);
  void _on_host(bool present);
  /// Writes what the protocol has for the host; the lock is held.
  void _flush_locked();
  /// Closes the line and forgets what waited; true when a clear was among it.
  bool _close();

  EmulationHost& host_;
  std::function<void()> wake_;
  std::function<void()> stop_now_;
  EmulationPortOpener open_;
  EmulationConfig config_;
  bool failed_ = false;

  // Inherits priority: the line's thread runs raised and takes it to put the key up on a clear,
  // while the GUI thread holds it for its short calls.
  mutable PiMutex mu_;
  WinkeyerEmulation emu_;  // guarded by mu_
  Inbox inbox_;            // guarded by mu_
  std::unique_ptr<WinkeyerEmulationPort> port_;

  bool flood_told_ = false;  // GUI thread only
};

}  // namespace keyspark
