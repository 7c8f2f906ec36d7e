// The prosign popup and the editor's context menu, driven by pointer events on the real window.
#include <gtest/gtest.h>

#include <thread>

#include "ui/app_fixture.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>

namespace keyspark {
namespace {

using testing::AppTest;

// Tests act through Tk events and menu commands and read the results back from widgets by path, so
// bindings and Tcl commands are exercised along with the C++ methods.
class MenusTest : public AppTest {
 protected:
  // Runs a Tk command whose answer is one number; std::stoll throws on any other answer, which
  // fails the test.
  long long num(std::initializer_list<tk::Obj> words) { return std::stoll(tk()(words).str()); }
  bool popup_open() { return tk()({"winfo", "exists", ".ps_popup"}).str() == "1"; }
  /// Moves the real pointer to the screen point (x, y).
  void pointer_to(long long x, long long y) {
    // The event's coordinates are relative to the main window, so its origin is subtracted: screen
    // x 500 with the window at 120 gives 380. The pointer itself has to move, since _ps_poll asks
    // Tk where it is and not which events came.
    tk()({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", x - num({"winfo", "rootx", "."}), "-y",
          y - num({"winfo", "rooty", "."})});
    root->update();
  }
  void pointer_into(const std::string& w) {
    pointer_to(num({"winfo", "rootx", w}) + num({"winfo", "width", w}) / 2,
               num({"winfo", "rooty", w}) + num({"winfo", "height", w}) / 2);
  }
  void enter_label() {
    pointer_into(ProsignMenus::label);
    // The warp need not produce an <Enter>, for instance when the pointer is on the label already,
    // so one is sent explicitly. A second <Enter> does no harm, as _ps_enter restarts its timer.
    tk()({"event", "generate", ProsignMenus::label, "<Enter>", "-when", "now"});
  }
  void focus_editor() {
    tk()({"focus", "-force", SendEditor::path});
    // The X server grants the focus asynchronously, so the helper waits until Tk reports it.
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }));
  }
  /// A right click on the character at `index` (or at editor pixel x, y when `index` is empty).
  void right_click(const std::string& index, long long x = 0, long long y = 0) {
    // Brings the layout up to date; Tk gives no bounding box for text it does not display.
    root->update();
    if (!index.empty()) {
      const std::string box = tk()({SendEditor::path, "bbox", index}).str();
      long long bx, by, bw, bh;
      ASSERT_EQ(std::sscanf(box.c_str(), "%lld %lld %lld %lld", &bx, &by, &bw, &bh), 4) << index;
      // Aims at the middle of the character: a box of "20 4 8 16" gives x = 24 and y = 12.
      x = bx + bw / 2;
      y = by + bh / 2;
    }
    tk()({"event", "generate", SendEditor::path, "<Button-3>", "-x", x, "-y", y, "-rootx",
          num({"winfo", "rootx", SendEditor::path}) + x, "-rooty", num({"winfo", "rooty", SendEditor::path}) + y,
          "-when", "now"});
  }
  std::vector<std::string> menu_labels() {
    std::vector<std::string> out;
    // Tk answers with the index of the last entry and not with a count, so the loop includes it:
    // four entries give 3.
    const long long last = num({".ks_menu", "index", "end"});
    for (long long i = 0; i <= last; ++i) {
      // A separator has no -label option to read, so a marker takes its place and keeps positions
      // equal to Tk's indices. choose() relies on this.
      out.push_back(tk()({".ks_menu", "type", i}).str() == "separator" ? "---"
                                                                       : tk()({".ks_menu", "entrycget", i, "-label"}).str());
    }
    return out;
  }
  void choose(const std::string& label) {
    const std::vector<std::string> labels = menu_labels();
    const auto it = std::find(labels.begin(), labels.end(), label);
    ASSERT_NE(it, labels.end()) << label;
    // Invoking an entry by command does not take the posted menu down, so that is done first.
    tk()({".ks_menu", "unpost"});
    tk()({".ks_menu", "invoke", static_cast<long long>(it - labels.begin())});
  }
  std::string selected() {
    // Without a selection the mark sel.first does not exist and Tk reports an error, which becomes
    // an empty string here.
    const std::optional<tk::Obj> s = tk().ignoring_errors({SendEditor::path, "get", "sel.first", "sel.last"});
    return s ? s->str() : "";
  }
};

