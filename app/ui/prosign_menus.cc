// The prosign popup of the top row and the editor's context menu.
#include "ui/prosign_menus.h"

#include <string>

#include "base/text.h"
#include "morse/alphabet.h"
#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

constexpr const char* kPopup = ProsignMenus::popup_path;
constexpr const char* kMenu = ProsignMenus::menu_path;
constexpr const char* text = SendEditor::path;
constexpr const char* ps_label = ProsignMenus::label;
/// Stripped from both ends of a word taken from the text.
constexpr std::u32string_view kPunctuation = U".,;:!?=+\"'()<>";
/// The QSO fields a word can go to: menu label and field key.
constexpr std::pair<const char*, const char*> kWordFields[] = {
    {"Call", "call"}, {"Name", "name"}, {"QTH", "qth"}, {"Rpt", "rst"}};

std::string cell(int row, int col) {
  return std::string(kPopup) + ".f.r" + std::to_string(row) + "c" + std::to_string(col);
}

std::string shortcut(char key) {
  return std::string("Ctrl+") + static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
}

/// Whether a character of the text (as Tk gives it) is white space.
bool blank(const std::string& ch) {
  const std::u32string u = utf8_to_u32(ch);
  return !u.empty() && is_space(u[0]);
}

}  // namespace

ProsignMenus::ProsignMenus(tk::Interp& root, SendEditor& editor, std::function<void()> focus_text,
                           std::function<void(std::string_view, std::string_view)> to_field)
    : root_(root), editor_(editor), focus_text_(std::move(focus_text)), to_field_(std::move(to_field)) {}

ProsignMenus::~ProsignMenus() {
  close_popup();
  root_.cancel(open_job_);
  root_.ignoring_errors({"destroy", kMenu});
}

void ProsignMenus::build(tk::WindowScope& scope) {
  scope.def("::ks::ps_close", [this](auto) {
    close_popup();
    return tk::Flow::stop;
  });
  scope.def("::ks::ps_hover", [this](auto a) {
    const int row = static_cast<int>(tk::Interp::int_arg(a, 0));
    const std::string& bg = tk::Interp::int_arg(a, 1) ? theme(root_).hover : theme(root_).field_bg;
    for (int c = 0; c < 3; ++c) root_.ignoring_errors({cell(row, c), "configure", "-background", bg});
    return tk::Flow::go_on;
  });
  scope.def("::ks::ps_pick", [this](auto a) {
    const auto row = static_cast<std::size_t>(tk::Interp::int_arg(a, 0));
    if (row < PROSIGN_KEYS.size()) _pick(PROSIGN_KEYS[row].text);
    return tk::Flow::stop;
  });
  scope.def("::ks::menu_prosign", [this](auto a) {
    const auto row = static_cast<std::size_t>(tk::Interp::int_arg(a, 0));
    if (row < PROSIGN_KEYS.size()) editor_.insert_text(PROSIGN_KEYS[row].text);
    focus_text_();
    return tk::Flow::go_on;
  });
  scope.def("::ks::menu_cut", [this](auto) {
    editor_.cut();
    return tk::Flow::go_on;
  });
  scope.def("::ks::menu_paste", [this](auto) {
    editor_.paste();
    return tk::Flow::go_on;
  });
  scope.def("::ks::menu_select_all", [this](auto) {
    editor_.select_all();
    return tk::Flow::go_on;
  });
  // The word itself stays here: outside text never becomes part of a command.
  scope.def("::ks::word_to_field", [this](auto a) {
    word_to_field(tk::Interp::arg(a, 0), menu_word_);
    return tk::Flow::go_on;
  });
  scope.def("::ks::ps_enter", [this](auto) {
    _enter();
    return tk::Flow::go_on;
  });
  scope.def("::ks::ps_leave", [this](auto) {
    _leave();
    return tk::Flow::go_on;
  });
  scope.def("::ks::ps_click", [this](auto) {
    _leave();
    open_popup();
    return tk::Flow::go_on;
  });
  root_({"label", ps_label, "-text", "Prosigns", "-font", font(TOP_BTN_FONT), "-relief", "groove", "-borderwidth", 2,
         "-padx", 6, "-cursor", "hand2"});
  root_({"pack", ps_label, "-side", "right", "-padx", tk::Obj::list({0, 6})});
  root_({"bind", ps_label, "<Enter>", "::ks::ps_enter"});
  root_({"bind", ps_label, "<Leave>", "::ks::ps_leave"});
  root_({"bind", ps_label, "<Button-1>", "::ks::ps_click"});
}

