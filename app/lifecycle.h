// What the program does around its main window: clean-up of other versions, the icon, signals.
#pragma once

#include <tcl.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_core.h"
#include "keying/keyer.h"
#include "ui/keyspark_app.h"
#include "ui/tk.h"

namespace keyspark {

/// Removes the unpack folders of other versions beside `here` (the running version's folder),
/// when `here`'s parent is the launcher's "Keyspark" folder. Every error is ignored.
void cleanup_old_versions(const std::filesystem::path& here);
/// Starts cleanup_old_versions for the program's own folder on a background thread when the program
/// runs in its packaged form: started by the launcher, which sets ZEPHIX_ONEFILE_DIRECTORY. Any
/// other run does nothing.
void start_cleanup_old_versions();

/// The folder of the running program; empty when the system cannot tell.
std::filesystem::path program_folder();

/// The program's arguments, argument 0 included, in UTF-8 (on Windows from the UTF-16 command line,
/// since the C runtime's copy cannot hold every file name).
std::vector<std::string> program_arguments(int argc, char** argv);

/// Makes standard output reach the console the program was started from, where a windowed program
/// has none of its own (Windows); elsewhere nothing to do.
void attach_output_console();

/// Sets the icon of all windows from the icon file beside the program ("Keyspark.ico" on Windows,
/// "Keyspark.png" elsewhere); errors are ignored.
void set_window_icon(tk::Interp& root);

/// What a termination signal does to the keyer before the window hears of it: nothing is keyed
/// any more, and key and PTT go up. Takes none of the buffer's locks and waits for no window, so
/// it is safe on any thread however busy the window is; it waits at most for one line switch the
/// transmit thread has in the driver.
void stop_keying_now(Keyer& keyer);
/// The same for every output the core has.
void stop_keying_now(OutputStopper& outputs);
/// For the system's signal handler: stops the keyer registered with CloseOnSignals::StopInHandler,
/// if any. Async-signal-safe.
void stop_registered_keyer() noexcept;

/// While it lives, the system's requests to stop (SIGINT, SIGTERM and SIGHUP; on Windows the
/// console's interrupt, close, log-off and shut-down events) run `close` on the GUI thread instead
/// of ending the process at once, so a transmitter is never left keyed because the program was told
/// to stop. A signal that was ignored when it was made (nohup, a background job) stays ignored.
///
/// The handler stops the keyer registered with StopInHandler and hands the request to a watcher
/// thread of its own. That thread first runs what was registered with at_once(), without waiting
/// for the GUI thread, then queues `close` at the head of the GUI thread's event queue. Constructed
/// and destroyed on the GUI thread. On POSIX that thread blocks the signals meanwhile, as do the
/// threads it starts then, except the transmit thread: the kernel hands them to the transmit thread
/// while it runs, else to the watcher. A process started from those threads inherits the block.
class CloseOnSignals {
 public:
  CloseOnSignals(tk::Interp& root, std::function<void()> close);
  /// Stops the watcher, drops a close not yet run, and gives the signals back.
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

  /// Keeps a call for the watcher thread registered while it lives; its destructor waits for a
  /// call in progress, so whatever the call uses may go right after it.
  class AtOnce {
   public:
    ~AtOnce();
    AtOnce(const AtOnce&) = delete;
    AtOnce& operator=(const AtOnce&) = delete;

   private:
    friend class CloseOnSignals;
    explicit AtOnce(CloseOnSignals& owner) : owner_(owner) {}
    CloseOnSignals& owner_;
  };
  /// `now` runs on the watcher thread at each signal, before `close` is queued: the part of the
  /// close that must not wait for a busy window. It must be safe beside the GUI thread. One at a
  /// time; keep the result for as long as what `now` uses lives.
  [[nodiscard]] AtOnce at_once(std::function<void()> now);

  /// Keeps `outputs` registered to be stopped by the signal handler itself while it lives: on POSIX
  /// the handler runs on the transmit thread (which takes the stop signals), so no element starts
  /// after the signal, and key and PTT go up without waiting for any other thread to be scheduled.
  /// Its destructor waits for a handler in progress. One at a time.
  class StopInHandler {
   public:
    explicit StopInHandler(OutputStopper& outputs);
    ~StopInHandler();
    StopInHandler(const StopInHandler&) = delete;
    StopInHandler& operator=(const StopInHandler&) = delete;
  };

  /// The system's side: how requests arrive and how the watcher waits for them. Opaque; named here
  /// so that the system's handler can reach it.
  struct Platform;

 private:
  struct CloseEvent;
  void watch();
  void queue_close();
  /// Runs at_once() and queues `close`: the watcher's answer to one request.
  void answer();
  static int run_close(Tcl_Event* ev, int flags);
  static int is_ours(Tcl_Event* ev, ClientData self);

  tk::Interp& root_;
  std::function<void()> close_;
  Tcl_ThreadId gui_;
  std::unique_ptr<Platform> platform_;
  std::atomic<bool> quit_{false};
  std::mutex at_once_mu_;
  std::function<void()> at_once_;
  std::thread watcher_;
};

/// The main window as the program runs it, until it has been destroyed: closed in order by its
/// close button, or by SIGINT, SIGTERM or SIGHUP, which also put the key up at once from the
/// signal's own thread. `started` runs once the window is built, before the event loop.
void run_main_window(tk::Interp& root, AppOptions options, const std::function<void(KeysparkApp&)>& started = {});

}  // namespace keyspark
