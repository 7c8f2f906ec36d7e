#include "ui/tk.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>

namespace keyspark::tk {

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

}  // namespace

std::string Obj::str() const {
  int n = 0;
  const char* s = Tcl_GetStringFromObj(p_, &n);
  const std::string_view v(s, static_cast<std::size_t>(n));
  if (v.find('\xED') == std::string_view::npos && v.find('\xC0') == std::string_view::npos) return std::string(v);
  return standard_utf8(s, v.size());
}

// ---- Interp ----

struct Interp::Timer {
  Interp* owner;
  TimerId id;
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

Result<std::unique_ptr<Interp>> Interp::create(const std::string& app_name) {
  static const bool found = (Tcl_FindExecutable(nullptr), true);
  (void)found;
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    std::string message = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    return Failure{message};
  }
  auto self = std::unique_ptr<Interp>(new Interp(interp));
  (*self)({"tk", "appname", app_name});
  return self;
}

Interp::Interp(Tcl_Interp* interp) : interp_(interp) {
  // Tk reports errors of bindings and timers through "bgerror".
  def("bgerror", [this](std::span<Tcl_Obj* const> args) {
    background_error(args.empty() ? std::string("unknown error") : arg(args, 0));
    return Flow::go_on;
  });
}

Interp::~Interp() {
  // Tcl's idle queue belongs to the thread and outlives this interpreter: cancel those too.
  for (auto& [id, t] : timers_) {
    if (t->token) {
      Tcl_DeleteTimerHandler(t->token);
    } else {
      Tcl_CancelIdleCall(&Interp::fire, t.get());
    }
  }
  timers_.clear();
  if (alive()) (void)call({"destroy", "."});
  Tcl_DeleteInterp(interp_);
}

Result<Obj> Interp::call(std::initializer_list<Obj> words) { return call(std::vector<Obj>(words)); }

Result<Obj> Interp::call(const std::vector<Obj>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& w : words) objv.push_back(w.get());
  const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  Obj result(Tcl_GetObjResult(interp_));
  if (rc == TCL_ERROR) return Failure{result.str()};
  return result;
}

Obj Interp::operator()(std::initializer_list<Obj> words) { return (*this)(std::vector<Obj>(words)); }

Obj Interp::operator()(const std::vector<Obj>& words) {
  Result<Obj> r = call(words);
  if (!r.ok()) {
    std::string command;
    for (const Obj& w : words) command += (command.empty() ? "" : " ") + w.str();
    throw TclError(command + ": " + r.error());
  }
  return std::move(r).value();
}

void Interp::def(const std::string& name, Handler fn) { install(name, Command{std::move(fn), nullptr}); }

void Interp::def_value(const std::string& name, ValueHandler fn) { install(name, Command{nullptr, std::move(fn)}); }

void Interp::install(const std::string& name, Command cmd) {
  auto h = std::make_unique<Command>(std::move(cmd));
  Tcl_CreateObjCommand(
      interp_, name.c_str(),
      [](ClientData data, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) -> int {
        const auto& c = *static_cast<Command*>(data);
        const std::span<Tcl_Obj* const> args(objv + 1, static_cast<std::size_t>(objc - 1));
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
          return TCL_ERROR;
        }
      },
      h.get(), nullptr);
  if (auto it = handlers_.find(name); it != handlers_.end()) retired_.push_back(std::move(it->second));
  handlers_[name] = std::move(h);
}

void Interp::undef(const std::string& name) {
  (void)Tcl_DeleteCommand(interp_, name.c_str());
  if (auto it = handlers_.find(name); it != handlers_.end()) {
    retired_.push_back(std::move(it->second));
    handlers_.erase(it);
  }
}

void Interp::fire(void* data) {
  auto* t = static_cast<Timer*>(data);
  Interp* self = t->owner;
  // Taken out of the table before it runs: the callback may schedule or cancel timers.
  auto node = self->timers_.extract(t->id);
  if (node.empty()) return;
  try {
    node.mapped()->fn();
  } catch (const std::exception& e) {
    self->background_error(e.what());
  }
}

Interp::TimerId Interp::after(int ms, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  auto t = std::make_unique<Timer>(Timer{this, id, nullptr, std::move(fn)});
  t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &Interp::fire, t.get());
  timers_[id] = std::move(t);
  return id;
}

void Interp::after_idle(std::function<void()> fn) {
  // An idle callback is a timer of no delay that Tcl runs once the queue is empty.
  const TimerId id = next_timer_++;
  auto t = std::make_unique<Timer>(Timer{this, id, nullptr, std::move(fn)});
  Tcl_DoWhenIdle(&Interp::fire, t.get());
  timers_[id] = std::move(t);
}

void Interp::cancel(TimerId& id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    if (it->second->token) {
      Tcl_DeleteTimerHandler(it->second->token);
    } else {
      Tcl_CancelIdleCall(&Interp::fire, it->second.get());
    }
    timers_.erase(it);
  }
  id = 0;
}

void Interp::background_error(const std::string& message) {
  if (bg_error_) {
    bg_error_(message);
  } else {
    std::fprintf(stderr, "Keyspark: %s\n", message.c_str());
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

std::string Interp::arg(std::span<Tcl_Obj* const> args, std::size_t i) {
  if (i >= args.size()) throw TclError("missing argument " + std::to_string(i + 1));
  int n = 0;
  const char* s = Tcl_GetStringFromObj(args[i], &n);
  return std::string(s, static_cast<std::size_t>(n));
}

long long Interp::int_arg(std::span<Tcl_Obj* const> args, std::size_t i) {
  if (i >= args.size()) throw TclError("missing argument " + std::to_string(i + 1));
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(nullptr, args[i], &v) != TCL_OK) throw TclError("not a number: " + arg(args, i));
  return static_cast<long long>(v);
}

}  // namespace keyspark::tk
