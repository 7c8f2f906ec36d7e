// The program's start and end as a user meets them: real processes on the test display, real
// settings files beside a copy of the program, and the clean-up of other versions on real folders.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle.h"
#include "settings/settings_store.h"
#include "settings/test_support.h"
#include "test_process.h"
#include "ui/app_fixture.h"
#include "ui/keyspark_app.h"
#include "ui/ui_test_env.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using testing::AsUnprivileged;
using testing::Process;
using testing::ProcessResult;
using testing::ProcessSpec;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The variables every started program gets: nothing of the tester's own settings or launcher, and
/// leak reports that know what Tk keeps for the life of the process.
Env base_env(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", (home.path() / "config").string()},
          {"XDG_CACHE_HOME", (home.path() / "cache").string()},
          {"ZEPHIX_ONEFILE_DIRECTORY", std::nullopt},
          {"ZEPHIX_ONEFILE_PARENT", std::nullopt},
          {"ZEPHIX_ORIGINAL_ARGV0", std::nullopt},
          {"LSAN_OPTIONS", std::string("suppressions=") + KEYSPARK_LSAN_SUPP + ":print_suppressions=0"}};
}

ProcessSpec spec_for(const fs::path& program, const Env& env, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = program.string();
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = env;
  return spec;
}

/// A copy of the built program at `where`, so that its settings file lives beside it.
fs::path copy_program(const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::copy_file(KEYSPARK_PROGRAM, where);
  return where;
}

/// Whether the process has ended, without collecting it (Process::wait does that).
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