void ProsignMenus::_enter() {
  if (!popup_.empty()) return;
  // A popup just closed by moving over the label does not pop up again at once.
  if (root_.now() - closed_at_ < 0.6) return;
  root_.cancel(open_job_);
  open_job_ = root_.after(250, [this] { open_popup(); });
}

void ProsignMenus::_leave() { root_.cancel(open_job_); }

void ProsignMenus::open_popup() {
  root_.cancel(open_job_);
  if (!popup_.empty()) return;
  root_({"toplevel", kPopup});
  root_({"wm", "overrideredirect", kPopup, 1});
  root_.ignoring_errors({"wm", "attributes", kPopup, "-topmost", 1});
  const Theme& T = theme(root_);
  const std::string frame = std::string(kPopup) + ".f";
  root_({"frame", frame, "-background", T.field_bg, "-relief", "solid", "-borderwidth", 1});
  root_({"pack", frame});
  const tk::Obj ui = font(UI_FONT);
  for (std::size_t r = 0; r < PROSIGN_KEYS.size(); ++r) {
    const ProsignKey& p = PROSIGN_KEYS[r];
    const std::string texts[3] = {std::string(p.text), std::string(p.meaning), shortcut(p.key)};
    const int row = static_cast<int>(r);
    for (int c = 0; c < 3; ++c) {
      const std::string w = cell(row, c);
      root_({"label", w, "-text", texts[c], "-background", T.field_bg, "-foreground", T.field_fg, "-font", ui, "-anchor",
            "w", "-padx", 6, "-pady", 2, "-cursor", "hand2"});
      root_({"grid", w, "-row", row, "-column", c, "-sticky", "ew"});
      root_({"bind", w, "<Enter>", tk::Obj::list({"::ks::ps_hover", row, 1})});
      root_({"bind", w, "<Leave>", tk::Obj::list({"::ks::ps_hover", row, 0})});
      root_({"bind", w, "<Button-1>", tk::Obj::list({"::ks::ps_pick", row})});
    }
  }
  root_({"bind", kPopup, "<Escape>", "::ks::ps_close"});
  root_({"update", "idletasks"});
  auto num = [this](std::initializer_list<tk::Obj> words) { return std::stoll(root_(words).str()); };
  const long long x = num({"winfo", "rootx", ps_label}) + num({"winfo", "width", ps_label}) -
                      num({"winfo", "reqwidth", kPopup});
  const long long y = num({"winfo", "rooty", ps_label}) + num({"winfo", "height", ps_label});
  root_({"wm", "geometry", kPopup, "+" + std::to_string(x) + "+" + std::to_string(y)});
  popup_ = kPopup;
  outside_ = 0;
  _poll();
}

bool ProsignMenus::_inside(const std::string& widget, int x, int y) {
  auto num = [this, &widget](const char* what) { return std::stoll(root_({"winfo", what, widget}).str()); };
  const long long wx = num("rootx"), wy = num("rooty");
  return wx <= x && x < wx + num("width") && wy <= y && y < wy + num("height");
}

void ProsignMenus::_poll() {
  poll_job_ = 0;
  if (popup_.empty()) return;
  const tk::Obj xy = root_({"winfo", "pointerxy", "."});
  const std::string s = xy.str();
  const std::size_t sep = s.find(' ');
  const int x = std::stoi(s.substr(0, sep)), y = std::stoi(s.substr(sep + 1));
  const bool inside = _inside(popup_, x, y) || _inside(ps_label, x, y);
  const bool app_active = !root_({"focus"}).str().empty();
  outside_ = inside ? 0 : outside_ + 1;
  if (outside_ >= 3 || !app_active) {
    close_popup();
  } else {
    poll_job_ = root_.after(100, [this] { _poll(); });
  }
}

void ProsignMenus::_pick(std::string_view ps) {
  close_popup();
  editor_.insert_text(ps);
  focus_text_();
}

void ProsignMenus::close_popup() {
  if (popup_.empty()) return;
  const std::string popup = std::move(popup_);
  popup_.clear();
  root_.cancel(poll_job_);
  root_.ignoring_errors({"destroy", popup});
  closed_at_ = root_.now();
}

