// Keyspark's start and end: the version switch, the clean-up of other unpacked versions, the main
// window, and an orderly close on the window's close button or a termination signal.
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle.h"
#include "settings/settings_store.h"
#include "start_report.h"
#include "ui/keyspark_app.h"
#include "ui/tk.h"
#include "ui/window_platform.h"

int main(int argc, char** argv) {
  using namespace keyspark;
  const std::vector<std::string> args = program_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") {
      attach_output_console();
      std::printf("%s\n", std::string(VERSION).c_str());
      std::fflush(stdout);
      return 0;
    }
  }
  start_cleanup_old_versions();
  set_dpi_awareness();
  set_app_user_model_id();

  // A program may be started with no arguments at all, not even its name.
  const std::string argv0 = !args.empty() && !args[0].empty() ? args[0] : "keyspark";
  auto created = tk::Interp::create(std::string(APP_NAME));
  if (!created.ok()) {
    report_start_failure(toolkit_failure_message(created.error(), argv0));
    return 1;
  }
  tk::Interp& root = **created;
  // Tk's "send" runs any script another client of the display sends; deleting the command also
  // takes the program out of the display's registry of interpreters.
  root.ignoring_errors({"rename", "send", ""});
  set_window_icon(root);
  AppOptions options;
  options.argv0 = argv0;
  // Decided by the file that runs and by the launcher that unpacked it, never by argument 0 alone.
  const ProgramPlace place = this_program(argv0);
  remember_launcher(place);
  options.cfg_path = settings_path(place);
  try {
    run_main_window(root, std::move(options), [&root, &place](KeysparkApp&) {
      if (place.launcher) set_relaunch_command(root, *place.launcher);
    });
  } catch (const std::exception& e) {
    // A window that cannot be built: said where the operator sees it, not left to an abort.
    report_start_failure("Keyspark stopped because of an error: " + std::string(e.what()));
    restore_timer_resolution();
    return 1;
  }
  // Also when the loop ended without the orderly close; a second call does nothing.
  restore_timer_resolution();
  return 0;
}
