// The prosign popup of the top row and the editor's context menu.
#include <string>

#include "base/text.h"
#include "keying/alphabet.h"
#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/keyspark_app.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

// ps_popup holds this path while the popup is open and is empty otherwise. Since the path is
// fixed, an open popup must be destroyed before another is built.
constexpr const char* kPopup = ".ps_popup";
constexpr const char* kMenu = ".ks_menu";
/// Stripped from both ends of a word taken from the text.
constexpr std::u32string_view kPunctuation = U".,;:!?=+\"'()<>";
/// The QSO fields a word can go to: menu label and field key.
constexpr std::pair<const char*, const char*> kWordFields[] = {
    {"Call", "call"}, {"Name", "name"}, {"QTH", "qth"}, {"Rpt", "rst"}};

// Path of one label in the popup's grid. The row is an index into PROSIGN_KEYS; columns 0, 1 and 2
// hold the prosign, its meaning and its shortcut, so cell(4, 1) is ".ps_popup.f.r4c1".
std::string cell(int row, int col) {
  return std::string(kPopup) + ".f.r" + std::to_string(row) + "c" + std::to_string(col);
}

// The cast to unsigned char matters because std::toupper is undefined for negative char values.
// 's' gives "Ctrl+S".
std::string shortcut(char key) {
  return std::string("Ctrl+") + static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
}

/// Whether a character of the text (as Tk gives it) is white space.
bool blank(const std::string& ch) {
  // An empty string counts as not blank, so word_at tests for it separately.
  const std::u32string u = utf8_to_u32(ch);
  return !u.empty() && is_space(u[0]);
}

}  // namespace

// Defines the Tcl commands that the popup's bindings and the menu's entries call by name. Tk looks
// a name up when the event fires, so they must be defined by then.
void KeysparkApp::_bind_menus() {
  root.def("::ks::ps_close", [this](auto) {
    _ps_close();
    return tk::Flow::stop;
  });
  root.def("::ks::ps_hover", [this](auto a) {
    const int row = static_cast<int>(tk::Interp::int_arg(a, 0));
    const std::string& bg = tk::Interp::int_arg(a, 1) ? T.hover : T.field_bg;
    // Each cell is a widget of its own, so the three are recoloured together to light up the row
    // as one.
    for (int c = 0; c < 3; ++c) (void)root.call({cell(row, c), "configure", "-background", bg});
    return tk::Flow::go_on;
  });
  root.def("::ks::ps_pick", [this](auto a) {
    // The cast turns a negative row into a huge number, so the one comparison below rejects it as
    // well as a row past the table.
    const auto row = static_cast<std::size_t>(tk::Interp::int_arg(a, 0));
    if (row < PROSIGN_KEYS.size()) _ps_pick(PROSIGN_KEYS[row].text);
    return tk::Flow::stop;
  });
  root.def("::ks::menu_prosign", [this](auto a) {
    const auto row = static_cast<std::size_t>(tk::Interp::int_arg(a, 0));
    if (row < PROSIGN_KEYS.size()) insert_text(PROSIGN_KEYS[row].text);
    focus_text();
    return tk::Flow::go_on;
  });
  root.def("::ks::menu_cut", [this](auto) {
    cut();
    return tk::Flow::go_on;
  });
  root.def("::ks::menu_paste", [this](auto) {
    paste();
    return tk::Flow::go_on;
  });
  root.def("::ks::menu_select_all", [this](auto) {
    select_all();
    return tk::Flow::go_on;
  });
  // The word itself stays here: outside text never becomes part of a command.
  root.def("::ks::word_to_field", [this](auto a) {
    // _menu_word was stored by text_menu at the right click; the menu entry passes just the field
    // key.
    word_to_field(tk::Interp::arg(a, 0), _menu_word);
    return tk::Flow::go_on;
  });
}

void KeysparkApp::_ps_enter() {
  if (!ps_popup.empty()) return;
  // A popup just closed by moving over the label does not pop up again at once.
  if (_monotonic() - _ps_closed < 0.6) return;
  // A second <Enter> restarts the delay, so at most one opening timer is pending.
  root.cancel(_ps_job);
  _ps_job = root.after(250, [this] { _ps_open(); });
}

// This stops a popup that is still waiting for its delay. One already open is left to _ps_poll.
void KeysparkApp::_ps_leave() { root.cancel(_ps_job); }

