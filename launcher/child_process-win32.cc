// Console control events end the child: it shares the launcher's console and gets each event from the
// system itself; the handler gives it 5 s, then terminates it. The handler works on a duplicate of the
// child's handle that it takes by an atomic exchange, so each handle is closed once, and the main
// thread reads the exit code through its own handle, which nobody else closes.
#include <windows.h>

#include <atomic>

#include "base/utf16-win32.h"
#include "child_process.h"
#include "command_line.h"

namespace keyspark::launcher {
namespace {

constexpr DWORD kGracePeriodMs = 5000;

std::atomic<HANDLE> child_handle{nullptr};  // the handler's duplicate; empty when no child runs
static_assert(std::atomic<HANDLE>::is_always_lock_free);

BOOL WINAPI console_control_handler(DWORD control_type) {
  switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (const HANDLE child = child_handle.exchange(nullptr); child != nullptr) {
        if (WaitForSingleObject(child, kGracePeriodMs) != WAIT_OBJECT_0) {
          TerminateProcess(child, 0);
          WaitForSingleObject(child, kGracePeriodMs);
        }
        CloseHandle(child);
      }
      break;
    default:
      break;
  }
  // Never handled: the next handler, by default the one that ends the launcher, runs after this one.
  return FALSE;
}

}  // namespace

Status register_console_control_handler() {
  if (!SetConsoleCtrlHandler(console_control_handler, TRUE)) {
    return Failure::fatal("Error, failed to register signal handler.");
  }
  return Status::success();
}

Expected<int> run_child(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string launcher = arguments.empty() ? std::string() : arguments.front();
  const std::span<const std::string> rest =
      arguments.empty() ? std::span<const std::string>() : std::span(arguments).subspan(1);
  Expected<std::string> command_line = build_child_command_line(launcher, rest);
  if (!command_line.ok()) return command_line.failure();
  std::wstring wide_command_line = to_utf16(command_line.value());
  // The UTF-16 line must fit as well: one unit per ASCII byte, fewer for other characters.
  if (wide_command_line.size() + 1 > 32768) return Failure::abnormal();
  const std::wstring application = to_utf16(program);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &process)) {
    return Failure::system("Error, couldn't launch child", static_cast<int>(GetLastError()));
  }
  CloseHandle(process.hThread);
  if (process.hProcess == nullptr) return 0;

  HANDLE for_handler = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &for_handler, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    child_handle.store(for_handler);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  if (const HANDLE unused = child_handle.exchange(nullptr); unused != nullptr) CloseHandle(unused);

  DWORD exit_code = 0;
  const int result = GetExitCodeProcess(process.hProcess, &exit_code) ? static_cast<int>(exit_code) : 1;
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace keyspark::launcher
