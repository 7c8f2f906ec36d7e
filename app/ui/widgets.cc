#include "ui/widgets.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

// Bindings reach C++ through one command per kind of widget, defined once in each interpreter;
// the command finds its object by the widget path (%W) in the registry of that interpreter.
// Entries are removed by the objects' destructors, so a registry holds live objects only.
template <class T>
using Registry = std::map<Tcl_Interp*, std::map<std::string, T*, std::less<>>>;

Registry<HintEntry>& hint_entries() {
  static Registry<HintEntry> r;
  return r;
}

Registry<Tooltip>& tooltips() {
  static Registry<Tooltip> r;
  return r;
}

template <class T>
T* find_in(Registry<T>& registry, tk::Interp& root, const std::string& path) {
  auto it = registry.find(root.raw());
  if (it == registry.end()) return nullptr;
  auto found = it->second.find(path);
  return found == it->second.end() ? nullptr : found->second;
}

template <class T>
void forget(Registry<T>& registry, tk::Interp& root, const std::string& path, const T* self) {
  auto it = registry.find(root.raw());
  if (it == registry.end()) return;
  // A newer object may have taken the path over (the widget was rebuilt); leave that one.
  if (auto found = it->second.find(path); found != it->second.end() && found->second == self) {
    it->second.erase(found);
  }
  if (it->second.empty()) registry.erase(it);
}

/// Defines `name` in this interpreter unless it is there already (each test has its own).
void define_once(tk::Interp& root, const std::string& name, tk::Interp::Handler handler) {
  if (root({"info", "commands", name}).str().empty()) root.def(name, std::move(handler));
}

/// Adds `script` to the widget's binding for `event` unless an earlier object added it.
void bind_once(tk::Interp& root, const std::string& path, const char* event, std::string_view script) {
  const std::string current = root({"bind", path, event}).str();
  if (current.find(script) != std::string::npos) return;
  root({"bind", path, event, "+" + std::string(script)});
}

bool exists(tk::Interp& root, const std::string& path) { return root({"winfo", "exists", path}).str() == "1"; }

int int_of(const tk::Obj& o) { return std::stoi(o.str()); }

// Rounds down, not toward zero, so a toast wider than its parent is centred like any other.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The commands behind the bindings, and the bindings: constant scripts, the widget as %W.
constexpr const char* HINT_CMD = "::ks::hint_entry";
constexpr const char* HINT_FOCUS_IN = "::ks::hint_entry focus_in %W";
constexpr const char* HINT_FOCUS_OUT = "::ks::hint_entry focus_out %W";
constexpr const char* TIP_CMD = "::ks::tooltip";
constexpr const char* TIP_ENTER = "::ks::tooltip enter %W";
constexpr const char* TIP_LEAVE = "::ks::tooltip leave %W";
constexpr const char* TIP_PRESS = "::ks::tooltip press %W";

int toast_serial = 0;
int tooltip_serial = 0;

}  // namespace

// ---- toast ----

void toast(tk::Interp& root, const std::string& parent, std::string_view msg, bool error, int ms) {
  const std::string tw = (parent == "." ? "" : parent) + ".ks_toast" + std::to_string(++toast_serial);
  root({"toplevel", tw});
  root({"wm", "overrideredirect", tw, 1});
  root({"wm", "attributes", tw, "-topmost", 1});
  const std::string label = tw + ".msg";
  root({"label", label, "-text", msg, "-background", error ? "#b00020" : "#1f4e8c", "-foreground", "white", "-font",
        font(FontSpec{UI_FONT.family, 11, true}), "-padx", 16, "-pady", 10, "-justify", "left"});
  root({"pack", label});
  root({"update", "idletasks"});
  auto info = [&](const char* what, const std::string& w) { return int_of(root({"winfo", what, w})); };
  const int x = info("rootx", parent) + floor_div(info("width", parent) - info("reqwidth", tw), 2);
  const int y = info("rooty", parent) + floor_div(info("height", parent) - info("reqheight", tw), 2);
  root({"wm", "geometry", tw, "+" + std::to_string(x < 0 ? 0 : x) + "+" + std::to_string(y < 0 ? 0 : y)});
  // "destroy" of a window that went with its parent is no error in Tk.
  root.after(ms, [&root, tw] { (void)root.call({"destroy", tw}); });
}

// ---- HintEntry ----

HintEntry::HintEntry(tk::Interp& root, std::string path, std::string hint, const std::vector<tk::Obj>& options)
    : root_(root), path_(std::move(path)), hint_(std::move(hint)) {
  std::vector<tk::Obj> words{"entry", path_};
  words.insert(words.end(), options.begin(), options.end());
  root_(words);
  tk::Interp* interp = &root_;
  define_once(root_, HINT_CMD, [interp](std::span<Tcl_Obj* const> args) {
    const std::string what = tk::Interp::arg(args, 0);
    const std::string path = tk::Interp::arg(args, 1);
    HintEntry* entry = find_in(hint_entries(), *interp, path);
    // Focus events can arrive while the widget is being destroyed.
    if (entry == nullptr || !exists(*interp, path)) return tk::Flow::go_on;
    if (what == "focus_in") entry->_focus_in();
    if (what == "focus_out") entry->_show_hint();
    return tk::Flow::go_on;
  });
  bind_once(root_, path_, "<FocusIn>", HINT_FOCUS_IN);
  bind_once(root_, path_, "<FocusOut>", HINT_FOCUS_OUT);
  hint_entries()[root_.raw()][path_] = this;
  _show_hint();
}

