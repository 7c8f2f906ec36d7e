// Network keying as part of the operating core: a logger's text goes into the queue like any other,
// its replies wait on places in the queue, and its requests act as the operator's would.
#include <algorithm>

#include "base/text.h"
#include "core/operating_core.h"
#include "keying/send_text.h"
#include "morse/alphabet.h"

namespace keyspark {

std::unique_ptr<NetKeyer> OperatingCore::_make_net_keyer() {
  // An abort holds the output from the receiving thread at once; the core clears the text when it
  // gets to it.
  return std::make_unique<NetKeyer>(static_cast<NetKeyerHost&>(*this), options_.wake, [this] { stopper_.hold(); });
}

void OperatingCore::apply_network() {
  NetConfig c;
  c.enabled = settings_.get(setting::CWDAEMON_ENABLED);
  c.listen = settings_.get(setting::CWDAEMON_LISTEN);
  c.port = static_cast<int>(settings_.get(setting::CWDAEMON_PORT));
  // Setup refuses a bad entry; one edited into the file by hand lets nobody in.
  c.allow = AllowList::parse_lenient(settings_.get(setting::CWDAEMON_ALLOW));
  if (const Status listening = net_->configure(c); !listening) _toast(listening.error());
  _status();
}

void OperatingCore::stop_network() {
  // A keyer that never listens takes its place: what waited is dropped unanswered.
  net_ = _make_net_keyer();
  emu_ = _make_emulation();
  emu_from_.reset();
}

void OperatingCore::net_append(const std::string& text) {
  const std::u32string chars = _append_shown(text);
  // A logger's text takes over from a repeating macro; a change of speed alone does not.
  if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return !is_speed_mark(c); })) stop_repeat();
}

std::u32string OperatingCore::_append_shown(const std::string& text) {
  // By the rules of typed text, and its soft line breaks counted from the line the text ends.
  const std::u32string cleaned = utf8_to_u32(clean_send_text(text));
  if (cleaned.empty()) return {};
  const std::u32string chars = break_long_lines(cleaned, queue_->line_run());
  queue_->append(chars);
  if (view_) view_->text_appended(u32_to_utf8(chars));
  return chars;
}

void OperatingCore::net_speed_wpm(int wpm) {
  if (view_) {
    view_->device_speed_wpm(wpm);
  } else {
    set_lpm(wpm * 5);
  }
}

void OperatingCore::net_abort() {
  // As the Clear button; the output has been held since the abort came in.
  clear();
  if (view_) view_->text_cleared();
}

void OperatingCore::net_ptt(bool on) {
  network_ptt(on);
  _status();
}

void OperatingCore::net_shape(std::optional<int> weight_percent, std::optional<int> lead_ms) {
  net_weight_ = weight_percent;
  net_lead_ms_ = lead_ms;
  apply_timing();
  _status();
}

void OperatingCore::net_tune(int seconds) {
  network_tune(seconds);
  _status();
}

}  // namespace keyspark
