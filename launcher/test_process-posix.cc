/*
 * Runs a child process with its standard streams on pipes, feeds its input and gathers its output
 * until it ends or a time limit passes. The constructor starts the child and keeps the parent's
 * pipe ends. wait serves them all in one poll loop, so neither side blocks on a full pipe, then
 * reaps the child; call it once per Process. The destructor kills and reaps a child that was not
 * collected.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "test_process.h"

extern char** environ;

namespace keyspark::testing {
namespace {

// The -1 marks the end as closed: a second call does nothing, and poll skips negative descriptors.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Process::Process(const ProcessSpec& spec) : input_(spec.input) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's ends out of the child, which would otherwise hold its own input
  // open and never see its end. The copies that dup2 makes below lose the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', so "A=b=c" is A with the value "b=c".
    const auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : spec.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers reach into entries, which must therefore be complete by now and outlive the
  // spawn.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!spec.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_directory.c_str());
  }
  start_ = std::chrono::steady_clock::now();
  const int error = posix_spawn(&pid_, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the child's write ends, reading the output would never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (error != 0) throw std::runtime_error("cannot start " + spec.program + ": " + std::strerror(error));
  fcntl(in_, F_SETFL, O_NONBLOCK);
  // With nothing to send, the child sees the end of its input at once.
  if (input_.empty()) close_fd(in_);
}

Process::~Process() {
  if (!collected_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

ProcessResult Process::wait(std::chrono::seconds limit) {
  ProcessResult result;
  // The limit counts from the start of the child, not from this call.
  const auto deadline = start_ + limit;
  std::size_t written = 0;
  // A write to a child that has closed its input then fails instead of killing the test process.
  // The setting lasts after this call.
  signal(SIGPIPE, SIG_IGN);
  while (out_ >= 0 || err_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    // The 100 ms timeout brings the loop back to the deadline check when the child is silent.
    poll(fds, 3, 100);
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      // A hangup may come without POLLIN; reading then drains what is left and finally returns 0.
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
    if (in_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in_, input_.data() + written, input_.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte tells the child that its input is complete.
      if (n < 0 || written == input_.size()) close_fd(in_);
    }
  }
  close_fd(in_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  collected_ = true;
  result.elapsed = std::chrono::steady_clock::now() - start_;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ProcessResult run_process(const ProcessSpec& spec, std::chrono::seconds limit) {
  Process process(spec);
  return process.wait(limit);
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct stat info {};
  // The file is tried before the clock, so even a limit of zero finds one that is already there.
  while (stat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Signal 0 sends nothing and only checks. EPERM means that the process exists but may not be
// signalled; one that has ended but is not yet reaped also counts.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace keyspark::testing
