// Priority-inheriting mutexes on POSIX: PTHREAD_PRIO_INHERIT.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/pi_mutex.h"

namespace keyspark {

namespace {
pthread_mutex_t* native(unsigned char* storage) { return std::launder(reinterpret_cast<pthread_mutex_t*>(storage)); }
}  // namespace

PiMutex::PiMutex() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  inherits_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
  auto* m = new (storage_) pthread_mutex_t;
  if (pthread_mutex_init(m, &attr) != 0) {
    // Without priority inheritance the keying still works, only less well under load.
    inherits_ = false;
    pthread_mutex_init(m, nullptr);
  }
  pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(native(storage_)); }

void PiMutex::lock() {
  // Failing to lock can only be a bug here (a destroyed mutex, a deadlock of our own): stop at
  // once rather than run on unguarded.
  if (pthread_mutex_lock(native(storage_)) != 0) std::abort();
}

void PiMutex::unlock() { pthread_mutex_unlock(native(storage_)); }

bool PiMutex::try_lock() { return pthread_mutex_trylock(native(storage_)) == 0; }

}  // namespace keyspark
