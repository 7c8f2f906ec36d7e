// Linux side of the keying engine: no named events, thread set-up, the real clock's waits, the
// group of a serial device.
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device_group.h"
#include "keyer_clock.h"
#include "tx_event.h"

namespace keyspark {

std::unique_ptr<TxEvent> make_tx_event() { return std::make_unique<TxEvent>(); }

namespace {
std::atomic<int> signal_takers{0};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}
}  // namespace

int keyer_threads_taking_signals() noexcept { return signal_takers.load(); }

void finish_keyer_thread() noexcept {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_takers.fetch_sub(1);
}

void prepare_keyer_thread(bool real_time) {
  pthread_setname_np(pthread_self(), "Keyer");
  // Counted first: a signal taken here from now on must not also be waited for elsewhere.
  signal_takers.fetch_add(1);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (!real_time) return;
  // Timer slack would otherwise let the kernel end our sleeps up to 50 us late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  raise_thread_priority();
}

void raise_thread_priority() noexcept {
  // A normal thread woken from a sleep can wait milliseconds for a busy processor; a low real-time
  // priority gets it on at once. The threads that take it sleep almost always and spin at most a
  // fraction of a millisecond, so they cannot starve the machine. Without the right (CAP_SYS_NICE
  // or an rtprio limit) fall back to a higher normal priority, and failing that keep the default.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  sched_param sp{};
  sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
  }
}

namespace {
// Linux wakes a sleeper within tens of microseconds, so the sleep may end much closer to the
// deadline than the 2 ms a 1 ms system timer needs. Measured with bench/keying_timing.
constexpr double kSpinBelow = 0.0006;  // the last stretch is spun
constexpr double kWakeEarly = 0.0004;  // a coarse sleep ends this much before the deadline
constexpr double kMaxSlice = 0.02;
}  // namespace

double SteadyKeyerClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyKeyerClock::pause(ThreadEvent& abort, double rem) {
  if (rem > kSpinBelow) {
    abort.wait(std::min(rem - kWakeEarly, kMaxSlice));
  } else {
    std::this_thread::yield();
  }
}

void SteadyKeyerClock::idle_wait(ThreadEvent& wake, double timeout) { wake.wait(timeout); }

std::optional<std::string> device_group(const std::string& name) {
  // stat, not open: opening a tty can raise its lines and so key the transmitter.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return SERIAL_GROUP;
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return std::nullopt;
  // Runs on the port worker: the reentrant lookup.
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  group gr{};
  group* found = nullptr;
  int err;
  while ((err = ::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr || found->gr_name == nullptr || *found->gr_name == '\0') return std::nullopt;
  return std::string(found->gr_name);
}

}  // namespace keyspark
