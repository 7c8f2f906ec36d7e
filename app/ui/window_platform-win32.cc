// What the windows ask of Windows: its own fonts, the dark title bar, the virtual screen, window owners,
// the script libraries beside the program, the 1 ms system timer, DPI awareness and the taskbar's
// identity of the main window.
#include <windows.h>
#include <dwmapi.h>
// The property keys are defined here, not taken from a library.
#include <initguid.h>
#include <propkey.h>
#include <propsys.h>
#include <shobjidl.h>
#include <mmsystem.h>
#include <stdlib.h>
// wingdi.h's stock-object number would stand in for the windows' own font name.
#undef MONO_FONT

#include <atomic>
#include <filesystem>
#include <string>

#include "base/utf16-win32.h"
#include "ui/fonts.h"
#include "ui/theme.h"
#include "ui/window_platform.h"

namespace keyspark {

namespace {

// Requested as the program is loaded, before main: the transmit thread's short sleeps then wake within
// about a millisecond instead of the default 15.6 ms tick.
std::atomic<bool> timer_raised{timeBeginPeriod(1) == TIMERR_NOERROR};

HWND hwnd_of(const tk::Obj& id) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(id.str(), nullptr, 0)));
}

/// The native frame of a Tk toplevel: the parent of the window Tk names by its id.
HWND frame_of(tk::Interp& root, const std::string& path) {
  root({"update", "idletasks"});
  return GetParent(hwnd_of(root({"winfo", "id", path})));
}

std::filesystem::path program_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n)).parent_path();
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

/// Sets `name` for Tcl, which reads the C runtime's copy of the environment, unless the user set it.
void point_at(const wchar_t* name, const std::filesystem::path& folder, const wchar_t* marker) {
  if (_wgetenv(name) != nullptr) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / marker, ec)) return;
  _wputenv_s(name, folder.generic_wstring().c_str());
}

}  // namespace

// Windows has the fonts the windows are drawn with.
std::string_view font_family(std::string_view family) { return family; }

void titlebar_style(tk::Interp& root, const std::string& path) {
  try {
    const HWND frame = frame_of(root, path);
    if (frame == nullptr) return;
    const BOOL dark = theme(root).dark ? TRUE : FALSE;
    // 20 is DWMWA_USE_IMMERSIVE_DARK_MODE from Windows 10 20H1 on; builds before it took 19.
    if (DwmSetWindowAttribute(frame, 20, &dark, sizeof dark) != S_OK) {
      DwmSetWindowAttribute(frame, 19, &dark, sizeof dark);
    }
    // The title bar is redrawn at once instead of at the next activation.
    SetWindowPos(frame, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  } catch (const std::exception&) {
    // A window gone meanwhile, or an id Tk did not give: the title bar keeps its colour.
  }
}

std::optional<DesktopRect> virtual_desktop() {
  const DesktopRect r{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                      GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

std::optional<DesktopRect> work_area(tk::Interp& /*root*/, long long x, long long y) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const POINT at{static_cast<LONG>(x), static_cast<LONG>(y)};
  if (!GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
  const RECT& r = info.rcWork;
  if (r.right <= r.left || r.bottom <= r.top) return std::nullopt;
  return DesktopRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

bool windows_have_owners() { return true; }

DetachOwner detach_owner(tk::Interp& root, const std::string& path) {
  try {
    HWND hwnd = frame_of(root, path);
    if (hwnd == nullptr) hwnd = hwnd_of(root({"wm", "frame", path}));
    if (GetWindow(hwnd, GW_OWNER) != nullptr) {
      SetLastError(0);
      if (SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, 0) == 0 && GetLastError() != 0) {
        return {DetachOwner::Outcome::failed, system_message(GetLastError())};
      }
    }
    if (GetWindow(hwnd, GW_OWNER) != nullptr) return {DetachOwner::Outcome::still_owned, {}};
    return {DetachOwner::Outcome::detached, {}};
  } catch (const std::exception& e) {
    return {DetachOwner::Outcome::failed, e.what()};
  }
}

std::optional<std::string> session_end_protocol() { return "WM_SAVE_YOURSELF"; }

void locate_script_libraries() {
  // The single file unpacks tcl86.dll beside the program and the scripts under lib; Tcl itself would
  // look for them under the folder above the DLL's.
  const std::filesystem::path lib = program_folder() / "lib";
  if (lib.parent_path().empty()) return;
  point_at(L"TCL_LIBRARY", lib / "tcl8.6", L"init.tcl");
  point_at(L"TK_LIBRARY", lib / "tk8.6", L"tk.tcl");
}

void restore_timer_resolution() {
  if (timer_raised.exchange(false)) timeEndPeriod(1);
}

void set_dpi_awareness() {
  // shcore exists from Windows 8.1 on; Vista and 7 have the older, system-wide call in user32.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (auto fn = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      fn(1);  // PROCESS_SYSTEM_DPI_AWARE
      return;
    }
  }
  SetProcessDPIAware();
}

void set_app_user_model_id() { SetCurrentProcessExplicitAppUserModelID(to_utf16(APP_USER_MODEL_ID).c_str()); }

namespace {

/// Stores a text property; the store copies it.
void set_text(IPropertyStore* store, const PROPERTYKEY& key, const std::wstring& value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_LPWSTR;
  v.pwszVal = const_cast<wchar_t*>(value.c_str());
  store->SetValue(key, v);  // copies: nothing of ours for PropVariantClear to free
}

}  // namespace

// shell32 exports it from Windows 7 on; MinGW's headers do not declare it.
extern "C" HRESULT WINAPI SHGetPropertyStoreForWindow(HWND, REFIID, void**);

void set_relaunch_command(tk::Interp& root, const std::string& launcher) {
  if (launcher.empty()) return;
  // The window's frame exists once Tk has mapped it.
  (void)root.ignoring_errors({"update", "idletasks"});
  HWND frame = nullptr;
  try {
    frame = hwnd_of(root({"wm", "frame", "."}));
  } catch (...) {
    return;
  }
  IPropertyStore* store = nullptr;
  if (FAILED(SHGetPropertyStoreForWindow(frame, IID_IPropertyStore, reinterpret_cast<void**>(&store))) ||
      store == nullptr) {
    return;
  }
  const std::wstring path = to_utf16(launcher);
  // The relaunch properties count only on a window with an id of its own, and with a display name.
  set_text(store, PKEY_AppUserModel_ID, to_utf16(APP_USER_MODEL_ID));
  set_text(store, PKEY_AppUserModel_RelaunchCommand, L"\"" + path + L"\"");  // no file name holds a quote
  set_text(store, PKEY_AppUserModel_RelaunchDisplayNameResource, L"Keyspark");
  set_text(store, PKEY_AppUserModel_RelaunchIconResource, path + L",0");
  store->Release();
}

}  // namespace keyspark
