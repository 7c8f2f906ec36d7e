// The launcher with its payload taken from the file named by KEYSPARK_PAYLOAD_FILE instead of being
// linked in; for the process tests. The file is mapped, as a linked payload would be.
#include <windows.h>

#include <cstdio>
#include <span>

#include "arguments-win32.h"
#include "launcher.h"

int wmain() {
  SetDllDirectoryW(L"");
  wchar_t file[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"KEYSPARK_PAYLOAD_FILE", file, MAX_PATH);
  const HANDLE handle = n > 0 && n < MAX_PATH ? CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                              : INVALID_HANDLE_VALUE;
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size)) {
    std::fprintf(stderr, "launcher harness: set KEYSPARK_PAYLOAD_FILE to a readable payload file\n");
    return 125;
  }
  const void* data = nullptr;
  if (size.QuadPart > 0) {
    const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    data = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (data == nullptr) {
      std::fprintf(stderr, "launcher harness: cannot map the payload file (%lu)\n", GetLastError());
      return 125;
    }
  }
  SetEnvironmentVariableW(L"KEYSPARK_PAYLOAD_FILE", nullptr);
  std::vector<std::string> arguments = keyspark::launcher::launcher_arguments();
  return keyspark::launcher::with_argv(arguments, [&](int argc, char** argv) {
    return keyspark::launcher::launcher_main(
        argc, argv, std::span(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size.QuadPart)));
  });
}
