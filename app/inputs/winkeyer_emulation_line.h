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
