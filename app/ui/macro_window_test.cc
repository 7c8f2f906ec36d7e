// The macro window and its edit dialog on the real main window: clicks and keys through the X
// server or Tk's event path, the settings file in a temporary folder, the real keyer thread.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "ui/app_fixture.h"
#include "ui/key_modifiers.h"
#include "ui/macro_window.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace keyspark {
namespace {

using testing::AppTest;
using testing::read_file;

constexpr const char* EMPTY = "(empty - right-click to edit)";

/// A second connection to the test display that does what a person or a window manager would.
class XServer {
 public:
  XServer() : d_(XOpenDisplay(nullptr)) {}
  ~XServer() {
    if (!d_) return;
    work_area(std::nullopt);
    drop_frames();
    XCloseDisplay(d_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return d_ != nullptr; }

  /// A mouse click at a screen position; the pointer comes from elsewhere, so the widget sees it enter.
  void click(int x, int y, unsigned button) {
    XTestFakeMotionEvent(d_, -1, 0, 0, 0);
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XTestFakeButtonEvent(d_, button, True, 0);
    XTestFakeButtonEvent(d_, button, False, 0);
    XFlush(d_);
  }
  /// What a window manager does on a minimise request: the frame goes, the state says iconic.
  void iconify(tk::Interp& root, const std::string& path) {
    const Window w = wrapper(root, path);
    long state[2] = {IconicState, 0};
    const Atom wm_state = XInternAtom(d_, "WM_STATE", False);
    XChangeProperty(d_, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    XUnmapWindow(d_, w);
    XSync(d_, False);
  }
  /// The close button of the title bar: the window manager's WM_DELETE_WINDOW message.
  void close(tk::Interp& root, const std::string& path) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = wrapper(root, path);
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, ev.xclient.window, False, NoEventMask, &ev);
    XSync(d_, False);
  }

  /// What a window manager that draws frames does with a toplevel on the screen: a frame window
  /// at the corner the toplevel asked for, the toplevel inside it below a title bar.
  void frame(tk::Interp& root, const std::string& path, int border, int title) {
    const Window w = wrapper(root, path);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    const Window f = XCreateSimpleWindow(d_, DefaultRootWindow(d_), a.x, a.y, static_cast<unsigned>(a.width + 2 * border),
                                         static_cast<unsigned>(a.height + title + border), 0, 0, 0);
    XMapWindow(d_, f);
    XReparentWindow(d_, w, f, border, title);
    // And tells the client where it now stands on the screen, as window managers do.
    XEvent ev{};
    ev.xconfigure.type = ConfigureNotify;
    ev.xconfigure.event = w;
    ev.xconfigure.window = w;
    ev.xconfigure.x = a.x + border;
    ev.xconfigure.y = a.y + title;
    ev.xconfigure.width = a.width;
    ev.xconfigure.height = a.height;
    XSendEvent(d_, w, False, StructureNotifyMask, &ev);
    XSync(d_, False);
    frames_.push_back(f);
  }
  /// The work area a window manager announces; none takes it away again.
  void work_area(std::optional<std::array<long, 4>> area) {
    const Atom property = XInternAtom(d_, "_NET_WORKAREA", False);
    if (area) {
      XChangeProperty(d_, DefaultRootWindow(d_), property, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(area->data()), 4);
    } else {
      XDeleteProperty(d_, DefaultRootWindow(d_), property);
    }
    XSync(d_, False);
  }
  void drop_frames() {
    for (const Window f : frames_) XDestroyWindow(d_, f);
    frames_.clear();
    XSync(d_, False);
  }

 private:
  std::vector<Window> frames_;
  /// Tk's wrapper, the parent of the toplevel's own X window: what a window manager sees.
  Window wrapper(tk::Interp& root, const std::string& path) {
    const Window inner = std::stoul(root({"winfo", "id", path}).str(), nullptr, 16);
    Window root_win = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    XQueryTree(d_, inner, &root_win, &parent, &children, &n);
    if (children) XFree(children);
    return parent;
  }

  Display* d_;
};

class MacroWindowTest : public AppTest {
 protected:
  std::string cfg() const { return dir.file("Keyspark.json"); }
  std::string str(std::initializer_list<tk::Obj> words) { return tk()(words).str(); }
  int num(std::initializer_list<tk::Obj> words) { return std::stoi(tk()(words).str()); }
  bool viewable(const std::string& w) {
    return str({"winfo", "exists", w}) == "1" && str({"winfo", "viewable", w}) == "1";
  }

