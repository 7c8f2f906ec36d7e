// The window's side of the operating core: what the transmit thread's events change in the editor,
// the status line, and the operator's Hold, Resume, Clear and test key.
#include "base/text.h"
#include "core/status_line.h"
#include "keying/alphabet.h"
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
  if (net_) {
    net_->poll();
    _net_tooltip();
  }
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
  _net_tooltip();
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

int KeysparkApp::net_mark_wpm() {
  // The keyer's offset is what the marks taken so far add up to; the editor holds every mark since
  // the last Clear, taken or not, so their sum is the offset once all are keyed.
  int wpm = 0;
  for (const char32_t m : {SPEED_UP_MARK, SPEED_DOWN_MARK, SPEED_UP_FINE_MARK, SPEED_DOWN_FINE_MARK}) {
    const std::size_t n = root_({SendEditor::path, "search", "-all", "--", u32_to_utf8(m), "1.0", "end"}).items().size();
    wpm += static_cast<int>(n) * speed_mark_wpm(m);
  }
  return wpm;
}

void KeysparkApp::_apply_network() {
  NetConfig c;
  c.enabled = settings().get(setting::CWDAEMON_ENABLED);
  c.listen = settings().get(setting::CWDAEMON_LISTEN);
  c.port = static_cast<int>(settings().get(setting::CWDAEMON_PORT));
  // Setup refuses a bad entry; one edited into the file by hand lets nobody in.
  c.allow = AllowList::parse_lenient(settings().get(setting::CWDAEMON_ALLOW));
  const Status listening = net_->configure(c);
  if (!listening) toast(listening.error());
  update_status();
}

void KeysparkApp::_net_tooltip() {
  if (!net_ || !status_) return;
  std::string text;
  if (net_->port() != 0) {
    const std::string allow = strip_space(settings().get(setting::CWDAEMON_ALLOW));
    text = "Network keying on UDP port " + std::to_string(net_->port()) + " for loggers on this PC";
    if (settings().get(setting::CWDAEMON_LISTEN) != "127.0.0.1" && !allow.empty()) text += " and " + allow;
    text += "\n" + std::to_string(net_->refused()) + " datagrams from other hosts dropped";
  }
  if (text == net_tip_text_) return;
  net_tip_text_ = text;
  // Made anew, so that the bubble shows what is true now; none while nothing listens.
  net_tip_.reset();
  if (!text.empty()) net_tip_ = std::make_unique<Tooltip>(root_, StatusBar::port_label, text);
}

}  // namespace keyspark
