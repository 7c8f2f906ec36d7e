// Console control events end the child: it shares the launcher's console and gets each event from the
// system itself; the handler gives it 5 s, then terminates it. The handler works on a duplicate of the
// child's handle that it takes by an atomic exchange, so each handle is closed once, and the main
// thread reads the exit code through its own handle, which nobody else closes. A launcher that is
// ended outright (TerminateProcess, the task manager) runs no handler: the child is in a job that
// ends with the launcher, so that no program outlives it with the port open.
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

/// A job whose processes end when the launcher's last handle to it goes, at the launcher's end
/// however it comes. Processes the child starts in turn are left out of it. None where the system
/// will not make one.
HANDLE job_ending_with_the_launcher() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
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
  // Kept open for the launcher's whole life, never inherited: its end closes it.
  static const HANDLE job = job_ending_with_the_launcher();
  // Suspended until it is in the job, so that it can start nothing outside it first.
  const DWORD flags = NORMAL_PRIORITY_CLASS | (job != nullptr ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(application.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &process)) {
    return Failure::system("Error, couldn't launch child", static_cast<int>(GetLastError()));
  }
  if (job != nullptr) {
    // A launcher in a job that allows no other (before Windows 8) runs the child without one.
    (void)AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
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
