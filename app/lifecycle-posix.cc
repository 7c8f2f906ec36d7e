#include <fcntl.h>
#include <signal.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
    std::thread([here] { cleanup_old_versions(here); }).detach();
  } catch (const std::system_error&) {
    // No thread, no clean-up this time.
  }
}

void set_window_icon(tk::Interp& root) {
  const fs::path icon = program_folder() / "Keyspark.png";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return;
  if (root.ignoring_errors({"image", "create", "photo", "::ks_icon", "-file", icon.string()})) {
    root.ignoring_errors({"wm", "iconphoto", ".", "-default", "::ks_icon"});
  }
}

CloseOnSignals::CloseOnSignals(tk::Interp&, std::function<void()> close) : close_(std::move(close)) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  signal_fd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kCloseSignals); ++i) {
    // A signal ignored at start stays ignored: under nohup a hang-up must not close the window.
    if (sigaction(kCloseSignals[i], nullptr, &previous_action[i]) != 0) continue;
    if (previous_action[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(kCloseSignals[i], &sa, nullptr) == 0;
  }
  Tcl_CreateFileHandler(fds_[0], TCL_READABLE, &CloseOnSignals::readable, this);
}

CloseOnSignals::~CloseOnSignals() {
  if (fds_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(kCloseSignals); ++i) {
    if (installed[i]) sigaction(kCloseSignals[i], &previous_action[i], nullptr);
    installed[i] = false;
  }
  signal_fd = -1;
  Tcl_DeleteFileHandler(fds_[0]);
  close(fds_[0]);
  close(fds_[1]);
}

void CloseOnSignals::readable(void* data, int) {
  auto* self = static_cast<CloseOnSignals*>(data);
  unsigned char buf[16];
  while (read(self->fds_[0], buf, sizeof buf) > 0) {
  }
  self->close_();
}

}  // namespace keyspark