/// A display name with no server behind it.
std::string absent_display() {
  for (int n = 917;; ++n) {
    const std::string number = std::to_string(n);
    std::error_code ec;
    if (!fs::exists("/tmp/.X11-unix/X" + number, ec) && !fs::exists("/tmp/.X" + number + "-lock", ec)) return ":" + number;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---- the version switch and the missing display ----

TEST(ProgramStart, VersionPrintsTheVersionAndOpensNoWindow) {
  TempDir home;
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no display at all: no window can have been tried", std::nullopt, {"--version"}},
      {"with a display", display, {"--version"}},
      {"anywhere among the arguments", std::nullopt, {"--geometry", "--version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = base_env(home);
    env.push_back({"DISPLAY", c.display});
    const ProcessResult r = testing::run_process(spec_for(KEYSPARK_PROGRAM, env, c.args));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1.7.5\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(home.path() / "config")) << "--version touches no settings";
}

TEST(ProgramStart, WithoutADisplayOneClearMessageAndNoStackTrace) {
  TempDir home;
  const std::optional<std::string> displays[] = {std::nullopt, std::string(""), absent_display()};
  for (const auto& display : displays) {
    SCOPED_TRACE("DISPLAY=" + display.value_or("(unset)"));
    Env env = base_env(home);
    env.push_back({"DISPLAY", display});
    const ProcessResult r = testing::run_process(spec_for(KEYSPARK_PROGRAM, env));
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("Keyspark needs a graphical display and could not open one (")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Start it from a desktop session, or set DISPLAY, for example: DISPLAY=:0 "))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(KEYSPARK_PROGRAM)) << "names the program as started: " << lines[1];
    for (const char* trace : {"while executing", "invoked from within", "errorInfo"})
      EXPECT_EQ(r.err.find(trace), std::string::npos) << trace;
  }
}

// ---- the running program, seen and typed into through the X server, as a person does ----

/// The tester's own connection to the test display: finds the program's main window, gives it the
/// keyboard focus, presses keys with XTest, and reads the PRIMARY selection.
class XClient {
 public:
  XClient() : d_(XOpenDisplay(nullptr)) {
    if (d_ != nullptr) {
      own_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(d_, own_, PropertyChangeMask);
    }
  }
  ~XClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return d_ != nullptr; }

  /// The program's viewable main window (its title begins with the program's name), or 0.
  ::Window main_window() {
    XSync(d_, False);
    ::Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) return 0;
    ::Window found = 0;
    const std::string prefix = std::string(APP_NAME) + " " + std::string(VERSION);
    for (unsigned i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, children[i], &name) && name != nullptr) {
        XWindowAttributes a{};
        if (std::string(name).starts_with(prefix) && XGetWindowAttributes(d_, children[i], &a) &&
            a.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  void focus(::Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void tap(KeySym sym, bool shift = false) {
    if (shift) key(XK_Shift_L, true);
    key(sym, true);
    key(sym, false);
    if (shift) key(XK_Shift_L, false);
    XSync(d_, False);
  }
  /// The text of the PRIMARY selection; nullopt if no answer came within `timeout` seconds.
  std::optional<std::string> primary(double timeout = 30) {
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False), into = XInternAtom(d_, "KS_TEST_SEL", False);
    XConvertSelection(d_, XA_PRIMARY, utf8, into, own_, CurrentTime);
    XFlush(d_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != SelectionNotify || e.xselection.requestor != own_) continue;
        if (e.xselection.property == 0) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(d_, own_, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == 0 && data != nullptr) {
          text.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  void key(KeySym sym, bool down) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, 0); }

  Display* d_;
  ::Window own_ = 0;
};

/// Polls `done` every 20 ms until it is true or `timeout` seconds have passed.
template <class Done>
bool wait_until(Done done, double timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()); }

  /// Waits until the program's main window is viewable: empty then, else what went wrong.
  std::string wait_for_window(Process& p, double timeout = 60) {
    const bool up = wait_until([&] { return ended(p.pid()) || x.main_window() != 0; }, timeout);
    if (up && !ended(p.pid())) return "";
    const ProcessResult r = p.wait(std::chrono::seconds(1));
    return "no window; exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
           ", output: " + r.out + r.err;
  }
  /// Gives the program the keyboard; its editor has the focus inside it from the start.
  void focus_program() {
    const ::Window w = x.main_window();
    ASSERT_NE(w, 0u);
    x.focus(w);
  }
  /// Selects the editor's line (Shift+Home) and reads it back through the selection, which also
  /// proves that every key pressed before has been handled.
  std::string editor_line() {
    x.tap(XK_Home, true);
    // No owner until the program has handled Shift+Home, and it handles it after the keys before it.
    std::optional<std::string> line;
    wait_until([&] { return (line = x.primary()).has_value(); }, 30);
    return line.value_or("(no selection)");
  }

  XClient x;
};
TEST_F(RunningProgram, NoOtherProgramOnTheDisplayCanRunCommandsInIt) {
  TempDir dir;
  const fs::path program = copy_program(dir.path() / "keyspark");
  Process p(spec_for(program, base_env(dir)));
  ASSERT_EQ(wait_for_window(p), "");
  // Tk's "send" would let any client of the display run Tcl in the program, so it is off.
  const auto tester = testing::make_root();
  ASSERT_TRUE(tester);
  const std::string interps = (*tester)({"winfo", "interps"}).str();
  EXPECT_EQ(interps.find(std::string(APP_NAME)), std::string::npos) << interps;
  try {
    (*tester)({"send", std::string(APP_NAME), "set", "::reached", "1"});
    ADD_FAILURE() << "send reached the program";
  } catch (const tk::TclError& e) {
    EXPECT_NE(std::string_view(e.what()).find("no application named"), std::string_view::npos) << e.what();
  }
  focus_program();
  x.tap(XK_q);
  EXPECT_EQ(editor_line(), "Q") << "still answering the user";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)).exit_code, 0);
}

/// Starts a process with `sig` ignored, as nohup or a shell's background job does.
std::unique_ptr<Process> start_ignoring(const ProcessSpec& spec, std::optional<int> sig) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sig) sigaction(*sig, &ignore, &old);
  auto p = std::make_unique<Process>(spec);
  if (sig) sigaction(*sig, &old, nullptr);
  return p;
}

TEST_F(RunningProgram, ATerminationSignalWhileSendingClosesInOrderAndSavesTheSettings) {
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path program = copy_program(dir.path() / "keyspark");
    const std::string cfg = dir.file("Keyspark.json");
    // Not in the program's own format, so that any save shows; slow, so that the text outlasts the test.
    const std::string original = R"({"port": ")" + std::string(SIM_PORT) +
                                 R"(", "lpm": 25, "geometry": "1000x500+40+50", "unknown": 1})";
    write_file(cfg, original);
    Process p(spec_for(program, base_env(dir)));
    ASSERT_EQ(wait_for_window(p), "");

    focus_program();
    for (KeySym k : {XK_t, XK_e, XK_s, XK_t, XK_space, XK_t, XK_e, XK_s, XK_t}) x.tap(k);
    // A change whose delayed save is still pending when the signal comes: only the close can save it.
    x.tap(XK_Prior);
    // Read back after the keys: all of them handled, so the first character is being keyed (it
    // takes 0.7 s at 25 LPM, the rest several seconds more) and the speed change waits for its save.
    ASSERT_EQ(editor_line(), "TEST TEST");
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
    const ProcessResult r = p.wait(std::chrono::seconds(30));

    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << " instead of closing";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "") << "no Tcl error and no leak on the way out";
    // What the program read, with the change made before the signal, in the program's own format.
    write_file(dir.file("original.json"), original);
    SettingsRecord expected = load_settings(dir.file("original.json")).record;
    expected.set(setting::LPM, 30);
    EXPECT_EQ(read_file(cfg), expected.file_text());
    EXPECT_FALSE(fs::exists(cfg + ".tmp"));
  }
}

