/*
 * Builds the texts and the colour of the status line from one StatusSnapshot and a StatusCut.
 * status_texts() fills cell after cell: speed, buffer, serial number, state and port. The state is
 * the first that applies of hold, error, no port and activity, so a more urgent one hides the
 * rest. Long names and notes go through shown_text() with the limits from the header, and the cut
 * drops parts step by step.
 */
#include "core/status_line.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "core/port_manager.h"

namespace keyspark {

std::string general_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string resume_hint(bool hold_edit) { return hold_edit ? "ESC to resume" : "press any key to resume"; }

StatusTexts status_texts(const StatusSnapshot& s, StatusCut cut) {
  // Relies on the order of the enumerators: with StatusCut::speed the extras and the word are cut
  // too, while buffer_time and net stay.
  auto cuts = [cut](StatusCut step) { return cut >= step; };
  StatusTexts t;
  t.buffer_fixed_width = !cuts(StatusCut::buffer_width);
  if (!cuts(StatusCut::speed)) {
    // Five letters make a word, so 60 LPM gives "60 LPM / 12 WPM". Dividing by 5.0 keeps the
    // fraction: 62 LPM shows 12.4 WPM.
    t.speed = std::string(cuts(StatusCut::speed_word) ? "" : "Speed: ") + std::to_string(s.lpm) + " LPM / " +
              general_number(s.lpm / 5.0) + " WPM";
    if (!cuts(StatusCut::speed_extras)) {
      // Shown only when the characters are faster than the overall speed: at 60 LPM a value of 12
      // adds nothing, 18 adds "(chars 18 WPM)".
      if (s.farnsworth_wpm != 0 && s.farnsworth_wpm > s.lpm / 5.0) {
        t.speed += "  (chars " + std::to_string(s.farnsworth_wpm) + " WPM)";
      }
      if (s.mark_wpm != 0) {
        // std::to_string() writes a minus but no plus, so the plus is added by hand.
        t.speed += "  (marks " + std::string(s.mark_wpm > 0 ? "+" : "") + std::to_string(s.mark_wpm) + " WPM)";
      }
    }
  }
  t.buffer = "Buffer: " + std::to_string(s.pending);
  if (s.pending != 0 && !cuts(StatusCut::buffer_time)) {
    // Rounded before it is split into minutes and seconds, so 59.6 s shows as 1:00 and not as
    // 0:60.
    const auto secs = static_cast<long long>(std::nearbyint(s.pending_seconds));
    char tail[48];
    std::snprintf(tail, sizeof tail, "  (~%lld:%02lld)", secs / 60, secs % 60);
    t.buffer += tail;
  }
  t.nr = "NR " + s.nr;
  t.state_unchanged = s.test_active;

  if (s.held) {
    // A hold the device made (the paddle touched) says so.
    const std::string why = s.output_note.empty() ? "" : shown_text(s.output_note, OUTPUT_NOTE_CHARS) + " - ";
    t.state = "Hold - " + why + resume_hint(s.hold_edit) + ", Clear to discard";
    t.colour = StateColour::warn;
  } else if (!s.error.empty()) {
    // An error can quote long port paths: they are cut in their middle as in the port label, so
    // that both ports' messages fit; a longer text still shows its start. The toast has it all.
    std::string error = s.error;
    for (const std::string* name : {&s.port_name, &s.ptt_port}) {
      if (name->empty() || utf8_to_u32(*name).size() <= PORT_NAME_CHARS) continue;
      const std::string shown = shown_text(*name, PORT_NAME_CHARS, Cut::middle);
      // Goes on behind the shortened name just put in, so that the replacement itself is not
      // searched again.
      for (std::size_t at = error.find(*name); at != std::string::npos; at = error.find(*name, at + shown.size())) {
        error.replace(at, name->size(), shown);
      }
    }
    t.state = "Error: " + shown_text(error, STATE_ERROR_CHARS);
    t.colour = StateColour::err;
  } else if (!s.ready) {
    t.state = "No COM port - open Setup";
    t.colour = StateColour::err;
  } else {
    // The device's own word on what it does says more than the keyer's idle or busy; the colour
    // stays that of the keyer's state.
    t.state = !s.output_note.empty() ? shown_text(s.output_note, OUTPUT_NOTE_CHARS)
              : s.busy               ? "Transmitting"
              : s.repeat_in_s > 0    ? "CQ again in " + std::to_string(s.repeat_in_s) + " s"
                                     : "Idle";
    if (s.busy) t.colour = StateColour::ok;
  }
  t.state = "Status: " + t.state;

  // A device output replaces the port names altogether. The simulation names no PTT port either,
  // and a PTT port without a keying port shows as "no port".
  if (!s.output_label.empty()) {
    t.port = shown_text(s.output_label, OUTPUT_LABEL_CHARS, Cut::middle);
  } else if (s.port_name == SIM_PORT) {
    t.port = "Simulation";
  } else if (!s.port_name.empty()) {
    t.port = "Key " + shown_text(s.port_name, PORT_NAME_CHARS, Cut::middle) + " " + s.line;
    if (s.invert) t.port += " inv.";
    if (!s.keying_open) t.port += " (closed)";
    if (!s.ptt_port.empty()) {
      t.port += "   PTT " + shown_text(s.ptt_port, PORT_NAME_CHARS, Cut::middle) + (s.ptt_line.empty() ? "" : " " + s.ptt_line);
      if (s.ptt_invert) t.port += " inv.";
      if (!s.ptt_open) t.port += " (closed)";
    }
  } else {
    t.port = "no port";
  }
  // Added after whatever the branches above chose, so network keying shows even behind "no port".
  if (s.net_port != 0 && !cuts(StatusCut::net)) t.port += "   Net UDP " + std::to_string(s.net_port);
  if (!cuts(StatusCut::net)) {
    switch (s.emulation) {
      case StatusSnapshot::Emulation::off: break;
      case StatusSnapshot::Emulation::waiting: t.port += "   WK emu"; break;
      case StatusSnapshot::Emulation::host: t.port += "   WK emu: logger"; break;
      case StatusSnapshot::Emulation::failed: t.port += "   WK emu failed"; break;
    }
  }
  return t;
}

}  // namespace keyspark
