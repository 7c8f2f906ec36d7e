// What the program does around its main window, the same on every system: the clean-up of other
// versions, the key put up at a stop request, the close queued for the GUI thread.
#include <tcl.h>

#include <cctype>
#include <atomic>
#include <exception>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/version.h"
#include "lifecycle.h"
#include "settings/settings_store.h"

namespace keyspark {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// Orders two version names of dotted decimal numbers by their numbers: 1.7.10 after 1.7.9, 1.7
/// equal to 1.7.0 and to 01.07. Numbers of any length compare without overflow.
int compare_versions(std::string_view a, std::string_view b) {
  const auto next = [](std::string_view& v) {
    const std::size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    return part;
  };
  while (!a.empty() || !b.empty()) {
    std::string_view x = a.empty() ? std::string_view("0") : next(a);
    std::string_view y = b.empty() ? std::string_view("0") : next(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace

void cleanup_old_versions(const fs::path& here) {
  try {
    const fs::path parent = here.parent_path();
    if (lower(utf8_of_path(parent.filename())) != lower(std::string(APP_NAME))) return;
    static const std::regex version("\\d+(\\.\\d+)+");
    std::error_code ec;
    // Compared without regard to case, as Windows names files; no comparison, no deletion.
    const std::string here_norm = lower(utf8_of_path(fs::weakly_canonical(here, ec)));
    if (ec || here_norm.empty()) return;
    for (const auto& entry : fs::directory_iterator(parent)) {
      const fs::path path = entry.path();
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      const std::string name = utf8_of_path(path.filename());
      if (!std::regex_match(name, version)) continue;
      // A newer version's folder belongs to a newer launcher, which may be running it now; one
      // that goes back to this version must not take it away.
      if (compare_versions(name, VERSION) >= 0) continue;
      const std::string norm = lower(utf8_of_path(fs::weakly_canonical(path, ec)));
      if (ec || norm.empty() || norm == here_norm) continue;
      fs::remove_all(path, ec);  // files in use stay
    }
  } catch (...) {
    // Nothing here is worth reporting: the next start tries again.
  }
}

void stop_keying_now(Keyer& keyer) {
  // Stopped first: from then on the transmit thread refuses every key-down and PTT-on, so the
  // release below is what the lines keep. hold() and clear() would release too, but only after
  // taking the buffer's lock, which the window may be holding for an edit of a long text.
  keyer.stop();
  (void)keyer.key_up_safe();
  (void)keyer.ptt_off_safe();
}

void stop_keying_now(OutputStopper& outputs) { outputs.stop_and_release(); }

namespace {
std::atomic<OutputStopper*> handler_keyer{nullptr};
std::atomic<int> handlers_running{0};
static_assert(std::atomic<OutputStopper*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used in a signal handler");
}  // namespace

void stop_registered_keyer() noexcept {
  handlers_running.fetch_add(1);
  if (OutputStopper* k = handler_keyer.load()) k->stop();
  handlers_running.fetch_sub(1);
}

CloseOnSignals::StopInHandler::StopInHandler(OutputStopper& outputs) { handler_keyer.store(&outputs); }

CloseOnSignals::StopInHandler::~StopInHandler() {
  handler_keyer.store(nullptr);
  // A handler that read the keyer before it was taken away finishes with it first.
  while (handlers_running.load() != 0) std::this_thread::yield();
}

struct CloseOnSignals::CloseEvent {
  Tcl_Event header;  // first: Tcl frees the whole block through it
  CloseOnSignals* self;
};

CloseOnSignals::AtOnce CloseOnSignals::at_once(std::function<void()> now) {
  std::lock_guard<std::mutex> g(at_once_mu_);
  at_once_ = std::move(now);
  return AtOnce(*this);
}

CloseOnSignals::AtOnce::~AtOnce() {
  std::lock_guard<std::mutex> g(owner_.at_once_mu_);
  owner_.at_once_ = nullptr;
}

void CloseOnSignals::answer() {
  {
    std::lock_guard<std::mutex> g(at_once_mu_);
    if (at_once_) {
      try {
        at_once_();
      } catch (...) {
        // The orderly close below puts the key up again from the GUI thread.
      }
    }
  }
  queue_close();
}

void CloseOnSignals::queue_close() {
  auto* ev = reinterpret_cast<CloseEvent*>(Tcl_Alloc(sizeof(CloseEvent)));
  ev->header.proc = &CloseOnSignals::run_close;
  ev->header.nextPtr = nullptr;
  ev->self = this;
  // At the head: ahead of the window's own events that wait, however many.
  Tcl_ThreadQueueEvent(gui_, &ev->header, TCL_QUEUE_HEAD);
  Tcl_ThreadAlert(gui_);
}

int CloseOnSignals::run_close(Tcl_Event* ev, int flags) {
  // Where file events wait ("update idletasks" inside a window's command), so does the close.
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  CloseOnSignals* self = reinterpret_cast<CloseEvent*>(ev)->self;
  // Tcl's C frames are below: nothing may unwind through them.
  try {
    self->close_();
  } catch (const std::exception& e) {
    self->root_.background_error(e.what());
  } catch (...) {
    self->root_.background_error("unknown C++ exception while closing");
  }
  return 1;
}

int CloseOnSignals::is_ours(Tcl_Event* ev, ClientData self) {
  return ev->proc == &CloseOnSignals::run_close && reinterpret_cast<CloseEvent*>(ev)->self == self;
}

void run_main_window(tk::Interp& root, AppOptions options, const std::function<void(KeysparkApp&)>& started) {
  // SIGINT, SIGTERM and SIGHUP close the window as its close button does: key up, ports closed,
  // settings saved. Caught from before the window opens its ports; handled once the event loop
  // runs. A second signal, while the close waits on its error dialog, ends the window at once:
  // by then the key is up and the ports are closed.
  KeysparkApp* window = nullptr;
  bool early = false;
  CloseOnSignals signals(root, [&root, &window, &early] {
    if (window == nullptr) {
      early = true;
      return;
    }
    if (window->closing()) {
      root.ignoring_errors({"destroy", "."});
    } else {
      window->on_close(KeysparkApp::CloseRequest::system);
    }
  });
  KeysparkApp app(root, std::move(options));
  window = &app;
  // The key goes up from the watcher's thread at once, however long the window takes to get to
  // its close. Declared after the window, so that it goes first, before the keyer it reaches.
  const CloseOnSignals::AtOnce key_up = signals.at_once([&outputs = app.core().stopper()] { stop_keying_now(outputs); });
  const CloseOnSignals::StopInHandler stop_in_handler(app.core().stopper());
  if (early) {
    app.on_close(KeysparkApp::CloseRequest::system);
  } else if (started) {
    started(app);
  }
  root.main_loop();
}

}  // namespace keyspark