TEST_F(RunningProgram, ASignalIgnoredAtStartStaysIgnored) {
  TempDir dir;
  const fs::path program = copy_program(dir.path() / "keyspark");
  const std::string cfg = dir.file("Keyspark.json");
  write_file(cfg, R"({"lpm": 40})");
  // nohup: a hang-up of the terminal must leave the program running.
  const auto p = start_ignoring(spec_for(program, base_env(dir)), SIGHUP);
  ASSERT_EQ(wait_for_window(*p), "");
  ASSERT_EQ(kill(p->pid(), SIGHUP), 0);
  wait_until([&] { return ended(p->pid()); }, 2.0);
  EXPECT_FALSE(ended(p->pid())) << "SIGHUP closed a program started under nohup";
  EXPECT_NE(x.main_window(), 0u);

  // The other signals still close it in order.
  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  const ProcessResult r = p->wait(std::chrono::seconds(30));
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(load_settings(cfg).record.get(setting::LPM), 40);
  EXPECT_NE(read_file(cfg), R"({"lpm": 40})") << "saved at the close";
}

// Disk full or folder read-only: the program that SIGTERM asked to end says so on standard error
// and ends; no message box keeps it running until somebody clicks.
TEST_F(RunningProgram, ATerminationSignalEndsTheProgramEvenWhenTheSettingsCannotBeSaved) {
  TempDir dir;
  const fs::path program = copy_program(dir.path() / "keyspark");
  const std::string cfg = dir.file("Keyspark.json");
  write_file(cfg, R"({"lpm": 40})");
  Process p(spec_for(program, base_env(dir)));
  ASSERT_EQ(wait_for_window(p), "");
  // A folder in the way of the temporary file: every save fails, even for root.
  fs::create_directories(cfg + ".tmp/in-the-way");
  focus_program();
  x.tap(XK_e);
  x.tap(XK_Prior);  // a change the close must save
  ASSERT_EQ(editor_line(), "E");
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const ProcessResult r = p.wait(std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  const std::string said = "Keyspark: Settings (incl. macros) could NOT be saved:\n\n" + cfg;
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << "one report, nothing else: " << r.err;
  EXPECT_EQ(read_file(cfg), R"({"lpm": 40})") << "the old file stays as it was";
}

/// Whether the file holds the settings `raw` stood for, rewritten in the program's own format: the
/// program read that file and saved its settings there.
bool saved_from(const std::string& file, const std::string& raw, const TempDir& dir) {
  const std::string original = dir.file("original.json");
  write_file(original, raw);
  return fs::exists(file) && read_file(file) == load_settings(original).record.file_text();
}

// The layout is told by the file that runs (/proc/self/exe), not by the name that started it: a link
// in ~/bin, or /bin where /bin is a link to /usr/bin, is still the installed program.
TEST_F(RunningProgram, AnInstalledProgramKeepsItsSettingsInThePerUserFolderWhateverNameStartedIt) {
  TempDir dir;
  const fs::path installed = copy_program(dir.path() / "usr" / "bin" / "keyspark");
  fs::create_directories(dir.path() / "usr" / "share" / "keyspark");
  fs::create_directory_symlink("usr/bin", dir.path() / "bin");
  fs::create_directories(dir.path() / "home-bin");
  fs::create_symlink(installed, dir.path() / "home-bin" / "keyspark");
  const fs::path per_user = dir.path() / "config" / "Keyspark" / "Keyspark.json";
  const fs::path started_as[] = {dir.path() / "bin" / "keyspark", dir.path() / "home-bin" / "keyspark", installed};
  int lpm = 40;
  for (const fs::path& name : started_as) {
    SCOPED_TRACE(name.string());
    const std::string raw = R"({"lpm": )" + std::to_string(lpm += 5) + "}";
    fs::create_directories(per_user.parent_path());
    write_file(per_user.string(), raw);
    Process p(spec_for(name, base_env(dir)));
    ASSERT_EQ(wait_for_window(p), "");
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)).exit_code, 0);
    EXPECT_TRUE(saved_from(per_user.string(), raw, dir)) << read_file(per_user.string());
    for (const char* folder : {"bin", "home-bin", "usr/bin"}) {
      EXPECT_FALSE(fs::exists(dir.path() / folder / "Keyspark.json")) << folder;
    }
  }
}