TEST_F(MenusTest, HoverOpensThePopupUnderTheLabelAndMovingAwayClosesIt) {
  // The clock is set before start() so that the window uses it; timers then run just when the test
  // advances it.
  ui_clock = std::make_shared<testing::ManualClock>();
  start();
  focus_editor();
  // A short rest on the label opens nothing.
  tk()({"event", "generate", ProsignMenus::label, "<Enter>", "-when", "now"});
  tk()({"event", "generate", ProsignMenus::label, "<Leave>", "-when", "now"});
  // The <Leave> cancelled the timer, so nothing opens although 450 ms is well past the 250 ms
  // delay.
  ui_clock->advance(450);
  EXPECT_FALSE(popup_open());

  enter_label();
  ui_clock->advance(249);
  EXPECT_FALSE(popup_open()) << "before its delay";
  // 249 + 1 reaches the delay of 250 ms exactly.
  ui_clock->advance(1);
  ASSERT_TRUE(popup_open());
  // Right-aligned to the label, just below it.
  root->update();
  EXPECT_EQ(num({"winfo", "rootx", ".ps_popup"}) + num({"winfo", "width", ".ps_popup"}),
            num({"winfo", "rootx", ProsignMenus::label}) + num({"winfo", "width", ProsignMenus::label}));
  EXPECT_EQ(num({"winfo", "rooty", ".ps_popup"}),
            num({"winfo", "rooty", ProsignMenus::label}) + num({"winfo", "height", ProsignMenus::label}));
  // Ten rows of three cells, in the table's order.
  EXPECT_EQ(tk()({".ps_popup.f.r0c0", "cget", "-text"}).str(), "<SK>");
  EXPECT_EQ(tk()({".ps_popup.f.r0c1", "cget", "-text"}).str(), "end of contact");
  EXPECT_EQ(tk()({".ps_popup.f.r0c2", "cget", "-text"}).str(), "Ctrl+S");
  EXPECT_EQ(tk()({".ps_popup.f.r9c0", "cget", "-text"}).str(), "<CL>");
  EXPECT_EQ(tk()({".ps_popup.f.r7c1", "cget", "-text"}).str(), "error (8 dots)");

  // Into the popup: it stays.
  pointer_into(".ps_popup.f.r4c1");
  // Six looks at 100 ms each, twice as many as would close the popup if the pointer counted as
  // outside.
  ui_clock->advance(600);
  EXPECT_TRUE(popup_open());
  // Away from both: it closes by itself after three looks outside.
  pointer_into(StatusBar::state_label);
  // Looks at 100, 200 and 300 ms bring the outside count to 3, which closes it.
  ui_clock->advance(300);
  EXPECT_FALSE(popup_open());

  // Back on the label at once: no new popup; a click opens it.
  enter_label();
  // The delay of 250 ms would have passed by now, but _ps_enter started no timer because the popup
  // had just closed.
  ui_clock->advance(450);
  EXPECT_FALSE(popup_open()) << "reopened within 0.6 s of closing";
  tk()({"event", "generate", ProsignMenus::label, "<Button-1>", "-when", "now"});
  EXPECT_TRUE(popup_open());
  // Key events go to the window with the focus, so the popup needs it before Escape can reach its
  // binding.
  tk()({"focus", "-force", ".ps_popup"});
  ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == ".ps_popup"; }));
  tk()({"event", "generate", ".ps_popup", "<KeyPress>", "-keysym", "Escape", "-when", "now"});
  EXPECT_FALSE(popup_open());
}

