// Warm start of the packaged program: from starting the launcher until Keyspark's main window is
// mapped, against a bare wish showing one text widget, both on a private Xvfb started here. The
// cache is unpacked once before the timed runs, so each run finds every file unchanged. Each figure
// is the median of the runs; the two programs take turns, so a drift of the machine hits both.
//
// usage: start_time [--runs N] [--smoke]
//   --runs N  timed runs of each program (default 10)
//   --smoke   two runs of each: checks that the benchmark still works
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "ui/private_display.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using keyspark::PrivateDisplay;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeysparkTitle = "Keyspark 1.7.5";
constexpr const char* kWishTitle = "start_time wish";
constexpr double kRunLimitS = 60.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "start_time: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool search_path) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data())
                                : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// A window can go between listing it and asking about it; that is no reason to stop.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

/// Whether a top-level window whose name starts with `title` is viewable. Without a window manager
/// Tk's wrapper windows are the root's own children.
bool window_shown(Display* d, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  bool shown = false;
  for (unsigned i = 0; i < n && !shown; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      shown = std::string(name).rfind(title, 0) == 0;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return shown;
}

/// Starts a program, waits until its window is shown, then ends it with SIGTERM and reaps it.
/// Returns the milliseconds from the start to the shown window.
double time_to_window(Display* d, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      bool search_path, const std::string& title) {
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, search_path);
  double elapsed = -1;
  while (elapsed < 0) {
    if (window_shown(d, title)) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) fail(argv[0] + " ended before its window was shown");
    if (Clock::now() - start > std::chrono::duration<double>(kRunLimitS)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      fail(argv[0] + " showed no window named \"" + title + "\"");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The next run must not find this one's window.
  const auto gone_by = Clock::now() + std::chrono::seconds(10);
  while (window_shown(d, title) && Clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      runs = 2;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: start_time [--runs N] [--smoke]\n");
      return 2;
    }
  }

  const PrivateDisplay xvfb;
  Display* d = XOpenDisplay(xvfb.display().c_str());
  if (d == nullptr) fail("cannot open display " + xvfb.display());
  XSetErrorHandler(ignore_x_error);

  // One private home for all runs: the first start unpacks into its cache, the timed ones find it warm.
  std::string tmpl = (fs::temp_directory_path() / "start_time-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make a temporary folder");
  const fs::path tmp = tmpl;
  const fs::path home = tmp / "home";
  fs::create_directories(home / ".cache");
  fs::create_directories(home / ".config");
  // A copy of the launcher, so that the settings it keeps beside itself stay out of the build tree.
  const fs::path launcher = tmp / "bin" / "Keyspark";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(KEYSPARK_LAUNCHER, launcher);
  const fs::path script = tmp / "text.tcl";
  std::ofstream(script) << "wm title . {" << kWishTitle << "}\npack [text .t]\n";

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (const auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["DISPLAY"] = xvfb.display();
  vars["HOME"] = home.string();
  vars["XDG_CACHE_HOME"] = (home / ".cache").string();
  vars["XDG_CONFIG_HOME"] = (home / ".config").string();
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);

  const std::vector<std::string> keyspark = {launcher.string()};
  const std::vector<std::string> wish = {"wish", script.string()};
  // Unpacks the cache and warms the file cache for both.
  time_to_window(d, keyspark, env, false, kKeysparkTitle);
  time_to_window(d, wish, env, true, kWishTitle);

  std::vector<double> start_ms, wish_ms;
  for (int i = 0; i < runs; ++i) {
    start_ms.push_back(time_to_window(d, keyspark, env, false, kKeysparkTitle));
    wish_ms.push_back(time_to_window(d, wish, env, true, kWishTitle));
    std::printf("run %d: start_ms=%.1f wish_ms=%.1f\n", i + 1, start_ms.back(), wish_ms.back());
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(tmp, ec);

  const double s = median(start_ms), w = median(wish_ms);
  std::printf("start_ms=%.1f wish_ms=%.1f ratio=%.2f\n", s, w, s / w);
  return 0;
}
