#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "base/onefile_env.h"
#include "lifecycle.h"
#include "settings/settings_store.h"

namespace keyspark {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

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
  const unsigned char b = static_cast<unsigned char>(sig);
  if (const int fd = signal_fd.load(); fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

void cleanup_old_versions(const fs::path& here) {
  try {
    const fs::path parent = here.parent_path();
    if (lower(parent.filename().string()) != lower(std::string(APP_NAME))) return;
    static const std::regex version("\\d+(\\.\\d+)+");
    std::error_code ec;
    const fs::path here_norm = fs::weakly_canonical(here, ec);
    for (const auto& entry : fs::directory_iterator(parent)) {
      const fs::path path = entry.path();
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      if (!std::regex_match(path.filename().string(), version)) continue;
      if (fs::weakly_canonical(path, ec) == here_norm) continue;
      fs::remove_all(path, ec);  // files in use stay
    }
  } catch (...) {
    // Nothing here is worth reporting: the next start tries again.
  }
}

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

void stop_keying_now(Keyer& keyer) {
  // Stopped first: from then on the transmit thread refuses every key-down and PTT-on, so the
  // release below is what the lines keep. hold() and clear() would release too, but only after
  // taking the buffer's lock, which the window may be holding for an edit of a long text.
  keyer.stop();
  keyer.key_up_safe();
  keyer.ptt_off_safe();
}

struct CloseOnSignals::CloseEvent {
  Tcl_Event header;  // first: Tcl frees the whole block through it
  CloseOnSignals* self;
};

CloseOnSignals::CloseOnSignals(tk::Interp& root, std::function<void()> close)
    : root_(root), close_(std::move(close)), gui_(Tcl_GetCurrentThread()) {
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
  // here and so in the threads this one starts from now on (the keyer, Tcl's notifier, the port
  // workers), the signals go to the watcher, which is woken at once, and not to a thread that
  // first has to wait for a busy processor.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
}

CloseOnSignals::~CloseOnSignals() {
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(kCloseSignals); ++i) {
    if (installed[i]) sigaction(kCloseSignals[i], &previous_action[i], nullptr);
    installed[i] = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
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

CloseOnSignals::AtOnce CloseOnSignals::at_once(std::function<void()> now) {
  std::lock_guard<std::mutex> g(at_once_mu_);
  at_once_ = std::move(now);
  return AtOnce(*this);
}

CloseOnSignals::AtOnce::~AtOnce() {
  std::lock_guard<std::mutex> g(owner_.at_once_mu_);
  owner_.at_once_ = nullptr;
}

void CloseOnSignals::watch() {
  pthread_setname_np(pthread_self(), "Signals");
  // The one thread meant to take the signals, whatever mask it was started with.
  const sigset_t set = close_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // The signal must reach the keyer while the window and the transmit thread keep both processors
  // busy. The thread sleeps in read() all its life, so a real-time priority costs nothing.
  sched_param sp{};
  sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  }
  unsigned char buf[16];
  while (!quit_) {
    const ssize_t n = read(fds_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || quit_) return;
    {
      std::lock_guard<std::mutex> g(at_once_mu_);
      if (at_once_) {
        try {
          at_once_();
        } catch (...) {
          // The orderly close below puts the key up again from the GUI thread.
        }
      }
    }
    queue_close();
  }
}

void CloseOnSignals::queue_close() {
  auto* ev = reinterpret_cast<CloseEvent*>(Tcl_Alloc(sizeof(CloseEvent)));
  ev->header.proc = &CloseOnSignals::run_close;
  ev->header.nextPtr = nullptr;
  ev->self = this;
  // At the head: ahead of the window's own events that wait, however many.
  Tcl_ThreadQueueEvent(gui_, &ev->header, TCL_QUEUE_HEAD);
  Tcl_ThreadAlert(gui_);
}

int CloseOnSignals::run_close(Tcl_Event* ev, int flags) {
  // Where file events wait ("update idletasks" inside a window's command), so does the close.
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  CloseOnSignals* self = reinterpret_cast<CloseEvent*>(ev)->self;
  // Tcl's C frames are below: nothing may unwind through them.
  try {
    self->close_();
  } catch (const std::exception& e) {
    self->root_.background_error(e.what());
  } catch (...) {
    self->root_.background_error("unknown C++ exception while closing");
  }
  return 1;
}

int CloseOnSignals::is_ours(Tcl_Event* ev, ClientData self) {
  return ev->proc == &CloseOnSignals::run_close && reinterpret_cast<CloseEvent*>(ev)->self == self;
}

void run_main_window(tk::Interp& root, AppOptions options, const std::function<void(KeysparkApp&)>& started) {
  // SIGINT, SIGTERM and SIGHUP close the window as its close button does: key up, ports closed,
  // settings saved. Caught from before the window opens its ports; handled once the event loop
  // runs. A second signal, while the close waits on its error dialog, ends the window at once:
  // by then the key is up and the ports are closed.
  KeysparkApp* window = nullptr;
  bool early = false;
  CloseOnSignals signals(root, [&root, &window, &early] {
    if (window == nullptr) {
      early = true;
      return;
    }
    if (window->closing()) {
      root.ignoring_errors({"destroy", "."});
    } else {
      window->on_close();
    }
  });
  KeysparkApp app(root, std::move(options));
  window = &app;
  // The key goes up from the watcher's thread at once, however long the window takes to get to
  // its close. Declared after the window, so that it goes first, before the keyer it reaches.
  const CloseOnSignals::AtOnce key_up = signals.at_once([&keyer = app.core().keyer()] { stop_keying_now(keyer); });
  if (early) {
    app.on_close();
  } else if (started) {
    started(app);
  }
  root.main_loop();
}

}  // namespace keyspark
