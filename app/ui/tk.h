// A small binding of Tcl/Tk 8.6 for C++: counted values, commands called word by word, C++
// handlers as Tcl commands, and timers. One interpreter, used only on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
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
  /// A list of values.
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

/// The interpreter with Tk's main window ".".
class Interp {
 public:
  using Handler = std::function<Flow(std::span<Tcl_Obj* const> args)>;
  using TimerId = std::uint64_t;

  /// Creates the interpreter and Tk. Fails with Tk's message, for example when there is no display.
  static Result<std::unique_ptr<Interp>> create(const std::string& app_name);
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }

  /// Runs one command given word by word; a Tcl error comes back as the failure's message. For
  /// calls where the Parts say a toolkit error is ignored, or where it is expected.
  Result<Obj> call(std::initializer_list<Obj> words);
  Result<Obj> call(const std::vector<Obj>& words);
  /// The same for calls that cannot fail unless the program is wrong: a Tcl error throws TclError.
  Obj operator()(std::initializer_list<Obj> words);
  Obj operator()(const std::vector<Obj>& words);

  /// Registers `fn` as the Tcl command `name`; its arguments are the words after the name.
  /// An exception from `fn` becomes a Tcl error with its message.
  void def(const std::string& name, Handler fn);
  /// The same for a command whose result Tk reads (a -validatecommand, say).
  using ValueHandler = std::function<Obj(std::span<Tcl_Obj* const> args)>;
  void def_value(const std::string& name, ValueHandler fn);
  /// Deletes the command `name`. Safe from inside that command: its handler lives on until the
  /// interpreter goes.
  void undef(const std::string& name);

  /// Runs `fn` once after `ms` milliseconds on the GUI thread; the id cancels it.
  TimerId after(int ms, std::function<void()> fn);
  /// Runs `fn` once when the event loop is idle.
  void after_idle(std::function<void()> fn);
  /// Cancels a pending timer (a finished or unknown id is fine) and sets `id` to 0.
  void cancel(TimerId& id);
  bool pending(TimerId id) const { return timers_.count(id) != 0; }

  /// Where errors of callbacks that have no caller go (timers, bindings): by default standard error.
  void on_background_error(std::function<void(const std::string&)> fn) { bg_error_ = std::move(fn); }
  void background_error(const std::string& message);

  /// Runs the event loop until the main window is destroyed.
  void main_loop();
  /// Handles every pending event without waiting.
  void update();
  /// Whether Tk's main window still exists.
  bool alive() const;

  /// Helpers for reading command arguments.
  static std::string arg(std::span<Tcl_Obj* const> args, std::size_t i);
  static long long int_arg(std::span<Tcl_Obj* const> args, std::size_t i);

 private:
  explicit Interp(Tcl_Interp* interp);
  struct Timer;
  static void fire(void* data);

  Tcl_Interp* interp_;
  struct Command {
    Handler flow;
    ValueHandler value;
  };
  void install(const std::string& name, Command cmd);
  std::map<std::string, std::unique_ptr<Command>> handlers_;
  /// Handlers of deleted or replaced commands: one may still be running when it is deleted.
  std::vector<std::unique_ptr<Command>> retired_;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;
  TimerId next_timer_ = 1;
  std::function<void(const std::string&)> bg_error_;
};

}  // namespace keyspark::tk
