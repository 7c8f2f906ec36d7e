// Saving while the program runs and the orderly close, on a real window with its settings file in a
// temporary folder, watched through the file system.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "morse/timing.h"
#include "ui/app_fixture.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using testing::AppTest;
using testing::read_file;
using testing::RecordingPort;

/// Counts the saves of one file: each save renames its temporary file onto the name.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& file) : name_(file.filename().string()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  int count() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++saves_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return saves_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int saves_ = 0;
};

/// A recording port that also remembers being closed.
class ClosingPort : public RecordingPort {
 public:
  void close() noexcept override {
    closed = true;
    RecordingPort::close();
  }
  std::atomic<bool> closed{false};
};

class LifecycleTest : public AppTest {
 protected:
  std::string cfg() const { return dir.file("Keyspark.json"); }
  /// Runs the event loop (and the test clock, if the test has one) until no delayed save is pending.
  bool save_done() {
    if (ui_clock) ui_clock->advance(1000);
    return pump([&] { return !app->core().save_pending(); });
  }
  std::string saved_geometry() { return load_settings(cfg()).record.to_json()["geometry"].get<std::string>(); }
  /// The texts of the toasts on the main window; they are removed, so the next call sees new ones only.
  std::vector<std::string> take_toasts() {
    std::vector<std::string> texts;
    const tk::Obj children = tk()({"winfo", "children", "."});
    for (const std::string& w : words(children)) {
      if (w.rfind(".ks_toast", 0) != 0) continue;
      texts.push_back(tk()({w + ".msg", "cget", "-text"}).str());
      tk()({"destroy", w});
    }
    return texts;
  }
  std::vector<std::string> words(const tk::Obj& list) {
    std::vector<std::string> out;
    const long long n = std::stoll(tk()({"llength", list}).str());
    for (long long i = 0; i < n; ++i) out.push_back(tk()({"lindex", list, i}).str());
    return out;
  }
  /// Makes every save fail, or work again: a folder in the way of the temporary file.
  void block_saves(bool blocked) {
    const fs::path in_the_way = cfg() + ".tmp";
    if (blocked) {
      fs::create_directories(in_the_way / "full");
    } else {
      fs::remove_all(in_the_way);
    }
  }
};

TEST_F(LifecycleTest, ManyChangesWithinASecondAreWrittenOnceAfterTheLast) {
  ui_clock = std::make_shared<testing::ManualClock>();
  start();
  SaveCounter saves(cfg());
  ASSERT_TRUE(saves.ok());
  ASSERT_TRUE(save_done());
  const int before = saves.count();
  // A tenth of a second apart: longer than the save delay in all, so a save timed from the first
  // change would come before the last.
  for (int i = 0; i < 10; ++i) {
    app->change_speed(5);
    ui_clock->advance(100);
    EXPECT_EQ(saves.count(), before) << "written while the changes kept coming, after change " << i + 1;
  }
  ui_clock->advance(699);
  EXPECT_EQ(saves.count(), before) << "written before 800 ms after the last change";
  ui_clock->advance(1);
  EXPECT_EQ(saves.count(), before + 1) << "not written 800 ms after the last change";
  ui_clock->advance(1200);
  EXPECT_EQ(saves.count(), before + 1);
  EXPECT_FALSE(app->core().save_pending());

  nlohmann::ordered_json expected = SettingsRecord().to_json();
  expected["lpm"] = LPM_DEFAULT + 50;
  expected["geometry"] = tk()({"wm", "geometry", "."}).str();
  EXPECT_EQ(read_file(cfg()), SettingsRecord::from_json(expected).file_text());
  EXPECT_FALSE(fs::exists(cfg() + ".tmp"));
}

TEST_F(LifecycleTest, AFailingSaveToastsOncePerRunOfFailures) {
  start();
  ASSERT_TRUE(save_done());
  take_toasts();
  block_saves(true);
  // One change, its delayed save, and the toasts that it brought.
  auto change_and_save = [&] {
    app->change_speed(5);
    EXPECT_TRUE(save_done());
    return take_toasts();
  };
  const std::vector<std::string> first = change_and_save();
  ASSERT_TRUE(app->core().last_save_error().has_value());
  const std::string err = *app->core().last_save_error();
  EXPECT_TRUE(err.starts_with(cfg() + ": ")) << err;
  EXPECT_EQ(first, std::vector<std::string>{"Settings could NOT be saved:\n" + short_error(err)});
  EXPECT_TRUE(change_and_save().empty()) << "the same failure again";
  EXPECT_TRUE(change_and_save().empty()) << "and again";

  block_saves(false);
  EXPECT_TRUE(change_and_save().empty()) << "a save that works says nothing";
  EXPECT_FALSE(app->core().last_save_error().has_value());
  EXPECT_EQ(load_settings(cfg()).record.to_json()["lpm"], LPM_DEFAULT + 20);

  block_saves(true);
  EXPECT_EQ(change_and_save().size(), 1u) << "the first failure after a success toasts again";
}