  /// Opens the window with the main window's command and waits until it is on screen.
  void open_macros() {
    app->toggle_macros();
    ASSERT_TRUE(app->macro_window());
    ASSERT_TRUE(pump([&] { return viewable(MacroWindow::path); }));
  }
  /// Runs the event loop until no delayed save is pending.
  bool save_done() {
    return pump([&] { return !app->core().save_pending(); });
  }
  /// The program started again on the same settings file.
  void restart() {
    app.reset();
    root.reset();
    root = testing::make_root();
    ASSERT_TRUE(root);
    AppOptions o;
    o.cfg_path = cfg();
    o.open_port = [this](const std::string& n, bool rts, bool dtr) { return shelf.open(n, rts, dtr); };
    o.list_ports = [] { return std::vector<PortInfo>{}; };
    app = std::make_unique<KeysparkApp>(*root, o);
    root->update();
  }
  /// A real mouse click in the middle of a widget, once the widget is there on the screen.
  void click(const std::string& w, unsigned button = 1) {
    tk()({"update", "idletasks"});
    int cx = 0, cy = 0;
    ASSERT_TRUE(pump([&] {
      if (!viewable(w)) return false;
      cx = num({"winfo", "rootx", w}) + num({"winfo", "width", w}) / 2;
      cy = num({"winfo", "rooty", w}) + num({"winfo", "height", w}) / 2;
      return str({"winfo", "containing", cx, cy}) == w;
    })) << w;
    x.click(cx, cy, button);
  }
  /// A key press through Tk's event path with the keyboard focus in window `w`.
  void press_in(const std::string& w, const std::string& keysym) {
    if (str({"focus"}) != w) {
      tk()({"focus", "-force", w});
      ASSERT_TRUE(pump([&] { return str({"focus"}) == w; })) << w;
    }
    tk()({"event", "generate", w, "<KeyPress>", "-keysym", keysym, "-when", "now"});
  }
  /// Opens the edit dialog for row n with a right click on its text, as the operator does.
  void open_editor(int n) {
    click(".macros.t" + std::to_string(n), 3);
    ASSERT_TRUE(pump([&] { return viewable(MacroWindow::edit_path); }));
  }
  /// Replaces the contents of one of the dialog's entries.
  void fill(const char* entry, const std::string& text) {
    const std::string e = std::string(MacroWindow::edit_path) + "." + entry;
    tk()({e, "delete", 0, "end"});
    tk()({e, "insert", 0, text});
  }
  /// The texts of the toasts shown over the edit dialog.
  std::vector<std::string> dialog_toasts() {
    std::vector<std::string> texts;
    const tk::Obj children = tk()({"winfo", "children", MacroWindow::edit_path});
    const int n = std::stoi(str({"llength", children}));
    for (int i = 0; i < n; ++i) {
      const std::string w = str({"lindex", children, i});
      if (w.find(".ks_toast") != std::string::npos) texts.push_back(str({w + ".msg", "cget", "-text"}));
    }
    return texts;
  }
  std::string macro(int n) { return stored()["macros"][static_cast<std::size_t>(n)].get<std::string>(); }
  std::string name(int n) { return stored()["macro_names"][static_cast<std::size_t>(n)].get<std::string>(); }
  std::string text_label(int n) { return str({".macros.t" + std::to_string(n), "cget", "-text"}); }
  /// The twelve macros: all empty except the given ones.
  static std::vector<std::string> macros(std::initializer_list<std::pair<int, std::string>> set) {
    std::vector<std::string> m(12);
    for (const auto& [i, t] : set) m[static_cast<std::size_t>(i)] = t;
    return m;
  }

