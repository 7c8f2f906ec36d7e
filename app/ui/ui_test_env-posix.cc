// Xvfb for the window tests: started with -displayfd, so it picks a display number that is free,
// and ended when the test program ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/ui_test_env.h"

extern char** environ;

namespace keyspark::testing {

namespace {

pid_t xvfb_pid = -1;

void stop_xvfb() {
  if (xvfb_pid > 0) {
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = -1;
  }
}

}  // namespace

void start_test_display() {
  if (const char* keep = std::getenv("KEYSPARK_TEST_DISPLAY"); keep && std::string(keep) == "keep") return;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const std::string fd_text = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                        "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&xvfb_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not report its display\n");
    std::abort();
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  std::atexit(stop_xvfb);
}

std::unique_ptr<tk::Interp> make_root() {
  auto root = tk::Interp::create("keyspark-test");
  if (!root.ok()) {
    ADD_FAILURE() << "Tk: " << root.error();
    return nullptr;
  }
  std::unique_ptr<tk::Interp> interp = std::move(root).value();
  interp->on_background_error([](const std::string& message) { ADD_FAILURE() << "Tcl error: " << message; });
  return interp;
}

}  // namespace keyspark::testing