HintEntry::~HintEntry() { forget(hint_entries(), root_, path_, this); }

HintEntry* HintEntry::at(const std::string& path) {
  // The one interpreter of the program; tests run theirs one after another.
  for (auto& [interp, entries] : hint_entries()) {
    if (auto it = entries.find(path); it != entries.end()) return it->second;
  }
  return nullptr;
}

std::string HintEntry::value() const {
  if (showing_) return "";
  return strip_space(root_({path_, "get"}).str());
}

void HintEntry::set_value(std::string_view text) {
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", T.field_fg});
  showing_ = false;
  if (!text.empty()) {
    root_({path_, "insert", 0, text});
  } else if (root_({"focus"}).str() != path_) {
    _show_hint();
  }
}

void HintEntry::clear() {
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", T.field_fg});
  showing_ = false;
  if (root_({"focus"}).str() != path_) _show_hint();
}

void HintEntry::upper_live() {
  if (showing_) return;
  const std::string text = root_({path_, "get"}).str();
  const std::string upper = upper_text(text);
  if (upper == text) return;
  // upper_text keeps the length in characters, so the cursor index stays valid.
  const tk::Obj cursor = root_({path_, "index", "insert"});
  root_({path_, "delete", 0, "end"});
  root_({path_, "insert", 0, upper});
  root_({path_, "icursor", cursor});
}

void HintEntry::_show_hint() {
  if (!root_({path_, "get"}).str().empty()) return;
  root_({path_, "insert", 0, hint_});
  root_({path_, "configure", "-foreground", T.hint});
  showing_ = true;
}

void HintEntry::_focus_in() {
  if (!showing_) return;
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", T.field_fg});
  showing_ = false;
}

// ---- Tooltip ----

Tooltip::Tooltip(tk::Interp& root, std::string widget, std::string text, int delay, int ms)
    : root_(root), w_(std::move(widget)), text_(std::move(text)), delay_(delay), ms_(ms), serial_(++tooltip_serial) {
  tk::Interp* interp = &root_;
  define_once(root_, TIP_CMD, [interp](std::span<Tcl_Obj* const> args) {
    const std::string what = tk::Interp::arg(args, 0);
    Tooltip* tip = find_in(tooltips(), *interp, tk::Interp::arg(args, 1));
    if (tip == nullptr) return tk::Flow::go_on;
    if (what == "enter") {
      tip->_schedule();
    } else {
      tip->_hide();
    }
    return tk::Flow::go_on;
  });
  bind_once(root_, w_, "<Enter>", TIP_ENTER);
  bind_once(root_, w_, "<Leave>", TIP_LEAVE);
  bind_once(root_, w_, "<ButtonPress>", TIP_PRESS);
  tooltips()[root_.raw()][w_] = this;
}

Tooltip::~Tooltip() {
  root_.cancel(job_);
  // Also fine when the bubble went with its widget: "destroy" ignores missing windows.
  if (!tip_.empty()) (void)root_.call({"destroy", tip_});
  forget(tooltips(), root_, w_, this);
}

void Tooltip::_schedule() {
  _cancel();
  job_ = root_.after(delay_, [this] { _show(); });
}

void Tooltip::_cancel() {
  if (job_ != 0) root_.cancel(job_);
}

void Tooltip::_show() {
  job_ = 0;
  if (!tip_.empty() && exists(root_, tip_)) return;
  tip_.clear();  // a bubble that went with a rebuilt widget
  // The timer may outlive the widget it was scheduled for.
  if (!exists(root_, w_)) return;
  const int x = int_of(root_({"winfo", "rootx", w_})) + 10;
  const int y = int_of(root_({"winfo", "rooty", w_})) + int_of(root_({"winfo", "height", w_})) + 4;
  const std::string tw = (w_ == "." ? "" : w_) + ".ks_tip" + std::to_string(serial_);
  root_({"toplevel", tw});
  root_({"wm", "overrideredirect", tw, 1});
  root_({"wm", "attributes", tw, "-topmost", 1});
  root_({"wm", "geometry", tw, "+" + std::to_string(x) + "+" + std::to_string(y)});
  const std::string label = tw + ".text";
  root_({"label",   label,   "-text",        text_, "-background", T.tip_bg,      "-foreground", T.tip_fg,
         "-relief", "solid", "-borderwidth", 1,     "-font",       font(UI_FONT), "-padx",       6,
         "-pady",   3,       "-justify",     "left"});
  root_({"pack", label});
  tip_ = tw;
  job_ = root_.after(ms_, [this] { _hide(); });
}

void Tooltip::_hide() {
  _cancel();
  if (!tip_.empty()) {
    root_({"destroy", tip_});
    tip_.clear();
  }
}

}  // namespace keyspark