  XServer x;
};

TEST_F(MacroWindowTest, OpeningAndClosingRemembersThePositionInTheSettingsFile) {
  ASSERT_TRUE(x.ok());
  start();
  open_macros();
  EXPECT_EQ(str({"wm", "title", MacroWindow::path}), "Macros");
  EXPECT_EQ(str({"wm", "resizable", MacroWindow::path}), "0 0");
  EXPECT_TRUE(stored()["macro_open"].get<bool>());
  EXPECT_EQ(str({"focus"}), SendEditor::path) << "the operator types on at once";

  // The operator moves it, then closes it with the title bar's close button.
  tk()({"wm", "geometry", MacroWindow::path, "+300+200"});
  ASSERT_TRUE(pump([&] { return app->macro_window()->position() == "+300+200"; }));
  x.close(tk(), MacroWindow::path);
  ASSERT_TRUE(pump([&] { return !app->macro_window(); }));
  EXPECT_EQ(str({"winfo", "exists", MacroWindow::path}), "0");
  EXPECT_EQ(str({"info", "commands", "::ks::macros::*"}), "") << "no command left bound to the gone window";
  EXPECT_EQ(stored()["macro_pos"], "+300+200");
  EXPECT_FALSE(stored()["macro_open"].get<bool>());

  ASSERT_TRUE(save_done());
  nlohmann::ordered_json expected = SettingsRecord().to_json();
  expected["geometry"] = str({"wm", "geometry", "."});
  expected["macro_pos"] = "+300+200";
  expected["macro_open"] = false;
  EXPECT_EQ(read_file(cfg()), SettingsRecord::from_json(expected).file_text());

  // Opened again: where it was.
  open_macros();
  ASSERT_TRUE(pump([&] { return app->macro_window()->position() == "+300+200"; })) << app->macro_window()->position();
  // The position is the one asked for at once; the X server moves the window a moment later.
  EXPECT_TRUE(pump([&] { return str({"winfo", "rootx", MacroWindow::path}) == "300"; }));
  EXPECT_TRUE(pump([&] { return str({"winfo", "rooty", MacroWindow::path}) == "200"; }));
  ASSERT_TRUE(save_done());
  expected["macro_open"] = true;
  EXPECT_EQ(read_file(cfg()), SettingsRecord::from_json(expected).file_text());

  // Closed with the main window's command this time; then reopened after a restart.
  app->toggle_macros();
  EXPECT_FALSE(app->macro_window());
  tk()({"wm", "geometry", ".", "700x400+20+30"});  // must not matter: the window has its own place
  ASSERT_TRUE(save_done());
  restart();
  open_macros();
  EXPECT_TRUE(pump([&] { return app->macro_window()->position() == "+300+200"; })) << app->macro_window()->position();
}

TEST_F(MacroWindowTest, ASavedPositionOffTheDesktopOrMalformedOpensRightOfTheMainWindow) {
  struct Case {
    const char* pos;
    const char* placed;  // main window at 700x400+60+70 on a 1920x1080 screen
  };
  const Case cases[] = {
      {"", "+768+70"},
      {"+5000+100", "+768+70"},      // the monitor it stood on was removed
      {"+1840+100", "+768+70"},      // less than 80 pixels left on the right
      {"+100+1020", "+768+70"},      // less than 60 pixels left at the bottom
      {"+-3000+100", "+768+70"},     // a monitor left of the screen that is gone
      {"garbage", "+768+70"},        // malformed
      {"+12+abc", "+768+70"},        // malformed
      {"+100", "+768+70"},           // no y
      {"300x200+40+50", "+768+70"},  // a geometry with a size is not a position
      {"+400+300", "+400+300"},      // on the desktop: used as it is
      {"+-40+-5", "+-40+-5"},        // slightly off the top left corner still counts as visible
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    start({{"macro_pos", c.pos}, {"geometry", "700x400+60+70"}});
    ASSERT_EQ(str({"wm", "geometry", "."}), "700x400+60+70");
    open_macros();
    EXPECT_TRUE(pump([&] { return app->macro_window()->position() == c.placed; })) << app->macro_window()->position();
    TearDown();
  }
}

// With a window manager that draws frames, the window opens again where it was, however often:
// its position is saved as the frame's corner, the kind of position it is opened at.
TEST_F(MacroWindowTest, ReopeningUnderAFrameKeepsThePosition) {
  ASSERT_TRUE(x.ok());
  start({{"macro_pos", "+300+200"}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    open_macros();
    ASSERT_TRUE(pump([&] { return str({"winfo", "rootx", MacroWindow::path}) == "300"; }));
    x.frame(tk(), MacroWindow::path, 1, 20);
    // Tk has seen the reparenting: the client now stands inside the frame.
    ASSERT_TRUE(pump([&] {
      return str({"winfo", "rootx", MacroWindow::path}) == "301" && str({"winfo", "rooty", MacroWindow::path}) == "220";
    }));
    EXPECT_EQ(app->macro_window()->position(), "+300+200");
    app->toggle_macros();
    EXPECT_EQ(stored()["macro_pos"], "+300+200");
    x.drop_frames();
  }
}

// A position that lies on the desktop but would let the window reach past the right or bottom edge
// of the work area (a panel, a smaller screen) is brought inside; one that fits stays as it is.
TEST_F(MacroWindowTest, WindowsOpenInsideTheWorkArea) {
  ASSERT_TRUE(x.ok());
  const int sw = 1920, sh = 1080;
  struct Case {
    const char* why;
    std::optional<std::array<long, 4>> area;  // the window manager's work area, if it says
    const char* macro_pos;
  };
  const Case cases[] = {
      {"past the right and bottom edges of the screen", std::nullopt, "+1800+1000"},
      {"past a panel at the bottom", std::array<long, 4>{0, 0, sw, sh - 60}, "+400+1000"},
      {"past a panel on the right", std::array<long, 4>{0, 0, sw - 200, sh}, "+1750+100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    x.work_area(c.area);
    const std::array<long, 4> area = c.area.value_or(std::array<long, 4>{0, 0, sw, sh});
    auto inside = [&](const std::string& w) {
      return num({"winfo", "rootx", w}) + num({"winfo", "width", w}) <= area[0] + area[2] &&
             num({"winfo", "rooty", w}) + num({"winfo", "height", w}) <= area[1] + area[3] &&
             num({"winfo", "rootx", w}) >= area[0] && num({"winfo", "rooty", w}) >= area[1];
    };
    // The main window saved near the bottom right of a larger screen.
    start({{"macro_pos", c.macro_pos}, {"geometry", "900x440+1500+900"}});
    ASSERT_EQ(num({"winfo", "screenwidth", "."}), sw) << "the test display's size";
    ASSERT_EQ(num({"winfo", "screenheight", "."}), sh);
    EXPECT_TRUE(pump([&] { return viewable(".") && inside("."); })) << str({"wm", "geometry", "."});
    open_macros();
    EXPECT_TRUE(pump([&] { return inside(MacroWindow::path); })) << str({"wm", "geometry", MacroWindow::path});
    app->open_setup();
    ASSERT_TRUE(app->setup_dialog());
    EXPECT_TRUE(pump([&] { return viewable(SetupDialog::path) && inside(SetupDialog::path); }))
        << str({"wm", "geometry", SetupDialog::path});
    TearDown();
  }
  // Where it fits it stays, also slightly off the top left corner.
  x.work_area(std::nullopt);
  for (const char* pos : {"+400+300", "+-40+-5"}) {
    start({{"macro_pos", pos}, {"geometry", "700x400+60+70"}});
    open_macros();
    EXPECT_TRUE(pump([&] { return app->macro_window()->position() == pos; })) << app->macro_window()->position();
    TearDown();
  }
}

// Alt with an F-key is no macro key in the macro window either; where Alt+F4 reaches the program
// (Windows), it closes the macro window as its close button does.
TEST_F(MacroWindowTest, AltF4SendsNoMacroAndClosesTheWindowWhereTheSystemLeavesItToTheProgram) {
  start({{"macros", macros({{3, "M4 "}})}});
  open_macros();
  auto press_with = [&](const std::string& keysym, unsigned state) {
    tk()({"focus", "-force", MacroWindow::path});
    ASSERT_TRUE(pump([&] { return str({"focus"}) == MacroWindow::path; }));
    tk()({"event", "generate", MacroWindow::path, "<KeyPress>", "-keysym", keysym, "-state", static_cast<int>(state),
          "-when", "now"});
  };
  press_with("F4", 8);  // Alt on X11
  EXPECT_EQ(editor_text(), "");
  press_with("F4", 64);  // Super
  EXPECT_EQ(editor_text(), "");
  press_with("F4", 16);  // Num Lock
  EXPECT_EQ(editor_text(), "M4 ");
  ASSERT_TRUE(app->macro_window()) << "on X11 the window manager closes windows";

  const KeyModifiers win = KeyModifiers::of("win32");
  set_key_modifiers(tk(), win);
  tk()({"wm", "geometry", MacroWindow::path, "+350+250"});
  ASSERT_TRUE(pump([&] { return str({"winfo", "rootx", MacroWindow::path}) == "350"; }));
  press_with("F4", win.alt);
  EXPECT_FALSE(app->macro_window());
  EXPECT_EQ(str({"winfo", "exists", MacroWindow::path}), "0");
  EXPECT_EQ(editor_text(), "M4 ") << "no macro on the way";
  EXPECT_FALSE(stored()["macro_open"].get<bool>());
  EXPECT_EQ(stored()["macro_pos"], "+350+250");
  EXPECT_TRUE(tk().alive()) << "the main window stays";
}

TEST_F(MacroWindowTest, StartUpReopensTheWindowWhereItWas) {
  start({{"macro_open", true}, {"macro_pos", "+400+300"}});
  ASSERT_TRUE(pump([&] { return app->macro_window() && viewable(MacroWindow::path); }));
  EXPECT_TRUE(pump([&] { return app->macro_window()->position() == "+400+300"; })) << app->macro_window()->position();
  EXPECT_EQ(str({"focus"}), SendEditor::path);
}

TEST_F(MacroWindowTest, MinimisingTheMainWindowWithdrawsTheMacrosAndRestoringBringsThemBack) {
  ASSERT_TRUE(x.ok());
  start();
  open_macros();
  tk()({"wm", "iconify", "."});
  x.iconify(tk(), ".");  // the window manager's part of it
  ASSERT_TRUE(pump([&] { return str({"wm", "state", MacroWindow::path}) == "withdrawn"; }));
  EXPECT_FALSE(viewable(MacroWindow::path));
  tk()({"wm", "deiconify", "."});
  ASSERT_TRUE(pump([&] { return viewable(MacroWindow::path); }));
  EXPECT_EQ(str({"wm", "state", MacroWindow::path}), "normal");
  EXPECT_EQ(str({"wm", "state", "."}), "normal");
  // A window manager gives the restored window the focus back; without one it stays on the root
  // window, and then (after a test that gave the focus to another client) the next test's first
  // focus request crashed inside Tk.
  app->focus_text();
  EXPECT_TRUE(pump([&] { return str({"focus"}) == SendEditor::path; }));
}

TEST_F(MacroWindowTest, TextColumnFitsTheLongestMacroAndEmptyOnesSayHowToEdit) {
  const std::string thirty = "CQ CQ DE N0CALL N0CALL PSE K .";  // 30 characters
  ASSERT_EQ(thirty.size(), 30u);
  struct Case {
    const char* what;
    std::vector<std::string> texts, names;
    int text_width, name_width;
  };
  const Case cases[] = {
      {"all empty", macros({}), macros({}), 18, 4},
      {"30 characters", macros({{4, thirty}}), macros({}), 31, 4},
      {"trailing blanks do not count", macros({{4, thirty + "   "}}), macros({}), 31, 4},
      {"17 characters fit the minimum", macros({{0, "12345678901234567"}}), macros({}), 18, 4},
      {"18 characters need one more", macros({{0, "123456789012345678"}}), macros({}), 19, 4},
      {"characters, not bytes", macros({{3, "ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖ"}}), macros({}), 31, 4},
      {"a long name", macros({}), macros({{7, "ABCDEFGHIJ"}, {2, "CQ"}}), 18, 11},
  };
  start({{"macros", macros({})}, {"macro_names", macros({})}});
  open_macros();
  const int empty_width = num({"winfo", "reqwidth", MacroWindow::path});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app->change_settings([&](SettingsRecord& r) {
      for (std::size_t i = 0; i < 12; ++i) {
        r.set(setting::MACROS, i, c.texts[i]);
        r.set(setting::MACRO_NAMES, i, c.names[i]);
      }
    });
    app->macro_window()->refresh();
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE("row " + std::to_string(i + 1));
      const std::string t = ".macros.t" + std::to_string(i), n = ".macros.n" + std::to_string(i);
      EXPECT_EQ(num({t, "cget", "-width"}), c.text_width);
      EXPECT_EQ(num({n, "cget", "-width"}), c.name_width);
      EXPECT_EQ(str({n, "cget", "-text"}), c.names[static_cast<std::size_t>(i)]);
      const std::string slant = str({"font", "actual", tk()({t, "cget", "-font"}), "-slant"});
      if (c.texts[static_cast<std::size_t>(i)].empty()) {
        EXPECT_EQ(text_label(i), EMPTY);
        EXPECT_EQ(slant, "italic");
        EXPECT_EQ(str({t, "cget", "-foreground"}), "#1f4e8c");
      } else {
        const std::string& shown = c.texts[static_cast<std::size_t>(i)];
        EXPECT_EQ(text_label(i), shown.substr(0, shown.find_last_not_of(' ') + 1));
        EXPECT_EQ(slant, "roman");
        EXPECT_EQ(str({t, "cget", "-foreground"}), "#000000");
      }
    }
    // The window follows its content both ways.
    tk()({"update", "idletasks"});
    ASSERT_TRUE(pump([&] {
      return num({"winfo", "width", MacroWindow::path}) == num({"winfo", "reqwidth", MacroWindow::path});
    }));
    if (c.text_width == 18 && c.name_width == 4) {
      EXPECT_EQ(num({"winfo", "width", MacroWindow::path}), empty_width) << "shrunk back";
    } else {
      EXPECT_GT(num({"winfo", "width", MacroWindow::path}), empty_width);
    }
  }
}

TEST_F(MacroWindowTest, AVeryLongMacroIsShownCutAndTheProgramStartsWithIt) {
  // A label as wide as 4 000 characters asks X for a window it cannot make, which ended the
  // program at every start while the macro window was remembered as open.
  const std::string long_text(4000, 'E');
  const std::string long_name(4000, 'N');
  start({{"macros", macros({{0, long_text}})}, {"macro_names", macros({{0, long_name}})}, {"macro_open", true}});
  ASSERT_TRUE(pump([&] { return app->macro_window() && viewable(MacroWindow::path); }));
  EXPECT_TRUE(tk().alive());
  const std::string shown = text_label(0);
  EXPECT_EQ(utf8_to_u32(shown).size(), MacroWindow::SHOWN_TEXT_CHARS);
  EXPECT_EQ(shown, std::string(MacroWindow::SHOWN_TEXT_CHARS - 1, 'E') + "\u2026");
  EXPECT_EQ(utf8_to_u32(str({".macros.n0", "cget", "-text"})).size(), MacroWindow::SHOWN_NAME_CHARS);
  EXPECT_LE(num({"winfo", "width", MacroWindow::path}), num({"winfo", "screenwidth", "."}));
  // The macro itself keeps every character: the edit dialog and sending see all of it.
  app->macro_window()->edit(0);
  EXPECT_EQ(str({"set", MacroWindow::edit_text_var}), long_text);
  tk()({std::string(MacroWindow::edit_path) + ".buttons.cancel", "invoke"});
  EXPECT_EQ(app->settings().get(setting::MACROS)[0], long_text);
  // Typed in the edit dialog and saved, a long text is shown cut the same way.
  const std::string typed(4000, 'T');
  app->macro_window()->edit(1);
  tk()({"set", MacroWindow::edit_text_var, typed});
  tk()({std::string(MacroWindow::edit_path) + ".buttons.save", "invoke"});
  ASSERT_TRUE(pump([&] { return app->settings().get(setting::MACROS)[1] == typed; }));
  tk()({"update", "idletasks"});
  EXPECT_EQ(utf8_to_u32(text_label(1)).size(), MacroWindow::SHOWN_TEXT_CHARS);
  EXPECT_TRUE(tk().alive());
}

TEST_F(MacroWindowTest, AClickOnATextInsertsAndStaysInHoldAClickOnFSendsAndEndsHold) {
  ASSERT_TRUE(x.ok());
  start({{"port", std::string(SIM_PORT)}, {"lpm", 25}, {"macros", macros({{2, "CQ {CALL}  K "}})}});
  app->set_qso_entry("call", "DL1ABC");
  open_macros();
  type("tttttttt");
  ASSERT_TRUE(pump([&] { return app->core().keyer().busy(); }));
  press("Escape");
  ASSERT_TRUE(app->core().keyer().held());

  std::string expected = "TTTTTTTT";
  const std::string f3 = "CQ DL1ABC K ";  // expanded: placeholder filled, blanks squeezed
  for (const char* w : {".macros.t2", ".macros.n2"}) {
    SCOPED_TRACE(w);
    expected += f3;
    click(w);
    ASSERT_TRUE(pump([&] { return editor_text() == expected; })) << editor_text();
    EXPECT_TRUE(app->core().keyer().held()) << "inserting does not end Hold";
    EXPECT_EQ(str({"focus"}), SendEditor::path);
    expect_editor_matches_buffer();
  }
  expected += f3;
  click(".macros.f2");
  ASSERT_TRUE(pump([&] { return editor_text() == expected; })) << editor_text();
  EXPECT_FALSE(app->core().keyer().held()) << "sending ends Hold";
  EXPECT_EQ(str({"focus"}), SendEditor::path);
  expect_editor_matches_buffer();
}

TEST_F(MacroWindowTest, FunctionKeysAndEscapeInsideTheMacroWindow) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 12; ++i) texts.push_back("M" + std::to_string(i) + " ");
  start({{"port", std::string(SIM_PORT)}, {"lpm", 25}, {"macros", texts}});
  open_macros();
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "F" + std::to_string(i + 1);
    SCOPED_TRACE(key);
    press_in(MacroWindow::path, key);
    expected += texts[static_cast<std::size_t>(i)];
    EXPECT_EQ(editor_text(), expected);
  }
  ASSERT_TRUE(pump([&] { return app->core().keyer().busy(); }));
  press_in(MacroWindow::path, "Escape");
  EXPECT_TRUE(app->core().keyer().held());
  press_in(MacroWindow::path, "F2");
  EXPECT_EQ(editor_text(), expected + "M2 ");
  EXPECT_FALSE(app->core().keyer().held()) << "a macro key ends Hold";
  expect_editor_matches_buffer();
}

