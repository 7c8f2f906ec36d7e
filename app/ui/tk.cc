#include "ui/tk.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "ui/window_platform.h"

namespace keyspark::tk {

namespace {

/// Tcl 8.6 keeps a character beyond U+FFFF as two surrogates of three bytes each, and NUL as the
/// two bytes C0 80; the rest of the program (and the settings file) takes standard UTF-8.
std::string standard_utf8(const char* s, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(s);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (b[i] == 0xC0 && i + 1 < n && b[i + 1] == 0x80) {
      out += '\0';
      i += 2;
      continue;
    }
    if (b[i] == 0xED && i + 5 < n && (b[i + 1] & 0xF0) == 0xA0 && (b[i + 2] & 0xC0) == 0x80 && b[i + 3] == 0xED &&
        (b[i + 4] & 0xF0) == 0xB0 && (b[i + 5] & 0xC0) == 0x80) {
      const char32_t hi = 0xD000 | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu);
      const char32_t lo = 0xD000 | ((b[i + 4] & 0x3Fu) << 6) | (b[i + 5] & 0x3Fu);
      const char32_t c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i += 6;
      continue;
    }
    out += static_cast<char>(b[i]);
    ++i;
  }
  return out;
}

/// The text of a value as standard UTF-8.
std::string text_of(Tcl_Obj* o) {
  int n = 0;
  const char* s = Tcl_GetStringFromObj(o, &n);
  const std::string_view v(s, static_cast<std::size_t>(n));
  if (v.find('\xED') == std::string_view::npos && v.find('\xC0') == std::string_view::npos) return std::string(v);
  return standard_utf8(s, v.size());
}

/// Tcl's timer queue and the steady clock.
class RealClock : public Clock {
 public:
  RealClock() = default;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;
  ~RealClock() override {
    for (auto& [h, t] : timers_) Tcl_DeleteTimerHandler(t->token);
  }

  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  Handle start(int ms, std::function<void()> due) override {
    const Handle h = next_++;
    auto t = std::make_unique<Timer>(Timer{this, h, nullptr, std::move(due)});
    t->token = Tcl_CreateTimerHandler(std::max(ms, 0), &RealClock::fire, t.get());
    timers_[h] = std::move(t);
    return h;
  }

  void stop(Handle h) override {
    if (auto it = timers_.find(h); it != timers_.end()) {
      Tcl_DeleteTimerHandler(it->second->token);
      timers_.erase(it);
    }
  }

 private:
  struct Timer {
    RealClock* self;
    Handle h;
    Tcl_TimerToken token;
    std::function<void()> due;
  };

  static void fire(ClientData data) {
    auto* t = static_cast<Timer*>(data);
    // Out of the table before it runs: the callback may start or stop timers.
    auto node = t->self->timers_.extract(t->h);
    if (!node.empty()) node.mapped()->due();
  }

  std::map<Handle, std::unique_ptr<Timer>> timers_;
  Handle next_ = 1;
};

void print_error(const std::string& message) { std::fprintf(stderr, "Keyspark: %s\n", message.c_str()); }

/// Every window scope of an interpreter by its number, for the <Destroy> binding of its tag.
struct Scopes {
  std::map<std::uint64_t, WindowScope*> live;
  std::uint64_t next = 1;
  /// Numbers whose tags have lost their binding, for new scopes: Tk keeps every tag name it has
  /// seen for the life of the process, so a fresh name for each window would grow without end.
  std::vector<std::uint64_t> unused;
};
constexpr const char* SCOPES_KEY = "keyspark::tk::scopes";

// The binding's commands live in a namespace of their own, which no window deletes.
constexpr const char* BGERROR_CMD = "::keyspark_tk::bgerror";
constexpr const char* DESTROYED_CMD = "::keyspark_tk::window_destroyed";

}  // namespace

// ---- Obj ----

Obj::Obj() : Obj(Tcl_NewObj()) {}

Obj::Obj(Tcl_Obj* o) : p_(o) { Tcl_IncrRefCount(p_); }

Obj::Obj(const char* s) : Obj(std::string_view(s)) {}

Obj::Obj(std::string_view s) : Obj(Tcl_NewStringObj(s.data(), static_cast<int>(s.size()))) {}

Obj::Obj(const std::string& s) : Obj(std::string_view(s)) {}

Obj::Obj(int v) : Obj(Tcl_NewIntObj(v)) {}

Obj::Obj(long v) : Obj(Tcl_NewLongObj(v)) {}

Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}

Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v)) {}