TEST_F(MenusTest, ThePopupClosesWhenAnotherProgramTakesTheFocus) {
  start();
  focus_editor();
  tk()({"event", "generate", ProsignMenus::label, "<Button-1>", "-when", "now"});
  // With the pointer resting inside the popup, the outside count stays at 0 and the lost focus is
  // what closes it.
  pointer_into(".ps_popup.f.r2c1");
  ASSERT_TRUE(popup_open());
  // Another client takes the keyboard focus.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // A window on a separate X connection belongs to another client, as far as Tk can tell.
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(d, other);
  XSync(d, False);
  ASSERT_TRUE(pump([&] {
    // Asked for again on each round until Tk reports that none of its windows has the focus.
    XSetInputFocus(d, other, RevertToParent, CurrentTime);
    XSync(d, False);
    return tk()({"focus"}).str().empty();
  }));
  EXPECT_TRUE(pump([&] { return !popup_open(); }, 2));
  // The focus comes back, as a window manager would give it: Tk's focus records are shared by the
  // interpreters that the following tests create.
  XDestroyWindow(d, other);
  XCloseDisplay(d);
  focus_editor();
}

TEST_F(MenusTest, APickedProsignGoesToTheCursorInTheUnsentTextElseToTheEnd) {
  start({{"port", std::string(SIM_PORT)}, {"lpm", 400}});
  focus_editor();
  type("ee");
  // Waits until both letters are sent, so that the text has a sent part, "EE", and an unsent part,
  // "AB".
  ASSERT_TRUE(pump([&] { return app->editor().processed() == 2; }, 20)) << "sent";
  type("ab");
  app->core().keyer().hold();  // nothing more is sent while the test looks
  tk()({SendEditor::path, "mark", "set", "insert", "1.0"});  // in the sent text
  tk()({"event", "generate", ProsignMenus::label, "<Button-1>", "-when", "now"});
  // This click is on the meaning and the later one on the shortcut: any cell of a row picks its
  // prosign.
  tk()({"event", "generate", ".ps_popup.f.r0c1", "<Button-1>", "-when", "now"});
  EXPECT_FALSE(popup_open());
  EXPECT_EQ(editor_text(), "EEAB<SK>");
  // Index 1.3 lies after "EEA" and so in the unsent text, where the prosign goes in at the cursor.
  tk()({SendEditor::path, "mark", "set", "insert", "1.3"});  // between A and B
  tk()({"event", "generate", ProsignMenus::label, "<Button-1>", "-when", "now"});
  tk()({"event", "generate", ".ps_popup.f.r1c2", "<Button-1>", "-when", "now"});
  EXPECT_EQ(editor_text(), "EEA<AR>B<SK>");
  EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }));
  expect_editor_matches_buffer();
}

TEST_F(MenusTest, ARightClickOnAWordOffersTheQsoFields) {
  struct Case {
    std::string text;
    std::string click;     // index of the clicked character
    std::string selected;  // the word as selected, punctuation included
    std::string field, value;
  };
  const std::string fifty(50, 'W');
  // The fifty letters check the cut to 40. The last row is full of characters special to Tcl,
  // which must reach the field as plain text.
  const Case cases[] = {
      {"QRZ? DE DL1ABC, K", "1.10", "DL1ABC,", "Call", "DL1ABC"},
      {"NAME (PETER) HW", "1.7", "(PETER)", "Name", "PETER"},
      {"QTH VIENNA", "1.4", "VIENNA", "QTH", "VIENNA"},
      {"RST 5NN", "1.6", "5NN", "Rpt", "5NN"},
      {"OP " + fifty, "1.30", fifty, "Name", std::string(40, 'W')},
      {"X $X[EXIT]{ Y", "1.4", "$X[EXIT]{", "Call", "$X[EXIT]{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    start();
    app->editor().insert_text(c.text);
    right_click(c.click);
    EXPECT_EQ(selected(), c.selected);
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Call", "Name", "QTH", "Rpt"}));
    choose(c.field);
    // Menu labels and field keys differ, most of all for "Rpt", whose key is "rst"; this must
    // agree with kWordFields.
    const std::string key = c.field == "Call" ? "call" : c.field == "Name" ? "name" : c.field == "QTH" ? "qth" : "rst";
    EXPECT_EQ(app->qso_row().entry(key).value(), c.value);
    EXPECT_EQ(selected(), "") << "the selection goes";
    EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; }));
    // Ends this case's window before the next start(). The framework calls it once more after the
    // test body.
    TearDown();
  }
}