TEST_F(MacroWindowTest, EditDialogSavesTrimmedNameAndExactTextThatSurviveARestart) {
  ASSERT_TRUE(x.ok());
  start({{"macros", macros({{4, "OLD TEXT"}})}, {"macro_names", macros({{4, "OLD"}})}});
  open_macros();
  open_editor(4);
  const std::string d = MacroWindow::edit_path;
  EXPECT_EQ(str({"wm", "title", d}), "Edit macro 5");
  EXPECT_EQ(str({"wm", "transient", d}), MacroWindow::path);
  EXPECT_EQ(str({"grab", "current"}), d) << "modal";
  EXPECT_EQ(str({d + ".lname", "cget", "-text"}), "Name of macro F5:");
  EXPECT_EQ(str({d + ".ltext", "cget", "-text"}), "Text of macro F5:");
  EXPECT_EQ(str({d + ".help", "cget", "-text"}),
            "Other station (main window):  {CALL}  {RST} (empty = 599)  {NAME} (empty = OM)  {QTH}  {NR} (serial)\n"
            "My station (Setup):  {MY_NAME}  {MY_QTH}  {MY_COUNTRY}  {MY_ANTENNA}  {MY_RIG}  {POWER}  {WX}\n"
            "Prosigns: <SK> <AR> <BK> ...");
  EXPECT_EQ(str({d + ".name", "get"}), "OLD");
  EXPECT_EQ(str({d + ".text", "get"}), "OLD TEXT");
  ASSERT_TRUE(pump([&] { return str({"focus"}) == d + ".text"; }));
  EXPECT_EQ(str({d + ".text", "index", "insert"}), "8") << "the cursor at the end";
  ASSERT_TRUE(pump([&] {
    return num({"winfo", "rootx", d}) == num({"winfo", "rootx", MacroWindow::path}) + 20 &&
           num({"winfo", "rooty", d}) == num({"winfo", "rooty", ".macros.t4"});
  })) << "over the macro's own row";

  fill("name", "  RUN \t ");
  fill("text", "  CQ {call} {nr}  TEST  ");
  press_in(d + ".text", "Return");
  ASSERT_TRUE(pump([&] { return str({"winfo", "exists", d}) == "0"; }));
  EXPECT_EQ(str({"grab", "current"}), "");
  EXPECT_EQ(name(4), "RUN");
  EXPECT_EQ(macro(4), "  CQ {call} {nr}  TEST  ");
  EXPECT_EQ(str({".macros.n4", "cget", "-text"}), "RUN");
  EXPECT_EQ(text_label(4), "  CQ {call} {nr}  TEST");
  EXPECT_EQ(str({".macros.n0", "cget", "-width"}), "4");

  ASSERT_TRUE(save_done());
  restart();
  EXPECT_EQ(name(4), "RUN");
  EXPECT_EQ(macro(4), "  CQ {call} {nr}  TEST  ");
  open_macros();
  EXPECT_EQ(text_label(4), "  CQ {call} {nr}  TEST");
  EXPECT_EQ(str({".macros.n4", "cget", "-text"}), "RUN");
}

