// The send-text editor is the transmit queue: every change passes through _edit, which keeps the
// text from the edit start to the end equal to the keyer's buffer.
#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "keying/alphabet.h"
#include "ui/keyspark_app.h"
#include "ui/theme.h"

namespace keyspark {

/// Characters that are kept for sending. Tcl 8.6 holds a character outside the Basic Multilingual
/// Plane as two, which would put the editor and the keyer's buffer out of step; none of them has
/// a Morse sign, so they are dropped like control and format characters.
bool printable_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c > 0xFFFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;            // surrogates
  if (c >= 0xE000 && c <= 0xF8FF) return false;            // private use
  if (c == 0xFFFE || c == 0xFFFF || c == 0xFEFF) return false;
  if (c == 0x00A0 || c == 0x00AD || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F || c == 0x3000) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;            // spaces of other widths, zero-width marks
  if (c >= 0x2028 && c <= 0x202E) return false;            // line and paragraph separators, bidi controls
  if (c >= 0x2060 && c <= 0x206F) return false;            // invisible operators, bidi isolates
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;            // interlinear annotation
  return true;
}

std::string KeysparkApp::_edit_start(const BufferView& v) {
  const long long ahead = std::max(0LL, static_cast<long long>(v.taken) - processed_);
  return root_({text, "index", "tx+" + std::to_string(ahead) + "c"}).str();
}

std::string KeysparkApp::pending_text(std::size_t taken) {
  BufferView v;
  v.taken = taken;
  return root_({text, "get", _edit_start(v), "end-1c"}).str();
}

bool KeysparkApp::_replace(const std::string& a, const std::string& b, std::string_view t) {
  const std::u32string chars = utf8_to_u32(t);
  // Only this thread changes the widget; the transmit thread only takes characters from the
  // front. A splice refused because it took one meanwhile is computed again from a fresh view.
  for (;;) {
    const BufferView v = core_->keyer().view();
    const std::string es = _edit_start(v);
    if (root_({text, "compare", a, "<", es}).str() == "1") return false;
    // Counted from the end: edits are mostly there, and the count walks only what lies between.
    const long long tail = std::stoll(root_({text, "count", "-chars", a, "end-1c"}).str());
    const long long offset = static_cast<long long>(v.size) - tail;
    const long long removed = std::stoll(root_({text, "count", "-chars", a, b}).str());
    if (offset < 0 || removed < 0) return false;
    if (core_->keyer().splice(v.version, static_cast<std::size_t>(offset), static_cast<std::size_t>(removed), chars)) {
      if (removed > 0) root_({text, "delete", a, b});
      if (!t.empty()) root_({text, "insert", a, t, "pend"});
      return true;
    }
  }
}

bool KeysparkApp::_delete_selection() {
  const std::vector<tk::Obj> ranges = root_({text, "tag", "ranges", "sel"}).items();
  if (ranges.size() < 2) return false;
  const std::string b = root_({text, "index", ranges[1]}).str();
  for (;;) {
    std::string a = root_({text, "index", ranges[0]}).str();
    const std::string es = _edit_start(core_->keyer().view());
    if (root_({text, "compare", a, "<", es}).str() == "1") a = es;  // the part before es is protected
    if (root_({text, "compare", a, ">=", b}).str() == "1") return false;
    if (_replace(a, b, "")) return true;
  }
}

std::string KeysparkApp::_clean(std::string_view text) {
  // Tcl 8.6 hands a character outside the BMP back as two encoded surrogates (ED A0..BF xx each):
  // they go before decoding, like the character itself would.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      i += 2;
      continue;
    }
    if (b == 0xC0 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      ++i;  // Tcl's form of NUL: a control character, dropped
      continue;
    }
    bytes += text[i];
  }
  std::u32string in = utf8_to_u32(bytes);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'\r') {
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
      c = U'\n';
    }
    if (c == U'\t') c = U' ';
    if (c == U'\n' || printable_char(c)) out.push_back(to_upper(c));
  }
  return u32_to_utf8(out);
}

