// How fast SIGINT, SIGTERM and SIGHUP put the key up and end the program, with the window idle and
// with it busy on a long pending text, on a private Xvfb.
//
//   signal_stop [--smoke] [--signals N] [--busy-chars N]
//
// Each signal goes to a process of its own: this program started again as a child, which runs the
// main window exactly as the program does (run_main_window) with its ports replaced by a double
// that writes every line switch, timed on the system's monotonic clock, to memory shared with the
// parent. The parent waits until the key is down, sends the signal, and measures from just before
// the kill() until the key line is up (and PTT off) for good, until the window began its orderly
// close (its first port closed), and until the process has ended. Then it checks that the setting
// changed last before the signal is in the settings file: the child changes one every 200 ms, so
// a delayed save is always waiting and only the close can have written it.
//
// Half of the signals find the window idle, keying a short text. The other half find it busy: once
// the key is down, the window pastes a long text (1 MB by default) at the end of the pending
// text, and the signal comes while the GUI thread is inside that paste; the close then has 1 MB
// pending to throw away. A child that has not ended 5 s after its signal is killed, as the
// launcher does.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "filler_text.h"
#include "lifecycle.h"
#include "settings/settings_store.h"
#include "ui/keyspark_app.h"
#include "ui/private_display.h"
#include "ui/tk.h"

extern char** environ;

using namespace keyspark;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr const char* kKeyPort = "/dev/ttyBENCH0";  // never opened: the child's opener is a double
constexpr const char* kPttPort = "/dev/ttyBENCH1";
constexpr double kKillAfter = 5.0;  // the launcher's grace before SIGKILL

/// The memory parent and child share: written by the child's threads, read by the parent.
struct Shared {
  struct Edge {
    double t;
    int line;  // 0 key, 1 PTT
    int level;
  };
  static constexpr unsigned kEdges = 8192;

  std::atomic<int> ready{0};
  std::atomic<int> wx{0};  ///< the number in the setting changed last
  std::atomic<int> key_down{0};
  std::atomic<int> pasting{0};         ///< the GUI thread is inside the long paste
  std::atomic<double> paste_end{0.0};  ///< when it came out of it
  std::atomic<double> signal_at{1e300};  ///< switches from then on are recorded
  std::atomic<double> closed_at{0.0};    ///< first port close after the signal
  std::atomic<unsigned> count{0};
  Edge edges[kEdges];
};
static_assert(std::atomic<double>::is_always_lock_free, "shared between processes");

/// The memory of `path`, shared with any process that maps the same file.
Shared* map_shared(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  if (create && ftruncate(fd, sizeof(Shared)) != 0) throw std::runtime_error("ftruncate failed");
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
  return create ? new (mem) Shared() : static_cast<Shared*>(mem);
}

/// A serial port double: key (RTS of the keying port) and PTT (DTR of the PTT port) switches go to
/// the shared memory with their time.
class SharedPort : public SerialPort {
 public:
  SharedPort(Shared& shared, bool ptt) : shared_(shared), ptt_(ptt) {}
  void set_rts(bool level) override {
    if (!ptt_) record(level);
  }
  void set_dtr(bool level) override {
    if (ptt_) record(level);
  }
  void close() noexcept override {
    const double t = now_s();
    double none = 0.0;
    if (t >= shared_.signal_at) shared_.closed_at.compare_exchange_strong(none, t);
  }

 private:
  void record(bool level) {
    const double t = now_s();
    if (!ptt_) shared_.key_down = level ? 1 : 0;
    if (t < shared_.signal_at) return;
    const unsigned i = shared_.count.fetch_add(1);
    if (i < Shared::kEdges) shared_.edges[i] = {t, ptt_ ? 1 : 0, level ? 1 : 0};
  }
  Shared& shared_;
  bool ptt_;
};

using keyspark::bench::filler;

// ---- the child: the main window as the program runs it ----