TEST_F(MacroWindowTest, EscapeCancelOrTheCloseButtonLeaveTheMacroAsItWas) {
  ASSERT_TRUE(x.ok());
  const std::string d = MacroWindow::edit_path;
  struct Case {
    const char* how;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"Escape", [&] { press_in(d + ".text", "Escape"); }},
      {"Cancel", [&] { click(d + ".buttons.cancel"); }},
      {"close button", [&] { x.close(tk(), d); }},
  };
  start({{"macros", macros({{1, "KEEP"}})}, {"macro_names", macros({{1, "MINE"}})}});
  open_macros();
  ASSERT_TRUE(save_done());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    open_editor(1);
    fill("name", "CHANGED");
    fill("text", "CHANGED");
    c.leave();
    ASSERT_TRUE(pump([&] { return str({"winfo", "exists", d}) == "0"; }));
    EXPECT_EQ(str({"grab", "current"}), "");
    EXPECT_EQ(macro(1), "KEEP");
    EXPECT_EQ(name(1), "MINE");
    EXPECT_EQ(text_label(1), "KEEP");
    EXPECT_FALSE(app->core().save_pending());
    EXPECT_TRUE(app->macro_window()->exists());
  }
}

TEST_F(MacroWindowTest, AnUnknownPlaceholderIsRefusedWithAToastAndTheDialogStaysOpen) {
  ASSERT_TRUE(x.ok());
  start({{"macros", macros({{0, "CQ"}})}});
  open_macros();
  ASSERT_TRUE(save_done());
  open_editor(0);
  const std::string d = MacroWindow::edit_path;
  fill("text", "CQ {FOO} {call} {} {foo}");
  click(d + ".buttons.save");
  ASSERT_TRUE(pump([&] { return !dialog_toasts().empty(); }));
  EXPECT_EQ(dialog_toasts(), std::vector<std::string>{
                                 "Unknown placeholder: {FOO}  {}\n"
                                 "Valid: {CALL}  {RST}  {NAME}  {QTH}  {NR}  {MY_NAME}  {MY_QTH}  {MY_COUNTRY}  "
                                 "{MY_ANTENNA}  {MY_RIG}  {POWER}  {WX}"});
  EXPECT_TRUE(viewable(d));
  EXPECT_EQ(str({"grab", "current"}), d);
  EXPECT_EQ(macro(0), "CQ");
  EXPECT_EQ(text_label(0), "CQ");
  EXPECT_FALSE(app->core().save_pending()) << "nothing to save";

  fill("text", "CQ {call}");
  click(d + ".buttons.save");
  ASSERT_TRUE(pump([&] { return str({"winfo", "exists", d}) == "0"; }));
  EXPECT_EQ(macro(0), "CQ {call}");
  EXPECT_TRUE(app->core().save_pending());
}

