// The window's side of the keying engine: opening and closing the ports, the 10 ms event poll that
// colours the text, the status line, and the operator's Hold, Resume, Clear and test key.
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "keying/timing.h"
#include "ui/keyspark_app.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

/// The general number format: six significant digits, no trailing zeros (300.0 gives 300).
std::string general(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::pair<bool, bool> KeysparkApp::_inactive_levels(const std::string& name) {
  bool rts = false, dtr = false;
  auto set = [&](const std::string& line, bool level) { (line == "RTS" ? rts : dtr) = level; };
  if (text_setting(settings, "port") == name) set(text_setting(settings, "line"), bool_setting(settings, "invert"));
  if (text_setting(settings, "ptt_port") == name) {
    set(text_setting(settings, "ptt_line"), bool_setting(settings, "ptt_invert"));
  }
  return {rts, dtr};
}

bool KeysparkApp::apply_ports(bool quiet) {
  const std::string line = text_setting(settings, "line"), ptt_line = text_setting(settings, "ptt_line");
  const bool invert = bool_setting(settings, "invert"), ptt_invert = bool_setting(settings, "ptt_invert");
  // The thread lets go of the old objects before they are closed.
  keyer->set_port(nullptr, line, invert, nullptr, ptt_line, ptt_invert, false, false);
  _close_ports();

  const std::string name = text_setting(settings, "port"), pname = text_setting(settings, "ptt_port");
  port_name = name;
  save_soon();
  const bool ptt_enabled = !pname.empty();
  if (name == SIM_PORT) {
    keyer->set_port(nullptr, line, invert, nullptr, ptt_line, ptt_invert, ptt_enabled, true);
    error_msg.clear();
    update_status();
    return true;
  }

  std::vector<std::string> errors;
  std::map<std::string, std::shared_ptr<SerialPort>> opened;
  for (const auto& [role, pn] : {std::pair<std::string, std::string>{"Keying", name}, {"PTT", pname}}) {
    if (pn.empty() || opened.count(pn)) continue;
    const auto [rts, dtr] = _inactive_levels(pn);
    auto r = options.open_port(pn, rts, dtr);
    if (r.ok()) {
      opened[pn] = *r;
      _open_ports.emplace_back(*r, rts, dtr);
    } else {
      errors.push_back(role + " port " + pn + " cannot be opened");
      if (!quiet) toast(role + " port " + pn + " cannot be opened:\n" + _short(r.error()));
    }
  }
  port_obj = opened.count(name) ? opened[name] : nullptr;
  ptt_obj = ptt_enabled && opened.count(pname) ? opened[pname] : nullptr;
  keyer->set_port(port_obj, line, invert, ptt_obj, ptt_line, ptt_invert, ptt_enabled, false);

  error_msg.clear();
  for (const auto& e : errors) error_msg += (error_msg.empty() ? "" : "; ") + e;
  update_status();
  return errors.empty();
}

void KeysparkApp::_close_ports() {
  auto ports = std::move(_open_ports);
  _open_ports.clear();
  port_obj.reset();
  ptt_obj.reset();
  for (auto& [port, rts, dtr] : ports) {
    // Each line on its own: closing always completes, and one line that fails leaves the other
    // still returned to its inactive level.
    try {
      port->set_rts(rts);
    } catch (...) {
    }
    try {
      port->set_dtr(dtr);
    } catch (...) {
    }
    port->close();
  }
}

void KeysparkApp::_port_failed(const std::string& msg) {
  keyer->set_port(nullptr, text_setting(settings, "line"), bool_setting(settings, "invert"), nullptr,
                  text_setting(settings, "ptt_line"), bool_setting(settings, "ptt_invert"),
                  !text_setting(settings, "ptt_port").empty(), false);
  _close_ports();
  // The first quiet reopen comes 3 s after the loss, not at once on a port that has just failed.
  last_reopen = _monotonic();
  error_msg = "COM port lost - check cable / Setup";
  toast("COM port error:\n" + _short(msg) + "\nTransmission stopped, text kept.");
  update_status();
}

std::string KeysparkApp::_short(std::string_view e) {
  const std::u32string s = utf8_to_u32(e);
  if (s.size() < 120) return std::string(e);
  return u32_to_utf8(s.substr(0, 117)) + "...";
}

void KeysparkApp::_try_reopen() {
  const std::string name = text_setting(settings, "port");
  const bool all_open = port_obj && (text_setting(settings, "ptt_port").empty() || ptt_obj);
  if (name.empty() || name == SIM_PORT || all_open) return;
  if (keyer->held() || keyer->pending() == 0) return;
  const double now = _monotonic();
  if (now - last_reopen < 3.0) return;
  last_reopen = now;
  apply_ports(true);
}

void KeysparkApp::_drain_events() {
  const std::uint64_t cg_now = keyer->clear_gen();
  bool changed = false;
  while (auto e = events->get_nowait()) {
    if (auto* err = std::get_if<ev::Error>(&*e)) {
      // A failure of ports that this window has replaced since concerns nothing open now.
      if (!err->port_gen || *err->port_gen == keyer->port_generation()) _port_failed(err->text);
    } else if (auto* logged = std::get_if<ev::Logged>(&*e)) {
      actions->_logged(logged->call, logged->ok, logged->err);
    } else if (std::holds_alternative<ev::State>(*e)) {
      changed = true;
    } else if (auto* timeout = std::get_if<ev::Timeout>(&*e)) {
      std::string hint = resume_hint();
      for (auto& c : hint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!hint.empty()) hint[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(hint[0])));
      toast("Transmit time limit (" + general(timeout->limit) + " s) reached - Hold.\n" + hint +
            ", Clear to discard.");
      changed = true;
    } else {
      std::uint64_t cg = 0;
      if (auto* s = std::get_if<ev::Start>(&*e)) cg = s->cg;
      if (auto* s = std::get_if<ev::Sent>(&*e)) cg = s->cg;
      if (auto* s = std::get_if<ev::Back>(&*e)) cg = s->cg;
      if (cg != cg_now) continue;  // text removed by Clear
      if (std::holds_alternative<ev::Start>(*e)) {
        root({text, "tag", "remove", "pend", "tx", "tx+1c"});
        root({text, "tag", "add", "cur", "tx", "tx+1c"});
      } else if (std::holds_alternative<ev::Sent>(*e)) {
        root({text, "tag", "remove", "cur", "tx", "tx+1c"});
        root({text, "tag", "remove", "pend", "tx", "tx+1c"});
        root({text, "tag", "add", "sent", "tx", "tx+1c"});
        root({text, "mark", "set", "tx", "tx+1c"});
        ++processed;
        if (_monotonic() - last_typed > 1.5) root({text, "see", "tx"});
      } else {
        root({text, "tag", "remove", "cur", "1.0", "end"});
        root({text, "tag", "add", "pend", "tx", "end-1c"});
      }
      changed = true;
    }
  }
  if (changed) update_status();
}

