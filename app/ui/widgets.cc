#include "ui/widgets.h"

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/theme.h"
#include "ui/window_platform.h"

namespace keyspark {

namespace {

/// A toast wraps at this width and shows at most this many characters: an error text that quotes
/// outside input can be of any length.
constexpr int TOAST_WRAP_PX = 640;
constexpr std::size_t TOAST_MAX_CHARS = 600;

/// What the small widgets keep for one interpreter: bindings reach C++ through one command per
/// kind of widget, which finds its object by the widget's path (%W) here. Objects leave when
/// they or their widgets go, so these hold live objects only.
/// Numbers for window names, each back in the pool once its window has gone: Tk keeps every
/// name's last part for the life of the process, so new numbers without end would grow memory
/// with every toast.
struct NumberPool {
  int take() {
    if (free.empty()) return ++last;
    const int n = free.back();
    free.pop_back();
    return n;
  }
  void give(int n) { free.push_back(n); }

  int last = 0;
  std::vector<int> free;
};

/// A toast on the screen.
struct ShownToast {
  std::string path;
  int number;
  std::string text;
  bool error;
  tk::Interp::TimerId timer = 0;
};

struct Widgets {
  std::map<std::string, HintEntry*, std::less<>> hint_entries;
  std::map<std::string, Tooltip*, std::less<>> tooltips;
  NumberPool toasts;
  NumberPool tips;
  /// The toasts over each parent, oldest first: they stand in one column, never over each other.
  std::map<std::string, std::vector<ShownToast>, std::less<>> shown;
};

Widgets& widgets(tk::Interp& root) { return root.data<Widgets>("keyspark::widgets"); }

template <class T>
T* find_in(const std::map<std::string, T*, std::less<>>& registry, const std::string& path) {
  auto found = registry.find(path);
  return found == registry.end() ? nullptr : found->second;
}

template <class T>
void forget(std::map<std::string, T*, std::less<>>& registry, const std::string& path, const T* self) {
  // A newer object may have taken the path over (the widget was rebuilt); leave that one.
  if (auto found = registry.find(path); found != registry.end() && found->second == self) registry.erase(found);
}

// The commands behind the bindings, and the bindings: constant scripts on a tag of their own,
// the widget as %W. The tag comes first in the widget's list, so these run whatever the
// widget's own bindings for the same events do, "break" included.
constexpr const char* HINT_CMD = "::keyspark_widgets::hint_entry";
constexpr const char* HINT_TAG = "KsHintEntry";
constexpr const char* TIP_CMD = "::keyspark_widgets::tooltip";
constexpr const char* TIP_TAG = "KsTooltip";
constexpr std::pair<const char*, const char*> HINT_BINDINGS[] = {
    {"<FocusIn>", "::keyspark_widgets::hint_entry focus_in %W"},
    {"<FocusOut>", "::keyspark_widgets::hint_entry focus_out %W"}};
constexpr std::pair<const char*, const char*> TIP_BINDINGS[] = {
    {"<Enter>", "::keyspark_widgets::tooltip enter %W"},
    {"<Leave>", "::keyspark_widgets::tooltip leave %W"},
    {"<ButtonPress>", "::keyspark_widgets::tooltip press %W"}};

/// Defines `name` and binds its tag once in each interpreter.
template <std::size_t N>
void define_once(tk::Interp& root, const char* name, const char* tag,
                 const std::pair<const char*, const char*> (&bindings)[N], tk::Interp::Handler handler) {
  if (!root({"info", "commands", name}).str().empty()) return;
  root.def(name, std::move(handler));
  for (const auto& [event, script] : bindings) root({"bind", tag, event, script});
}

/// Puts `tag` first in the widget's binding tags.
void add_tag(tk::Interp& root, const std::string& path, const char* tag) {
  std::vector<tk::Obj> tags = root({"bindtags", path}).items();
  for (const tk::Obj& t : tags) {
    if (t.str() == tag) return;
  }
  tags.insert(tags.begin(), tag);
  root({"bindtags", path, tk::Obj::list(tags)});
}

int int_of(const tk::Obj& o) { return std::stoi(o.str()); }

// Rounds down, not toward zero, so a toast wider than its parent is centred like any other.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

// ---- toast ----

namespace {

/// Toasts shown over one window at the same time; a newer one sends the oldest away.
constexpr std::size_t TOASTS_AT_ONCE = 4;
/// Pixels between two toasts of a column.
constexpr int TOAST_GAP = 6;

/// Forgets the toasts over `parent` that went with a window of that name before their time was up.
void forget_gone_toasts(tk::Interp& root, const std::string& parent) {
  auto& shown = widgets(root).shown;
  const auto list = shown.find(parent);
  if (list == shown.end()) return;
  std::erase_if(list->second, [&](ShownToast& t) {
    if (root({"winfo", "exists", t.path}).str() == "1") return false;
    root.cancel(t.timer);
    widgets(root).toasts.give(t.number);
    return true;
  });
  if (list->second.empty()) shown.erase(list);
}

/// Puts the toasts over `parent` in one column centred over it, each toast centred on its own.
void place_toasts(tk::Interp& root, const std::string& parent) {
  // Sizes first: idle work may run callbacks, which may show toasts of their own.
  root({"update", "idletasks"});
  forget_gone_toasts(root, parent);
  const auto found = widgets(root).shown.find(parent);
  if (found == widgets(root).shown.end()) return;
  const std::vector<ShownToast>& toasts = found->second;
  auto info = [&](const char* what, const std::string& w) { return int_of(root({"winfo", what, w})); };
  int column = TOAST_GAP * static_cast<int>(toasts.size() - 1);
  for (const ShownToast& t : toasts) column += info("reqheight", t.path);
  int y = info("rooty", parent) + floor_div(info("height", parent) - column, 2);
  if (y < 0) y = 0;
  for (const ShownToast& t : toasts) {
    const int x = info("rootx", parent) + floor_div(info("width", parent) - info("reqwidth", t.path), 2);
    root({"wm", "geometry", t.path, "+" + std::to_string(x < 0 ? 0 : x) + "+" + std::to_string(y)});
    y += info("reqheight", t.path) + TOAST_GAP;
  }
}

/// Takes the toast `path` away from over `parent` (early, or when its time is up); the others close up.
void drop_toast(tk::Interp& root, const std::string& parent, const std::string& path) {
  auto& shown = widgets(root).shown;
  const auto list = shown.find(parent);
  if (list == shown.end()) return;
  auto it = std::find_if(list->second.begin(), list->second.end(), [&](const ShownToast& t) { return t.path == path; });
  if (it == list->second.end()) return;
  ShownToast gone = std::move(*it);
  list->second.erase(it);
  if (list->second.empty()) shown.erase(list);
  root.cancel(gone.timer);
  // A toast that went with its parent is no error for Tk's "destroy"; a Tk whose main window has
  // gone refuses every command.
  root.ignoring_errors({"destroy", gone.path});
  widgets(root).toasts.give(gone.number);
  if (root.alive()) place_toasts(root, parent);
}

}  // namespace

void toast(tk::Interp& root, const std::string& parent, std::string_view msg, bool error, int ms) {
  const std::string text = shown_text(msg, TOAST_MAX_CHARS);
  forget_gone_toasts(root, parent);
  // The same message again takes the place of the one shown; the oldest goes when there are too many.
  if (auto list = widgets(root).shown.find(parent); list != widgets(root).shown.end()) {
    std::vector<std::string> going;
    for (const ShownToast& t : list->second) {
      if (t.text == text && t.error == error) going.push_back(t.path);
    }
    const std::size_t left = list->second.size() - going.size();
    if (going.empty() && left >= TOASTS_AT_ONCE) going.push_back(list->second.front().path);
    for (const std::string& path : going) drop_toast(root, parent, path);
  }
  const int number = widgets(root).toasts.take();
  const std::string tw = (parent == "." ? "" : parent) + ".ks_toast" + std::to_string(number);
  root({"toplevel", tw});
  root({"wm", "overrideredirect", tw, 1});
  root({"wm", "attributes", tw, "-topmost", 1});
  const std::string label = tw + ".msg";
  root({"label", label, "-text", text, "-background", error ? "#b00020" : "#1f4e8c", "-foreground", "white", "-font",
        font(FontSpec{UI_FONT.family, 11, true}), "-padx", 16, "-pady", 10, "-justify", "left", "-wraplength",
        TOAST_WRAP_PX});
  root({"pack", label});
  ShownToast shown{tw, number, text, error};
  shown.timer = root.after(ms, [&root, parent, tw] { drop_toast(root, parent, tw); });
  widgets(root).shown[parent].push_back(std::move(shown));
  place_toasts(root, parent);
}

// ---- window positions ----

std::string WindowPosition::text() const { return "+" + std::to_string(x) + "+" + std::to_string(y); }

std::optional<WindowPosition> geometry_position(std::string_view geometry) {
  static const std::regex pos("([+-])(-?\\d{1,9})([+-])(-?\\d{1,9})$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(geometry.begin(), geometry.end(), m, pos)) return std::nullopt;
  // "-x" counts from the right edge in X geometries; Tk writes "+-5" for a corner left of the screen.
  if (m[1].str() == "-" || m[3].str() == "-") return std::nullopt;
  return WindowPosition{std::stoll(m[2].str()), std::stoll(m[4].str())};
}

std::optional<WindowPosition> window_position(tk::Interp& root, const std::string& path) {
  const std::optional<tk::Obj> geo = root.ignoring_errors({"wm", "geometry", path});
  if (!geo) return std::nullopt;
  return geometry_position(geo->str());
}

WindowPosition inside_work_area(tk::Interp& root, WindowPosition at, long long width, long long height) {
  auto info = [&](const char* what) { return std::stoll(root({"winfo", what, "."}).str()); };
  // The frame the window manager draws around the main window, once it is mapped: the client's
  // corner less the frame's. Other windows get frames of the same kind.
  long long left = 0, top = 0;
  if (root({"winfo", "ismapped", "."}).str() == "1") {
    if (const std::optional<WindowPosition> frame = window_position(root, ".")) {
      left = std::max(0LL, info("rootx") - frame->x);
      top = std::max(0LL, info("rooty") - frame->y);
    }
  }
  const long long outer_w = width + 2 * left, outer_h = height + top + left;
  DesktopRect area{0, 0, info("screenwidth"), info("screenheight")};
  if (const std::optional<DesktopRect> wa = work_area(root, at.x + outer_w / 2, at.y + outer_h / 2)) area = *wa;
  // Only a window that reaches past the right or the bottom edge moves: one slightly off the top
  // left corner counts as visible (Windows' frames have invisible borders there).
  auto in = [](long long v, long long start, long long length, long long size) {
    const long long moved = std::min(v, start + length - size);
    return moved < v ? std::max(moved, start) : v;
  };
  return WindowPosition{in(at.x, area.x, area.width, outer_w), in(at.y, area.y, area.height, outer_h)};
}

// ---- HintEntry ----

HintEntry::HintEntry(tk::Interp& root, std::string path, std::string hint, const std::vector<tk::Obj>& options)
    : root_(root), path_(std::move(path)), hint_(std::move(hint)) {
  std::vector<tk::Obj> words{"entry", path_};
  words.insert(words.end(), options.begin(), options.end());
  root_(words);
  tk::Interp* interp = &root_;
  define_once(root_, HINT_CMD, HINT_TAG, HINT_BINDINGS, [interp](tk::Interp::Args args) {
    const std::string what = tk::Interp::arg(args, 0);
    HintEntry* entry = find_in(widgets(*interp).hint_entries, tk::Interp::arg(args, 1));
    if (entry == nullptr) return tk::Flow::go_on;
    if (what == "focus_in") entry->_focus_in();
    if (what == "focus_out") entry->_show_hint();
    return tk::Flow::go_on;
  });
  add_tag(root_, path_, HINT_TAG);
  widget_ = std::make_unique<tk::WindowScope>(root_, path_, [this] { _forget(); });
  _show_hint();
  widgets(root_).hint_entries[path_] = this;
}

HintEntry::~HintEntry() { _forget(); }

void HintEntry::_forget() {
  if (HintEntry::at(root_, path_) == this) set_widget_role(root_, path_, "");
  forget(widgets(root_).hint_entries, path_, this);
}

void HintEntry::_set_showing(bool showing) {
  showing_ = showing;
  // The theme colours an entry showing its hint grey on the next style switch.
  set_widget_role(root_, path_, showing ? "hint" : "");
}

HintEntry* HintEntry::at(tk::Interp& root, const std::string& path) {
  return find_in(widgets(root).hint_entries, path);
}

std::string HintEntry::value() const {
  if (showing_) return "";
  return strip_space(root_({path_, "get"}).str());
}

void HintEntry::set_value(std::string_view text) {
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", theme(root_).field_fg});
  _set_showing(false);
  if (!text.empty()) {
    root_({path_, "insert", 0, text});
  } else if (root_({"focus"}).str() != path_) {
    _show_hint();
  }
}

void HintEntry::clear() {
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", theme(root_).field_fg});
  _set_showing(false);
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
  root_({path_, "configure", "-foreground", theme(root_).hint});
  _set_showing(true);
}

void HintEntry::_focus_in() {
  if (!showing_) return;
  root_({path_, "delete", 0, "end"});
  root_({path_, "configure", "-foreground", theme(root_).field_fg});
  _set_showing(false);
}

// ---- Tooltip ----

Tooltip::Tooltip(tk::Interp& root, std::string widget, std::string text, int delay, int ms)
    : root_(root),
      w_(std::move(widget)),
      text_(std::move(text)),
      delay_(delay),
      ms_(ms),
      serial_(widgets(root).tips.take()) {
  tk::Interp* interp = &root_;
  define_once(root_, TIP_CMD, TIP_TAG, TIP_BINDINGS, [interp](tk::Interp::Args args) {
    const std::string what = tk::Interp::arg(args, 0);
    Tooltip* tip = find_in(widgets(*interp).tooltips, tk::Interp::arg(args, 1));
    if (tip == nullptr) return tk::Flow::go_on;
    if (what == "enter") {
      tip->_schedule();
    } else {
      tip->_hide();
    }
    return tk::Flow::go_on;
  });
  add_tag(root_, w_, TIP_TAG);
  // The bubble is a child of the widget and goes with it; so do the timers.
  widget_ = std::make_unique<tk::WindowScope>(root_, w_, [this] {
    job_ = 0;
    forget(widgets(root_).tooltips, w_, this);
  });
  widgets(root_).tooltips[w_] = this;
}

Tooltip::~Tooltip() {
  _hide();
  forget(widgets(root_).tooltips, w_, this);
  widgets(root_).tips.give(serial_);
}

void Tooltip::_schedule() {
  _cancel();
  job_ = widget_->after(delay_, [this] { _show(); });
}

void Tooltip::_cancel() {
  if (job_ != 0) root_.cancel(job_);
}

void Tooltip::_show() {
  job_ = 0;
  if (bubble_ || widget_->destroyed()) return;
  const int x = int_of(root_({"winfo", "rootx", w_})) + 10;
  const int y = int_of(root_({"winfo", "rooty", w_})) + int_of(root_({"winfo", "height", w_})) + 4;
  const std::string tw = (w_ == "." ? "" : w_) + ".ks_tip" + std::to_string(serial_);
  const Theme& T = theme(root_);
  root_({"toplevel", tw});
  bubble_ = std::make_unique<tk::WindowScope>(root_, tw, [this] {
    // Gone by other hands (with its widget, say): the callback may drop the scope it came from.
    tip_.clear();
    bubble_.reset();
  });
  root_({"wm", "overrideredirect", tw, 1});
  root_({"wm", "attributes", tw, "-topmost", 1});
  root_({"wm", "geometry", tw, "+" + std::to_string(x) + "+" + std::to_string(y)});
  const std::string label = tw + ".text";
  root_({"label",   label,   "-text",        text_, "-background", T.tip_bg,      "-foreground", T.tip_fg,
         "-relief", "solid", "-borderwidth", 1,     "-font",       font(UI_FONT), "-padx",       6,
         "-pady",   3,       "-justify",     "left"});
  root_({"pack", label});
  tip_ = tw;
  job_ = widget_->after(ms_, [this] { _hide(); });
}

void Tooltip::_hide() {
  _cancel();
  tip_.clear();
  if (auto bubble = std::move(bubble_)) bubble->destroy();
}

}  // namespace keyspark