TEST_F(MacroWindowTest, ANulInTheNameOrTextIsRefusedWithAToast) {
  ASSERT_TRUE(x.ok());
  start({{"macros", macros({{0, "CQ"}})}});
  open_macros();
  ASSERT_TRUE(save_done());
  open_editor(0);
  const std::string d = MacroWindow::edit_path;
  // Through the entries' variables: an entry's own insert drops a NUL already.
  for (const auto& [var, field] : {std::pair{MacroWindow::edit_name_var, "Name"},
                                   std::pair{MacroWindow::edit_text_var, "Text"}}) {
    tk()({"set", var, std::string("CQ\0DE", 6)});
    const std::size_t shown = dialog_toasts().size();
    click(d + ".buttons.save");
    ASSERT_TRUE(pump([&] { return dialog_toasts().size() > shown; }));
    EXPECT_EQ(dialog_toasts().back(), std::string(field) +
                                          ": the text holds a NUL character, which cannot be stored.\n"
                                          "Remove it and try again.");
    tk()({"set", var, "CQ"});
  }
  EXPECT_TRUE(viewable(d));
  EXPECT_EQ(macro(0), "CQ");
  EXPECT_FALSE(app->core().save_pending()) << "nothing to save";
}

TEST_F(MacroWindowTest, TclSyntaxInTextsAndNamesIsShownSavedExpandedAndKeyedLiterally) {
  ASSERT_TRUE(x.ok());
  start();
  tk()({"set", "::ks_mark", "untouched"});
  open_macros();
  open_editor(0);
  // Braces that do not enclose anything, so that no placeholder is formed.
  const std::string text = "} [set ::ks_mark hit] $x \\ \" [exit] {";
  const std::string label = "[exit] $x {";
  fill("name", label);
  fill("text", text);
  press_in(std::string(MacroWindow::edit_path) + ".text", "Return");
  ASSERT_TRUE(pump([&] { return str({"winfo", "exists", MacroWindow::edit_path}) == "0"; }));
  EXPECT_EQ(macro(0), text);
  EXPECT_EQ(name(0), label);
  EXPECT_EQ(text_label(0), text);
  EXPECT_EQ(str({".macros.n0", "cget", "-text"}), label);

  const std::string keyed = "} [SET ::KS_MARK HIT] $X \\ \" [EXIT] {";
  click(".macros.t0");
  ASSERT_TRUE(pump([&] { return editor_text() == keyed; })) << editor_text();
  click(".macros.f0");
  ASSERT_TRUE(pump([&] { return editor_text() == keyed + keyed; })) << editor_text();
  EXPECT_EQ(u32_to_utf8(app->core().keyer().buffer().text), keyed + keyed);
  EXPECT_EQ(str({"set", "::ks_mark"}), "untouched");
  EXPECT_TRUE(tk().alive());

  ASSERT_TRUE(save_done());
  const nlohmann::ordered_json saved = load_settings(cfg()).record.to_json();
  EXPECT_EQ(saved["macros"][0], text);
  EXPECT_EQ(saved["macro_names"][0], label);
}

