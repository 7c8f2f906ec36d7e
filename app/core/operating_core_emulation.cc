// Keyspark as a WinKeyer, as part of the operating core: the host's text goes into the queue like a
// logger's network text, its echoes follow what the output confirms, and the operator's Esc, Hold
// and Clear win over it.
#include <cmath>

#include "base/text.h"
#include "core/operating_core.h"

namespace keyspark {

std::unique_ptr<WinkeyerEmulationKeyer> OperatingCore::_make_emulation() {
  // The host's clear holds the output from the line's thread at once; the core clears the text when
  // it gets to it.
  return std::make_unique<WinkeyerEmulationKeyer>(
      static_cast<EmulationHost&>(*this), options_.wake, [this] { stopper_.hold(); }, options_.open_emulation);
}

void OperatingCore::apply_emulation() {
  EmulationConfig c;
  c.enabled = settings_.get(setting::WINKEYER_EMULATION);
  c.device = settings_.get(setting::WINKEYER_EMULATION_DEVICE);
  if (const Status opened = emu_->configure(c); !opened) _toast(opened.error());
  if (!emu_->active()) emu_from_.reset();
  _status();
}

void OperatingCore::operator_edited() {
  stop_repeat();
  _emu_break_in();
}

void OperatingCore::_emu_break_in() {
  if (!emu_->host_text_waiting()) return;
  emu_->break_in();
  emu_from_.reset();
}

void OperatingCore::_poll_emulation() {
  emu_->poll();
  if (!emu_->active()) return;
  emu_->own_speed(static_cast<int>(std::lround(lpm() / 5.0)));
  if (emu_from_ && !emu_->host_text_waiting()) {
    queue_->forget_place(*emu_from_);
    emu_from_.reset();
  }
  emu_->pending(queue_->pending());
  emu_->sending(output().busy());
}

void OperatingCore::emu_append(const std::string& text) {
  // What is keyed from here on is the host's: the operator's text before it is not echoed.
  if (!emu_from_) emu_from_ = queue_->place_at_end();
  net_append(text);
}

void OperatingCore::emu_backspace(const std::string& text) {
  const std::u32string chars = utf8_to_u32(text);
  // Only while the transmit thread has taken none of it; a refused splice (it took one meanwhile)
  // is looked at again.
  for (;;) {
    const BufferView v = queue_->view();
    const KeyerBuffer b = queue_->buffer();
    if (b.text.size() < chars.size() || b.text.compare(b.text.size() - chars.size(), chars.size(), chars) != 0) return;
    if (v.size != b.text.size()) continue;
    if (queue_->splice(v.version, v.size - chars.size(), chars.size(), {})) break;
  }
  if (view_) view_->text_removed_at_end(chars.size());
}

void OperatingCore::emu_clear() {
  // As the Clear button; the output has been held since the clear came in.
  clear();
  if (view_) view_->text_cleared();
}

void OperatingCore::emu_pause(bool on) {
  if (on) {
    if (queue_->held() || (!output().busy() && queue_->pending() == 0)) return;
    output().hold();
    emu_paused_ = true;
  } else if (emu_paused_) {
    emu_paused_ = false;
    if (queue_->held()) output().resume();
  }
  _status();
}

void OperatingCore::emu_tune(bool on) {
  // Key immediate has no end of its own: the transmit limit ends it, or the host, or its going.
  constexpr int LONGEST_S = 3600;
  if (on) {
    if (emu_tune_) return;
    emu_tune_ = true;
    network_tune(LONGEST_S);
  } else {
    emu_tune_ = false;
    if (tuning()) network_tune(0);
  }
  _status();
}

void OperatingCore::emu_key_for(int seconds) {
  network_tune(seconds);
  _status();
}

void OperatingCore::emu_ptt(bool on) {
  network_ptt(on);
  _status();
}

}  // namespace keyspark
