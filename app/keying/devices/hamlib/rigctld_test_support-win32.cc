// The Hamlib tests' processes and sockets on Windows: CreateProcessW, Winsock, the IP helper's table of
// TCP sockets (which wine fills from the host's, so a rigctld on the host's loopback shows there too).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include "base/utf16-win32.h"
#include "keying/devices/hamlib/rigctld_test_support.h"

namespace keyspark::testing {

namespace fs = std::filesystem;

namespace {

bool winsock_started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET as_socket(std::intptr_t s) { return static_cast<SOCKET>(s); }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Quoted the way the C start-up code splits a command line.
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

HANDLE inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

const char* const RIGCTLD_PROGRAM = "rigctld.exe";

std::optional<std::string> find_in_path(const std::string& name) {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring dir = path.substr(begin, end - begin);
    if (!dir.empty()) {
      const fs::path p = fs::path(dir) / to_utf16(name);
      const DWORD attributes = GetFileAttributesW(p.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return from_utf16(p.wstring());
    }
    begin = end + 1;
  }
  return std::nullopt;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

int free_tcp_port() {
  if (!winsock_started()) return 0;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  closesocket(s);
  return ok ? ntohs(a.sin_port) : 0;
}

bool tcp_listening(int port) {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + sizeof(MIB_TCPTABLE));
    size = static_cast<ULONG>(buffer.size());
    rc = GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
  }
  if (rc != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (row.dwState == MIB_TCP_STATE_LISTEN && row.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
      return true;
  }
  return false;
}

std::string tcp_request(int port, const std::string& request, std::chrono::milliseconds timeout) {
  if (!winsock_started()) return {};
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t rprt = reply.find("RPRT");
      if (rprt != std::string::npos && reply.find('\n', rprt) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      WSAPOLLFD p{s, POLLRDNORM, 0};
      if (left.count() <= 0 || WSAPoll(&p, 1, static_cast<INT>(left.count())) != 1) break;
      char buf[256];
      const int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  closesocket(s);
  return reply;
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& err_file, bool append) {
  stop();
  std::wstring command_line = quoted(to_utf16(program));
  for (const auto& a : args) command_line += L" " + quoted(to_utf16(a));
  const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  // Appending access writes every line at the file's end, as O_APPEND does.
  const HANDLE err = append ? inheritable(err_file.c_str(), FILE_APPEND_DATA, OPEN_ALWAYS)
                            : inheritable(err_file.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  bool started = false;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    started = CreateProcessW(to_utf16(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
    if (started) {
      CloseHandle(pi.hThread);
      handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    }
  }
  for (const HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return started;
}

bool ChildProcess::running() {
  if (handle_ == -1) return false;
  if (WaitForSingleObject(as_handle(handle_), 0) == WAIT_TIMEOUT) return true;
  CloseHandle(as_handle(handle_));
  handle_ = -1;
  return false;
}

// A console program without a console of ours has no request to end that it would hear: it is ended
// at once, as a rig's server that dies would be.
void ChildProcess::stop() {
  if (handle_ == -1) return;
  TerminateProcess(as_handle(handle_), 1);
  WaitForSingleObject(as_handle(handle_), INFINITE);
  CloseHandle(as_handle(handle_));
  handle_ = -1;
}

SilentListener::SilentListener() {
  if (!winsock_started()) return;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 4);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  listener_ = static_cast<std::intptr_t>(s);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  release();
  if (listener_ != -1) closesocket(as_socket(listener_));
}

bool SilentListener::wait_connected(std::chrono::milliseconds timeout) {
  if (listener_ == -1) return false;
  WSAPOLLFD p{as_socket(listener_), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, static_cast<INT>(timeout.count())) != 1) return false;
  const SOCKET c = accept(as_socket(listener_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return false;
  connection_ = static_cast<std::intptr_t>(c);
  return true;
}

void SilentListener::release() {
  if (connection_ != -1) closesocket(as_socket(connection_));
  connection_ = -1;
}

}  // namespace keyspark::testing