int child(const std::string& dir, std::size_t paste_chars) {
  Shared* shared = map_shared(dir + "/shared", false);
  auto created = tk::Interp::create(std::string(APP_NAME));
  if (!created.ok()) {
    std::fprintf(stderr, "signal_stop child: Tk: %s\n", created.error().c_str());
    return 1;
  }
  tk::Interp& root = **created;
  AppOptions options;
  options.cfg_path = dir + "/" + std::string(SETTINGS_FILE_NAME);
  options.open_port = [shared](const std::string& name, bool, bool) -> Result<std::shared_ptr<SerialPort>> {
    if (name != kKeyPort && name != kPttPort) return Failure{"not a benchmark port: " + name};
    return std::shared_ptr<SerialPort>(std::make_shared<SharedPort>(*shared, name == std::string(kPttPort)));
  };
  options.list_ports = [] { return std::vector<PortInfo>{}; };
  std::function<void()> change, paste_when_keyed;
  const std::string long_text = filler(paste_chars);
  run_main_window(root, std::move(options), [&](KeysparkApp& app) {
    // Always a delayed save waiting: each change moves it on by its 800 ms.
    change = [&root, &change, window = &app, shared] {
      const int n = shared->wx + 1;
      window->change_settings([n](SettingsRecord& r) { r.set(setting::MY_WX, "WX " + std::to_string(n)); });
      shared->wx = n;
      root.after(200, change);
    };
    change();
    app.append_text(filler(40));
    // Busy: the operator pastes a long text while the key is down.
    paste_when_keyed = [&root, &paste_when_keyed, &long_text, window = &app, shared] {
      if (!shared->key_down) {
        root.after(1, paste_when_keyed);
        return;
      }
      shared->pasting = 1;
      window->append_text(long_text);
      shared->paste_end = now_s();
      shared->pasting = 0;
    };
    if (paste_chars > 0) root.after(1, paste_when_keyed);
    shared->ready = 1;
  });
  return 0;
}

// ---- the parent ----

struct Trial {
  bool busy = false;
  int sig = 0;
  double key_up_ms = -1;  ///< -1: never up for good
  double ptt_off_ms = -1;
  double close_ms = -1;  ///< until the window's close closed a port; -1: it never did
  double end_ms = -1;
  double busy_left_ms = 0;  ///< how long the GUI thread stayed in the paste after the signal
  bool key_was_down = false;
  bool killed = false;
  bool saved = false;
  int keyed_after = 0;  ///< key-downs or PTT-ons after the signal
};

/// From the signal until `line` was switched off for the last time with nothing switched on after
/// it, in ms; -1 if it was on at the end.
double release_ms(const Shared& s, int line, double t_sig, int& on_after) {
  // Threads record concurrently: in time order first.
  std::vector<Shared::Edge> edges(s.edges, s.edges + std::min(s.count.load(), Shared::kEdges));
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  double up = -1;
  for (const Shared::Edge& e : edges) {
    if (e.line != line) continue;
    if (e.level) {
      ++on_after;
      up = -1;
    } else if (up < 0) {
      up = (e.t - t_sig) * 1e3;
    }
  }
  return up;
}

std::string self_exe() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe");
  return p.string();
}

