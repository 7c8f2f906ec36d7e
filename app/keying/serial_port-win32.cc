// COM ports through kernel32: no data, only the RTS and DTR lines. The ports present are the
// values of HARDWARE\DEVICEMAP\SERIALCOMM, described by the Ports class of SetupAPI.
#include "serial_port-win32.h"

#include <devguid.h>
#include <setupapi.h>

#include <system_error>
#include <utility>

#include "base/utf16-win32.h"

namespace keyspark {

namespace {

PortError last_port_error() { return PortError(system_message(GetLastError())); }

/// An open COM port.
class ComPort : public SerialPort {
 public:
  explicit ComPort(HANDLE h) : h_(h) {}
  ~ComPort() override { close(); }
  void set_rts(bool level) override { escape(level ? SETRTS : CLRRTS); }
  void set_dtr(bool level) override { escape(level ? SETDTR : CLRDTR); }
  // Reading the modem status fails like a switch once a USB adapter has gone.
  void probe() override {
    DWORD status = 0;
    if (h_ == INVALID_HANDLE_VALUE) throw PortError("port is closed");
    if (!GetCommModemStatus(h_, &status)) throw last_port_error();
  }
  void close() noexcept override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  void escape(DWORD function) {
    if (h_ == INVALID_HANDLE_VALUE) throw PortError("port is closed");
    if (!EscapeCommFunction(h_, function)) throw last_port_error();
  }
  HANDLE h_;
};

/// A failed open with the system's message and its error. A port held by another program is
/// refused as "access denied"; it is said as in use, since no permission is at fault.
PortOpenResult open_failure(DWORD err, const std::string& name) {
  std::string text = system_message(err);
  // Worded as on other systems, whatever language the system speaks.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
      err == ERROR_BAD_PATHNAME) {
    text = "No such serial port: " + name;
  }
  // A COM port has no permissions of its own to deny: Windows opens it for one program at a time.
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    return PortOpenResult(Failure{port_in_use_text(name)}, std::make_error_code(std::errc::device_or_resource_busy));
  }
  return PortOpenResult(Failure{std::move(text)}, std::error_code(static_cast<int>(err), std::system_category()));
}

/// The friendly names of the present Ports class devices, by their port name ("COM3").
std::map<std::string, std::string> port_descriptions() {
  std::map<std::string, std::string> out;
  const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t port[256] = {};
    DWORD size = sizeof port - sizeof(wchar_t), type = 0;
    const LSTATUS rc = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    wchar_t name[512] = {};
    if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(name),
                                          sizeof name - sizeof(wchar_t), nullptr)) {
      out[from_utf16(port)] = from_utf16(name);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace

std::vector<PortInfo> read_port_list(HKEY root, const std::wstring& subkey,
                                     const std::map<std::string, std::string>& descriptions) {
  std::vector<PortInfo> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  DWORD count = 0, max_name = 0, max_data = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name, &max_data,
                       nullptr, nullptr) == ERROR_SUCCESS) {
    std::wstring name(max_name + 1, L'\0');
    // Room for a terminating NUL the data may lack.
    std::wstring data(max_data / sizeof(wchar_t) + 2, L'\0');
    for (DWORD i = 0; i < count; ++i) {
      DWORD name_len = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
      DWORD type = 0;
      if (RegEnumValueW(key, i, name.data(), &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                        &data_size) != ERROR_SUCCESS ||
          type != REG_SZ) {
        continue;
      }
      std::wstring_view port(data.data(), data_size / sizeof(wchar_t));
      while (!port.empty() && port.back() == L'\0') port.remove_suffix(1);
      if (port.empty()) continue;
      PortInfo info{from_utf16(port), {}};
      if (const auto it = descriptions.find(info.device); it != descriptions.end()) info.description = it->second;
      out.push_back(std::move(info));
    }
  }
  RegCloseKey(key);
  sort_ports_natural(out);
  return out;
}

std::vector<PortInfo> list_ports() {
  return read_port_list(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", port_descriptions());
}

PortOpenResult open_port(const std::string& name, bool rts, bool dtr) {
  // The device namespace, so that COM10 and above open too.
  const std::wstring path = L"\\\\.\\" + to_utf16(name);
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return open_failure(GetLastError(), name);
  auto port = std::make_shared<ComPort>(h);  // closes the handle on any failure below
  // Windows cannot set the lines before the open, and many drivers raise both on open: bring them to
  // the wanted levels at once, before anything else, so a keying line is up for as short as can be.
  // Failures here are caught by the same calls after the state is set.
  EscapeCommFunction(h, rts ? SETRTS : CLRRTS);
  EscapeCommFunction(h, dtr ? SETDTR : CLRDTR);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return open_failure(GetLastError(), name);
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  if (!SetCommState(h, &dcb)) return open_failure(GetLastError(), name);
  // Some drivers raise the lines on open whatever the state says: set them explicitly too, so that
  // they are at rest before anyone can key.
  if (!EscapeCommFunction(h, rts ? SETRTS : CLRRTS) || !EscapeCommFunction(h, dtr ? SETDTR : CLRDTR)) {
    return open_failure(GetLastError(), name);
  }
  return std::shared_ptr<SerialPort>(port);
}

}  // namespace keyspark
