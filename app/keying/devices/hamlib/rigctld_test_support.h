// What the Hamlib tests need of the operating system: a rigctld process, free and listening loopback
// ports, and a listener that answers nothing. The POSIX and the Windows side are in
// rigctld_test_support-posix.cc and rigctld_test_support-win32.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keyspark::testing {

/// rigctld's file name on this system, looked up on PATH.
extern const char* const RIGCTLD_PROGRAM;

/// The program's full path from PATH; nothing when no folder on it holds the program.
std::optional<std::string> find_in_path(const std::string& name);

/// This process's id, which keeps the temporary folders of tests running side by side apart.
int process_id();

/// A loopback TCP port that was free a moment ago; 0 when none could be had.
int free_tcp_port();

/// Whether something listens on the loopback port, read from the system's table of sockets. A probing
/// connection would do, but rigctld 4.5 can mishandle the connection that follows a short one.
bool tcp_listening(int port);

/// A child process whose standard input and output are empty and whose standard error goes to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// `args` without the program itself. False when the program could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& err_file);
  /// Still running; a process that ended is collected.
  bool running();
  /// Asks it to end, then kills it after three seconds; returns once it has gone.
  void stop();

 private:
  std::intptr_t handle_ = -1;  ///< POSIX: the process id; Windows: the process handle
};

/// A loopback listener that takes one connection and answers nothing until released: a rig that takes
/// its time.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// A client has connected (and is waiting for an answer); false after the timeout.
  bool wait_connected(std::chrono::milliseconds timeout);
  /// Closes the client's connection unanswered.
  void release();

 private:
  std::intptr_t listener_ = -1;
  std::intptr_t connection_ = -1;
  int port_ = 0;
};

}  // namespace keyspark::testing
