// The window's side of the operating core: what the transmit thread's events change in the editor,
// the status line, and the operator's Hold, Resume, Clear and test key.
#include "base/text.h"
#include "core/status_line.h"
#include "morse/alphabet.h"
#include "settings/text_rules.h"
#include "ui/keyspark_app.h"
#include "ui/theme.h"

namespace keyspark {

void KeysparkApp::apply_ports(bool quiet, std::function<void(bool ok)> done) {
  core_->apply_ports(quiet, std::move(done));
  save_soon();
}

void KeysparkApp::poll() {
  root_.cancel(poll_job_);  // called directly too: one chain of polls only
  core_->poll();
  _net_tooltip();
  // Events wake the window as they are posted (GuiWaker), so the poll itself only catches up and
  // retries ports; ten passes a second keep an idle window from waking the processor needlessly.
  poll_job_ = scope_->after(100, [this] { poll(); });
}

void KeysparkApp::char_started() { editor_->char_started(); }

void KeysparkApp::char_sent() { editor_->char_sent(); }

void KeysparkApp::chars_back() { editor_->chars_back(); }

void KeysparkApp::logged(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err) {
  actions_->_logged(call, ok, err);
}

void KeysparkApp::update_status() {
  StatusSnapshot s = core_->snapshot(actions_->nr_text());
  status_->show(s);
  // A test key or a logger's tune: the state cell says the key is down.
  if (s.test_active) status_->show_test();
  _net_tooltip();
  if (macro_win_) macro_win_->show_repeat();
}

void KeysparkApp::send_macro(int n) {
  // Also where the macro is empty and no edit would stop the repeat.
  core_->stop_repeat();
  actions_->send_macro(n);
}

void KeysparkApp::repeat_macro(int n) {
  core_->start_repeat(n, [this, n] { return actions_->expand(settings().get(setting::MACROS)[static_cast<std::size_t>(n)]); });
  focus_text();
}

void KeysparkApp::hold() { core_->hold(); }

void KeysparkApp::resume() { core_->resume(); }

void KeysparkApp::clear() {
  core_->clear();
  text_cleared();
}

void KeysparkApp::text_cleared() {
  editor_->clear();
  update_status();
  focus_text();
}

void KeysparkApp::test_key(int ms) {
  if (const Status tested = core_->test_key(ms); !tested) {
    toast(tested.error());
    return;
  }
  if (core_->keyer().test_active()) status_->show_test();
}

void KeysparkApp::device_speed_wpm(int wpm) {
  speed_->change_speed(wpm * 5 - static_cast<int>(settings().get(setting::LPM)));
}

void KeysparkApp::_net_tooltip() {
  if (!status_) return;
  const NetKeyer& net = core_->net_keyer();
  std::string text;
  if (net.port() != 0) {
    const std::string allow = strip_space(settings().get(setting::CWDAEMON_ALLOW));
    text = "Network keying on UDP port " + std::to_string(net.port()) + " for loggers on this PC";
    if (settings().get(setting::CWDAEMON_LISTEN) != "127.0.0.1" && !allow.empty()) text += " and " + allow;
    text += "\n" + std::to_string(net.refused()) + " datagrams from other hosts dropped";
  }
  if (text == net_tip_text_) return;
  net_tip_text_ = text;
  // Made anew, so that the bubble shows what is true now; none while nothing listens.
  net_tip_.reset();
  if (!text.empty()) net_tip_ = std::make_unique<Tooltip>(root_, StatusBar::port_label, text);
}

}  // namespace keyspark
