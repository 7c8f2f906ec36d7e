// Paths for the W file functions: backslashes, and the "\\?\" form for a full path too long for MAX_PATH.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/utf16-win32.h"

namespace keyspark::launcher {

/// The path in UTF-16 with '/' turned into '\'. A full drive or UNC path of MAX_PATH units or more
/// gets the "\\?\" prefix, which lifts the limit wherever the system's long-path setting is off.
inline std::wstring win32_path(std::string_view path) {
  std::wstring wide = to_utf16(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() < MAX_PATH - 12) return wide;  // CreateDirectoryW's limit is 12 units below MAX_PATH
  const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  const bool unc = wide.size() >= 3 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] != L'?' && wide[2] != L'.';
  if (drive) return L"\\\\?\\" + wide;
  if (unc) return L"\\\\?\\UNC\\" + wide.substr(2);
  return wide;
}

}  // namespace keyspark::launcher
