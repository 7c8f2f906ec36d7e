// Key latency of the send-text editor through the whole X path, idle processor load and memory of
// the real main window, on a private Xvfb.
//
//   ui_latency [--smoke] [--keys N] [--idle-seconds S] [--keying-seconds S] [--dialogs N]
//
// A second thread with its own X connection presses letter keys through XTest and measures from
// just before the press until the character is in the keyer's buffer, with 0, 1 000 and 10 000
// characters of unsent text already in the editor. The setting "port" is empty, so nothing is
// sent and the text only grows. The main thread runs the Tk event loop the way the program does.
// Then the keyer keys at 400 LPM into a timed port with 10 000 characters pending, first while
// nobody touches the editor, then while it is typed into, deleted from and pasted into at the end
// of the pending text; each element and gap is measured against its ideal length.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "filler_text.h"
#include "base/thread_event.h"
#include "keying/keyer_clock.h"
#include "keying/tx_event.h"
#include "settings/settings_store.h"
#include "ui/keyspark_app.h"
#include "ui/private_display.h"
#include "ui/setup_dialog.h"
#include "ui/tk.h"

// Last: Xlib defines macros (Status, True, None) that would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

using namespace keyspark;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// A fresh folder for the settings file, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "keyspark-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// What the event loop on the main thread and the measuring thread tell each other.
struct Loop {
  tk::Interp* tk = nullptr;
  Tcl_ThreadId main{};
  std::atomic<bool> done{false};
  std::atomic<bool> idle_reached{false};
  /// When Tk dispatched the last key press to the editor; 0 until it did.
  std::atomic<double> key_seen{0.0};
};

/// An event the measuring thread queues for the main thread. The header must come first: Tcl
/// frees the whole block through it.
struct LoopEvent {
  Tcl_Event header;
  Loop* loop;
  bool want_idle;
};

int on_loop_event(Tcl_Event* ev, int /*flags*/) {
  auto* e = reinterpret_cast<LoopEvent*>(ev);
  Loop* loop = e->loop;
  // An idle callback runs once no event, timer or earlier idle callback (redisplay) is left.
  if (e->want_idle) loop->tk->after_idle([loop] { loop->idle_reached = true; });
  return 1;
}