void KeysparkApp::_ps_open() {
  // When the popup is opened by another way than the timer, the waiting timer must not fire
  // afterwards.
  root.cancel(_ps_job);
  if (!ps_popup.empty()) return;
  root({"toplevel", kPopup});
  // Keeps the window manager from decorating or placing the window; its position is set below.
  root({"wm", "overrideredirect", kPopup, 1});
  (void)root.call({"wm", "attributes", kPopup, "-topmost", 1});
  const std::string frame = std::string(kPopup) + ".f";
  root({"frame", frame, "-background", T.field_bg, "-relief", "solid", "-borderwidth", 1});
  root({"pack", frame});
  const tk::Obj ui = font(UI_FONT);
  for (std::size_t r = 0; r < PROSIGN_KEYS.size(); ++r) {
    const ProsignKey& p = PROSIGN_KEYS[r];
    const std::string texts[3] = {std::string(p.text), std::string(p.meaning), shortcut(p.key)};
    const int row = static_cast<int>(r);
    for (int c = 0; c < 3; ++c) {
      const std::string w = cell(row, c);
      root({"label", w, "-text", texts[c], "-background", T.field_bg, "-foreground", T.field_fg, "-font", ui, "-anchor",
            "w", "-padx", 6, "-pady", 2, "-cursor", "hand2"});
      root({"grid", w, "-row", row, "-column", c, "-sticky", "ew"});
      root({"bind", w, "<Enter>", tk::Obj::list({"::ks::ps_hover", row, 1})});
      root({"bind", w, "<Leave>", tk::Obj::list({"::ks::ps_hover", row, 0})});
      // The bindings carry the row number, which ps_pick uses as an index into PROSIGN_KEYS, so
      // rows must keep the table's order.
      root({"bind", w, "<Button-1>", tk::Obj::list({"::ks::ps_pick", row})});
    }
  }
  root({"bind", kPopup, "<Escape>", "::ks::ps_close"});
  // Lets Tk work out the layout first. Without it the requested width read below would not yet
  // reflect the labels.
  root({"update", "idletasks"});
  auto num = [this](std::initializer_list<tk::Obj> words) { return std::stoll(root(words).str()); };
  // Lines up the right edges: a label at 900, 60 wide, and a popup that wants 240 give 900 + 60 -
  // 240 = 720.
  const long long x = num({"winfo", "rootx", ps_label}) + num({"winfo", "width", ps_label}) -
                      num({"winfo", "reqwidth", kPopup});
  const long long y = num({"winfo", "rooty", ps_label}) + num({"winfo", "height", ps_label});
  root({"wm", "geometry", kPopup, "+" + std::to_string(x) + "+" + std::to_string(y)});
  // Must come before _ps_poll, which returns at once and starts no timer while ps_popup is empty.
  ps_popup = kPopup;
  _ps_outside = 0;
  _ps_poll();
}

bool KeysparkApp::_ps_inside(const std::string& widget, int x, int y) {
  auto num = [this, &widget](const char* what) { return std::stoll(root({"winfo", what, widget}).str()); };
  const long long wx = num("rootx"), wy = num("rooty");
  // The right and bottom edges are excluded: a widget at 100 with width 50 covers 100 to 149. The
  // popup starts where the label ends, so there is no gap between them.
  return wx <= x && x < wx + num("width") && wy <= y && y < wy + num("height");
}

void KeysparkApp::_ps_poll() {
  // This timer has just fired, so its id is dropped before _ps_close could try to cancel it.
  _ps_poll_job = 0;
  if (ps_popup.empty()) return;
  const tk::Obj xy = root({"winfo", "pointerxy", "."});
  const std::string s = xy.str();
  const std::size_t sep = s.find(' ');
  // Tk answers with two numbers, such as "812 340", split here at the blank into 812 and 340.
  const int x = std::stoi(s.substr(0, sep)), y = std::stoi(s.substr(sep + 1));
  // The label counts as inside, or a popup opened by hovering would close while the pointer still
  // rests there.
  const bool inside = _ps_inside(ps_popup, x, y) || _ps_inside(ps_label, x, y);
  // Tk returns an empty name when no window of this application has the focus.
  const bool app_active = !root({"focus"}).str().empty();
  // Counts looks outside in a row. One look inside resets it, so a brief slip past the edge does
  // not close the popup; at 100 ms a look, the third closes it.
  _ps_outside = inside ? 0 : _ps_outside + 1;
  if (_ps_outside >= 3 || !app_active) {
    _ps_close();
  } else {
    _ps_poll_job = root.after(100, [this] { _ps_poll(); });
  }
}

void KeysparkApp::_ps_pick(std::string_view ps) {
  _ps_close();
  insert_text(ps);
  focus_text();
}

void KeysparkApp::_ps_close() {
  if (ps_popup.empty()) return;
  const std::string popup = std::move(ps_popup);
  // A moved-from string has no guaranteed value, so it is cleared explicitly. This happens before
  // the destroy, so that a nested call finds the popup closed already.
  ps_popup.clear();
  root.cancel(_ps_poll_job);
  (void)root.call({"destroy", popup});
  // Starts the 0.6 s during which _ps_enter does not open the popup again.
  _ps_closed = _monotonic();
}

