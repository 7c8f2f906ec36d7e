#include "keying/devices/hamlib/rigctld_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace keyspark {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Read from the kernel's socket table. A probing connection would do, but rigctld 4.5 can mishandle
// the connection that follows a short one.
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool Rigctld::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    if (port_ == 0) continue;
    if (spawn(false) && wait_listening()) return true;
    stop();
  }
  return false;
}

bool Rigctld::restart() {
  stop();
  // The port was free when rigctld let go of it; a moment may pass before it can be bound again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (spawn(true) && wait_listening()) return true;
    stop();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Rigctld::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  int status;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::string Rigctld::log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Rigctld::log_shows(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Rigctld::spawn(bool append) {
  const std::string port = std::to_string(port_);
  std::vector<std::string> args{exe_, "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", port, "-vvvvv"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  const int rc = posix_spawn(&pid_, exe_.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Rigctld::wait_listening() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (listening(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void RigctldTest::SetUp() {
  const auto exe = find_in_path("rigctld");
  if (!exe) GTEST_SKIP() << "rigctld is not installed (package libhamlib-utils)";
  dir_ = fs::temp_directory_path() / ("keyspark-hamlib-" + std::to_string(::getpid()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir_);
  rigctld_.emplace(*exe, dir_ / "rigctld.log");
  ASSERT_TRUE(rigctld_->start()) << "rigctld did not start:\n" << rigctld_->log();
}

void RigctldTest::TearDown() {
  if (rigctld_) {
    if (HasFailure() || std::getenv("KEYSPARK_RIGCTLD_LOG"))
      std::cerr << "rigctld's log:\n" << rigctld_->log().substr(0, 200000) << "\n";
    rigctld_.reset();  // kills rigctld, whatever happened
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace keyspark
