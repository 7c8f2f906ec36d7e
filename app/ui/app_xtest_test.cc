// Keys pressed through the X server, as a person at the keyboard would press them.
#include <gtest/gtest.h>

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
  tk()({"focus", "-force", KeysparkApp::text});
  ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == KeysparkApp::text; }));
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

}  // namespace
}  // namespace keyspark
