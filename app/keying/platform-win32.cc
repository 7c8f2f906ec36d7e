// Windows side of the keying engine: the named transmit event, thread set-up, the real clock's
// waits, no device groups.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "device_group.h"
#include "keyer_clock.h"
#include "tx_event.h"

namespace keyspark {

namespace {

// A companion program on the same transceiver (Skyglass) opens the event by this name and pauses
// its CAT polling while it is signalled: CAT and the keying line share one USB chip.
constexpr wchar_t kTxEventName[] = L"Local\\N0CALL.CW.Transmitting";

/// The session-local named event: manual reset, created not signalled.
class NamedTxEvent : public TxEvent {
 public:
  NamedTxEvent() : h_(CreateEventW(nullptr, TRUE, FALSE, kTxEventName)) {}
  ~NamedTxEvent() override { close(); }

  void set(bool on) noexcept override {
    // Both threads call this; the lock keeps the stored state the one the system last got.
    std::lock_guard<std::mutex> g(mu_);
    if (!h_ || on == state_) return;
    // The result is not examined: a companion that misses one change is no reason to stop keying.
    if (on) {
      SetEvent(h_);
    } else {
      ResetEvent(h_);
    }
    state_ = on;
  }

  void close() noexcept override {
    std::lock_guard<std::mutex> g(mu_);
    if (!h_) return;
    ResetEvent(h_);
    CloseHandle(h_);
    h_ = nullptr;
    state_ = false;
  }

 private:
  std::mutex mu_;
  HANDLE h_;  // null when the event could not be created: then nothing is signalled
  bool state_ = false;
};

// The spin and sleep margins of a 1 ms system timer (the application requests it at start-up).
constexpr double kSpinBelow = 0.003;  // the last stretch is spun with zero-length sleeps
constexpr double kWakeEarly = 0.002;  // a coarse sleep ends this much before the deadline
constexpr double kMaxSlice = 0.02;

}  // namespace

std::unique_ptr<TxEvent> make_tx_event() { return std::make_unique<NamedTxEvent>(); }

void prepare_keyer_thread(bool real_time) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll")) {
    if (auto fn = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(k32, "SetThreadDescription")))) {
      fn(GetCurrentThread(), L"Keyer");
    }
  }
  if (real_time) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

double SteadyKeyerClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyKeyerClock::pause(ThreadEvent& abort, double rem) {
  if (rem > kSpinBelow) {
    abort.wait(std::min(rem - kWakeEarly, kMaxSlice));
  } else {
    Sleep(0);
  }
}

void SteadyKeyerClock::idle_wait(ThreadEvent& wake, double timeout) { wake.wait(timeout); }

// A COM port has no group an operator could join.
std::optional<std::string> device_group(const std::string&) { return std::nullopt; }

}  // namespace keyspark
