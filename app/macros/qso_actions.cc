#include "macros/qso_actions.h"

#include <algorithm>
#include <cassert>

#include "base/text.h"
#include "settings/text_rules.h"

namespace keyspark {

QsoActions::QsoActions(QsoWindow& window, SettingsRecord& settings, std::shared_ptr<EventQueue> events,
                       ThreadStarter start_thread)
    : window_(window), settings_(settings), events_(std::move(events)), start_thread_(std::move(start_thread)) {
  assert(events_ != nullptr && start_thread_ != nullptr);
}

std::string QsoActions::field_text(std::string_view key) const {
  return keyspark::field_text(window_.qso_values(), key);
}

std::string QsoActions::expand(std::string_view text) const {
  return keyspark::expand(text, window_.qso_values(), settings_);
}

std::string QsoActions::nr_text() const { return keyspark::nr_text(settings_); }

void QsoActions::send_macro(int n) {
  assert(n >= 0 && n < 12);
  _send_now(expand(settings_.get(setting::MACROS)[static_cast<std::size_t>(n)]));
}

void QsoActions::_send_now(std::string_view text) {
  if (!text.empty()) {
    window_.append_text(text);
    if (window_.held()) window_.resume();
  }
  window_.focus_text();
}

void QsoActions::send_field(std::string_view key) {
  const std::string t = field_text(key);
  if (!t.empty()) {
    _send_now(t + " ");
  } else {
    window_.bell();
    window_.focus_text();
  }
}

void QsoActions::paste_field(std::string_view key) {
  std::u32string clip = utf8_to_u32(window_.clipboard_text().value_or(""));
  std::replace(clip.begin(), clip.end(), U'\r', U'\n');

  std::u32string first;
  for (std::size_t start = 0; start <= clip.size();) {
    std::size_t end = clip.find(U'\n', start);
    if (end == std::u32string::npos) end = clip.size();
    // Squeeze white space runs to one blank, dropping them at both ends.
    std::u32string line;
    bool gap = false;
    for (std::size_t i = start; i < end; ++i) {
      if (is_space(clip[i])) {
        gap = !line.empty();
      } else {
        if (gap) line += U' ';
        gap = false;
        line += clip[i];
      }
    }
    if (!line.empty()) {
      first = std::move(line);
      break;
    }
    start = end + 1;
  }
  if (first.empty()) {
    window_.bell();
    return;
  }
  window_.set_qso_entry(key, u32_to_utf8(std::u32string_view(first).substr(0, PASTE_MAX)));
  window_.focus_text();
}

void QsoActions::new_qso() {
  window_.clear_qso_entries();
  // Stops at the top of the range; never wraps.
  settings_.set(setting::SERIAL, settings_.get(setting::SERIAL) + 1);
  window_.save_soon();
  window_.update_status();
  window_.focus_text();
}

void QsoActions::log_qso() {
  const std::string call = upper_text(field_text("call"));
  if (call.empty()) {
    window_.toast("Log: no call in the call field.", true);
    window_.focus_text();
    return;
  }
  // Taken now: a change in the setup dialog applies to the next "Log".
  start_l4o_worker(events_, call, settings_.get(setting::LOG_HOST),
                   static_cast<int>(settings_.get(setting::LOG_RC_PORT)), start_thread_);
  window_.focus_text();
}

void QsoActions::_logged(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err) {
  const ToastText t = logged_toast(call, ok, err, settings_.get(setting::LOG_RC_PORT));
  window_.toast(t.text, t.error);
}

}  // namespace keyspark