// The unpack folder goes when another version starts: a program started straight from there (as a
// taskbar button pinned on its window would) keeps the settings of the launcher that unpacked it.
TEST_F(RunningProgram, AProgramStartedStraightFromItsUnpackFolderKeepsTheSettingsOfItsLauncher) {
  TempDir dir;
  const fs::path unpacked = copy_program(dir.path() / "cache" / "Keyspark" / "1.7.5" / "keyspark");
  const fs::path launcher = dir.path() / "download" / "Keyspark";
  fs::create_directories(launcher.parent_path());
  write_file(launcher.string(), "the launcher");
  const std::string beside_launcher = (launcher.parent_path() / "Keyspark.json").string();
  const fs::path note = unpacked.parent_path() / "Keyspark.launcher";
  const fs::path per_user = dir.path() / "config" / "Keyspark" / "Keyspark.json";

  const auto run = [&](ProcessSpec spec) {
    Process p(spec);
    const std::string up = wait_for_window(p);
    if (!up.empty()) return up;
    if (kill(p.pid(), SIGTERM) != 0) return std::string("kill failed");
    return p.wait(std::chrono::seconds(30)).exit_code == 0 ? std::string() : std::string("exit code not 0");
  };
  // Started by the launcher: argument 0 is the launcher, whose folder keeps the settings.
  write_file(beside_launcher, R"({"lpm": 40})");
  ProcessSpec by_launcher = spec_for(unpacked, base_env(dir));
  by_launcher.argv[0] = launcher.string();
  by_launcher.environment.push_back({"ZEPHIX_ONEFILE_DIRECTORY", launcher.parent_path().string()});
  ASSERT_EQ(run(by_launcher), "");
  EXPECT_TRUE(saved_from(beside_launcher, R"({"lpm": 40})", dir));
  EXPECT_EQ(read_file(note.string()), launcher.string() + "\n");

  // Started straight from the unpack folder: the same settings.
  write_file(beside_launcher, R"({"lpm": 45})");
  ASSERT_EQ(run(spec_for(unpacked, base_env(dir))), "");
  EXPECT_TRUE(saved_from(beside_launcher, R"({"lpm": 45})", dir)) << read_file(beside_launcher);
  EXPECT_FALSE(fs::exists(unpacked.parent_path() / "Keyspark.json")) << "nothing kept in the unpack folder";

  // Without a note of its launcher: the per-user folder, still not the unpack folder.
  fs::remove(note);
  fs::create_directories(per_user.parent_path());
  write_file(per_user.string(), R"({"lpm": 50})");
  ASSERT_EQ(run(spec_for(unpacked, base_env(dir))), "");
  EXPECT_TRUE(saved_from(per_user.string(), R"({"lpm": 50})", dir));
  EXPECT_FALSE(fs::exists(unpacked.parent_path() / "Keyspark.json"));
  EXPECT_EQ(read_file(beside_launcher).find("\"lpm\": 50"), std::string::npos);
}