Trial run_trial(const std::string& exe, bool busy, std::size_t busy_chars, int sig) {
  Trial t;
  t.busy = busy;
  t.sig = sig;
  std::string tmpl = (std::filesystem::temp_directory_path() / "keyspark-sigbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};

  nlohmann::ordered_json s = SettingsRecord().to_json();
  s["port"] = kKeyPort;
  s["ptt_port"] = kPttPort;
  s["lpm"] = 40;
  const std::string cfg = dir + "/" + std::string(SETTINGS_FILE_NAME);
  if (const auto st = save_settings(cfg, SettingsRecord::from_json(s)); !st.ok()) throw std::runtime_error(st.error());
  Shared* shared = map_shared(dir + "/shared", true);
  struct Unmap {
    Shared* s;
    ~Unmap() { munmap(s, sizeof(Shared)); }
  } unmap{shared};

  const std::string chars = std::to_string(busy ? busy_chars : std::size_t{0});
  const char* argv[] = {exe.c_str(), "--child", dir.c_str(), chars.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("cannot start the child");

  auto ended = [pid](int& status) { return waitpid(pid, &status, WNOHANG) == pid; };
  int status = 0;
  // Until the window is up with its text and the key is down.
  const double start_end = now_s() + 120;
  bool exited = false;
  auto due = [&] { return shared->ready && shared->key_down && (!busy || shared->pasting); };
  while (!due()) {
    if ((exited = ended(status)) || now_s() > start_end) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (exited || !due()) {
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    throw std::runtime_error("the child did not start keying");
  }

  const int wx = shared->wx;  // a change at the very moment of the signal may or may not be saved
  t.key_was_down = shared->key_down;
  const double t_sig = now_s();
  shared->signal_at = t_sig;
  kill(pid, sig);
  double kill_at = t_sig + kKillAfter;
  for (;;) {
    if (ended(status)) break;
    if (!t.killed && now_s() > kill_at) {
      kill(pid, SIGKILL);
      t.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  t.end_ms = (now_s() - t_sig) * 1e3;
  t.key_up_ms = release_ms(*shared, 0, t_sig, t.keyed_after);
  t.ptt_off_ms = release_ms(*shared, 1, t_sig, t.keyed_after);
  if (const double c = shared->closed_at; c > 0) t.close_ms = (c - t_sig) * 1e3;
  if (busy) t.busy_left_ms = std::max(0.0, shared->paste_end - t_sig) * 1e3;
  const std::string saved_wx = load_settings(cfg).record.get(setting::MY_WX);
  t.saved = !t.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            (saved_wx == "WX " + std::to_string(wx) || saved_wx == "WX " + std::to_string(shared->wx.load()));
  return t;
}

/// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

const char* sig_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

struct Options {
  int signals = 50;
  std::size_t busy_chars = 1'000'000;
};

void report(const char* what, const std::vector<Trial>& trials, bool busy) {
  std::vector<double> key, ptt, close, end, busy_left;
  int n = 0, saved = 0, killed = 0, never_up = 0, keyed_after = 0, no_close = 0, key_down = 0;
  for (const Trial& t : trials) {
    if (t.busy != busy) continue;
    ++n;
    saved += t.saved;
    killed += t.killed;
    keyed_after += t.keyed_after;
    key_down += t.key_was_down;
    busy_left.push_back(t.busy_left_ms);
    if (t.key_up_ms < 0 || t.ptt_off_ms < 0) ++never_up;
    if (t.key_up_ms >= 0) key.push_back(t.key_up_ms);
    if (t.ptt_off_ms >= 0) ptt.push_back(t.ptt_off_ms);
    if (t.close_ms >= 0) {
      close.push_back(t.close_ms);
    } else {
      ++no_close;
    }
    end.push_back(t.end_ms);
  }
  for (auto* v : {&key, &ptt, &close, &end, &busy_left}) std::sort(v->begin(), v->end());
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-26s p50 %8.2f  p99 %8.2f  max %8.2f\n", name, percentile(v, 50), percentile(v, 99),
                v.empty() ? 0.0 : v.back());
  };
  std::printf("%s: %d signals, %d with the key down\n", what, n, key_down);
  if (busy) row("GUI still pasting (ms)", busy_left);
  row("key up (ms)", key);
  row("PTT off (ms)", ptt);
  row("window's close began (ms)", close);
  row("process ended (ms)", end);
  std::printf("  settings saved %d/%d, killed after %.0f s %d, lines left on %d, switched on after the signal %d, "
              "no close %d\n",
              saved, n, kKillAfter, killed, never_up, keyed_after, no_close);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      o.signals = 3;
      o.busy_chars = 100'000;
    } else if (a == "--signals" && i + 1 < argc) {
      o.signals = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--busy-chars" && i + 1 < argc) {
      o.busy_chars = static_cast<std::size_t>(std::max(1L, std::atol(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--signals N] [--busy-chars N]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

int run(const Options& opt) {
  // Between reading the clock and kill() the parent must not be preempted by the child's busy
  // window on a small machine: that time would count as the child's. Below the child's watcher
  // and keyer, and where permitted only; the children start with the normal policy.
  sched_param sp{};
  sp.sched_priority = 5;
  sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
  PrivateDisplay xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  const std::string exe = self_exe();
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  std::vector<Trial> trials;
  for (int i = 0; i < opt.signals; ++i) {
    // Idle and busy alternate, and each meets every signal.
    const bool busy = i % 2 == 1;
    const int sig = kSignals[(i / 2) % 3];
    trials.push_back(run_trial(exe, busy, opt.busy_chars, sig));
    const Trial& t = trials.back();
    std::printf("%2d %-4s %-7s key up %6.2f ms  PTT off %6.2f ms  GUI busy for %7.2f ms  close began %8.2f ms  "
                "ended %8.2f ms%s%s\n",
                i, busy ? "busy" : "idle", sig_name(sig), t.key_up_ms, t.ptt_off_ms, t.busy_left_ms, t.close_ms,
                t.end_ms, t.saved ? "" : "  NOT SAVED", t.killed ? "  KILLED" : "");
    std::fflush(stdout);
  }
  std::printf("signal_stop on %s; busy: a paste of %zu characters under way\n", xvfb.display().c_str(),
              opt.busy_chars);
  report("idle", trials, false);
  report("busy", trials, true);
  std::vector<double> key, end;
  for (const Trial& t : trials) {
    key.push_back(t.key_up_ms < 0 ? 1e9 : std::max(t.key_up_ms, t.ptt_off_ms));
    end.push_back(t.end_ms);
  }
  std::sort(key.begin(), key.end());
  std::sort(end.begin(), end.end());
  int saved = 0;
  for (const Trial& t : trials) saved += t.saved;
  std::printf("signals=%zu lines_up_p50_ms=%.2f lines_up_p99_ms=%.2f lines_up_max_ms=%.2f end_p50_ms=%.1f "
              "end_max_ms=%.1f saved=%d\n",
              trials.size(), percentile(key, 50), percentile(key, 99), key.back(), percentile(end, 50), end.back(),
              saved);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
      return child(argv[2], static_cast<std::size_t>(std::atol(argv[3])));
    // Started in the background by a non-interactive shell, this process and its children would
    // ignore SIGINT, and the program rightly keeps a signal ignored at its start: the children
    // are to hear all three.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signal_stop: %s\n", e.what());
    return 1;
  }
}