void KeysparkApp::poll() {
  root.cancel(_poll_job);  // called directly too: one chain of polls only
  _drain_events();
  _try_reopen();
  // Events wake the window as they are posted (GuiWaker), so the poll itself only catches up and
  // retries ports; ten passes a second keep an idle window from waking the processor needlessly.
  _poll_job = root.after(100, [this] { poll(); });
}

void KeysparkApp::update_status() {
  const long long lpm = int_setting(settings, "lpm"), farns = int_setting(settings, "farnsworth_wpm");
  std::string speed = "Speed: " + std::to_string(lpm) + " LPM / " + general(static_cast<double>(lpm) / 5.0) + " WPM";
  if (farns != 0 && static_cast<double>(farns) > static_cast<double>(lpm) / 5.0) {
    speed += "  (chars " + std::to_string(farns) + " WPM)";
  }
  root({st_speed, "configure", "-text", speed});

  const KeyerBuffer b = keyer->buffer();
  std::string buf = "Buffer: " + std::to_string(b.text.size());
  if (!b.text.empty()) {
    const KeyerTiming t = keyer->timing();
    const auto secs = static_cast<long long>(std::nearbyint(estimate_seconds(b.text, t.uc, t.ug)));
    char tail[48];
    std::snprintf(tail, sizeof tail, "  (~%lld:%02lld)", secs / 60, secs % 60);
    buf += tail;
  }
  root({st_buf, "configure", "-text", buf});
  root({st_nr, "configure", "-text", "NR " + actions->nr_text()});
  if (keyer->test_active()) return;

  std::string state;
  const std::string* colour = &T.fg;
  if (keyer->held()) {
    state = "Hold - " + resume_hint() + ", Clear to discard";
    colour = &T.warn;
  } else if (!error_msg.empty()) {
    state = "Error: " + error_msg;
    colour = &T.err;
  } else if (!keyer->ready()) {
    state = "No COM port - open Setup";
    colour = &T.err;
  } else if (keyer->busy()) {
    state = "Transmitting";
    colour = &T.ok;
  } else {
    state = "Idle";
  }
  root({st_state, "configure", "-text", "Status: " + state, "-foreground", *colour});

  std::string port;
  if (port_name == SIM_PORT) {
    port = "Simulation";
  } else if (!port_name.empty()) {
    port = "Key " + port_name + " " + text_setting(settings, "line");
    if (bool_setting(settings, "invert")) port += " inv.";
    if (!port_obj) port += " (closed)";
    const std::string pp = text_setting(settings, "ptt_port");
    if (!pp.empty()) {
      port += "   PTT " + pp + " " + text_setting(settings, "ptt_line");
      if (bool_setting(settings, "ptt_invert")) port += " inv.";
      if (!ptt_obj) port += " (closed)";
    }
  } else {
    port = "no port";
  }
  root({st_port, "configure", "-text", port});
}