TEST_F(RunningProgram, OtherVersionsAreRemovedOnlyWhenTheLauncherStartedTheProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> launcher_dir;  // ZEPHIX_ONEFILE_DIRECTORY
    bool removed;
  };
  const Case cases[] = {
      {"started by the launcher", "/opt/keyspark", true},
      {"started directly from an unpack folder", std::nullopt, false},
      {"the variable set but empty", std::string(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path cache = dir.path() / "Keyspark";
    const fs::path program = copy_program(cache / "1.7.5" / "keyspark");
    for (const char* old : {"1.7.3", "1.7.4"}) {
      fs::create_directories(cache / old / "doc");
      write_file((cache / old / "doc" / "README.txt").string(), "old");
    }
    fs::create_directories(cache / "backup");
    Env env = base_env(dir);
    env.push_back({"ZEPHIX_ONEFILE_DIRECTORY", c.launcher_dir});
    Process p(spec_for(program, env));
    ASSERT_EQ(wait_for_window(p), "");
    if (c.removed) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(cache / "1.7.3") && !fs::exists(cache / "1.7.4"); }, 30));
    }
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const ProcessResult r = p.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0);
    // The clean-up starts before the window is built, so by now it has long finished if it ran at all.
    EXPECT_EQ(fs::exists(cache / "1.7.3"), !c.removed);
    EXPECT_EQ(fs::exists(cache / "1.7.4" / "doc" / "README.txt"), !c.removed);
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(fs::exists(cache / "backup"));
  }
}

// ---- a signal puts the key up at once, however busy the window is ----

/// Whether `line` of `port` was last switched off, by a switch at or after `since`, with nothing
/// switched on after `since`.
bool released_since(testing::RecordingPort& port, const std::string& line, double since) {
  bool released = false;
  for (const testing::LineChange& c : port.changes_of(line)) {
    if (c.t < since) continue;
    if (c.level) return false;
    released = true;
  }
  return released;
}

TEST(SignalStop, WhatIsRegisteredRunsOnTheWatchersThreadBeforeTheGuiThreadHearsOfIt) {
  const auto root = testing::make_root();
  ASSERT_TRUE(root);
  int closes = 0;
  CloseOnSignals signals(*root, [&closes] { ++closes; });
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> caller{};
  {
    const CloseOnSignals::AtOnce registered = signals.at_once([&] {
      caller = std::this_thread::get_id();
      ++calls;
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    // Without running the event loop: the call needs no GUI thread.
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, 30));
    EXPECT_NE(caller.load(), std::this_thread::get_id());
    EXPECT_EQ(closes, 0) << "the close waits for the GUI thread's event loop";
    EXPECT_TRUE(testing::pump_until(*root, [&] { return closes == 1; }, 30));
  }
  // Gone with its registration, so that what it reached may go too; the close still comes.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(testing::pump_until(*root, [&] { return closes == 2; }, 30));
  EXPECT_EQ(calls.load(), 1);
}

// The transmit thread takes the signal itself: with no other thread doing anything for it (nothing
// registered to run at once, the GUI thread not looking), it stops keying, puts key and PTT up and
// ends; the orderly close still follows on the GUI thread. Then, with no transmit thread left,
// the watcher takes the next signal.
TEST(SignalStop, TheTransmitThreadStopsItselfAtTheSignal) {
  const auto root = testing::make_root();
  ASSERT_TRUE(root);
  int closes = 0;
  CloseOnSignals signals(*root, [&closes] { ++closes; });
  EventQueue events;
  auto key = std::make_shared<testing::RecordingPort>(), ptt = std::make_shared<testing::RecordingPort>();
  {
    Keyer keyer(events);
    keyer.set_speed(100);
    keyer.set_port(key, Line::rts, false, ptt, Line::dtr, false, true);
    OutputStopper outputs;
    outputs.set(&keyer, nullptr);
    const CloseOnSignals::StopInHandler stop(outputs);
    keyer.start();
    keyer.append(U"PARIS PARIS PARIS PARIS PARIS");
    ASSERT_TRUE(wait_until([&] { return key->changes_of("RTS").size() >= 3; }, 30));
    const double signalled = testing::steady_now();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(keyer.join(10)) << "the transmit thread ended by itself";
    EXPECT_TRUE(released_since(*key, "RTS", signalled) || !key->changes_of("RTS").back().level);
    EXPECT_FALSE(key->changes_of("RTS").back().level) << "key up";
    EXPECT_FALSE(ptt->changes_of("DTR").back().level) << "PTT off";
    EXPECT_GT(keyer.pending(), 0u) << "stopped in the middle of the text";
    EXPECT_TRUE(testing::pump_until(*root, [&] { return closes == 1; }, 30));
  }
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(testing::pump_until(*root, [&] { return closes == 2; }, 30)) << "the watcher took it";
}

