// The child of the process tests: reports its arguments, environment and parent to the file named
// by PROBE_REPORT, then behaves as PROBE_MODE says:
//   exit:N       end with exit code N (the default is exit:0)
//   echo         copy standard input to standard output, write a line to standard error
//   signal:N     end by signal N
//   ignore-term  log SIGTERM to PROBE_LOG but keep running for 60 s
//   term-exits   on SIGTERM log it, end 200 ms later with exit code 0
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/onefile_env.h"

namespace {

int log_fd = -1;

void log_line(const char* text) {
  if (log_fd >= 0) {
    [[maybe_unused]] const ssize_t n = write(log_fd, text, std::strlen(text));
  }
}

std::string hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    out += digits[*p >> 4];
    out += digits[*p & 15];
  }
  return out;
}

void write_report(int argc, char** argv) {
  const char* path = std::getenv("PROBE_REPORT");
  if (path == nullptr) return;
  std::string report = "pid=" + std::to_string(getpid()) + "\nppid=" + std::to_string(getppid()) +
                       "\nargc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) report += "argv." + std::to_string(i) + "=" + hex(argv[i]) + "\n";
  for (const char* name : keyspark::ONEFILE_ENV_VARS) {
    const char* value = std::getenv(name);
    report += std::string("env.") + name + "=" + (value != nullptr ? hex(value) : "unset") + "\n";
  }
  // Written whole under a temporary name, so that a reader never sees half a report.
  const std::string temporary = std::string(path) + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return;
  std::fputs(report.c_str(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path);
}

void on_term_ignore(int) { log_line("got SIGTERM\n"); }

void on_term_exit(int) {
  log_line("got SIGTERM\n");
  usleep(200000);
  log_line("exiting cleanly\n");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("PROBE_LOG")) log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string mode = std::getenv("PROBE_MODE") != nullptr ? std::getenv("PROBE_MODE") : "exit:0";
  if (mode == "ignore-term" || mode == "term-exits") {
    signal(SIGTERM, mode == "ignore-term" ? on_term_ignore : on_term_exit);
  }
  write_report(argc, argv);

  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("signal:", 0) == 0) {
    const int number = std::atoi(mode.c_str() + 7);
    signal(number, SIG_DFL);
    raise(number);
    return 99;
  }
  if (mode == "echo") {
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) {
      [[maybe_unused]] const ssize_t w = write(1, buffer, static_cast<std::size_t>(n));
    }
    std::fputs("probe writes to standard error\n", stderr);
    return 0;
  }
  if (mode == "ignore-term" || mode == "term-exits") {
    for (int i = 0; i < 600; ++i) usleep(100000);
    log_line("finished\n");
    return 0;
  }
  return 98;
}
