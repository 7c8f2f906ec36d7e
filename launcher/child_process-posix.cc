// Signals stand in for console control events: SIGINT, SIGTERM and SIGHUP. The handler only passes
// the signal on and wakes the main thread through a pipe; the main thread keeps the child's process
// id, so the id can never be reused for another process while the handler might still signal it.
// A launcher that is killed outright (SIGKILL) has no handler to run: the kernel then sends the child
// SIGTERM, so that the program closes in order instead of keeping the port open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#include "child_process.h"

extern char** environ;

namespace keyspark::launcher {
namespace {

constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr auto kGracePeriod = std::chrono::seconds(5);

std::atomic<pid_t> child_pid{0};  // the running child; 0 when none
int wake_pipe[2] = {-1, -1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void wake_main_thread(unsigned char byte) {
  [[maybe_unused]] const ssize_t n = write(wake_pipe[1], &byte, 1);  // a full pipe is awake already
}

void console_control_handler(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const pid_t child = child_pid.load();
  if (child <= 0) {
    // No child to look after: the signal's default action ends the launcher when the handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
  } else {
    // Signals from the terminal reach the child in its process group anyway; pass on those sent to us alone.
    if (info == nullptr || info->si_code != SI_KERNEL) kill(child, signal_number);
    wake_main_thread(static_cast<unsigned char>(signal_number));
  }
  errno = saved_errno;
}

void child_ended_handler(int) {
  const int saved_errno = errno;
  wake_main_thread(0);
  errno = saved_errno;
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kControlSignals) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

/// Signal numbers written to the pipe since the last call; the first control signal, or 0.
int drain_wake_pipe() {
  int first = 0;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = read(wake_pipe[0], bytes, sizeof bytes);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (first == 0 && bytes[i] != 0) first = bytes[i];
    }
  }
  return first;
}

/// Reads what the child reported before its exec: nothing when the exec worked (the pipe closed with
/// it), else the exec's error number.
int exec_error(int fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

/// Starts the program with the launcher's environment and the signal mask `mask`; the child dies
/// with SIGTERM should the launcher end before it. The control signals are blocked meanwhile.
Expected<pid_t> start_child(const std::string& program, const std::vector<char*>& argv, const sigset_t& mask,
                            pid_t launcher) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Failure::system("Error, couldn't launch child", errno);
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return Failure::system("Error, couldn't launch child", error);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec: the launcher may have other threads.
    close(report[0]);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // The launcher's handlers are not the child's, even before the exec drops them.
    for (const int s : kControlSignals) {
      struct sigaction current {};
      if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaction(s, &default_action, nullptr);
    }
    sigaction(SIGCHLD, &default_action, nullptr);
    // Survives the exec. A launcher already gone by now would never send the signal: the child stops here.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != launcher) _exit(128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(program.c_str(), argv.data(), environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  const int error = exec_error(report[0]);
  close(report[0]);
  if (error != 0) {
    // The child has ended already or is about to: collect it, so that it is no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Failure::system("Error, couldn't launch child", error);
  }
  return pid;
}

[[noreturn]] void end_by_signal(int signal_number, const sigset_t& original_mask) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (const int s : kControlSignals) sigaction(s, &default_action, nullptr);
  raise(signal_number);
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  _exit(128 + signal_number);  // only if the signal stayed blocked
}

}  // namespace

Status register_console_control_handler() {
  const Failure failed = Failure::fatal("Error, failed to register signal handler.");
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return failed;

  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = child_ended_handler;
  action.sa_flags |= SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &action, nullptr) != 0) return failed;

  action.sa_flags = SA_RESTART | SA_SIGINFO;
  action.sa_sigaction = console_control_handler;
  for (const int s : kControlSignals) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) != 0) return failed;
    if (current.sa_handler == SIG_IGN) continue;  // ignored by whoever started us (nohup, background job)
    if (sigaction(s, &action, nullptr) != 0) return failed;
  }
  return Status::success();
}

Expected<int> run_child(const std::string& program, const std::vector<std::string>& arguments) {
  // Without the handler's pipe nothing would wake the wait below.
  if (wake_pipe[0] < 0) {
    if (Status status = register_console_control_handler(); !status.ok()) return status;
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Signals wait until the child's id is published, so that none finds a child that is not yet known.
  const sigset_t handled = handled_signals();
  sigset_t original;
  sigprocmask(SIG_BLOCK, &handled, &original);

  const pid_t launcher = getpid();
  Expected<pid_t> started = start_child(program, argv, original, launcher);
  if (!started.ok()) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return started.failure();
  }
  const pid_t pid = started.value();
  child_pid.store(pid);

  int control_signal = 0;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::time_point::max();
  int exit_code = 1;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) {
      child_pid.store(0);  // still blocked: the handler never sees an id that may be reused
      exit_code = reaped == pid ? exit_code_of(status) : 1;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (control_signal != 0 && !killed && now >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    int timeout_ms = -1;
    if (control_signal != 0 && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(left < INT_MAX ? left : INT_MAX);
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
    pollfd wake{wake_pipe[0], POLLIN, 0};
    poll(&wake, 1, timeout_ms);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int received = drain_wake_pipe();
    if (control_signal == 0 && received != 0) {
      control_signal = received;
      deadline = std::chrono::steady_clock::now() + kGracePeriod;
    }
  }
  if (control_signal != 0) end_by_signal(control_signal, original);
  sigprocmask(SIG_SETMASK, &original, nullptr);
  return exit_code;
}

}  // namespace keyspark::launcher