TEST_F(MacroWindowTest, ColoursFollowTheStyleAlsoAfterASwitch) {
  struct Colours {
    const char* style;
    const char* field_bg;
    const char* field_fg;
    const char* note;
  };
  const Colours light{"light", "#ffffff", "#000000", "#1f4e8c"}, dark{"dark", "#2d2d2d", "#ffffff", "#8cbcff"};
  for (const auto& [first, second] : {std::pair{light, dark}, std::pair{dark, light}}) {
    start({{"style", first.style}, {"macros", macros({{0, "CQ"}})}});
    open_macros();
    for (const Colours& c : {first, second}) {
      SCOPED_TRACE(c.style);
      if (std::string(c.style) != first.style) {
        app->change_settings([&](SettingsRecord& r) { r.set(setting::STYLE, c.style); });
        app->apply_style(false);
      }
      EXPECT_EQ(str({".macros.t0", "cget", "-background"}), c.field_bg);
      EXPECT_EQ(str({".macros.t0", "cget", "-foreground"}), c.field_fg);
      EXPECT_EQ(str({".macros.t1", "cget", "-background"}), c.field_bg);
      EXPECT_EQ(str({".macros.t1", "cget", "-foreground"}), c.note) << "the empty macro's note";
      app->macro_window()->edit(0);
      EXPECT_EQ(str({std::string(MacroWindow::edit_path) + ".help", "cget", "-foreground"}), c.note);
      EXPECT_EQ(str({std::string(MacroWindow::edit_path) + ".text", "cget", "-background"}), c.field_bg);
      press_in(std::string(MacroWindow::edit_path) + ".text", "Escape");
      ASSERT_TRUE(pump([&] { return str({"winfo", "exists", MacroWindow::edit_path}) == "0"; }));
    }
    TearDown();
  }
}

TEST_F(MacroWindowTest, ClosingTheWindowWithTheDialogOpenLeavesNothingBehind) {
  ASSERT_TRUE(x.ok());
  start();
  open_macros();
  open_editor(3);
  app->toggle_macros();
  EXPECT_FALSE(app->macro_window());
  EXPECT_EQ(str({"winfo", "exists", MacroWindow::edit_path}), "0");
  EXPECT_EQ(str({"grab", "current"}), "");
  EXPECT_EQ(str({"namespace", "exists", "::ks::macros"}), "0") << "commands and the dialog's variables";
  // Everything works again in a new window.
  open_macros();
  open_editor(3);
  fill("text", "AGAIN");
  press_in(std::string(MacroWindow::edit_path) + ".text", "Return");
  ASSERT_TRUE(pump([&] { return str({"winfo", "exists", MacroWindow::edit_path}) == "0"; }));
  EXPECT_EQ(text_label(3), "AGAIN");
}

}  // namespace
}  // namespace keyspark
