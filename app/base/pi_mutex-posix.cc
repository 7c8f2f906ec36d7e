// Priority-inheriting mutexes on POSIX: PTHREAD_PRIO_INHERIT.
#include <pthread.h>

#include <new>
#include <system_error>

#include "base/pi_mutex.h"

namespace keyspark {

namespace {
pthread_mutex_t* native(unsigned char* storage) { return std::launder(reinterpret_cast<pthread_mutex_t*>(storage)); }
}  // namespace

PiMutex::PiMutex() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_));
  auto* m = new (storage_) pthread_mutex_t;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    // Error-checking, so that locking it twice from one thread is reported instead of hanging
    // that thread for ever with the lock held.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    inherits_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    // Without priority inheritance the keying still works, only less well under load.
    inherits_ = false;
    rc = pthread_mutex_init(m, nullptr);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "mutex");
  }
}

PiMutex::~PiMutex() { pthread_mutex_destroy(native(storage_)); }

void PiMutex::lock() {
  // Fails only for a bug of our own, such as a thread locking it twice.
  if (const int rc = pthread_mutex_lock(native(storage_)); rc != 0) {
    throw std::system_error(rc, std::system_category(), "mutex");
  }
}

void PiMutex::unlock() { pthread_mutex_unlock(native(storage_)); }

bool PiMutex::try_lock() { return pthread_mutex_trylock(native(storage_)) == 0; }

}  // namespace keyspark
