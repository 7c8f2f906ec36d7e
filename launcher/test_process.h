// Test helper: starts a real process with its own environment and standard streams and collects them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyspark::testing {

/// What to start: the file, its argument vector (argument 0 included), environment changes, input.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;  ///< none removes
  std::string input;
  std::string working_directory;  ///< empty: the test's own
  bool same_process_group = false;  ///< Windows: share the test's process group and its Ctrl+C
  bool no_standard_streams = false;  ///< Windows: none at all, as for a program started from the desktop
};

/// How a process ended and what it wrote.
struct ProcessResult {
  bool exited = false;
  int exit_code = -1;  ///< on Windows the 32-bit exit code, as a signed number
  int signal = 0;      ///< POSIX only
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

/// A started process; `wait` collects it, killing it when it outlasts the limit.
class Process {
 public:
  explicit Process(const ProcessSpec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  ProcessResult wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;  ///< pipe ends; on Windows handles as HandleToLong gives them
  std::intptr_t process_ = 0;         ///< Windows: the process handle
  std::string input_;
  std::chrono::steady_clock::time_point start_;
  bool collected_ = false;
};

/// Starts the process and waits for it.
ProcessResult run_process(const ProcessSpec& spec, std::chrono::seconds limit = std::chrono::seconds(60));

/// Waits until the file exists; false after the limit.
bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(30));

/// Whether a process with this id still exists (a zombie counts).
bool process_exists(pid_t pid);

}  // namespace keyspark::testing
