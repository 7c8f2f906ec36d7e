// Keys pressed through the X server, as a person at the keyboard would press them.
#include <gtest/gtest.h>

#include <functional>

#include "ui/app_fixture.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace keyspark {
namespace {

using testing::AppTest;

/// A second connection to the test display that presses keys with XTest.
class Keyboard {
 public:
  Keyboard() : d_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  /// Moves the pointer to a point of the screen and presses and releases a mouse button there.
  void click(int x, int y, unsigned button) {
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XTestFakeButtonEvent(d_, button, True, 0);
    XTestFakeButtonEvent(d_, button, False, 0);
    XFlush(d_);
  }
  void tap(KeySym sym, bool shift = false, bool ctrl = false) {
    if (shift) key(XK_Shift_L, true);
    if (ctrl) key(XK_Control_L, true);
    key(sym, true);
    key(sym, false);
    if (ctrl) key(XK_Control_L, false);
    if (shift) key(XK_Shift_L, false);
    XFlush(d_);
  }

 private:
  void key(KeySym sym, bool down) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, 0); }
  Display* d_;
};

TEST_F(AppTest, KeysThroughTheXServerTypeHoldAndEdit) {
  start({{"port", std::string(SIM_PORT)}, {"lpm", 25}});
  Keyboard kb;
  ASSERT_TRUE(kb.ok());
  tk()({"focus", "-force", SendEditor::path});
  ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }));
  for (KeySym s : {XK_c, XK_q, XK_space, XK_t, XK_e, XK_s, XK_t}) kb.tap(s);
  ASSERT_TRUE(pump([&] { return editor_text() == "CQ TEST"; })) << editor_text();
  ASSERT_TRUE(pump([&] { return app->core().keyer().busy(); }));
  kb.tap(XK_Escape);
  ASSERT_TRUE(pump([&] { return app->core().keyer().held(); }));
  kb.tap(XK_BackSpace);
  ASSERT_TRUE(pump([&] { return editor_text() == "CQ TES"; }));
  kb.tap(XK_a, false, true);  // Ctrl+A: the prosign AR
  ASSERT_TRUE(pump([&] { return editor_text() == "CQ TES<AR>"; }));
  expect_editor_matches_buffer();
  kb.tap(XK_Escape);
  ASSERT_TRUE(pump([&] { return !app->core().keyer().held(); }));
}

// The editor's context menu goes away as an operator expects: a click elsewhere or Escape closes
// it, and the next right click opens it afresh instead of landing on a menu still posted.
TEST_F(AppTest, TheContextMenuClosesOnAClickElsewhereAndOnEscape) {
  start();
  Keyboard pointer;
  ASSERT_TRUE(pointer.ok());
  type("cq cq");
  tk()({"update"});
  auto num = [&](std::initializer_list<tk::Obj> w) { return std::stoi(tk()(w).str()); };
  const int ex = num({"winfo", "rootx", SendEditor::path}), ey = num({"winfo", "rooty", SendEditor::path});
  const int right = ex + num({"winfo", "width", SendEditor::path}) - 40;
  const int low = ey + num({"winfo", "height", SendEditor::path}) - 30;
  auto posted = [&] {
    const std::optional<tk::Obj> m = tk().ignoring_errors({"winfo", "ismapped", ProsignMenus::menu_path});
    return m && m->str() == "1";
  };
  auto closes = [&](const std::function<void()>& how) {
    pointer.click(right, low, 3);  // below the text: the prosign and editing menu
    if (!pump(posted)) return ::testing::AssertionFailure() << "the menu never showed";
    how();
    if (!pump([&] { return !posted(); })) return ::testing::AssertionFailure() << "the menu stayed posted";
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(closes([&] { pointer.click(ex + 20, low, 1); })) << "a click elsewhere in the editor";
  EXPECT_TRUE(closes([&] { pointer.tap(XK_Escape); })) << "Escape";
  tk()({"update"});
  EXPECT_EQ(editor_text(), "CQ CQ") << "nothing was inserted on the way";
  expect_editor_matches_buffer();
}

}  // namespace
}  // namespace keyspark