TEST(SignalStop, TheKeyGoesUpWhileTheGuiThreadIsBlockedAndTheOrderlyCloseFollows) {
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cfg = dir.file("Keyspark.json");
    // Slow, with PTT on a port of its own: the text outlasts the test, and PTT stays on through all
    // of it, so only a stop of the keying lets it go before the close.
    write_file(cfg, R"({"port": "/dev/ttyTEST0", "ptt_port": "/dev/ttyTEST1", "lpm": 20})");
    testing::PortShelf shelf;
    AppOptions options;
    options.cfg_path = cfg;
    options.open_port = [&shelf](const std::string& n, bool rts, bool dtr) { return shelf.open(n, rts, dtr); };
    options.list_ports = [] { return std::vector<PortInfo>{}; };
    auto port = [&shelf](const std::string& name) {
      std::lock_guard<std::mutex> g(shelf.mu);
      const auto it = shelf.ports.find(name);
      return it == shelf.ports.end() ? nullptr : it->second;
    };
    const auto root = testing::make_root();
    ASSERT_TRUE(root);

    struct Seen {
      double signalled = 0;
      bool blocked = false;
      bool released_while_blocked = false;
      bool closing_while_blocked = true;
      bool save_waiting = false;
    } seen;
    std::function<void()> block_when_keyed;
    run_main_window(*root, options, [&](KeysparkApp& app) {
      // A change whose delayed save is still waiting when the signal comes: only the close saves it.
      app.change_settings([](SettingsRecord& r) { r.set(setting::MY_WX, "SIGNAL TEST"); });
      app.append_text("TEST TEST");
      // Once the key is down, the GUI thread handles no events until the lines are up: a window
      // stuck in one long handler.
      const double give_up = testing::steady_now() + 30;
      block_when_keyed = [&, window = &app, give_up] {
        const auto key = port("/dev/ttyTEST0"), ptt = port("/dev/ttyTEST1");
        const auto changes = key ? key->changes_of("RTS") : std::vector<testing::LineChange>{};
        if (!ptt || changes.empty() || !changes.back().level) {
          if (testing::steady_now() < give_up) {
            root->after(2, block_when_keyed);
          } else {
            window->on_close();  // never keyed: the test fails below
          }
          return;
        }
        seen.blocked = true;
        seen.save_waiting = window->core().save_pending();
        seen.signalled = testing::steady_now();
        if (kill(getpid(), c.sig) != 0) {
          window->on_close();
          return;
        }
        seen.released_while_blocked = wait_until(
            [&] { return released_since(*key, "RTS", seen.signalled) && released_since(*ptt, "DTR", seen.signalled); },
            30);
        seen.closing_while_blocked = window->closing();
      };
      root->after(2, block_when_keyed);
    });

    // run_main_window returned: the close came once the GUI thread was free again.
    ASSERT_TRUE(seen.blocked);
    EXPECT_TRUE(seen.released_while_blocked) << "key and PTT up with no event handled on the GUI thread";
    EXPECT_FALSE(seen.closing_while_blocked);
    EXPECT_FALSE(root->alive());
    // Nothing was switched on again after the signal, not by the close either.
    EXPECT_TRUE(released_since(*port("/dev/ttyTEST0"), "RTS", seen.signalled));
    EXPECT_TRUE(released_since(*port("/dev/ttyTEST1"), "DTR", seen.signalled));
    EXPECT_TRUE(seen.save_waiting);
    EXPECT_EQ(load_settings(cfg).record.get(setting::MY_WX), "SIGNAL TEST");
  }
}

// ---- cleanup_old_versions on real folders ----

/// An unpack tree: the running version's folder `here`, other versions, other entries, and a folder
/// outside it that links point to.
struct UnpackTree {
  explicit UnpackTree(const std::string& parent_name) : parent(dir.path() / parent_name), here(parent / "1.7.5") {
    for (const char* d : {"1.7.5", "1.7.3/doc", "1.7.4", "2.0", "backup", "v1.7.0", "1.7.4a", "17", "1..7", ".1.7",
                          "1.7.", "1.7.4 old"}) {
      fs::create_directories(parent / d);
    }
    write_file((here / "keyspark").string(), "running");
    write_file((parent / "1.7.3" / "doc" / "README.txt").string(), "old");
    write_file((parent / "1.7.2").string(), "a plain file named like a version");
    fs::create_directories(outside / "keep");
    write_file((outside / "keep" / "data.txt").string(), "outside");
    fs::create_directory_symlink(outside, parent / "1.7.1");
    fs::create_directory_symlink(outside, parent / "1.7.3" / "link-out");
  }
  /// The entries of the parent folder that are left.
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) names.insert(e.path().filename().string());
    return names;
  }

  TempDir dir;
  fs::path parent, here, outside = dir.path() / "outside";
};

