// A small binding of Tcl/Tk 8.6 for C++: counted values, commands called word by word, C++
// handlers as Tcl commands, timers on a clock that tests can drive, and the scope of a window.
// One interpreter, used only on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct Tcl_Obj;
struct Tcl_Interp;

namespace keyspark::tk {

/// A counted reference to a Tcl value. Texts become values as they are: a value is never parsed as
/// a script, so typed text, settings and port names reach Tk literally.
class Obj {
 public:
  Obj();
  /// Takes a new reference to `o` (which may be a fresh, unreferenced value).
  explicit Obj(Tcl_Obj* o);
  Obj(const char* s);  // NOLINT: implicit, so that calls read like the Tcl they stand for
  Obj(std::string_view s);
  Obj(const std::string& s);
  Obj(int v);
  Obj(long v);
  Obj(long long v);
  Obj(double v);
  /// A list of values: the way to build a command that Tk runs later (a -command, a binding).
  static Obj list(std::initializer_list<Obj> items);
  static Obj list(const std::vector<Obj>& items);
  Obj(const Obj& o);
  Obj(Obj&& o) noexcept;
  Obj& operator=(Obj o) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return p_; }
  /// The value as standard UTF-8 text (also for characters beyond U+FFFF and NUL, which Tcl
  /// keeps in its own forms).
  std::string str() const;
  /// The elements of the value as a list; a value that is no list throws TclError.
  std::vector<Obj> items() const;

 private:
  Tcl_Obj* p_;
};

/// A Tcl error where none was expected: a bug of the program, never the operator's input.
class TclError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// What a C++ command returns to Tcl: go on, or stop the event's other bindings ("break").
enum class Flow { go_on, stop };

/// Where the windows read the time and how their timers wait: Tk's timers and the steady clock
/// in the program; tests give a clock that they move on by hand.
class Clock {
 public:
  using Handle = std::uint64_t;
  virtual ~Clock() = default;
  /// Seconds on a monotonic clock.
  virtual double now() = 0;
  /// Runs `due` once on the GUI thread `ms` milliseconds from now. `due` throws nothing: Tcl's
  /// C frames may be below it.
  virtual Handle start(int ms, std::function<void()> due) = 0;
  /// Cancels a timer that has not run; a finished or unknown handle is fine.
  virtual void stop(Handle h) = 0;
};

/// The program's clock: std::chrono::steady_clock, and Tcl's timer queue.
std::shared_ptr<Clock> real_clock();

class WindowScope;

/// The interpreter with Tk's main window ".".
class Interp {
 public:
  using Args = std::span<Tcl_Obj* const>;
  using Handler = std::function<Flow(Args args)>;
  using ValueHandler = std::function<Obj(Args args)>;
  using TimerId = std::uint64_t;
  using ErrorSink = std::function<void(const std::string& message)>;

