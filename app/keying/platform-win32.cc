// Windows side of the keying engine: the named transmit event, thread set-up, the real clock's
// waits, no device groups.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device_group.h"
#include "keyer_clock.h"
#include "tx_event-win32.h"

namespace keyspark {

namespace {

/// The session-local named event: manual reset, created not signalled.
class NamedTxEvent : public TxEvent {
 public:
  explicit NamedTxEvent(const std::wstring& name) : h_(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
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

// The margins of the normal path, a sleep on the 1 ms system timer (the application requests it at
// start-up): it can end up to a tick late, so it ends 2 ms early and the rest is spun.
constexpr double kSpinBelow = 0.003;  // the last stretch is spun with zero-length sleeps
constexpr double kWakeEarly = 0.002;  // a coarse sleep ends this much before the deadline
constexpr double kMaxSlice = 0.02;
// A high-resolution waitable timer (Windows 10 1803 on) ends within a fraction of a millisecond,
// so its sleeps may end much closer to the deadline and the spin is short.
constexpr double kPreciseSpinBelow = 0.001;
constexpr double kPreciseWakeEarly = 0.0005;

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

/// The calling thread's high-resolution timer, made at its first wait; null where the system has
/// none, and then the thread keeps the normal path.
class PreciseTimer {
 public:
  PreciseTimer()
      : h_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS)) {}
  ~PreciseTimer() {
    if (h_) CloseHandle(h_);
  }
  PreciseTimer(const PreciseTimer&) = delete;
  PreciseTimer& operator=(const PreciseTimer&) = delete;
  HANDLE get() const { return h_; }

  /// Sleeps `seconds` or until `abort` is set; false when the timer could not be started.
  bool sleep(ThreadEvent& abort, double seconds) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(seconds * 1e7);  // relative, in 100 ns units
    if (!SetWaitableTimerEx(h_, &due, 0, nullptr, nullptr, nullptr, 0)) return false;
    abort.wait_or(h_);
    CancelWaitableTimer(h_);
    return true;
  }

 private:
  HANDLE h_;
};

PreciseTimer& thread_timer() {
  thread_local PreciseTimer timer;
  return timer;
}

}  // namespace

std::unique_ptr<TxEvent> make_named_tx_event(const std::wstring& name) {
  return std::make_unique<NamedTxEvent>(name);
}

// A companion program on the same transceiver (Skyglass) opens the event by this name and pauses
// its CAT polling while it is signalled: CAT and the keying line share one USB chip.
std::unique_ptr<TxEvent> make_tx_event() { return make_named_tx_event(TX_EVENT_NAME); }

// Windows asks a program to stop on a thread of the system's, not by interrupting one of ours.
void finish_keyer_thread() noexcept {}
int keyer_threads_taking_signals() noexcept { return 0; }

void prepare_keyer_thread(bool real_time) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll")) {
    if (auto fn = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(k32, "SetThreadDescription")))) {
      fn(GetCurrentThread(), L"Keyer");
    }
  }
  if (real_time) raise_thread_priority();
}

void raise_thread_priority() noexcept { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

double SteadyKeyerClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyKeyerClock::pause(ThreadEvent& abort, double rem) {
  PreciseTimer& timer = thread_timer();
  if (timer.get()) {
    if (rem <= kPreciseSpinBelow) {
      Sleep(0);
      return;
    }
    if (timer.sleep(abort, std::min(rem - kPreciseWakeEarly, kMaxSlice))) return;
  }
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
