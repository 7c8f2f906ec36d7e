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

void KeysparkApp::update_status() { status_->show(status_texts(core_->snapshot(actions_->nr_text()))); }

void KeysparkApp::hold() { core_->hold(); }

void KeysparkApp::resume() { core_->resume(); }

void KeysparkApp::clear() {
  core_->clear();
  editor_->clear();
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

}  // namespace keyspark
