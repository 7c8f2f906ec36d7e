// The waker's pipe, watched by Tcl's notifier.
#include <fcntl.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "ui/gui_waker.h"

namespace keyspark {

GuiWaker::GuiWaker(std::function<void()> on_wake, std::function<void(const std::string&)> on_error)
    : on_wake_(std::move(on_wake)), on_error_(std::move(on_error)) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;  // the window's timer still drains the events, only later
    return;
  }
  Tcl_CreateFileHandler(fds_[0], TCL_READABLE, &GuiWaker::readable, this);
  armed_ = true;
}

void GuiWaker::disarm() {
  if (armed_) Tcl_DeleteFileHandler(fds_[0]);
  armed_ = false;
}

GuiWaker::~GuiWaker() {
  if (fds_[0] < 0) return;
  close(fds_[0]);
  close(fds_[1]);
}

void GuiWaker::wake() {
  if (fds_[1] < 0 || signalled_.exchange(true)) return;
  const char b = 1;
  (void)!write(fds_[1], &b, 1);
}

void GuiWaker::readable(void* data, int) {
  auto* self = static_cast<GuiWaker*>(data);
  char buf[64];
  while (read(self->fds_[0], buf, sizeof buf) > 0) {
  }
  // Cleared before running: a wake during on_wake writes again and is not lost.
  self->signalled_ = false;
  // Tcl's C frames are below: nothing may unwind through them. The next poll tries again.
  try {
    self->on_wake_();
  } catch (const std::exception& e) {
    self->report(e.what());
  } catch (...) {
    self->report("unknown C++ exception while taking events");
  }
}

void GuiWaker::report(const std::string& message) noexcept {
  try {
    if (on_error_) {
      on_error_(message);
      return;
    }
  } catch (...) {
    // The sink failed too: standard error still gets the first message.
  }
  std::fprintf(stderr, "Keyspark: %s\n", message.c_str());
}

}  // namespace keyspark
