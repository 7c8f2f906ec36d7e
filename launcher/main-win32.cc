// Keyspark as the user starts it on Windows: a GUI-subsystem program (no console of its own) with the
// payload linked into it.
#include <windows.h>

#include <span>

#include "arguments-win32.h"
#include "launcher.h"

extern "C" const unsigned char keyspark_payload_begin[];
extern "C" const unsigned char keyspark_payload_end[];

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // No DLL is ever loaded from the current folder, which may be the user's downloads.
  SetDllDirectoryW(L"");
  std::vector<std::string> arguments = keyspark::launcher::launcher_arguments();
  return keyspark::launcher::with_argv(arguments, [](int argc, char** argv) {
    return keyspark::launcher::launcher_main(argc, argv, std::span(keyspark_payload_begin, keyspark_payload_end));
  });
}