void KeysparkApp::insert_text(std::string_view t, bool at_end) {
  const std::string s = _clean(t);
  if (s.empty()) return;
  const std::string n = std::to_string(utf8_to_u32(s).size());
  if (!at_end) _delete_selection();
  for (;;) {
    std::string pos = root_({text, "index", at_end ? "end-1c" : "insert"}).str();
    const std::string es = _edit_start(core_->keyer().view());
    if (root_({text, "compare", pos, "<", es}).str() == "1") pos = root_({text, "index", "end-1c"}).str();
    if (_replace(pos, pos, s)) {
      root_({text, "mark", "set", "insert", pos + "+" + n + "c"});
      break;
    }
  }
  update_status();
  last_typed_ = _monotonic();
  // Only when the cursor is out of view: scrolling a long line lays it out again.
  if (root_({text, "bbox", "insert"}).str().empty()) root_({text, "see", "insert"});
}

void KeysparkApp::append_text(std::string_view t) { insert_text(t, true); }

void KeysparkApp::backspace() {
  bool changed = _delete_selection();
  if (!changed) {
    const std::string pos = root_({text, "index", "insert"}).str();
    const std::string before = root_({text, "index", "insert-1c"}).str();
    if (root_({text, "compare", pos, ">", before}).str() == "1") changed = _replace(before, pos, "");
  }
  if (changed) {
    update_status();
  } else {
    bell();
  }
  root_({text, "see", "insert"});
}

void KeysparkApp::delete_forward() {
  bool changed = _delete_selection();
  if (!changed) {
    const std::string pos = root_({text, "index", "insert"}).str();
    if (root_({text, "compare", pos, "<", "end-1c"}).str() == "1") {
      changed = _replace(pos, root_({text, "index", "insert+1c"}).str(), "");
    }
  }
  if (changed) {
    update_status();
  } else {
    bell();
  }
}

void KeysparkApp::cut() {
  const std::vector<tk::Obj> ranges = root_({text, "tag", "ranges", "sel"}).items();
  if (ranges.size() < 2) return;
  root_({"clipboard", "clear"});
  root_({"clipboard", "append", "--", root_({text, "get", ranges[0], ranges[1]}).str()});
  if (_delete_selection()) {
    update_status();
  } else {
    bell();
  }
}

void KeysparkApp::select_all() { root_({text, "tag", "add", "sel", "1.0", "end-1c"}); }

void KeysparkApp::paste() {
  const std::optional<std::string> data = clipboard_text();
  if (!data) return;
  const std::size_t n = utf8_to_u32(_clean(*data)).size();
  if (n > PASTE_WARN_CHARS) {
    const long long lpm = settings().get(setting::LPM);
    char wpm[32], minutes[32];
    std::snprintf(wpm, sizeof wpm, "%g", static_cast<double>(lpm) / 5.0);
    std::snprintf(minutes, sizeof minutes, "%.1f", static_cast<double>(n) / static_cast<double>(lpm));
    const std::string question = "Paste " + std::to_string(n) + " characters?\n\nAt " + std::to_string(lpm) +
                                 " LPM (" + wpm + " WPM) that is about " + minutes + " minutes of transmission.";
    const std::string title = "Paste long text";
    bool yes;
    if (options_.ask) {
      yes = options_.ask(title, question);
    } else {
      yes = root_({"tk_messageBox", "-parent", ".", "-type", "yesno", "-icon", "question", "-title", title,
                  "-message", question})
                .str() == "yes";
    }
    if (!yes) return;
  }
  insert_text(*data);
}

void KeysparkApp::_style_text() {
  const Theme& T = theme(root_);
  root_({text, "tag", "configure", "pend", "-foreground", T.pending, "-underline", PENDING_UNDERLINE ? 1 : 0});
  root_({text, "tag", "configure", "sent", "-foreground", T.sent});
  root_({text, "tag", "configure", "cur", "-foreground", T.current_fg, "-background", T.current_bg});
  root_({text, "tag", "raise", "sel"});
}

}  // namespace keyspark
