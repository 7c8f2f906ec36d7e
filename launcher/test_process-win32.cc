// Test processes on Windows: CreateProcessW with pipes for the standard streams and an environment
// block of the test's own environment with the spec's changes. Output is read by threads, so that
// a child that fills one pipe never blocks on it while the test waits on the other.
#include <windows.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "base/utf16-win32.h"
#include "test_process.h"

namespace keyspark::testing {
namespace {

HANDLE handle_of(int value) { return LongToHandle(value); }

void close_handle(int& value) {
  if (value != -1) CloseHandle(handle_of(value));
  value = -1;
}

/// Quotes every argument the way the C start-up code and CommandLineToArgvW undo it; written apart from
/// the launcher's own quoting, which the tests check.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

/// Names compare without case in a Windows environment.
struct IgnoringCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

std::wstring environment_block(const ProcessSpec& spec) {
  std::map<std::wstring, std::wstring, IgnoringCase> variables;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    const auto equals = text.find(L'=', 1);  // "=C:=C:\..." entries begin with '='
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : spec.environment) {
    if (value) {
      variables[to_utf16(name)] = to_utf16(*value);
    } else {
      variables.erase(to_utf16(name));
    }
  }
  std::wstring result;
  for (const auto& [name, value] : variables) result += name + L"=" + value + L'\0';
  return result + L'\0';
}

void read_all(HANDLE pipe, std::string& out) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
}

}  // namespace

Process::Process(const ProcessSpec& spec) : input_(spec.input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command_line;
  for (const std::string& argument : spec.argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quoted(to_utf16(argument));
  }
  std::wstring environment = environment_block(spec);
  const std::wstring directory = to_utf16(spec.working_directory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = spec.no_standard_streams ? nullptr : in_read;
  startup.hStdOutput = spec.no_standard_streams ? nullptr : out_write;
  startup.hStdError = spec.no_standard_streams ? nullptr : err_write;
  PROCESS_INFORMATION info{};
  start_ = std::chrono::steady_clock::now();
  const BOOL started = CreateProcessW(to_utf16(spec.program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | (spec.same_process_group ? 0 : CREATE_NEW_PROCESS_GROUP), environment.data(),
                                      directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  in_ = HandleToLong(in_write);
  out_ = HandleToLong(out_read);
  err_ = HandleToLong(err_read);
  if (!started) {
    collected_ = true;
    throw std::runtime_error("cannot start " + spec.program + ": " + system_message(error));
  }
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  pid_ = static_cast<pid_t>(info.dwProcessId);
}

Process::~Process() {
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  if (process != nullptr) {
    if (!collected_) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
    }
    CloseHandle(process);
  }
  close_handle(in_);
  close_handle(out_);
  close_handle(err_);
}

ProcessResult Process::wait(std::chrono::seconds limit) {
  ProcessResult result;
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  std::thread out_reader(read_all, handle_of(out_), std::ref(result.out));
  std::thread err_reader(read_all, handle_of(err_), std::ref(result.err));
  std::thread writer([this] {
    DWORD written = 0;
    if (!input_.empty()) WriteFile(handle_of(in_), input_.data(), static_cast<DWORD>(input_.size()), &written, nullptr);
    close_handle(in_);
  });
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + limit - std::chrono::steady_clock::now());
  if (WaitForSingleObject(process, static_cast<DWORD>(left.count() > 0 ? left.count() : 0)) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  }
  result.elapsed = std::chrono::steady_clock::now() - start_;
  writer.join();
  // Grandchildren that inherited the pipes may keep them open; the readers end once they are gone.
  out_reader.join();
  err_reader.join();
  collected_ = true;
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code)) {
    result.exited = true;
    result.exit_code = static_cast<int>(code);
  }
  return result;
}

ProcessResult run_process(const ProcessSpec& spec, std::chrono::seconds limit) {
  Process process(spec);
  return process.wait(limit);
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (GetFileAttributesW(to_utf16(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_exists(pid_t pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

}  // namespace keyspark::testing
