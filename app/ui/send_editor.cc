// The send-text editor is the transmit queue: every change passes through _replace, which keeps
// the text from the edit start to the end equal to the keyer's buffer.
#include "ui/send_editor.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "morse/alphabet.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace keyspark {

std::string SendEditor::_edit_start(const BufferView& v) {
  const long long ahead = std::max(0LL, static_cast<long long>(v.taken) - processed_);
  return root_({path, "index", "tx+" + std::to_string(ahead) + "c"}).str();
}

std::string SendEditor::pending_text(std::size_t taken) {
  BufferView v;
  v.taken = taken;
  return root_({path, "get", _edit_start(v), "end-1c"}).str();
}

bool SendEditor::_replace(const std::string& a, const std::string& b, std::string_view t) {
  const std::u32string chars = utf8_to_u32(t);
  // Only this thread changes the widget; the transmit thread only takes characters from the
  // front. A splice refused because it took one meanwhile is computed again from a fresh view.
  for (;;) {
    const BufferView v = queue_.view();
    const std::string es = _edit_start(v);
    if (root_({path, "compare", a, "<", es}).str() == "1") return false;
    // Counted from the end: edits are mostly there, and the count walks only what lies between.
    const long long tail = std::stoll(root_({path, "count", "-chars", a, "end-1c"}).str());
    const long long offset = static_cast<long long>(v.size) - tail;
    const long long removed = std::stoll(root_({path, "count", "-chars", a, b}).str());
    if (offset < 0 || removed < 0) return false;
    if (queue_.splice(v.version, static_cast<std::size_t>(offset), static_cast<std::size_t>(removed), chars)) {
      if (removed > 0) root_({path, "delete", a, b});
      if (!t.empty()) root_({path, "insert", a, t, "pend"});
      return true;
    }
  }
}

bool SendEditor::_delete_selection() {
  const std::vector<tk::Obj> ranges = root_({path, "tag", "ranges", "sel"}).items();
  if (ranges.size() < 2) return false;
  const std::string b = root_({path, "index", ranges[1]}).str();
  for (;;) {
    std::string a = root_({path, "index", ranges[0]}).str();
    const std::string es = _edit_start(queue_.view());
    if (root_({path, "compare", a, "<", es}).str() == "1") a = es;  // the part before es is protected
    if (root_({path, "compare", a, ">=", b}).str() == "1") return false;
    if (_replace(a, b, "")) return true;
  }
}

void SendEditor::insert_text(std::string_view t, bool at_end, bool move_cursor) {
  const std::u32string cleaned = utf8_to_u32(clean_send_text(t));
  if (cleaned.empty()) return;
  const std::string n = std::to_string(cleaned.size());
  if (!at_end) _delete_selection();
  for (;;) {
    std::string pos = root_({path, "index", at_end ? "end-1c" : "insert"}).str();
    const std::string es = _edit_start(queue_.view());
    if (root_({path, "compare", pos, "<", es}).str() == "1") pos = root_({path, "index", "end-1c"}).str();
    // Tk lays a logical line out again as a whole whenever anything in it changes: a long one
    // made every character sent and every key cost time in proportion to it. A space that would
    // make a line longer than SOFT_BREAK_CHARS goes in as a line break, which is keyed the same.
    const std::size_t run = std::stoull(root_({path, "count", "-chars", pos + " linestart", pos}).str());
    const std::string s = u32_to_utf8(break_long_lines(cleaned, run));
    if (_replace(pos, pos, s)) {
      // Left alone, the cursor keeps its place; at the very end it moves on with the text.
      if (move_cursor) root_({path, "mark", "set", "insert", pos + "+" + n + "c"});
      break;
    }
  }
  host_.operator_edited();
  host_.text_changed();
  last_typed_ = root_.now();
  // Only when the cursor is out of view: scrolling a long line lays it out again.
  if (root_({path, "bbox", "insert"}).str().empty()) root_({path, "see", "insert"});
}

void SendEditor::backspace() {
  bool changed = _delete_selection();
  if (!changed) {
    const std::string pos = root_({path, "index", "insert"}).str();
    const std::string before = root_({path, "index", "insert-1c"}).str();
    if (root_({path, "compare", pos, ">", before}).str() == "1") changed = _replace(before, pos, "");
  }
  _changed(changed);
  root_({path, "see", "insert"});
}

void SendEditor::delete_forward() {
  bool changed = _delete_selection();
  if (!changed) {
    const std::string pos = root_({path, "index", "insert"}).str();
    if (root_({path, "compare", pos, "<", "end-1c"}).str() == "1") {
      changed = _replace(pos, root_({path, "index", "insert+1c"}).str(), "");
    }
  }
  _changed(changed);
}