std::string ProsignMenus::_prosign_menu(bool with_edit) {
  root_.ignoring_errors({"destroy", kMenu});
  const Theme& T = theme(root_);
  root_({"menu", kMenu, "-tearoff", 0, "-font", font(UI_FONT), "-background", T.field_bg, "-foreground", T.field_fg,
        "-activebackground", T.select_bg, "-activeforeground", T.select_fg});
  for (std::size_t r = 0; r < PROSIGN_KEYS.size(); ++r) {
    const ProsignKey& p = PROSIGN_KEYS[r];
    root_({kMenu, "add", "command", "-label", std::string(p.text) + "   " + std::string(p.meaning), "-accelerator",
          shortcut(p.key), "-command", tk::Obj::list({"::ks::menu_prosign", static_cast<int>(r)})});
  }
  if (with_edit) {
    root_({kMenu, "add", "separator"});
    root_({kMenu, "add", "command", "-label", "Cut (unsent text only)", "-accelerator", "Ctrl+X", "-command",
          "::ks::menu_cut"});
    root_({kMenu, "add", "command", "-label", "Copy selected text", "-accelerator", "Ctrl+C", "-command",
          tk::Obj::list({"event", "generate", text, "<<Copy>>"})});
    root_({kMenu, "add", "command", "-label", "Paste", "-accelerator", "Ctrl+V", "-command", "::ks::menu_paste"});
    root_({kMenu, "add", "command", "-label", "Select all", "-accelerator", "Ctrl+Shift+A", "-command",
          "::ks::menu_select_all"});
  }
  return kMenu;
}

std::optional<ProsignMenus::Word> ProsignMenus::word_at(int x, int y) {
  const std::string at = "@" + std::to_string(x) + "," + std::to_string(y);
  const std::string idx = root_({text, "index", at}).str();
  const std::string ch = root_({text, "get", idx}).str();
  const std::string box = root_({text, "bbox", idx}).str();
  if (ch.empty() || blank(ch) || box.empty()) return std::nullopt;
  long long bx = 0, by = 0, bw = 0, bh = 0;
  if (std::sscanf(box.c_str(), "%lld %lld %lld %lld", &bx, &by, &bw, &bh) != 4) return std::nullopt;
  if (!(bx <= x && x < bx + bw)) return std::nullopt;  // right of the line's last character
  std::string start = idx;
  while (root_({text, "compare", start, ">", "1.0"}).str() == "1" && !blank(root_({text, "get", start + "-1c"}).str())) {
    start = root_({text, "index", start + "-1c"}).str();
  }
  std::string end = idx;
  while (true) {
    const std::string c = root_({text, "get", end}).str();
    if (c.empty() || blank(c) || root_({text, "compare", end, "<", "end-1c"}).str() != "1") break;
    end = root_({text, "index", end + "+1c"}).str();
  }
  std::u32string word = utf8_to_u32(root_({text, "get", start, end}).str());
  const std::size_t first = word.find_first_not_of(kPunctuation);
  if (first == std::u32string::npos) return std::nullopt;
  word = word.substr(first, word.find_last_not_of(kPunctuation) - first + 1);
  return Word{u32_to_utf8(word), start, end};
}

tk::Flow ProsignMenus::text_menu(int x, int y, int x_root, int y_root) {
  const std::optional<Word> hit = word_at(x, y);
  std::string menu;
  if (hit) {
    root_({text, "tag", "remove", "sel", "1.0", "end"});
    root_({text, "tag", "add", "sel", hit->start, hit->end});
    menu_word_ = hit->word;
    menu = _prosign_menu(false);
    root_({menu, "delete", 0, "end"});
    for (const auto& [label, key] : kWordFields) {
      root_({menu, "add", "command", "-label", label, "-command", tk::Obj::list({"::ks::word_to_field", key})});
    }
  } else {
    menu = _prosign_menu(true);
  }
  // On X11 tk_popup returns at once and keeps its grab: a click anywhere else, or Escape, takes
  // the menu down again. Without the grab it would stay posted under the next right click.
  root_.ignoring_errors({"tk_popup", menu, x_root, y_root});
  return tk::Flow::stop;
}

void ProsignMenus::word_to_field(std::string_view key, std::string_view word) {
  std::u32string up = utf8_to_u32(upper_text(word));
  if (up.size() > 40) up.resize(40);
  to_field_(key, u32_to_utf8(up));
  root_({text, "tag", "remove", "sel", "1.0", "end"});
  focus_text_();
}

}  // namespace keyspark
