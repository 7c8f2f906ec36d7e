// The emulation's line on Windows: Keyspark's end of a virtual COM port pair (com0com), the logger
// opening the other. The pair's other end cannot be watched from here, so an open port counts as
// held; the host's own open command tells the rest.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "inputs/winkeyer_emulation_line.h"
#include "inputs/winkeyer_emulation_port.h"
#include "keying/devices/byte_port.h"
#include "keying/tx_event.h"

namespace keyspark {

// No path can be guessed: the pair is the operator's to install and to name.
std::string default_emulation_device() { return {}; }

struct WinkeyerEmulationPort::Impl : EmulationLine {
  std::string device;
  BytesHandler on_bytes;
  BytePort port;

  std::thread thread;
  std::atomic<bool> stop{false};

  ~Impl() {
    stop = true;
    if (thread.joinable()) thread.join();
    (void)port.close();
  }

  void serve() {
    EmulationLine::serve_device(
        port, device, stop, on_bytes,
        [this] {
          // A second between tries, in short steps: closing the emulation must not wait for it.
          for (int i = 0; i < 20 && !stop; ++i) Sleep(50);
        },
        // Reads here cannot be woken, so they are short: a write waits no longer than this.
        [](BytePort& p, std::span<std::uint8_t> buf) { return p.read(buf, std::chrono::milliseconds(10)); });
  }
};

Result<std::unique_ptr<WinkeyerEmulationPort>> WinkeyerEmulationPort::open(const std::string& device,
                                                                           BytesHandler on_bytes,
                                                                           HostHandler on_host) {
  if (device.empty())
    return Failure{"no COM port is set for the WinKeyer emulation (Keyspark's end of a com0com pair)"};
  auto port = BytePort::open(device);
  if (!port) return Failure{port.error()};
  auto impl = std::make_unique<Impl>();
  impl->device = device;
  impl->on_bytes = std::move(on_bytes);
  impl->on_host = std::move(on_host);
  impl->port = std::move(*port);
  impl->present = true;
  Impl* raw = impl.get();
  // It puts the key up when the host's clear comes: a busy processor must not keep it waiting.
  impl->thread = std::thread([raw] {
    raise_thread_priority();
    raw->serve();
  });
  return std::unique_ptr<WinkeyerEmulationPort>(new WinkeyerEmulationPort(std::move(impl)));
}

WinkeyerEmulationPort::WinkeyerEmulationPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WinkeyerEmulationPort::~WinkeyerEmulationPort() = default;

void WinkeyerEmulationPort::write(std::span<const std::uint8_t> bytes) { (void)impl_->queue(bytes); }

bool WinkeyerEmulationPort::host_present() const { return impl_->present; }
bool WinkeyerEmulationPort::sees_host() const { return false; }
const std::string& WinkeyerEmulationPort::device() const { return impl_->device; }
const std::string& WinkeyerEmulationPort::line() const { return impl_->device; }
bool WinkeyerEmulationPort::made_link() const { return false; }

std::string WinkeyerEmulationPort::failure() const { return impl_->EmulationLine::failure(); }

}  // namespace keyspark