TEST_F(MenusTest, ARightClickBesideTheWordsOffersProsignsAndEditing) {
  start();
  app->editor().insert_text("AB = CD\nE");
  root->update();
  // Index 1.6 is the "D" that ends the first line; its box gives the pixel where the text stops.
  const std::string line_end = tk()({SendEditor::path, "bbox", "1.6"}).str();
  long long bx, by, bw, bh;
  ASSERT_EQ(std::sscanf(line_end.c_str(), "%lld %lld %lld %lld", &bx, &by, &bw, &bh), 4);
  struct Case {
    const char* where;
    std::string index;
    long long x, y;
  };
  // The first two clicks land on characters that form no word. The others lie outside the text,
  // where Tk still names a nearest character that word_at has to refuse.
  const Case cases[] = {
      {"on a blank", "1.2", 0, 0},
      {"on a lone equals sign", "1.3", 0, 0},
      {"right of the end of a line", "", bx + bw + 40, by + bh / 2},
      {"below the text", "", 10, by + 200},
  };
  std::vector<std::string> expected;
  for (const char* p : {"<SK>   end of contact", "<AR>   end of message", "<BK>   break",
                        "<KN>   go ahead, named station only", "<BT>   separator / new paragraph", "<AS>   wait",
                        "<VE>   understood", "<HH>   error (8 dots)", "<KA>   attention / start of transmission",
                        "<CL>   closing station"}) {
    expected.push_back(p);
  }
  for (const char* e : {"---", "Cut (unsent text only)", "Copy selected text", "Paste", "Select all"})
    expected.push_back(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    right_click(c.index, c.x, c.y);
    EXPECT_EQ(menu_labels(), expected);
    EXPECT_EQ(tk()({".ks_menu", "entrycget", 0, "-accelerator"}).str(), "Ctrl+S");
    tk()({".ks_menu", "unpost"});
  }
  // The entries do what they say.
  tk()({SendEditor::path, "mark", "set", "insert", "end"});
  right_click("1.2");
  choose("<KN>   go ahead, named station only");
  EXPECT_EQ(editor_text(), "AB = CD\nE<KN>");
  // The blank at 1.2 is clicked again before each choice, because a click on a word would bring up
  // the field menu instead.
  right_click("1.2");
  choose("Select all");
  EXPECT_EQ(selected(), "AB = CD\nE<KN>");
  // Emptied first, so that text left from earlier cannot make the copy look successful.
  tk()({"clipboard", "clear"});
  right_click("1.2");
  choose("Copy selected text");
  EXPECT_EQ(tk()({"clipboard", "get"}).str(), "AB = CD\nE<KN>");
  EXPECT_EQ(editor_text(), "AB = CD\nE<KN>") << "a copy changes nothing";
  right_click("1.2");
  choose("Select all");
  // This click must leave the selection alone, or Cut would have nothing to take.
  right_click("1.2");
  choose("Cut (unsent text only)");
  EXPECT_EQ(editor_text(), "");
  // The editor is empty now, so there is no character to aim at and a pixel position is given
  // instead.
  right_click("", 10, 10);
  choose("Paste");
  EXPECT_EQ(editor_text(), "AB = CD\nE<KN>") << "the cut text came back from the clipboard";
  expect_editor_matches_buffer();
}

}  // namespace
}  // namespace keyspark