Obj Obj::list(std::initializer_list<Obj> items) { return list(std::vector<Obj>(items)); }

Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const Obj& o : items) raw.push_back(o.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

Obj::Obj(const Obj& o) : p_(o.p_) { Tcl_IncrRefCount(p_); }

Obj::Obj(Obj&& o) noexcept : p_(o.p_) { Tcl_IncrRefCount(p_); }

Obj& Obj::operator=(Obj o) noexcept {
  std::swap(p_, o.p_);
  return *this;
}

Obj::~Obj() { Tcl_DecrRefCount(p_); }

std::string Obj::str() const { return text_of(p_); }

std::vector<Obj> Obj::items() const {
  int n = 0;
  Tcl_Obj** elements = nullptr;
  if (Tcl_ListObjGetElements(nullptr, p_, &n, &elements) != TCL_OK) throw TclError("not a list: " + str());
  std::vector<Obj> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.emplace_back(elements[i]);
  return out;
}

std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }

// ---- Interp ----

/// A C++ command. Tcl owns it: its delete procedure frees it, deferred while it runs.
struct Interp::Command {
  Handler flow;
  ValueHandler value;
  Tcl_Command token = nullptr;
  /// The scope that deletes the command with its window; told when Tcl deletes it first.
  WindowScope* scope = nullptr;
};

struct Interp::Timer {
  Interp* owner;
  TimerId id;
  std::function<void()> fn;
  /// The clock it waits on; none for an idle callback.
  std::shared_ptr<Clock> clock;
  Clock::Handle handle = 0;
};

int Interp::run_command(ClientData data, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) {
  // The command may delete itself (a window closed from its own button): its handler stays
  // until it returns.
  Tcl_Preserve(data);
  struct Release {
    ClientData d;
    ~Release() { Tcl_Release(d); }
  } release{data};
  const auto& c = *static_cast<const Command*>(data);
  const Args args(objv + 1, static_cast<std::size_t>(objc - 1));
  try {
    if (c.value) {
      Obj result = c.value(args);
      Tcl_SetObjResult(ip, result.get());
      return TCL_OK;
    }
    const Flow flow = c.flow(args);
    Tcl_ResetResult(ip);
    return flow == Flow::stop ? TCL_BREAK : TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(ip, Tcl_NewStringObj(e.what(), -1));
  } catch (...) {
    Tcl_SetObjResult(ip, Tcl_NewStringObj("unknown C++ exception", -1));
  }
  return TCL_ERROR;
}

void Interp::delete_command(void* data) {
  auto* c = static_cast<Command*>(data);
  if (c->scope != nullptr) c->scope->_forget(c);
  c->scope = nullptr;
  c->token = nullptr;
  Tcl_EventuallyFree(data, [](char* p) { delete reinterpret_cast<Command*>(p); });
}

Result<std::unique_ptr<Interp>> Interp::create(const std::string& app_name) {
  static const bool found = (locate_script_libraries(), Tcl_FindExecutable(nullptr), true);
  (void)found;
  Tcl_Interp* interp = Tcl_CreateInterp();
  // Tk names the main window's class after argv0, capitalised ("Tk" without it): desktops match
  // a window to its desktop entry by that class.
  std::string argv0 = app_name;
  if (!argv0.empty()) argv0[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(argv0[0])));
  Tcl_SetVar2(interp, "argv0", nullptr, argv0.c_str(), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    std::string message = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    return Failure{message};
  }
  auto self = std::unique_ptr<Interp>(new Interp(interp));
  (*self)({"tk", "appname", app_name});
  return self;
}

Interp::Interp(Tcl_Interp* interp) : interp_(interp), clock_(real_clock()), bg_error_(print_error) {
  // Errors of bindings and Tcl timers, which have no caller, come here instead of Tk's dialog.
  def(BGERROR_CMD, [this](Args args) {
    background_error(args.empty() ? std::string("unknown error") : arg(args, 0));
    return Flow::go_on;
  });
  (*this)({"interp", "bgerror", "", BGERROR_CMD});
  def(DESTROYED_CMD, [this](Args args) {
    Scopes& scopes = data<Scopes>(SCOPES_KEY);
    if (auto it = scopes.live.find(static_cast<std::uint64_t>(int_arg(args, 0))); it != scopes.live.end()) {
      it->second->_ended();
    }
    return Flow::go_on;
  });
}

Interp::~Interp() {
  // Windows first: their <Destroy> bindings still find what they call.
  if (alive()) (void)ignoring_errors({"destroy", "."});
  // Tcl's timer and idle queues belong to the thread and outlive this interpreter.
  for (auto& [id, t] : timers_) {
    if (t->clock) {
      t->clock->stop(t->handle);
    } else {
      Tcl_CancelIdleCall(&Interp::fire_idle, t.get());
    }
  }
  timers_.clear();
  Tcl_DeleteInterp(interp_);
}

