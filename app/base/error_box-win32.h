// The message a windowed program gives an operator who has no console to read it: a message box.
// Header only, so that the launcher, which links nothing else of the program, shares it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/utf16-win32.h"

namespace keyspark {

/// Names a file that receives the text of each box in place of the box itself: set by tests only,
/// which must never wait for a click.
inline constexpr const wchar_t* ERROR_BOX_LOG_VARIABLE = L"KEYSPARK_TEST_ERROR_BOX_LOG";

/// Whether what the process writes to this standard stream (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE)
/// reaches anybody: a console, a file or a pipe. A program started from the desktop has none.
inline bool stream_has_reader(DWORD which) {
  const HANDLE stream = GetStdHandle(which);
  return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) != FILE_TYPE_UNKNOWN;
}

/// Shows `text` in an error message box with the title `title`; returns once the operator closed it.
/// Where ERROR_BOX_LOG_VARIABLE names a file, the title, a line end, the text and a line end are
/// appended to it instead.
inline void show_error_box(std::string_view title, std::string_view text) {
  std::wstring log(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(ERROR_BOX_LOG_VARIABLE, log.data(), static_cast<DWORD>(log.size()));
  if (n > 0 && n < log.size()) {
    log.resize(n);
    const HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      const std::string entry = std::string(title) + "\n" + std::string(text) + "\n";
      DWORD written = 0;
      WriteFile(file, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
      CloseHandle(file);
    }
    return;
  }
  MessageBoxW(nullptr, to_utf16(text).c_str(), to_utf16(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace keyspark