// An error with no caller (a binding, a timer) is never lost: the operator sees it as a toast.
TEST_F(LifecycleTest, ABackgroundErrorIsShownAsAToast) {
  std::vector<std::string> printed;
  background_errors = [&](const std::string& m) { printed.push_back(m); };
  start();
  take_toasts();
  tk()({"after", 0, "error {no such thing}"});
  app->later(0, [] { throw std::runtime_error("a timer that failed"); });
  std::vector<std::string> shown;
  ASSERT_TRUE(pump([&] {
    for (auto& t : take_toasts()) shown.push_back(t);
    return shown.size() >= 2;
  }));
  EXPECT_NE(std::find(shown.begin(), shown.end(), "no such thing"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "a timer that failed"), shown.end());
  EXPECT_EQ(printed.size(), 2u) << "and passed on to the earlier sink (standard error in the program)";
  type("e");
  EXPECT_EQ(editor_text(), "E") << "the window goes on";
}

TEST_F(LifecycleTest, ClosingWhileSendingPutsTheKeyUpAndClosesThePortBeforeTheWindowGoes) {
  // A port that sees itself being closed.
  auto port = std::make_shared<ClosingPort>();
  shelf.make = [port](const std::string&) { return port; };
  start({{"port", "/dev/ttyKS-test"}, {"lpm", 25}});
  ASSERT_TRUE(pump([&] { return app->core().ports().keying_open(); }));
  type("tttt");
  ASSERT_TRUE(pump([&] {
    const auto rts = port->changes_of("RTS");
    return !rts.empty() && rts.back().level;
  })) << "never keyed";
  app->change_speed(5);  // a delayed save pending: the close saves at once instead

  struct AtDestroy {
    bool seen = false, closed = false, key_down = true;
    std::string file;
  } at;
  tk().def("::lifecycle_test::destroyed", [&](auto a) {
    if (tk::Interp::arg(a, 0) == "." && !at.seen) {
      at.seen = true;
      at.closed = port->closed;
      const auto rts = port->changes_of("RTS");
      at.key_down = !rts.empty() && rts.back().level;
      at.file = read_file(cfg());
    }
    return tk::Flow::go_on;
  });
  tk()({"bind", ".", "<Destroy>", "+::lifecycle_test::destroyed %W"});

  app->on_close();
  EXPECT_FALSE(tk().alive());
  ASSERT_TRUE(at.seen);
  EXPECT_TRUE(at.closed) << "the port was still open when the window went";
  EXPECT_FALSE(at.key_down) << "the key was still down when the window went";
  EXPECT_EQ(at.file, app->settings().file_text()) << "the settings were not on disk when the window went";
  EXPECT_EQ(stored()["lpm"], 30);
  EXPECT_FALSE(fs::exists(cfg() + ".tmp"));
  // Keying stopped for good: the transmit thread has ended, and nothing switches the line any more.
  EXPECT_TRUE(app->core().keyer().join(0.0));
  const std::size_t switches = port->count();
  tk().update();
  EXPECT_EQ(port->count(), switches);
}

TEST_F(LifecycleTest, AFailedSaveAtCloseIsShownAndTheWindowStillCloses) {
  start();
  ASSERT_TRUE(save_done());
  block_saves(true);
  app->change_speed(5);
  // The message box waits for the operator; this answers it from inside its own event loop.
  std::string title, message;
  int looks = 0;
  std::function<void()> answer = [&] {
    if (tk()({"winfo", "exists", ".__tk__messagebox"}).str() == "1") {
      title = tk()({"wm", "title", ".__tk__messagebox"}).str();
      message = tk()({".__tk__messagebox.msg", "cget", "-text"}).str();
      tk()({".__tk__messagebox.ok", "invoke"});
    } else if (++looks < 500) {
      tk().after(20, answer);
    }
  };
  tk().after(20, answer);
  app->on_close();
  ASSERT_TRUE(app->core().last_save_error().has_value());
  EXPECT_EQ(title, "Keyspark");
  EXPECT_EQ(message, "Settings (incl. macros) could NOT be saved:\n\n" + *app->core().last_save_error());
  EXPECT_FALSE(tk().alive());
}