/// Wakes the main thread from the measuring thread; with `want_idle`, asks to hear when it is idle.
void post_to_main(Loop& loop, bool want_idle) {
  auto* e = reinterpret_cast<LoopEvent*>(Tcl_Alloc(sizeof(LoopEvent)));
  e->header.proc = on_loop_event;
  e->header.nextPtr = nullptr;
  e->loop = &loop;
  e->want_idle = want_idle;
  Tcl_ThreadQueueEvent(loop.main, &e->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(loop.main);
}

/// Waits until the main thread has nothing left to do; false after two seconds.
bool wait_idle(Loop& loop) {
  loop.idle_reached = false;
  post_to_main(loop, true);
  const double end = now_s() + 2.0;
  while (!loop.idle_reached.load()) {
    if (now_s() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

/// Runs the Tk event loop exactly as the program's main loop does (a blocking wait; a polling
/// wait would cost a round trip to Tcl's notifier thread each time), until `stop` says so. The
/// wait ends at least every 10 ms, on the window's poll timer.
template <class Stop>
void run_loop(Stop stop) {
  while (!stop()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void run_for(double seconds) {
  const double end = now_s() + seconds;
  run_loop([end] { return now_s() >= end; });
}

using keyspark::bench::filler;

struct KeyRun {
  std::vector<double> us;
  /// The same split at Tk's dispatch of the press: X server and event loop, then the editor's handler.
  std::vector<double> deliver_us, handle_us;
  int lost = 0;
  int busy = 0;  ///< keys pressed although the main thread did not go idle within 2 s
};

/// Presses `count` letter keys one after another and times each into the keyer's buffer. Keys
/// come at a typist's irregular pace, and each only once the main thread is idle, so that no key
/// queues behind the previous one's work.
void press_keys(Display* dpy, const std::vector<KeyCode>& codes, Keyer& keyer, Loop& loop, int count, KeyRun& out,
                std::size_t grows_by = 1) {
  // Short sleeps of the polling loop would otherwise be stretched by the default 50 µs slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::uint32_t seed = 4242;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + (seed >> 8) % 15000));
    if (!wait_idle(loop)) ++out.busy;

    const std::size_t before = keyer.pending();
    const KeyCode code = codes[static_cast<std::size_t>(i) % codes.size()];
    loop.key_seen = 0.0;
    const double t0 = now_s();
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    // Until Tk dispatches the press, look only now and then: a tight loop here takes processor
    // time from the X server and the event loop on a small machine and slows what it measures.
    // Once the editor has the key, look closely; the end is taken to within a few microseconds.
    bool arrived = false;
    while (now_s() - t0 < 2.0) {
      if (keyer.pending() >= before + grows_by) {
        arrived = true;
        break;
      }
      const bool dispatched = loop.key_seen.load() != 0.0;
      std::this_thread::sleep_for(std::chrono::microseconds(dispatched ? 10 : 100));
    }
    const double t1 = now_s();
    if (arrived) {
      out.us.push_back((t1 - t0) * 1e6);
      const double seen = loop.key_seen.load();
      if (seen >= t0) {
        out.deliver_us.push_back((seen - t0) * 1e6);
        out.handle_us.push_back((t1 - seen) * 1e6);
      }
    } else {
      ++out.lost;
    }
  }
  loop.done = true;
  post_to_main(loop, false);
}

/// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

/// Bytes the allocator has handed out and not had back.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream in(line.substr(6));
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
  }
  return 0.0;
}

struct Options {
  int keys = 500;
  double idle_s = 10.0;
  int dialogs = 30;
  /// Each of the two keying phases, quiet and busy.
  double keying_s = 20.0;
};

/// Records each key switch with the time it happened; the transmit thread writes, the main
/// thread reads after the run.
class TimedPort : public SerialPort {
 public:
  // Room for every edge of a long run: growing the record on the transmit thread would be the
  // benchmark's own delay.
  TimedPort() { edges_.reserve(200000); }
  void set_rts(bool level) override {
    std::lock_guard<std::mutex> g(mu_);
    edges_.emplace_back(now_s(), level);
  }
  void set_dtr(bool) override {}
  void close() noexcept override {}
  std::vector<std::pair<double, bool>> edges() {
    std::lock_guard<std::mutex> g(mu_);
    return edges_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<double, bool>> edges_;
};

/// Each element and gap between `from` and `to` against its ideal length, a whole number of
/// units without Farnsworth spacing: the absolute errors in microseconds, sorted.
std::vector<double> interval_errors(const std::vector<std::pair<double, bool>>& edges, double unit, double from,
                                    double to) {
  std::vector<double> out;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    if (edges[i - 1].first < from || edges[i].first > to) continue;
    const double len = edges[i].first - edges[i - 1].first;
    out.push_back(std::fabs(len - std::round(len / unit) * unit) * 1e6);
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// How late the keyer's own way of waiting wakes on this machine with the window idle: a thread
/// prepared like the transmit thread waits for deadlines `unit` apart for `seconds`. The lateness
/// in microseconds, sorted. Keying can be no steadier than this.
std::vector<double> wake_floor(double unit, double seconds) {
  std::vector<double> late;
  std::thread t([&] {
    prepare_keyer_thread(true);
    SteadyKeyerClock clock;
    ThreadEvent never;
    double deadline = clock.now();
    const double end = deadline + seconds;
    while (deadline < end) {
      deadline += unit;
      for (double rem = deadline - clock.now(); rem > 0; rem = deadline - clock.now()) clock.pause(never, rem);
      late.push_back((clock.now() - deadline) * 1e6);
    }
  });
  t.join();
  std::sort(late.begin(), late.end());
  return late;
}

/// 60 characters once expanded with the QSO fields below.
constexpr std::string_view kMacro = "{CALL} DE N0CALL UR RST {RST} {RST} NAME {NAME} QTH VIENNA PSE KN ";

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      o.keys = 20;
      o.idle_s = 1.0;
      o.dialogs = 3;
      o.keying_s = 1.0;
    } else if (a == "--keying-seconds" && i + 1 < argc) {
      o.keying_s = std::max(0.5, std::atof(argv[++i]));
    } else if (a == "--keys" && i + 1 < argc) {
      o.keys = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      o.idle_s = std::max(0.1, std::atof(argv[++i]));
    } else if (a == "--dialogs" && i + 1 < argc) {
      o.dialogs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--keys N] [--idle-seconds S] [--keying-seconds S] [--dialogs N]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

int run(const Options& opt) {
  // Before any other Xlib call: two threads talk to X, each on its own connection.
  XInitThreads();
  PrivateDisplay xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  TempDir dir;
  nlohmann::ordered_json s = SettingsRecord().to_json();
  s["port"] = "";
  s["ptt_port"] = "";
  nlohmann::ordered_json macros = s["macros"];
  macros[0] = std::string(kMacro);
  s["macros"] = macros;
  const std::string cfg = dir.file(std::string(SETTINGS_FILE_NAME));
  if (const auto st = save_settings(cfg, SettingsRecord::from_json(s)); !st.ok()) throw std::runtime_error(st.error());

  auto created = tk::Interp::create("keyspark-bench");
  if (!created.ok()) throw std::runtime_error("Tk: " + created.error());
  std::unique_ptr<tk::Interp> root = std::move(created).value();
  int tcl_errors = 0;
  root->on_background_error([&tcl_errors](const std::string& m) {
    ++tcl_errors;
    std::fprintf(stderr, "Tcl error: %s\n", m.c_str());
  });
  AppOptions options;
  options.cfg_path = cfg;
  // The keying phases key into this port; nothing else is ever opened.
  auto timed_port = std::make_shared<TimedPort>();
  options.open_port = [timed_port](const std::string&, bool, bool) -> Result<std::shared_ptr<SerialPort>> {
    return std::shared_ptr<SerialPort>(timed_port);
  };
  options.list_ports = [] {
    return std::vector<PortInfo>{{"/dev/ttyUSB0", "FT232R USB UART"}, {"/dev/ttyUSB1", "CP2102 USB to UART"},
                                 {"/dev/ttyACM0", "USB CDC"}};
  };
  auto app = std::make_unique<KeysparkApp>(*root, options);
  tk::Interp& tk = *root;

  Loop loop;
  loop.tk = &tk;
  loop.main = Tcl_GetCurrentThread();
  const double map_end = now_s() + 5.0;
  while (tk({"winfo", "viewable", "."}).str() != "1" && now_s() < map_end) run_for(0.01);
  auto take_focus = [&] {
    tk({"focus", "-force", SendEditor::path});
    tk.update();
  };
  // A binding tag of our own ahead of the editor's sees each press just before the editor does.
  tk.def("::ksbench::seen", [&loop](auto) {
    loop.key_seen = now_s();
    return tk::Flow::go_on;
  });
  tk({"bind", "ksbench", "<KeyPress>", "::ksbench::seen"});
  tk({"bindtags", SendEditor::path, tk({"linsert", tk({"bindtags", SendEditor::path}), 0, "ksbench"})});
  take_focus();
  if (tk({"focus"}).str() != SendEditor::path) throw std::runtime_error("the editor did not get the focus");

  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  if (!dpy) throw std::runtime_error("cannot open " + xvfb.display());
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) throw std::runtime_error("the X server has no XTEST");
  std::vector<KeyCode> codes;
  for (KeySym k : {XK_k, XK_e, XK_y, XK_s, XK_p, XK_a, XK_r}) codes.push_back(XKeysymToKeycode(dpy, k));

  auto measure = [&](int count, KeyRun& out, const std::vector<KeyCode>& keys, std::size_t grows_by) {
    loop.done = false;
    std::thread t(press_keys, dpy, std::cref(keys), std::ref(app->core().keyer()), std::ref(loop), count, std::ref(out),
                  grows_by);
    run_loop([&loop] { return loop.done.load(); });
    t.join();
  };

  // First-time paths (glyph caches, code pages) are not what an operator waits for at each key.
  KeyRun warm;
  measure(5, warm, codes, 1);
  if (warm.us.empty()) throw std::runtime_error("no key reached the editor; is the focus on it?");

  struct Level {
    std::size_t chars;
    KeyRun run;
    std::size_t pending_after = 0;
  };
  std::vector<Level> levels = {{0, {}}, {1000, {}}, {10000, {}}, {1000000, {}}};
  double paste_1m_ms = 0.0;
  for (Level& lv : levels) {
    app->clear();
    if (lv.chars > 0) {
      // A paste once the operator has said yes: the same insert, then until the window is drawn.
      const std::string text = filler(lv.chars);
      const double p0 = now_s();
      app->append_text(text);
      tk({"update", "idletasks"});
      if (lv.chars == 1000000) paste_1m_ms = (now_s() - p0) * 1e3;
    }
    take_focus();
    run_for(0.3);
    measure(opt.keys, lv.run, codes, 1);
    lv.pending_after = app->core().keyer().pending();
  }

  // F1 with a macro of 60 characters once expanded, placeholders included, until all of it is in
  // the buffer.
  app->clear();
  app->qso_row().entry("call").set_value("DL1ABC");
  app->qso_row().entry("name").set_value("HANS");
  take_focus();
  run_for(0.3);
  const std::string expanded = app->expand(kMacro);
  KeyRun macro;
  const int macro_keys = std::max(5, opt.keys / 5);
  measure(macro_keys, macro, {XKeysymToKeycode(dpy, XK_F1)}, expanded.size());

  // The setup dialog: from the button's command until the dialog is on the screen, then closed
  // again. The port list is a fixed one: the real enumeration would probe this machine's console.
  // Memory is read after the first few openings, once fonts, images and Tcl's caches are warm, so
  // what remains is what each opening keeps.
  std::vector<double> setup_ms;
  setup_ms.reserve(static_cast<std::size_t>(opt.dialogs));  // the bench's own growth is not the dialog's
  // Tk's caches take a few dozen openings to fill.
  const int kWarmDialogs = std::min(50, opt.dialogs / 2);
  std::size_t heap_warm = 0, heap_end = 0;
  double rss_warm = 0, rss_end = 0;
  for (int i = 0; i < opt.dialogs; ++i) {
    if (i == kWarmDialogs) {
      heap_warm = heap_bytes();
      rss_warm = rss_mb();
    }
    const double t0 = now_s();
    app->open_setup();
    const double end = t0 + 5.0;
    auto viewable = [&tk] {
      const std::optional<tk::Obj> v = tk.ignoring_errors({"winfo", "viewable", SetupDialog::path});
      return v && v->str() == "1";
    };
    while (!viewable() && now_s() < end) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    setup_ms.push_back((now_s() - t0) * 1e3);
    app->setup_dialog()->close();
    run_for(0.05);
  }
  heap_end = heap_bytes();
  rss_end = rss_mb();
  const int measured_dialogs = opt.dialogs - kWarmDialogs;
  std::sort(setup_ms.begin(), setup_ms.end());
  app->clear();

  // Idle: the text of the last level stays, the 10 ms poll runs, nobody types.
  run_for(0.5);
  clockid_t keyer_clock{};
  const bool have_keyer_clock = pthread_getcpuclockid(app->core().keyer().thread_handle(), &keyer_clock) == 0;
  const double p0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID), m0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
  const double k0 = have_keyer_clock ? cpu_s(keyer_clock) : 0.0;
  const double w0 = now_s();
  run_for(opt.idle_s);
  const double wall = now_s() - w0;
  const double idle_pct = 100.0 * (cpu_s(CLOCK_PROCESS_CPUTIME_ID) - p0) / wall;
  const double idle_main_pct = 100.0 * (cpu_s(CLOCK_THREAD_CPUTIME_ID) - m0) / wall;
  const double idle_keyer_pct = have_keyer_clock ? 100.0 * (cpu_s(keyer_clock) - k0) / wall : 0.0;
  const double rss = rss_mb();

  // Keying while the editor is edited: 400 LPM with 10 000 characters pending, first quiet, then
  // with typing, deleting and pasting at the end of the pending text.
  app->change_settings([](SettingsRecord& r) {
    r.set(setting::PORT, "/dev/ttyBENCH0");
    r.set(setting::PTT_PORT, "");
    r.set(setting::LPM, 400);
    r.set(setting::FARNSWORTH_WPM, 0);
  });
  app->apply_operating();
  bool ports_ready = false;
  app->apply_ports(true, [&ports_ready](bool) { ports_ready = true; });
  run_loop([&ports_ready] { return ports_ready; });
  app->clear();
  app->append_text(filler(10000));
  const double unit = app->core().keyer().timing().unit;
  run_for(1.0);  // past the PTT lead and the first characters
  const double quiet0 = now_s();
  run_for(opt.keying_s);
  const double busy0 = now_s();
  int edits = 0;
  while (now_s() < busy0 + opt.keying_s) {
    tk({SendEditor::path, "mark", "set", "insert", "end-1c"});
    switch (edits++ % 3) {
      case 0: app->editor().insert_text("E"); break;
      case 1: app->editor().backspace(); break;
      default: app->append_text(filler(100)); break;
    }
    run_for(0.01);
  }
  const double busy1 = now_s();
  const std::vector<std::pair<double, bool>> keyed = timed_port->edges();
  app->clear();
  const std::vector<double> quiet = interval_errors(keyed, unit, quiet0, busy0);
  const std::vector<double> busy_err = interval_errors(keyed, unit, busy0, busy1);
  const double quiet_p99 = percentile(quiet, 99), busy_p99 = percentile(busy_err, 99);
  const std::vector<double> floor = wake_floor(unit, opt.keying_s);

  std::vector<double> all;
  int lost = 0, busy = 0;
  std::printf("ui_latency: %d keys per level on %s, key press to keyer buffer (µs)\n", opt.keys,
              xvfb.display().c_str());
  std::printf("%8s %5s | %7s %7s %7s %7s | %7s %7s | %7s %7s | %5s %8s\n", "pending", "keys", "p50", "p90", "p99",
              "max", "xp50", "xp99", "hp50", "hp99", "lost", "pend.end");
  for (Level& lv : levels) {
    auto sorted = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    const std::vector<double> v = sorted(lv.run.us), x = sorted(lv.run.deliver_us), h = sorted(lv.run.handle_us);
    all.insert(all.end(), v.begin(), v.end());
    lost += lv.run.lost;
    busy += lv.run.busy;
    std::printf("%8zu %5zu | %7.0f %7.0f %7.0f %7.0f | %7.0f %7.0f | %7.0f %7.0f | %5d %8zu\n", lv.chars, v.size(),
                percentile(v, 50), percentile(v, 90), percentile(v, 99), v.empty() ? 0.0 : v.back(), percentile(x, 50),
                percentile(x, 99), percentile(h, 50), percentile(h, 99), lv.run.lost, lv.pending_after);
  }
  std::printf("(µs; x: press until Tk hands the key to the editor, h: from there until it is in the buffer)\n");
  std::sort(all.begin(), all.end());
  std::vector<double> v10k = levels[2].run.us;
  std::sort(v10k.begin(), v10k.end());
  std::printf("idle %.1f s: process %.2f %% (main thread %.2f %%, keyer thread %.2f %%, others %.2f %%)\n", wall,
              idle_pct, idle_main_pct, idle_keyer_pct, idle_pct - idle_main_pct - idle_keyer_pct);
  std::printf("resident set: %.1f MB\n", rss);
  std::printf("append of 1 000 000 characters until drawn: %.0f ms\n", paste_1m_ms);
  std::printf("keying at 400 LPM, 10 000 pending, per interval (µs): quiet %zu intervals p99 %.0f max %.0f; "
              "busy (%d edits) %zu intervals p99 %.0f max %.0f; busy/quiet p99 %.2f\n",
              quiet.size(), quiet_p99, quiet.empty() ? 0.0 : quiet.back(), edits, busy_err.size(), busy_p99,
              busy_err.empty() ? 0.0 : busy_err.back(), quiet_p99 > 0 ? busy_p99 / quiet_p99 : 0.0);
  std::printf("the keyer's wait alone on this machine, window idle, %zu deadlines (µs late): p50 %.0f p99 %.0f max %.0f\n",
              floor.size(), percentile(floor, 50), percentile(floor, 99), floor.empty() ? 0.0 : floor.back());
  if (lost > 0) std::printf("keys lost (no character within 2 s): %d\n", lost);
  if (busy > 0) std::printf("keys pressed while the window was still busy after 2 s: %d\n", busy);
  if (tcl_errors > 0) std::printf("Tcl background errors: %d\n", tcl_errors);

  XCloseDisplay(dpy);
  app.reset();
  root.reset();
  std::vector<double> m = macro.us;
  std::sort(m.begin(), m.end());
  std::printf("F1, %zu-character macro: %zu presses, p50 %.0f µs, p99 %.0f µs, max %.0f µs, lost %d\n",
              expanded.size(), m.size(), percentile(m, 50), percentile(m, 99), m.empty() ? 0.0 : m.back(), macro.lost);
  std::printf("setup dialog open until mapped: %zu times, p50 %.1f ms, max %.1f ms\n", setup_ms.size(),
              percentile(setup_ms, 50), setup_ms.empty() ? 0.0 : setup_ms.back());
  if (measured_dialogs > 0) {
    // glibc's per-thread cache holds freed blocks that count as in use here, a few kB in all: for
    // this figure alone, run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0.
    std::printf("setup dialog memory kept per opening (after %d warm-up openings, over %d): heap %+.0f bytes, "
                "resident %+.2f kB\n",
                kWarmDialogs, measured_dialogs,
                (static_cast<double>(heap_end) - static_cast<double>(heap_warm)) / measured_dialogs,
                (rss_end - rss_warm) * 1024.0 / measured_dialogs);
  }
  std::printf(
      "keys=%zu p50_us=%.0f p99_us=%.0f p99_10k_us=%.0f idle_cpu_pct=%.2f rss_mb=%.1f macro_p99_us=%.0f "
      "setup_p50_ms=%.1f setup_max_ms=%.1f\n",
      all.size(), percentile(all, 50), percentile(all, 99), percentile(v10k, 99), idle_pct, rss, percentile(m, 99),
      percentile(setup_ms, 50), setup_ms.empty() ? 0.0 : setup_ms.back());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {

  const Options opt = parse(argc, argv);
  try {
    return run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ui_latency: %s\n", e.what());
    return 1;
  }
}
