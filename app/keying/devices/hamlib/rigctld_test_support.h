// Hamlib's dummy rig behind a real rigctld on loopback, for the tests of everything that talks CAT.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keyspark {

/// A loopback TCP port that was free a moment ago; 0 when none could be found.
int free_tcp_port();
/// Whether something listens on the loopback port.
bool listening(int port);
std::optional<std::string> find_in_path(const std::string& name);

/// rigctld driving the dummy rig (-m 1), its requests logged to a file at the highest verbosity.
class Rigctld {
 public:
  Rigctld(std::string exe, std::filesystem::path log) : exe_(std::move(exe)), log_(std::move(log)) {}
  ~Rigctld() { stop(); }
  Rigctld(const Rigctld&) = delete;
  Rigctld& operator=(const Rigctld&) = delete;

  /// On a port found free; a port taken before rigctld binds it makes it exit, and another is tried.
  bool start();
  /// Again on the port it had, as a rig that comes back; the log goes on in the same file.
  bool restart();
  void stop();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  /// rigctld writes its log as it serves each request; the line may come a moment after the reply.
  bool log_shows(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  bool spawn(bool append);
  bool wait_listening();

  std::string exe_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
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

}  // namespace keyspark
