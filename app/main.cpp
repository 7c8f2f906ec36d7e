// Keyspark's start and end: the version switch, the clean-up of other unpacked versions, the main
// window, and an orderly close on the window's close button or a termination signal.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "lifecycle.h"
#include "settings/settings_store.h"
#include "ui/keyspark_app.h"
#include "ui/tk.h"

int main(int argc, char** argv) {
  using namespace keyspark;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", std::string(VERSION).c_str());
      return 0;
    }
  }
  start_cleanup_old_versions();

  // A program may be started with no arguments at all, not even its name.
  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "keyspark";
  auto created = tk::Interp::create(std::string(APP_NAME));
  if (!created.ok()) {
    std::fprintf(stderr,
                 "Keyspark needs a graphical display and could not open one (%s).\n"
                 "Start it from a desktop session, or set DISPLAY, for example: DISPLAY=:0 %s\n",
                 created.error().c_str(), argv0);
    return 1;
  }
  tk::Interp& root = **created;
  // Tk's "send" runs any script another client of the display sends; deleting the command also
  // takes the program out of the display's registry of interpreters.
  root.ignoring_errors({"rename", "send", ""});
  set_window_icon(root);
  AppOptions options;
  options.argv0 = argv0;
  run_main_window(root, std::move(options));
  return 0;
}
