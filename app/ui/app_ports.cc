// The window's side of the operating core: what the transmit thread's events change in the editor,
// the status line, and the operator's Hold, Resume, Clear and test key.
#include "core/status_line.h"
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
  if (net_) net_->poll();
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
  if (net_) s.net_port = net_->port();
  status_->show(s);
}

void KeysparkApp::hold() { core_->hold(); }

void KeysparkApp::resume() { core_->resume(); }

void KeysparkApp::clear() {
  core_->clear();
  editor_->clear();
  // A logger waiting for the end of a text it sent hears that it was broken off.
  if (net_) net_->cleared();
  update_status();
  focus_text();
}

void KeysparkApp::test_key(int ms) {
  if (const std::optional<std::string> refused = core_->test_key(ms)) {
    toast(*refused);
    return;
  }
  if (core_->keyer().test_active()) status_->show_test();
}

void KeysparkApp::net_speed_wpm(int wpm) { speed_->change_speed(wpm * 5 - static_cast<int>(settings().get(setting::LPM))); }

void KeysparkApp::net_ptt(bool on) {
  core_->network_ptt(on);
  update_status();
}

void KeysparkApp::net_tune(int seconds) {
  core_->network_tune(seconds);
  if (core_->keyer().test_active()) status_->show_test();
}

void KeysparkApp::_apply_network() {
  const Status listening = net_->configure(settings().get(setting::CWDAEMON_ENABLED), settings().get(setting::CWDAEMON_LISTEN),
                                           static_cast<int>(settings().get(setting::CWDAEMON_PORT)));
  if (!listening) toast(listening.error());
  update_status();
}

}  // namespace keyspark
