// The Windows side of the program's life: its folder and arguments, the .ico icon, and the console's
// control events that ask it to stop.
#include <windows.h>
#include <shellapi.h>
#include <tcl.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/onefile_env.h"
#include "base/utf16-win32.h"
#include "lifecycle.h"

namespace keyspark {

namespace fs = std::filesystem;

struct CloseOnSignals::Platform {
  HANDLE requested = nullptr;  // auto-reset: set by the handler, taken by the watcher
  HANDLE closed = nullptr;     // manual reset: the close has run, or this object is going
};

namespace {

// The one CloseOnSignals alive; the system calls the handler on a thread of its own.
std::atomic<CloseOnSignals::Platform*> current{nullptr};

// How long the handler keeps the process alive for the close: Windows ends it 5 s after a console is
// closed and at log-off or shut-down regardless.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI on_console_event(DWORD type) {
  CloseOnSignals::Platform* p = current.load();
  if (p == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(p->requested);
      return TRUE;  // the orderly close ends the process
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning lets the system end the process: first the key goes up and the settings are saved.
      SetEvent(p->requested);
      WaitForSingleObject(p->closed, kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

fs::path program_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every file name.
  std::vector<std::string> out;
  int n = 0;
  if (wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) out.push_back(from_utf16(w[i]));
    LocalFree(w);
  }
  return out;
}

void attach_output_console() {
  // A GUI program writes to no console; when started from one, "--version" is shown there.
  if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr && GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) {
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* ignored = nullptr;
    _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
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
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
      cleanup_old_versions(here);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no clean-up this time.
  }
}

void set_window_icon(tk::Interp& root) {
  const fs::path icon = program_folder() / "Keyspark.ico";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return;
  root.ignoring_errors({"wm", "iconbitmap", ".", "-default", from_utf16(icon.generic_wstring())});
}

CloseOnSignals::CloseOnSignals(tk::Interp& root, std::function<void()> close)
    : root_(root), close_(std::move(close)), gui_(Tcl_GetCurrentThread()), platform_(std::make_unique<Platform>()) {
  platform_->requested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  platform_->closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (platform_->requested == nullptr || platform_->closed == nullptr) return;
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    return;  // nobody would hear a request: the system's default handling stays
  }
  current = platform_.get();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

CloseOnSignals::~CloseOnSignals() {
  if (watcher_.joinable()) {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    current = nullptr;
    quit_ = true;
    SetEvent(platform_->requested);
    watcher_.join();
    // A close queued but not run would find this object gone.
    Tcl_DeleteEvents(&CloseOnSignals::is_ours, this);
  }
  // A handler still waiting may go on: the close it waited for is over.
  if (platform_->closed) SetEvent(platform_->closed);
  // Kept, with its events, for the rest of the process: a handler thread the system started just
  // before the handler was removed may still read it. One per run of the main window.
  (void)platform_.release();
}

void CloseOnSignals::watch() {
  // The request must reach the keyer while the window and the transmit thread keep both processors
  // busy; the thread waits all its life, so a high priority costs nothing.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  while (WaitForSingleObject(platform_->requested, INFINITE) == WAIT_OBJECT_0) {
    if (quit_) return;
    answer();
  }
}

}  // namespace keyspark