Obj Interp::operator()(std::initializer_list<Obj> words) { return (*this)(std::vector<Obj>(words)); }

Obj Interp::operator()(const std::vector<Obj>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& w : words) objv.push_back(w.get());
  const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  Obj result(Tcl_GetObjResult(interp_));
  if (rc == TCL_ERROR) {
    std::string command;
    for (const Obj& w : words) command += (command.empty() ? "" : " ") + w.str();
    throw TclError(command + ": " + result.str());
  }
  return result;
}

std::optional<Obj> Interp::ignoring_errors(std::initializer_list<Obj> words) {
  return ignoring_errors(std::vector<Obj>(words));
}

std::optional<Obj> Interp::ignoring_errors(const std::vector<Obj>& words) {
  try {
    return (*this)(words);
  } catch (const TclError&) {
    return std::nullopt;
  }
}

void Interp::def(const std::string& name, Handler fn) { (void)install(name, std::move(fn), nullptr); }

void Interp::def_value(const std::string& name, ValueHandler fn) { (void)install(name, nullptr, std::move(fn)); }

Interp::Command* Interp::install(const std::string& name, Handler flow, ValueHandler value) {
  auto* c = new Command{std::move(flow), std::move(value)};
  // A command of the same name is replaced; Tcl calls its delete procedure.
  c->token = Tcl_CreateObjCommand(interp_, name.c_str(), &run_command, c, &Interp::delete_command);
  if (c->token == nullptr) {
    delete c;
    throw TclError("cannot create the command " + name);
  }
  return c;
}

void Interp::undef(const std::string& name) { (void)Tcl_DeleteCommand(interp_, name.c_str()); }

void Interp::set_clock(std::shared_ptr<Clock> clock) { clock_ = clock ? std::move(clock) : real_clock(); }

double Interp::now() const { return clock_->now(); }

Interp::TimerId Interp::after(int ms, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  auto t = std::make_unique<Timer>(Timer{this, id, std::move(fn), clock_});
  Timer& timer = *t;
  timers_[id] = std::move(t);
  timer.handle = clock_->start(ms, [this, id] { fire(id); });
  return id;
}

void Interp::after_idle(std::function<void()> fn) {
  const TimerId id = next_timer_++;
  auto t = std::make_unique<Timer>(Timer{this, id, std::move(fn), nullptr});
  Tcl_DoWhenIdle(&Interp::fire_idle, t.get());
  timers_[id] = std::move(t);
}

void Interp::fire_idle(void* data) {
  auto* t = static_cast<Timer*>(data);
  t->owner->fire(t->id);
}

void Interp::fire(TimerId id) {
  // Out of the table before it runs: the callback may start or cancel timers.
  auto node = timers_.extract(id);
  if (node.empty()) return;
  try {
    node.mapped()->fn();
  } catch (const std::exception& e) {
    background_error(e.what());
  } catch (...) {
    background_error("unknown C++ exception in a timer");
  }
}

void Interp::cancel(TimerId& id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    if (it->second->clock) {
      it->second->clock->stop(it->second->handle);
    } else {
      Tcl_CancelIdleCall(&Interp::fire_idle, it->second.get());
    }
    timers_.erase(it);
  }
  id = 0;
}

void Interp::on_background_error(ErrorSink sink) { bg_error_ = sink ? std::move(sink) : ErrorSink(print_error); }

void Interp::background_error(const std::string& message) {
  // Nothing may unwind into Tcl's C frames, and no error may be lost.
  try {
    bg_error_(message);
  } catch (const std::exception& e) {
    print_error(message);
    print_error(std::string("(while reporting it: ") + e.what() + ")");
  } catch (...) {
    print_error(message);
  }
}

