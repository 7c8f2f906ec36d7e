// The POSIX side of the program's life: its folder, the PNG icon, the signals that ask it to stop.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "base/onefile_env.h"
#include "keying/tx_event.h"
#include "lifecycle.h"
#include "settings/settings_store.h"

namespace keyspark {

namespace fs = std::filesystem;

namespace {

// The write end of the pipe the handler reports to. Atomic: the handler may run on any thread.
std::atomic<int> signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each signal did before, for the destructor; one CloseOnSignals lives at a time.
struct sigaction previous_action[std::size(kCloseSignals)];
bool installed[std::size(kCloseSignals)];

/// The signals CloseOnSignals handles, as a set.
sigset_t close_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kCloseSignals) sigaddset(&set, sig);
  return set;
}

void on_signal(int sig) {
  const int saved = errno;
  // On the transmit thread while it runs: stopped here, it cannot key another element.
  stop_registered_keyer();
  const unsigned char b = static_cast<unsigned char>(sig);
  if (const int fd = signal_fd.load(); fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

struct CloseOnSignals::Platform {
  int fds[2] = {-1, -1};
  sigset_t previous_mask{};
};

fs::path program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

// A terminal's output is the program's own.
void attach_output_console() {}

void start_cleanup_old_versions() {
  // Only the launcher sets this (to its own folder), so a run from the build tree or a copy of the
  // program kept beside other folders named like versions deletes nothing.
  const char* launched = std::getenv(ENV_ONEFILE_DIRECTORY);
  if (launched == nullptr || launched[0] == '\0') return;
  const fs::path here = program_folder();
  if (here.empty()) return;
  try {
    std::thread([here] {
      // A signal handled here would wait for this thread, at normal priority, to be scheduled.
      const sigset_t set = close_signals();
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      cleanup_old_versions(here);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no clean-up this time.
  }
}

void set_window_icon(tk::Interp& root) {
  // Next to the program (the unpacked single file, a build tree), or with an installed program's
  // runtime files.
  const fs::path here = program_folder();
  const std::optional<std::string> installed = installed_data_folder((here / "keyspark").string());
  const fs::path icon = fs::path(installed ? *installed : here.string()) / "Keyspark.png";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return;
  if (root.ignoring_errors({"image", "create", "photo", "::ks_icon", "-file", icon.string()})) {
    root.ignoring_errors({"wm", "iconphoto", ".", "-default", "::ks_icon"});
  }
}

CloseOnSignals::CloseOnSignals(tk::Interp& root, std::function<void()> close)
    : root_(root), close_(std::move(close)), gui_(Tcl_GetCurrentThread()), platform_(std::make_unique<Platform>()) {
  int* fds_ = platform_->fds;
  if (pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The handler must never block; the watcher does, in read().
  fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // Nobody would hear a caught signal: better the default action than a program that ignores it.
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
    return;
  }
  signal_fd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (std::size_t i = 0; i < std::size(kCloseSignals); ++i) {
    // A signal ignored at start stays ignored: under nohup a hang-up must not close the window.
    if (sigaction(kCloseSignals[i], nullptr, &previous_action[i]) != 0) continue;
    if (previous_action[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(kCloseSignals[i], &sa, nullptr) == 0;
    if (installed[i]) sigaddset(&blocked, kCloseSignals[i]);
  }
  // The kernel gives a signal to any thread that does not block it, the GUI thread first. Blocked
  // here and so in the threads this one starts from now on (Tcl's notifier, the port workers),
  // the signals go to the transmit thread, which unblocks them for itself, or to the watcher when
  // no transmit thread runs.
  pthread_sigmask(SIG_BLOCK, &blocked, &platform_->previous_mask);
}

CloseOnSignals::~CloseOnSignals() {
  int* fds_ = platform_->fds;
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(kCloseSignals); ++i) {
    if (installed[i]) sigaction(kCloseSignals[i], &previous_action[i], nullptr);
    installed[i] = false;
  }
  pthread_sigmask(SIG_SETMASK, &platform_->previous_mask, nullptr);
  signal_fd = -1;
  quit_ = true;
  const unsigned char stop = 0;
  (void)!write(fds_[1], &stop, 1);  // a full pipe wakes the watcher as well
  watcher_.join();
  // A close queued but not run would find this object gone.
  Tcl_DeleteEvents(&CloseOnSignals::is_ours, this);
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void CloseOnSignals::watch() {
  pthread_setname_np(pthread_self(), "Signals");
  const sigset_t set = close_signals();
  // The signal must reach the keyer while the window and the transmit thread keep both processors
  // busy. The thread sleeps in read() all its life, so a real-time priority costs nothing.
  sched_param sp{};
  sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  }
  // While a transmit thread runs, it takes the signals itself and the handler writes to the pipe
  // from there; this thread takes them only when none runs (before the window's keyer starts,
  // after it ended). It looks again every 100 ms, so a signal that came just as the transmit
  // thread ended waits that long at most.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigset_t taking;
  pthread_sigmask(SIG_SETMASK, nullptr, &taking);
  for (const int sig : kCloseSignals) sigdelset(&taking, sig);
  sigset_t leaving;
  pthread_sigmask(SIG_SETMASK, nullptr, &leaving);
  unsigned char buf[16];
  while (!quit_) {
    pollfd pfd{platform_->fds[0], POLLIN, 0};
    const timespec slice{0, 100'000'000};
    const int r = ppoll(&pfd, 1, &slice, keyer_threads_taking_signals() > 0 ? &leaving : &taking);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r == 0) continue;
    const ssize_t n = read(platform_->fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || quit_) return;
    answer();
  }
}

}  // namespace keyspark