std::string KeysparkApp::_prosign_menu(bool with_edit) {
  (void)root.call({"destroy", kMenu});
  root({"menu", kMenu, "-tearoff", 0, "-font", font(UI_FONT), "-background", T.field_bg, "-foreground", T.field_fg,
        "-activebackground", T.select_bg, "-activeforeground", T.select_fg});
  for (std::size_t r = 0; r < PROSIGN_KEYS.size(); ++r) {
    const ProsignKey& p = PROSIGN_KEYS[r];
    // The accelerator is just text shown in the entry; Tk binds no key for it.
    root({kMenu, "add", "command", "-label", std::string(p.text) + "   " + std::string(p.meaning), "-accelerator",
          shortcut(p.key), "-command", tk::Obj::list({"::ks::menu_prosign", static_cast<int>(r)})});
  }
  if (with_edit) {
    root({kMenu, "add", "separator"});
    root({kMenu, "add", "command", "-label", "Cut (unsent text only)", "-accelerator", "Ctrl+X", "-command",
          "::ks::menu_cut"});
    root({kMenu, "add", "command", "-label", "Copy selected text", "-accelerator", "Ctrl+C", "-command",
          tk::Obj::list({"event", "generate", text, "<<Copy>>"})});
    root({kMenu, "add", "command", "-label", "Paste", "-accelerator", "Ctrl+V", "-command", "::ks::menu_paste"});
    root({kMenu, "add", "command", "-label", "Select all", "-accelerator", "Ctrl+Shift+A", "-command",
          "::ks::menu_select_all"});
  }
  return kMenu;
}

// Finds the word under an editor pixel. The returned range keeps the punctuation while the word
// loses it: for "DL1ABC," the range spans the comma and the word is "DL1ABC".
std::optional<KeysparkApp::Word> KeysparkApp::word_at(int x, int y) {
  const std::string at = "@" + std::to_string(x) + "," + std::to_string(y);
  // Tk gives the nearest character even when the point is beside the text, hence the checks on the
  // bounding box below.
  const std::string idx = root({text, "index", at}).str();
  const std::string ch = root({text, "get", idx}).str();
  const std::string box = root({text, "bbox", idx}).str();
  if (ch.empty() || blank(ch) || box.empty()) return std::nullopt;
  long long bx = 0, by = 0, bw = 0, bh = 0;
  if (std::sscanf(box.c_str(), "%lld %lld %lld %lld", &bx, &by, &bw, &bh) != 4) return std::nullopt;
  if (!(bx <= x && x < bx + bw)) return std::nullopt;  // right of the line's last character
  std::string start = idx;
  // Walks left until white space or the start of the text. In "QRZ? DE DL1ABC, K", 1.10 moves back
  // to 1.8, since 1.7 is a blank.
  while (root({text, "compare", start, ">", "1.0"}).str() == "1" && !blank(root({text, "get", start + "-1c"}).str())) {
    start = root({text, "index", start + "-1c"}).str();
  }
  std::string end = idx;
  while (true) {
    const std::string c = root({text, "get", end}).str();
    // Tk keeps a newline of its own at the end of the text, so the walk right stops before it at
    // "end-1c".
    if (c.empty() || blank(c) || root({text, "compare", end, "<", "end-1c"}).str() != "1") break;
    end = root({text, "index", end + "+1c"}).str();
  }
  std::u32string word = utf8_to_u32(root({text, "get", start, end}).str());
  const std::size_t first = word.find_first_not_of(kPunctuation);
  // A run of nothing but punctuation, such as a lone "=", is no word.
  if (first == std::u32string::npos) return std::nullopt;
  // For "(PETER)" the first kept position is 1 and the last 5, so the length is 5 - 1 + 1 = 5.
  word = word.substr(first, word.find_last_not_of(kPunctuation) - first + 1);
  return Word{u32_to_utf8(word), start, end};
}

tk::Flow KeysparkApp::text_menu(int x, int y, int x_root, int y_root) {
  const std::optional<Word> hit = word_at(x, y);
  std::string menu;
  if (hit) {
    // The old selection is replaced just when a word is hit. Otherwise it stays, so that Cut and
    // Copy in the other menu can act on it.
    root({text, "tag", "remove", "sel", "1.0", "end"});
    root({text, "tag", "add", "sel", hit->start, hit->end});
    _menu_word = hit->word;
    menu = _prosign_menu(false);
    // The prosign entries are emptied out, leaving the menu's colours and font for the field
    // entries.
    root({menu, "delete", 0, "end"});
    for (const auto& [label, key] : kWordFields) {
      root({menu, "add", "command", "-label", label, "-command", tk::Obj::list({"::ks::word_to_field", key})});
    }
  } else {
    menu = _prosign_menu(true);
  }
  (void)root.call({"tk_popup", menu, x_root, y_root});
  (void)root.call({"grab", "release", menu});
  return tk::Flow::stop;
}

void KeysparkApp::word_to_field(std::string_view key, std::string_view word) {
  std::u32string up = utf8_to_u32(upper_text(word));
  // Cutting 32-bit characters rather than UTF-8 bytes cannot split a character: 50 letters become
  // 40.
  if (up.size() > 40) up.resize(40);
  set_qso_entry(key, u32_to_utf8(up));
  root({text, "tag", "remove", "sel", "1.0", "end"});
  focus_text();
}

}  // namespace keyspark
