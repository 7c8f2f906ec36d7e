// What the emulation's line keeps alike on every system: whether a host is there, the bytes waiting
// for it, and the last failure. Each system's WinkeyerEmulationPort::Impl builds on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "inputs/winkeyer_emulation_port.h"
#include "keying/devices/byte_port.h"

namespace keyspark {

struct EmulationLine {
  WinkeyerEmulationPort::HostHandler on_host;
  std::atomic<bool> present{false};

  /// A host came or went; a host that went takes nothing written for it along to the next one.
  void set_present(bool now) {
    if (present.exchange(now) == now) return;
    if (!now) {
      std::lock_guard l(mutex_);
      queued_.clear();
    }
    if (on_host) on_host(now);
  }
  void set_failure(std::string message) {
    std::lock_guard l(mutex_);
    failure_ = std::move(message);
  }
  std::string failure() const {
    std::lock_guard l(mutex_);
    return failure_;
  }
  /// Keeps `bytes` for the host; false when there is none, and they are dropped.
  bool queue(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !present) return false;
    std::lock_guard l(mutex_);
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    return true;
  }
  /// Serves a device (a pair's end, a COM port) until `stop`: what waits for the host is written,
  /// what the host wrote goes to `on_bytes`, and a device that fails is closed and tried again.
  /// `pause()` waits between the tries; `read(port, buf)` reads with the system's own wake-up.
  template <class Pause, class Read>
  void serve_device(BytePort& port, const std::string& device, const std::atomic<bool>& stop,
                    const WinkeyerEmulationPort::BytesHandler& on_bytes, Pause pause, Read read) {
    std::vector<std::uint8_t> pending;
    std::uint8_t buf[512];
    while (!stop) {
      if (!port.is_open()) {
        pause();
        if (stop) break;
        auto reopened = BytePort::open(device);
        if (!reopened) {
          set_failure(reopened.error());
          continue;
        }
        port = std::move(*reopened);
        set_failure({});
        set_present(true);
        continue;
      }
      take_queued(pending);
      if (!pending.empty()) {
        const Status written = port.write(pending);
        pending.clear();
        if (!written) {
          lose_device(port, written.error());
          continue;
        }
      }
      const Result<std::size_t> n = read(port, std::span<std::uint8_t>(buf));
      if (!n) {
        lose_device(port, n.error());
        continue;
      }
      if (*n > 0 && on_bytes) on_bytes(std::span<const std::uint8_t>(buf, *n));
    }
  }
  void lose_device(BytePort& port, const std::string& message) {
    set_failure(message);
    (void)port.close();
    set_present(false);
  }

  /// The bytes waiting go to `pending`, or are dropped when no host is there.
  void take_queued(std::vector<std::uint8_t>& pending) {
    std::lock_guard l(mutex_);
    if (present) pending.insert(pending.end(), queued_.begin(), queued_.end());
    queued_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> queued_;
  std::string failure_;
};

}  // namespace keyspark
