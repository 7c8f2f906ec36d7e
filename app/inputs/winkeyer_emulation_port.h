// The serial line a logger opens when Keyspark stands in for a WinKeyer: bytes in from the host,
// bytes out to it, and whether a host has the line open. The protocol is someone else's business.
//
// On Linux the line is a pseudo-terminal of our own, its slave reachable through a symbolic link at
// the configured path, made with the pty and removed with it; or, when the path names a serial
// device that exists (one end of a socat or tty0tty pair), that device. On Windows it is Keyspark's
// end of a virtual COM port pair (com0com).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace keyspark {

/// Where the emulation is found when the setting is empty: $XDG_RUNTIME_DIR/keyspark/winkeyer, or
/// keyspark/winkeyer under the user's cache folder when that variable is unset. On Windows there is
/// none: the COM port pair is the operator's to install and name, so this is "".
std::string default_emulation_device();

class WinkeyerEmulationPort {
 public:
  /// Bytes the host wrote, as they came; called on the port's own thread.
  using BytesHandler = std::function<void(std::span<const std::uint8_t>)>;
  /// A host opened the line (true) or closed it, or went away (false); on the port's own thread.
  using HostHandler = std::function<void(bool present)>;

  /// Opens the line at `device` (a path for the link, an existing serial device, a COM name) and
  /// starts its thread. The handlers must not close or destroy the port.
  static Result<std::unique_ptr<WinkeyerEmulationPort>> open(const std::string& device, BytesHandler on_bytes,
                                                             HostHandler on_host);

  WinkeyerEmulationPort(const WinkeyerEmulationPort&) = delete;
  WinkeyerEmulationPort& operator=(const WinkeyerEmulationPort&) = delete;
  /// Closes the line: stops the thread, removes the link.
  ~WinkeyerEmulationPort();

  /// From any thread: queues `bytes` for the host; the port's thread writes them at once. Bytes
  /// written while no host has the line open are dropped: nobody would read them, and the next
  /// host must not find a former host's answers.
  void write(std::span<const std::uint8_t> bytes);

  /// Whether a host has the line open. On our own pty this is seen (the master hangs up when no
  /// host holds the slave). On a device the other end of a pair cannot be watched, so a device
  /// counts as held while it is open; `sees_host()` tells which of the two this is.
  bool host_present() const;
  bool sees_host() const;

  /// The path or name as configured.
  const std::string& device() const;
  /// What was opened: the pty slave (/dev/pts/N) the link points at, or the device itself.
  const std::string& line() const;
  /// Whether `device()` is a link this port made (and removes at close).
  bool made_link() const;
  /// The last failure of the line (a device that went away); empty while all is well.
  std::string failure() const;

  struct Impl;

 private:
  explicit WinkeyerEmulationPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keyspark
