#include "launcher.h"

#include <string>
#include <vector>

#include "base/onefile_env.h"
#include "child_process.h"
#include "constants.h"
#include "environment.h"
#include "path_spec.h"
#include "platform.h"
#include "report.h"
#include "unpack.h"

namespace keyspark::launcher {
namespace {

template <class T>
T take(Expected<T> result) {
  if (!result.ok()) end_launcher(result.failure());
  return std::move(result.value());
}

void check(const Status& status) {
  if (!status.ok()) end_launcher(status.failure());
}

std::string launcher_path() {
  auto path = module_file_name();
  if (!path || path->size() + 1 > kPathCapacity) end_launcher(Failure::abnormal());
  return *path;
}

}  // namespace

int launcher_main(int argc, char** argv, std::span<const unsigned char> payload) {
  // Each run draws its own per-run values and hands them to the child through these variables.
  set_env_var(ENV_ONEFILE_START, std::nullopt);
  set_env_var(ENV_ONEFILE_TIME_US, std::nullopt);
  set_env_var(ENV_ONEFILE_RANDOM, std::nullopt);
  set_env_var(ENV_ONEFILE_PARENT, std::to_string(current_process_id()));

  std::string target;
  check(expand_path_spec(target, kTargetSpec, kPathCapacity));
  auto full_target = full_path(target);
  if (!full_target || full_target->size() + 1 > kPathCapacity) end_launcher(Failure::abnormal());

  check(register_console_control_handler());
  const std::string program = take(unpack_payload(payload, *full_target));

  const std::string launcher = launcher_path();
  std::string launcher_directory = launcher;
  if (const auto cut = launcher_directory.rfind(kPathSeparator); cut != std::string::npos) {
    launcher_directory.resize(cut);
  }
  set_env_var(ENV_ONEFILE_DIRECTORY, launcher_directory);
  // A process may be started without any argument at all.
  set_env_var(ENV_ORIGINAL_ARGV0,
              argc > 0 && argv[0] != nullptr ? std::optional<std::string>(argv[0]) : std::nullopt);

  // The child sees the launcher's full path as its argument 0, then the launcher's arguments.
  std::vector<std::string> arguments{launcher};
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return take(run_child(program, arguments));
}

}  // namespace keyspark::launcher