void KeysparkApp::hold() {
  if (keyer->held()) {
    if (bool_setting(settings, "hold_edit")) resume();
    return;
  }
  if (!keyer->busy() && keyer->pending() == 0) return;
  keyer->hold();
  update_status();
  _later(40, [this] { _hold_check(); });
}

void KeysparkApp::_hold_check() {
  if (keyer->held() && keyer->pending() == 0) resume();
}

void KeysparkApp::resume() {
  keyer->resume();
  update_status();
}

void KeysparkApp::clear() {
  keyer->clear();
  processed = 0;
  root({text, "delete", "1.0", "end"});
  root({text, "mark", "set", "tx", "1.0"});
  root({text, "mark", "gravity", "tx", "left"});
  if (!error_msg.empty() && port_obj) error_msg.clear();
  update_status();
  focus_text();
}

std::string KeysparkApp::resume_hint() {
  return bool_setting(settings, "hold_edit") ? "ESC to resume" : "press any key to resume";
}

void KeysparkApp::test_key(int ms) {
  if (keyer->busy() || keyer->pending() != 0 || !port_obj) {
    toast("Test not possible: transmission active\nor no real COM port selected.");
    return;
  }
  try {
    keyer->set_test_active(true);
    keyer->manual_ptt(true);
    keyer->manual_key(true);
  } catch (const std::exception& e) {
    keyer->key_up_safe();
    keyer->ptt_off_safe();
    keyer->set_test_active(false);
    _port_failed(e.what());
    return;
  }
  // The key-up is scheduled before anything else can fail.
  _later(ms, [this] {
    keyer->key_up_safe();
    keyer->ptt_off_safe();
    keyer->set_test_active(false);
    update_status();
    const int tail_ms = static_cast<int>(keyer->timing().tail * 1000);
    _later(tail_ms, [this] { keyer->reset_tx_event_if_idle(); });
  });
  (void)root.call({st_state, "configure", "-text", "TEST - key down", "-foreground", T.err});
}

}  // namespace keyspark
