// PiMutex on Windows: a slim reader/writer lock taken exclusively. Windows has no priority
// inheritance for user locks (its scheduler boosts starved threads instead), so this is an
// ordinary mutex that, like the POSIX error-checking one, refuses a second lock by its holder.
#include <windows.h>

#include <atomic>
#include <new>
#include <system_error>

#include "base/pi_mutex.h"

namespace keyspark {

namespace {

struct Native {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<DWORD> owner{0};  // thread id of the holder, 0 when free (no thread has id 0)
};

Native* native(unsigned char* storage) { return std::launder(reinterpret_cast<Native*>(storage)); }

}  // namespace

PiMutex::PiMutex() {
  static_assert(sizeof(Native) <= sizeof(storage_));
  new (storage_) Native;
  inherits_ = false;
}

PiMutex::~PiMutex() { native(storage_)->~Native(); }

void PiMutex::lock() {
  Native* m = native(storage_);
  // Only the holder itself can find its own id here, so the relaxed read is exact for that test.
  if (m->owner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "mutex");
  }
  AcquireSRWLockExclusive(&m->lock);
  m->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void PiMutex::unlock() {
  Native* m = native(storage_);
  m->owner.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&m->lock);
}

bool PiMutex::try_lock() {
  Native* m = native(storage_);
  if (!TryAcquireSRWLockExclusive(&m->lock)) return false;
  m->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  return true;
}

}  // namespace keyspark
