// Serial devices as byte streams on Windows: a COM port through kernel32, its timeouts per call.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/utf16-win32.h"
#include "keying/devices/byte_port.h"

namespace keyspark {
namespace {

HANDLE handle_of(void* h) { return h ? static_cast<HANDLE>(h) : INVALID_HANDLE_VALUE; }

Failure last_failure(const std::string& path) { return Failure{path + ": " + system_message(GetLastError())}; }

/// COM10 and up open only by their device name; \\.\COM3 works for every number.
std::wstring device_name(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0) return to_utf16(path);
  return L"\\\\.\\" + to_utf16(path);
}

DWORD millis(std::chrono::milliseconds t) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(t.count(), 1, MAXDWORD - 1));
}

}  // namespace

BytePort::BytePort(BytePort&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, nullptr)) {}

BytePort& BytePort::operator=(BytePort&& o) noexcept {
  if (this != &o) {
    (void)close();
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

BytePort::~BytePort() { (void)close(); }

bool BytePort::is_open() const { return handle_ != nullptr; }

Result<BytePort> BytePort::open(const std::string& path, const ByteFormat& format) {
  // Windows opens a COM port for one program at a time: no share mode gives the exclusive claim.
  const HANDLE h = CreateFileW(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure(path);
  BytePort port;
  port.path_ = path;
  port.handle_ = h;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return last_failure(path);
  dcb.BaudRate = static_cast<DWORD>(format.baud);
  dcb.ByteSize = static_cast<BYTE>(format.data_bits);
  dcb.Parity = NOPARITY;
  dcb.StopBits = format.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = format.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = format.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  if (!SetCommState(h, &dcb)) return last_failure(path);
  // Bytes a device sent before it was opened belong to nobody.
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return port;
}

// Reads here wait in ReadFile, which nothing wakes; the I/O threads keep their reads short instead.
IoWaker::IoWaker() = default;
IoWaker::~IoWaker() = default;
void IoWaker::wake() noexcept {}
void IoWaker::drain() noexcept {}

Result<std::size_t> BytePort::read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout, IoWaker*) {
  const HANDLE h = handle_of(handle_);
  if (h == INVALID_HANDLE_VALUE) return Failure{path_ + ": not open"};
  // What is there at once; else wait up to the timeout for the first byte.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = millis(timeout);
  t.WriteTotalTimeoutConstant = 2000;
  if (!SetCommTimeouts(h, &t)) return last_failure(path_);
  DWORD n = 0;
  if (!ReadFile(h, into.data(), static_cast<DWORD>(into.size()), &n, nullptr)) return last_failure(path_);
  return static_cast<std::size_t>(n);
}

Status BytePort::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  const HANDLE h = handle_of(handle_);
  if (h == INVALID_HANDLE_VALUE) return Failure{path_ + ": not open"};
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.WriteTotalTimeoutConstant = millis(timeout);
  if (!SetCommTimeouts(h, &t)) return last_failure(path_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      return last_failure(path_);
    if (n == 0) return Failure{path_ + ": the device takes no more data"};
    done += n;
  }
  return {};
}

namespace {

Status set_line(void* handle, const std::string& path, DWORD function) {
  const HANDLE h = handle_of(handle);
  if (h == INVALID_HANDLE_VALUE) return Failure{path + ": not open"};
  if (EscapeCommFunction(h, function)) return {};
  const DWORD err = GetLastError();
  // A port without modem lines (a pty behind wine's COM port says "not supported", as some virtual
  // ports' drivers do) is no reason to refuse it. Any other failure is the port's.
  if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return {};
  return Failure{path + ": " + system_message(err)};
}

}  // namespace

Status BytePort::set_dtr(bool on) { return set_line(handle_, path_, on ? SETDTR : CLRDTR); }
Status BytePort::set_rts(bool on) { return set_line(handle_, path_, on ? SETRTS : CLRRTS); }

Status BytePort::close() {
  const HANDLE h = handle_of(std::exchange(handle_, nullptr));
  if (h == INVALID_HANDLE_VALUE) return {};
  // DTR off first: to the device the host has gone.
  EscapeCommFunction(h, CLRDTR);
  if (!CloseHandle(h)) return last_failure(path_);
  return {};
}

}  // namespace keyspark