  /// Creates the interpreter and Tk. Fails with Tk's message, for example when there is no display.
  static Result<std::unique_ptr<Interp>> create(const std::string& app_name);
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }

  /// Runs one command given word by word and returns its result. A Tcl error throws TclError:
  /// where the program expects none, it is a bug.
  Obj operator()(std::initializer_list<Obj> words);
  Obj operator()(const std::vector<Obj>& words);
  /// The same for a call that the toolkit may refuse where that is expected or harmless (a window
  /// that has gone, an empty clipboard): its TclError is caught here, and the result is empty.
  std::optional<Obj> ignoring_errors(std::initializer_list<Obj> words);
  std::optional<Obj> ignoring_errors(const std::vector<Obj>& words);

  /// Registers `fn` as the Tcl command `name`; its arguments are the words after the name.
  /// Tcl owns the handler: it goes when the command is deleted, once it is no longer running.
  /// An exception from `fn` becomes a Tcl error with its message.
  void def(const std::string& name, Handler fn);
  /// The same for a command whose result Tk reads (a -validatecommand, say).
  void def_value(const std::string& name, ValueHandler fn);
  /// Deletes the command `name`; safe from inside that command.
  void undef(const std::string& name);

  /// The clock of the timers started from now on, and of now(); at first real_clock().
  void set_clock(std::shared_ptr<Clock> clock);
  /// Seconds on the clock's monotonic time.
  double now() const;
  /// Runs `fn` once after `ms` milliseconds on the GUI thread; the id cancels it.
  TimerId after(int ms, std::function<void()> fn);
  /// Runs `fn` once when the event loop is idle.
  void after_idle(std::function<void()> fn);
  /// Cancels a pending timer (a finished or unknown id is fine) and sets `id` to 0.
  void cancel(TimerId& id);
  bool pending(TimerId id) const { return timers_.count(id) != 0; }

  /// Where errors with no caller go: Tcl errors of bindings and Tcl timers, exceptions from C++
  /// timers. At first, and again when given none, the sink prints to standard error. An
  /// exception from the sink is printed there too.
  void on_background_error(ErrorSink sink);
  /// The sink set now, for a new one that passes errors on to it.
  const ErrorSink& background_sink() const { return bg_error_; }
  void background_error(const std::string& message);

  /// Runs the event loop until the main window is destroyed.
  void main_loop();
  /// Handles every pending event without waiting.
  void update();
  /// Whether Tk's main window still exists.
  bool alive() const;

  /// Helpers for reading command arguments: standard UTF-8 text, like Obj::str(), and numbers.
  static std::string arg(Args args, std::size_t i);
  static long long int_arg(Args args, std::size_t i);

  /// State of type T that belongs to this interpreter under `key`: made on first use, freed with
  /// the interpreter (Tcl's associated data).
  template <class T>
  T& data(const char* key) {
    if (void* p = find_data(key)) return *static_cast<T*>(p);
    auto* made = new T();
    keep_data(key, made, [](void* p) { delete static_cast<T*>(p); });
    return *made;
  }

 private:
  friend class WindowScope;
  explicit Interp(Tcl_Interp* interp);
  struct Command;
  struct Timer;
  Command* install(const std::string& name, Handler flow, ValueHandler value);
  static int run_command(void* data, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]);
  static void delete_command(void* data);
  static void fire_idle(void* data);
  void fire(TimerId id);
  void* find_data(const char* key) const;
  void keep_data(const char* key, void* p, void (*free)(void*));

  Tcl_Interp* interp_;
  std::shared_ptr<Clock> clock_;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;
  TimerId next_timer_ = 1;
  ErrorSink bg_error_;
};

/// The commands and timers made for one window, a toplevel as a rule. They go when the window is
/// destroyed (by the program, the window manager or with its parent) or with this object,
/// whichever comes first. `on_destroyed` tells the owner that the window itself has gone, never
/// for one of its children, and never after the owner destroyed it through destroy() or let go
/// of this object.
class WindowScope {
 public:
  /// Watches the existing window `path`.
  WindowScope(Interp& root, std::string path, std::function<void()> on_destroyed = {});
  /// Deletes the commands and cancels the timers; the window stays.
  ~WindowScope();
  WindowScope(const WindowScope&) = delete;
  WindowScope& operator=(const WindowScope&) = delete;

  /// A command that lives as long as the window and this object; see Interp::def.
  void def(const std::string& name, Interp::Handler fn);
  void def_value(const std::string& name, Interp::ValueHandler fn);
  /// A timer cancelled with the window; see Interp::after. None (0) once the window has gone.
  Interp::TimerId after(int ms, std::function<void()> fn);
  /// Destroys the window without telling the owner; commands and timers go with it.
  void destroy();

  bool destroyed() const { return destroyed_; }
  const std::string& path() const { return path_; }
  Interp& root() const { return root_; }

 private:
  friend class Interp;
  void _forget(Interp::Command* c);
  /// The window has gone: commands and timers go, and the owner hears of it unless `silent_`.
  void _ended();
  void _release();

  Interp& root_;
  std::string path_;
  std::function<void()> on_destroyed_;
  std::uint64_t id_;
  std::string tag_;
  std::vector<Interp::Command*> commands_;
  std::vector<Interp::TimerId> timers_;
  bool destroyed_ = false;
  bool silent_ = false;
};

}  // namespace keyspark::tk