void Interp::main_loop() {
  while (alive()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void Interp::update() {
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

bool Interp::alive() const { return Tk_GetNumMainWindows() > 0; }

std::string Interp::arg(Args args, std::size_t i) {
  if (i >= args.size()) throw TclError("missing argument " + std::to_string(i + 1));
  return text_of(args[i]);
}

long long Interp::int_arg(Args args, std::size_t i) {
  if (i >= args.size()) throw TclError("missing argument " + std::to_string(i + 1));
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(nullptr, args[i], &v) != TCL_OK) throw TclError("not a number: " + arg(args, i));
  return static_cast<long long>(v);
}

namespace {

/// Owns one piece of associated data and frees it with the interpreter.
struct Kept {
  void* p;
  void (*free)(void*);
};

}  // namespace

void* Interp::find_data(const char* key) const {
  auto* kept = static_cast<Kept*>(Tcl_GetAssocData(interp_, key, nullptr));
  return kept != nullptr ? kept->p : nullptr;
}

void Interp::keep_data(const char* key, void* p, void (*free)(void*)) {
  auto* kept = new Kept{p, free};
  Tcl_SetAssocData(
      interp_, key,
      [](ClientData data, Tcl_Interp*) {
        auto* k = static_cast<Kept*>(data);
        k->free(k->p);
        delete k;
      },
      kept);
}

// ---- WindowScope ----

WindowScope::WindowScope(Interp& root, std::string path, std::function<void()> on_destroyed)
    : root_(root), path_(std::move(path)), on_destroyed_(std::move(on_destroyed)) {
  std::vector<Obj> tags = root_({"bindtags", path_}).items();
  Scopes& scopes = root_.data<Scopes>(SCOPES_KEY);
  if (scopes.unused.empty()) {
    id_ = scopes.next++;
  } else {
    id_ = scopes.unused.back();
    scopes.unused.pop_back();
  }
  // A tag on this window alone: its children do not list it, so only the window's own end
  // reaches the binding.
  tag_ = "KsScope" + std::to_string(id_);
  root_({"bind", tag_, "<Destroy>", Obj::list({DESTROYED_CMD, static_cast<long long>(id_)})});
  tags.insert(tags.begin(), tag_);
  root_({"bindtags", path_, Obj::list(tags)});
  scopes.live[id_] = this;
}

WindowScope::~WindowScope() {
  if (destroyed_) return;
  destroyed_ = true;
  _release();
  root_.ignoring_errors({"bind", tag_, "<Destroy>", ""});
  root_.data<Scopes>(SCOPES_KEY).unused.push_back(id_);
  // The window stays; only its tag list loses this scope's tag.
  try {
    std::vector<Obj> tags = root_({"bindtags", path_}).items();
    std::erase_if(tags, [this](const Obj& t) { return t.str() == tag_; });
    root_({"bindtags", path_, Obj::list(tags)});
  } catch (const TclError&) {
    // The window went with a Tk that is gone: nothing to take the tag from.
  }
}

void WindowScope::def(const std::string& name, Interp::Handler fn) {
  Interp::Command* c = root_.install(name, std::move(fn), nullptr);
  c->scope = this;
  commands_.push_back(c);
}

void WindowScope::def_value(const std::string& name, Interp::ValueHandler fn) {
  Interp::Command* c = root_.install(name, nullptr, std::move(fn));
  c->scope = this;
  commands_.push_back(c);
}

Interp::TimerId WindowScope::after(int ms, std::function<void()> fn) {
  if (destroyed_) return 0;
  // Finished timers are forgotten now and then, so the list stays short.
  std::erase_if(timers_, [this](Interp::TimerId id) { return !root_.pending(id); });
  const Interp::TimerId id = root_.after(ms, std::move(fn));
  timers_.push_back(id);
  return id;
}

void WindowScope::destroy() {
  if (destroyed_) return;
  silent_ = true;
  root_.ignoring_errors({"destroy", path_});
  // Normally the window's <Destroy> has ended the scope already.
  if (!destroyed_) _ended();
}

void WindowScope::_forget(Interp::Command* c) { std::erase(commands_, c); }

void WindowScope::_release() {
  root_.data<Scopes>(SCOPES_KEY).live.erase(id_);
  for (Interp::TimerId id : timers_) root_.cancel(id);
  timers_.clear();
  const std::vector<Interp::Command*> commands = std::move(commands_);
  commands_.clear();
  for (Interp::Command* c : commands) {
    c->scope = nullptr;
    Tcl_DeleteCommandFromToken(root_.raw(), c->token);
  }
}

void WindowScope::_ended() {
  if (destroyed_) return;
  destroyed_ = true;
  _release();
  // The tag's binding is running now; it goes once Tk has finished with it, and only then may
  // another scope take its number.
  root_.after_idle([&root = root_, tag = tag_, id = id_] {
    root.ignoring_errors({"bind", tag, "<Destroy>", ""});
    root.data<Scopes>(SCOPES_KEY).unused.push_back(id);
  });
  if (silent_ || !on_destroyed_) return;
  // The owner may let go of this object in the callback: nothing of it is touched afterwards.
  const std::function<void()> tell = std::move(on_destroyed_);
  tell();
}

}  // namespace keyspark::tk