const std::set<std::string> kEveryEntry = {"1.7.1", "1.7.2", "1.7.3", "1.7.4", "1.7.5",  "2.0",  "backup",
                                           "v1.7.0", "1.7.4a", "17", "1..7",  ".1.7",  "1.7.", "1.7.4 old"};

TEST(CleanupOldVersions, RemovesOnlyOtherVersionFoldersUnderTheLaunchersFolder) {
  struct Case {
    const char* parent;
    std::set<std::string> removed;
  };
  // 2.0 is newer than the running 1.7.5: it stays.
  const std::set<std::string> versions = {"1.7.3", "1.7.4"};
  const Case cases[] = {
      {"Keyspark", versions}, {"KEYSPARK", versions}, {"keySpark", versions},
      {"Other", {}},          {"Keyspark2", {}},      {"Keyspark.old", {}}, {"Keyspar", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    UnpackTree tree(c.parent);
    cleanup_old_versions(tree.here);
    std::set<std::string> expected;
    for (const auto& name : kEveryEntry)
      if (!c.removed.count(name)) expected.insert(name);
    EXPECT_EQ(tree.left(), expected);
    EXPECT_EQ(read_file((tree.here / "keyspark").string()), "running");
    // Neither the link named like a version nor the link inside a removed version is followed.
    EXPECT_TRUE(fs::is_symlink(tree.parent / "1.7.1"));
    EXPECT_EQ(read_file((tree.outside / "keep" / "data.txt").string()), "outside");
  }
}

// Versions compare by their numbers, not as text: 1.7.10 is newer than 1.7.5, though "1.7.10" sorts
// before "1.7.5". A newer version's folder belongs to a newer launcher, perhaps running it now.
TEST(CleanupOldVersions, RemovesOnlyOlderVersionsComparedByTheirNumbers) {
  ASSERT_EQ(VERSION, "1.7.5") << "the cases below are written for this version";
  TempDir dir;
  const fs::path parent = dir.path() / "Keyspark";
  const std::set<std::string> older = {"1.7.4", "1.7.4.99", "1.6.10", "0.9", "01.7.4", "1.7.04"};
  const std::set<std::string> kept = {"1.7.5", "1.7.5.1", "1.7.6", "1.7.10", "1.10", "2.0", "10.0",
                                      "1.7.05", "1.7.5.0", "123456789012345678901234567890.1"};
  for (const auto* names : {&older, &kept}) {
    for (const auto& name : *names) fs::create_directories(parent / name / "doc");
  }
  cleanup_old_versions(parent / "1.7.5");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(parent)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
}

TEST(CleanupOldVersions, AFolderThatCannotBeRemovedStopsNothingElse) {
  // Two stuck folders, one made first and one last, so that one comes before the others in any order.
  TempDir dir;
  const fs::path parent = dir.path() / "Keyspark";
  fs::create_directories(parent / "0.1" / "locked");
  for (const char* d : {"1.7.5", "1.7.3/doc", "1.7.4"}) fs::create_directories(parent / d);
  fs::create_directories(parent / "1.6.9" / "locked");
  for (const char* stuck : {"0.1", "1.6.9"}) {
    write_file((parent / stuck / "locked" / "in-use").string(), "x");
    fs::permissions(parent / stuck / "locked", fs::perms(0555));
  }
  // The unprivileged user may remove what it owns, so all but the locked files.
  for (const auto& e : fs::recursive_directory_iterator(parent)) {
    if (e.path().filename() == "locked" || e.path().filename() == "in-use") continue;
    ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0);
  }
  fs::permissions(parent, fs::perms(0777));
  {
    AsUnprivileged nobody;
    ASSERT_TRUE(nobody.ok());
    cleanup_old_versions(parent / "1.7.5");
  }
  EXPECT_FALSE(fs::exists(parent / "1.7.3"));
  EXPECT_FALSE(fs::exists(parent / "1.7.4"));
  EXPECT_TRUE(fs::exists(parent / "1.7.5"));
  EXPECT_TRUE(fs::exists(parent / "0.1" / "locked" / "in-use"));
  EXPECT_TRUE(fs::exists(parent / "1.6.9" / "locked" / "in-use"));
}

}  // namespace
}  // namespace keyspark