void SendEditor::cut() {
  const std::vector<tk::Obj> ranges = root_({path, "tag", "ranges", "sel"}).items();
  if (ranges.size() < 2) return;
  root_({"clipboard", "clear"});
  root_({"clipboard", "append", "--", root_({path, "get", ranges[0], ranges[1]}).str()});
  _changed(_delete_selection());
}

void SendEditor::select_all() { root_({path, "tag", "add", "sel", "1.0", "end-1c"}); }

void SendEditor::paste() {
  const std::optional<std::string> data = host_.clipboard_text();
  if (!data) return;
  const std::size_t n = utf8_to_u32(clean_send_text(*data)).size();
  if (n > PASTE_WARN_CHARS) {
    const long long lpm = std::max(1LL, host_.lpm());
    char wpm[32], minutes[32];
    std::snprintf(wpm, sizeof wpm, "%g", static_cast<double>(lpm) / 5.0);
    std::snprintf(minutes, sizeof minutes, "%.1f", static_cast<double>(n) / static_cast<double>(lpm));
    const std::string question = "Paste " + std::to_string(n) + " characters?\n\nAt " + std::to_string(lpm) +
                                 " LPM (" + wpm + " WPM) that is about " + minutes + " minutes of transmission.";
    const std::string title = "Paste long text";
    if (!host_.ask(title, question)) return;
  }
  insert_text(*data);
}

void SendEditor::style() {
  const Theme& T = theme(root_);
  root_({path, "tag", "configure", "pend", "-foreground", T.pending, "-underline", PENDING_UNDERLINE ? 1 : 0});
  root_({path, "tag", "configure", "sent", "-foreground", T.sent});
  root_({path, "tag", "configure", "cur", "-foreground", T.current_fg, "-background", T.current_bg});
  root_({path, "tag", "raise", "sel"});
}

void SendEditor::_changed(bool changed) {
  if (changed) {
    host_.operator_edited();
    host_.text_changed();
  } else {
    host_.bell();
  }
}

SendEditor::SendEditor(tk::Interp& root, TransmitQueue& queue, EditorHost& host)
    : root_(root), queue_(queue), host_(host) {}

void SendEditor::build() {
  root_({"frame", ".ed"});
  root_({"pack", ".ed", "-side", "top", "-fill", "both", "-expand", 1, "-padx", 6});
  root_({"ttk::scrollbar", ".ed.sb", "-orient", "vertical", "-command", tk::Obj::list({path, "yview"})});
  root_({"pack", ".ed.sb", "-side", "right", "-fill", "y"});
  const Theme& T = theme(root_);
  root_({"text", path, "-wrap", "word", "-font", font(TEXT_FONT), "-undo", 0, "-foreground", T.pending, "-background",
         T.text_bg, "-insertbackground", T.fg, "-padx", 6, "-pady", 4, "-relief", "sunken", "-borderwidth", 1,
         "-yscrollcommand", tk::Obj::list({".ed.sb", "set"})});
  root_({"pack", path, "-side", "left", "-fill", "both", "-expand", 1});
  root_({path, "mark", "set", "tx", "1.0"});
  root_({path, "mark", "gravity", "tx", "left"});
  style();
}

void SendEditor::clear() {
  processed_ = 0;
  root_({path, "delete", "1.0", "end"});
  root_({path, "mark", "set", "tx", "1.0"});
  root_({path, "mark", "gravity", "tx", "left"});
}

void SendEditor::show_appended(std::string_view t) {
  if (t.empty()) return;
  // The end of the widget is the end of the queue; the sent and current marks stay before it, and
  // a cursor at the end moves on with the text.
  root_({path, "insert", "end-1c", t, "pend"});
  host_.text_changed();
  last_typed_ = root_.now();
  if (root_({path, "bbox", "insert"}).str().empty()) root_({path, "see", "insert"});
}

void SendEditor::show_removed_at_end(std::size_t count) {
  if (count == 0) return;
  root_({path, "delete", "end-1c-" + std::to_string(count) + "c", "end-1c"});
  host_.text_changed();
}

void SendEditor::char_started() {
  root_({path, "tag", "remove", "pend", "tx", "tx+1c"});
  root_({path, "tag", "add", "cur", "tx", "tx+1c"});
}

void SendEditor::char_sent() {
  root_({path, "tag", "remove", "cur", "tx", "tx+1c"});
  root_({path, "tag", "remove", "pend", "tx", "tx+1c"});
  root_({path, "tag", "add", "sent", "tx", "tx+1c"});
  root_({path, "mark", "set", "tx", "tx+1c"});
  ++processed_;
  // Scrolling lays a long line out again: only when the sent text has left the view.
  if (root_.now() - last_typed_ > 1.5 && root_({path, "bbox", "tx"}).str().empty()) root_({path, "see", "tx"});
}

void SendEditor::chars_back() {
  root_({path, "tag", "remove", "cur", "1.0", "end"});
  root_({path, "tag", "add", "pend", "tx", "end-1c"});
}

}  // namespace keyspark
