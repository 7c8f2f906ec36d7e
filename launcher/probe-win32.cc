// The child of the process tests on Windows: reports its arguments (as the C start-up code split
// them), environment and parent to the file named by PROBE_REPORT, then behaves as PROBE_MODE says:
//   exit:N        end with exit code N, a 32-bit unsigned number (the default is exit:0)
//   echo          copy standard input to standard output, write a line to standard error
//   ignore-ctrl   log console control events to PROBE_LOG, handle them, and keep running for 60 s
//   ctrl-exits    on a console control event log it, end 200 ms later with exit code 0
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/onefile_env.h"
#include "base/utf16-win32.h"

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;

void log_line(const char* text) {
  DWORD written = 0;
  if (log_file != INVALID_HANDLE_VALUE) WriteFile(log_file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

std::string variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return keyspark::from_utf16(std::wstring_view(buffer, n));
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

DWORD parent_process_id() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

void write_report(int argc, wchar_t** argv) {
  const std::string path = variable(L"PROBE_REPORT");
  if (path.empty()) return;
  std::string report = "pid=" + std::to_string(GetCurrentProcessId()) +
                       "\nppid=" + std::to_string(parent_process_id()) + "\nargc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) report += "argv." + std::to_string(i) + "=" + hex(keyspark::from_utf16(argv[i])) + "\n";
  for (const char* name : keyspark::ONEFILE_ENV_VARS) {
    const std::string value = variable(keyspark::to_utf16(name).c_str());
    report += std::string("env.") + name + "=" + (value.empty() ? "unset" : hex(value)) + "\n";
  }
  // Written whole under a temporary name, so that a reader never sees half a report.
  const std::wstring final_name = keyspark::to_utf16(path);
  const std::wstring temporary = final_name + L".tmp";
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING);
}

BOOL WINAPI on_ctrl_ignore(DWORD type) {
  log_line(("got control event " + std::to_string(type) + "\n").c_str());
  return TRUE;
}

BOOL WINAPI on_ctrl_exit(DWORD type) {
  log_line(("got control event " + std::to_string(type) + "\n").c_str());
  Sleep(200);
  log_line("exiting cleanly\n");
  ExitProcess(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string log = variable(L"PROBE_LOG");
  if (!log.empty()) {
    log_file = CreateFileW(keyspark::to_utf16(log).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::string mode = variable(L"PROBE_MODE");
  if (mode.empty()) mode = "exit:0";
  if (mode == "ignore-ctrl" || mode == "ctrl-exits") {
    SetConsoleCtrlHandler(nullptr, FALSE);  // a process group started for the test may have Ctrl+C off
    SetConsoleCtrlHandler(mode == "ignore-ctrl" ? on_ctrl_ignore : on_ctrl_exit, TRUE);
  }
  write_report(argc, argv);

  if (mode.rfind("exit:", 0) == 0) ExitProcess(static_cast<UINT>(std::strtoul(mode.c_str() + 5, nullptr, 10)));
  if (mode == "echo") {
    char buffer[4096];
    DWORD n = 0, written = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, n, &written, nullptr);
    }
    const char line[] = "probe writes to standard error\n";
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
    return 0;
  }
  if (mode == "ignore-ctrl" || mode == "ctrl-exits") {
    for (int i = 0; i < 600; ++i) Sleep(100);
    log_line("finished\n");
    return 0;
  }
  return 98;
}