// A stop the system asks for (a signal, the end of the session) has nobody at the screen to click a
// box away: the failure goes to standard error and the window closes at once.
TEST_F(LifecycleTest, AFailedSaveAtAStopTheSystemAskedForGoesToStandardErrorAndWaitsForNobody) {
  struct Case {
    const char* name;
    std::function<void(KeysparkApp&)> close;
  };
  const Case cases[] = {
      {"a signal", [](KeysparkApp& app) { app.on_close(KeysparkApp::CloseRequest::system); }},
      {"the end of the session", [this](KeysparkApp&) { tk()({"::ks::session_end"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(save_done());
    block_saves(true);
    app->change_speed(5);
    // Should a box open after all, it is answered, so that the test tells rather than hangs.
    bool boxed = false;
    int looks = 0;
    std::function<void()> answer = [&] {
      if (tk()({"winfo", "exists", ".__tk__messagebox"}).str() == "1") {
        boxed = true;
        tk()({".__tk__messagebox.ok", "invoke"});
      } else if (++looks < 500) {
        tk().after(20, answer);
      }
    };
    tk().after(20, answer);
    ::testing::internal::CaptureStderr();
    c.close(*app);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app->core().last_save_error().has_value());
    EXPECT_FALSE(boxed) << "a message box waited for a click";
    EXPECT_EQ(err, "Keyspark: Settings (incl. macros) could NOT be saved:\n\n" + *app->core().last_save_error() + "\n");
    EXPECT_FALSE(tk().alive());
    block_saves(false);
    app.reset();
    root.reset();
  }
}

/// Marks the main window maximised, as a window manager does, or normal again.
bool set_maximised(tk::Interp& root, bool on) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  // The property lives on Tk's wrapper, the parent of the main window's own X window.
  const Window inner = std::stoul(root({"winfo", "id", "."}).str(), nullptr, 16);
  Window root_win = 0, wrapper = 0;
  Window* children = nullptr;
  unsigned n = 0;
  const bool found = XQueryTree(d, inner, &root_win, &wrapper, &children, &n) != 0;
  if (children) XFree(children);
  if (found) {
    Atom states[2] = {XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                      XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
    XChangeProperty(d, wrapper, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states), on ? 2 : 0);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return found;
}

TEST_F(LifecycleTest, AMaximisedWindowKeepsTheLastNormalGeometry) {
  start({{"geometry", "700x420+40+50"}});
  ASSERT_TRUE(save_done());
  // Moved and resized by the operator, then saved.
  tk()({"wm", "geometry", ".", "720x430+60+70"});
  ASSERT_TRUE(pump([&] { return tk()({"wm", "geometry", "."}).str() == "720x430+60+70"; }));
  app->change_speed(5);
  ASSERT_TRUE(save_done());
  ASSERT_EQ(saved_geometry(), "720x430+60+70");

  // Maximised by the window manager: the screen's size, and the state flag.
  tk()({"wm", "geometry", ".", "1920x1080+0+0"});
  ASSERT_TRUE(set_maximised(tk(), true));
  ASSERT_TRUE(pump([&] {
    return tk()({"wm", "attributes", ".", "-zoomed"}).str() == "1" &&
           tk()({"wm", "geometry", "."}).str() == "1920x1080+0+0";
  })) << "Tk did not see the window manager's work";
  app->change_speed(5);
  ASSERT_TRUE(save_done());
  EXPECT_EQ(saved_geometry(), "720x430+60+70") << "a delayed save while maximised";
  app->on_close();
  EXPECT_EQ(saved_geometry(), "720x430+60+70") << "the close while maximised";
}

TEST_F(LifecycleTest, AWindowThatFailsToBuildLeavesNoCommandTimerOrThreadBehind) {
  root = testing::make_root();
  ASSERT_TRUE(root);
  tk()({"frame", ".top"});  // the window's own top row can then not be made
  AppOptions o;
  o.cfg_path = dir.file("Keyspark.json");
  o.open_port = [this](const std::string& n, bool rts, bool dtr) { return shelf.open(n, rts, dtr); };
  EXPECT_THROW(KeysparkApp(*root, o), tk::TclError);
  EXPECT_EQ(tk()({"info", "commands", "::ks::*"}).str(), "");
  EXPECT_EQ(tk()({"after", "info"}).str(), "");
}

}  // namespace
}  // namespace keyspark
