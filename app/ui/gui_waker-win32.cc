// The waker on Windows: a message posted to a message-only window of the GUI thread. PostMessageW takes no
// lock the waking thread could wait on, and Tk's event loop dispatches the thread's messages.
#include <windows.h>
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <exception>

#include "ui/gui_waker.h"

namespace keyspark {

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"KeysparkGuiWaker";

struct WakeEvent {
  Tcl_Event header;  // first: Tcl frees the whole block through it
  GuiWaker* self;
};

int run_wake(Tcl_Event* ev, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  GuiWaker::readable(reinterpret_cast<WakeEvent*>(ev)->self, TCL_READABLE);
  return 1;
}

LRESULT CALLBACK waker_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kWakeMessage) return DefWindowProcW(hwnd, msg, wp, lp);
  if (auto* self = reinterpret_cast<GuiWaker*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
    // Run from Tcl's own queue, as a file event would be on Linux: not inside a system modal loop that
    // happens to dispatch messages.
    auto* ev = reinterpret_cast<WakeEvent*>(Tcl_Alloc(sizeof(WakeEvent)));
    ev->header.proc = run_wake;
    ev->header.nextPtr = nullptr;
    ev->self = self;
    Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
  }
  return 0;
}

HWND make_window() {
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = waker_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  if (cls == 0) return nullptr;
  return CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

/// Drops the wake events of `self` still queued: they would find the waker gone.
int is_ours(Tcl_Event* ev, ClientData self) {
  return ev->proc == run_wake && reinterpret_cast<WakeEvent*>(ev)->self == self;
}

}  // namespace

GuiWaker::GuiWaker(std::function<void()> on_wake, std::function<void(const std::string&)> on_error)
    : on_wake_(std::move(on_wake)), on_error_(std::move(on_error)) {
  HWND hwnd = make_window();
  if (hwnd == nullptr) return;  // the window's timer still drains the events, only later
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  window_ = hwnd;
  armed_ = true;
}

void GuiWaker::disarm() {
  if (!armed_) return;
  armed_ = false;
  // Taken first: a wake from now on posts nothing, and never to a window handle reused meanwhile.
  auto hwnd = static_cast<HWND>(window_.exchange(nullptr));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  // A wake already queued would run on_wake after this.
  Tcl_DeleteEvents(&is_ours, this);
  DestroyWindow(hwnd);
}

GuiWaker::~GuiWaker() {
  // Not disarmed: the window stays (only its own thread may destroy it) but no longer reaches us.
  if (void* w = window_.load()) SetWindowLongPtrW(static_cast<HWND>(w), GWLP_USERDATA, 0);
}

void GuiWaker::wake() {
  void* w = window_.load();
  if (w == nullptr || signalled_.exchange(true)) return;
  if (!PostMessageW(static_cast<HWND>(w), kWakeMessage, 0, 0)) signalled_ = false;
}

void GuiWaker::readable(void* data, int) {
  auto* self = static_cast<GuiWaker*>(data);
  // Cleared before running: a wake during on_wake posts again and is not lost.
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
