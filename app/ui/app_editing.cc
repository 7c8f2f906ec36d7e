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

bool KeysparkApp::_edit(const std::function<bool(const std::string& es)>& op) {
  bool changed = false;
  keyer->edit_buffer([&](std::deque<char32_t>& buf, std::size_t taken) {
    const long long ahead = std::max(0LL, static_cast<long long>(taken) - processed);
    const std::string es = root({text, "index", "tx+" + std::to_string(ahead) + "c"}).str();
    changed = op(es);
    if (changed) {
      const std::u32string pending = utf8_to_u32(root({text, "get", es, "end-1c"}).str());
      buf.assign(pending.begin(), pending.end());
    }
  });
  if (changed) update_status();
  return changed;
}

bool KeysparkApp::_delete_selection(const std::string& es) {
  const std::string ranges = root({text, "tag", "ranges", "sel"}).str();
  if (ranges.empty()) return false;
  std::string a = root({"lindex", ranges, 0}).str();
  const std::string b = root({"lindex", ranges, 1}).str();
  if (root({text, "compare", a, "<", es}).str() == "1") a = es;  // the part before es is protected
  if (root({text, "compare", a, ">=", b}).str() == "1") return false;
  root({text, "delete", a, b});
  return true;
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
  const std::u32string chars = utf8_to_u32(s);
  const std::string n = std::to_string(chars.size());
  const bool over_selection = !at_end && !root({text, "tag", "ranges", "sel"}).str().empty();
  if (over_selection) {
    _edit([&](const std::string& es) {
      _delete_selection(es);
      std::string pos = root({text, "index", "insert"}).str();
      if (root({text, "compare", pos, "<", es}).str() == "1") pos = root({text, "index", "end-1c"}).str();
      root({text, "insert", pos, s, "pend"});
      root({text, "mark", "set", "insert", pos + "+" + n + "c"});
      return true;
    });
  } else {
    // A plain insertion changes the buffer at one place: it takes the characters under the lock
    // at once, and the widget follows straight after. Tk lays a long line out from its start, so
    // the widget's insert is the slow part; only this thread touches the widget, and the edit
    // start stays where it was, so the two agree again before anything reads them.
    std::string pos;
    keyer->edit_buffer([&](std::deque<char32_t>& buf, std::size_t taken) {
      const long long ahead = std::max(0LL, static_cast<long long>(taken) - processed);
      const std::string es = root({text, "index", "tx+" + std::to_string(ahead) + "c"}).str();
      pos = root({text, "index", at_end ? "end-1c" : "insert"}).str();
      if (root({text, "compare", pos, "<", es}).str() == "1") pos = root({text, "index", "end-1c"}).str();
      const auto k = static_cast<std::size_t>(std::stoll(root({text, "count", "-chars", es, pos}).str()));
      buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(std::min(k, buf.size())), chars.begin(), chars.end());
    });
    root({text, "insert", pos, s, "pend"});
    root({text, "mark", "set", "insert", pos + "+" + n + "c"});
    update_status();
  }
  last_typed = _monotonic();
  // Only when the cursor is out of view: scrolling a long line lays it out again.
  if (root({text, "bbox", "insert"}).str().empty()) root({text, "see", "insert"});
}

void KeysparkApp::append_text(std::string_view t) { insert_text(t, true); }

void KeysparkApp::backspace() {
  const bool changed = _edit([&](const std::string& es) {
    if (_delete_selection(es)) return true;
    const std::string pos = root({text, "index", "insert"}).str();
    if (root({text, "compare", pos + "-1c", ">=", es}).str() == "1" &&
        root({text, "compare", pos, ">", es}).str() == "1") {
      root({text, "delete", pos + "-1c", pos});
      return true;
    }
    return false;
  });
  if (!changed) bell();
  root({text, "see", "insert"});
}

void KeysparkApp::delete_forward() {
  const bool changed = _edit([&](const std::string& es) {
    if (_delete_selection(es)) return true;
    const std::string pos = root({text, "index", "insert"}).str();
    if (root({text, "compare", pos, ">=", es}).str() == "1" &&
        root({text, "compare", pos, "<", "end-1c"}).str() == "1") {
      root({text, "delete", pos});
      return true;
    }
    return false;
  });
  if (!changed) bell();
}

void KeysparkApp::cut() {
  const std::string ranges = root({text, "tag", "ranges", "sel"}).str();
  if (ranges.empty()) return;
  const std::string a = root({"lindex", ranges, 0}).str();
  const std::string b = root({"lindex", ranges, 1}).str();
  root({"clipboard", "clear"});
  root({"clipboard", "append", "--", root({text, "get", a, b}).str()});
  if (!_edit([this](const std::string& es) { return _delete_selection(es); })) bell();
}

void KeysparkApp::select_all() { root({text, "tag", "add", "sel", "1.0", "end-1c"}); }

void KeysparkApp::paste() {
  const std::optional<std::string> data = clipboard_text();
  if (!data) return;
  const std::size_t n = utf8_to_u32(_clean(*data)).size();
  if (n > PASTE_WARN_CHARS) {
    const long long lpm = int_setting(settings, "lpm");
    char wpm[32], minutes[32];
    std::snprintf(wpm, sizeof wpm, "%g", static_cast<double>(lpm) / 5.0);
    std::snprintf(minutes, sizeof minutes, "%.1f", static_cast<double>(n) / static_cast<double>(lpm));
    const std::string question = "Paste " + std::to_string(n) + " characters?\n\nAt " + std::to_string(lpm) +
                                 " LPM (" + wpm + " WPM) that is about " + minutes + " minutes of transmission.";
    const std::string title = "Paste long text";
    bool yes;
    if (options.ask) {
      yes = options.ask(title, question);
    } else {
      yes = root({"tk_messageBox", "-parent", ".", "-type", "yesno", "-icon", "question", "-title", title,
                  "-message", question})
                .str() == "yes";
    }
    if (!yes) return;
  }
  insert_text(*data);
}

void KeysparkApp::_style_text() {
  root({text, "tag", "configure", "pend", "-foreground", T.pending, "-underline", PENDING_UNDERLINE ? 1 : 0});
  root({text, "tag", "configure", "sent", "-foreground", T.sent});
  root({text, "tag", "configure", "cur", "-foreground", T.current_fg, "-background", T.current_bg});
  root({text, "tag", "raise", "sel"});
}

}  // namespace keyspark
