#include <fcntl.h>
#include <signal.h>
#include <tcl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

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

int signal_fd = -1;  // the write end of the pipe the handler reports to

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (signal_fd >= 0) (void)!write(signal_fd, &b, 1);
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
  // The launcher names its unpack folder to the program it starts; a run from the build tree has none.
  const char* unpacked = std::getenv("ZEPHIX_ONEFILE_DIRECTORY");
  if (unpacked == nullptr || unpacked[0] == '\0') return;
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
  if (root.call({"image", "create", "photo", "::ks_icon", "-file", icon.string()}).ok()) {
    (void)root.call({"wm", "iconphoto", ".", "-default", "::ks_icon"});
  }
}

CloseOnSignals::CloseOnSignals(tk::Interp&, std::function<void()> close) : close_(std::move(close)) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_fd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  Tcl_CreateFileHandler(fds_[0], TCL_READABLE, &CloseOnSignals::readable, this);
}

CloseOnSignals::~CloseOnSignals() {
  if (fds_[0] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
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
