// Hamlib's dummy rig behind a real rigctld on loopback, for the tests of everything that talks CAT.
// What it needs of the operating system (a child process, free and listening loopback ports, a
// listener that answers nothing) is in rigctld_test_support-posix.cc and rigctld_test_support-win32.cc.
#pragma once

#include <gtest/gtest.h>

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

/// Sends `request` to the loopback port and returns what comes back up to rigctld's closing "RPRT"
/// line (or all that came before the timeout or the end of the connection).
std::string tcp_request(int port, const std::string& request, std::chrono::milliseconds timeout);

/// A child process whose standard input and output are empty and whose standard error goes to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// `args` without the program itself; `append`: the file goes on rather than starting empty. False
  /// when the program could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& err_file,
             bool append = false);
  /// Still running; a process that ended is collected.
  bool running();
  /// Asks it to end (POSIX; Windows ends it at once), then kills it after three seconds; returns once
  /// it has gone.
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

namespace keyspark {

/// rigctld driving the dummy rig (-m 1), its requests logged to a file at the highest verbosity. Once
/// it listens, the dummy rig is put into CW mode, as an operator's rig is when it keys CW: from Hamlib
/// 4.6 on, Morse from text is sent only in CW (the dummy rig starts in FM).
class Rigctld {
 public:
  Rigctld(std::string exe, std::filesystem::path log) : exe_(std::move(exe)), log_(std::move(log)) {}
  Rigctld(const Rigctld&) = delete;
  Rigctld& operator=(const Rigctld&) = delete;

  /// On a port found free; a port taken before rigctld binds it makes it exit, and another is tried.
  bool start();
  /// Again on the port it had, as a rig that comes back; the log goes on in the same file.
  bool restart();
  void stop() { process_.stop(); }

  /// Switches the dummy rig's mode ("CW", "USB", … as Hamlib names them) through a connection of
  /// its own; rigctld's answer when it fails.
  std::optional<std::string> set_mode(const std::string& mode);

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  /// rigctld writes its log as it serves each request; the line may come a moment after the reply.
  bool log_shows(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  bool spawn(bool append);
  bool wait_listening();
  bool ready();

  std::string exe_;
  std::filesystem::path log_;
  testing::ChildProcess process_;
  int port_ = 0;
};

/// A test with a fresh rigctld in a temporary folder of its own; skipped where rigctld is not
/// installed. On failure, or with KEYSPARK_RIGCTLD_LOG=1, the log is printed.
class RigctldTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::optional<Rigctld> rigctld_;
  std::filesystem::path dir_;
};

/// Whether Hamlib's dummy rig has a Morse stop of its own (4.6 has, 4.5 refuses the stop). rigctld
/// comes with the library the tests link (the same Debian package, or the same Windows build), so its
/// dummy rig is this one.
bool dummy_rig_stops_morse();

}  // namespace keyspark
