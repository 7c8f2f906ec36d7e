#include "core/port_manager.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "keying/device_group.h"
#include "settings/text_rules.h"

namespace keyspark {

/// The outcome of one open on the worker, waiting for the user-interface thread.
struct PortManager::Opened {
  std::uint64_t request = 0;
  /// Ports that were open already and stay so; not among `levels`.
  std::map<std::string, std::shared_ptr<SerialPort>> kept;
  PortConfig cfg;
  std::map<std::string, std::shared_ptr<SerialPort>> ports;
  OpenPorts levels;
  std::vector<std::string> errors;
  std::vector<std::string> failures;
  std::string access_hint;
};

/// One thread that runs driver jobs in the order they were given, so a port is always closed
/// before it is opened again. Shared with its thread, which may outlive a shutdown that timed out
/// on a hung driver.
struct PortManager::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> jobs;
  std::deque<Opened> finished;
  bool stopping = false;
  bool busy = false;
  std::thread thread;

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  void run() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lk.unlock();
      job();
      lk.lock();
      busy = false;
      if (jobs.empty()) idle_cv.notify_all();
    }
  }
  /// True when every job given so far has finished within `timeout` seconds.
  bool wait_idle(double timeout) {
    std::unique_lock<std::mutex> lk(mu);
    return idle_cv.wait_for(lk, std::chrono::duration<double>(timeout), [this] { return jobs.empty() && !busy; });
  }
};

// Lines back to the levels each port was opened with, then closed; each step on its own, so a
// line that fails still leaves the other at rest and the port closed.
void PortManager::_rest_and_close(const OpenPorts& ports) {
  for (const OpenPort& p : ports) {
    try {
      p.port->set_rts(p.rts);
    } catch (...) {
    }
    try {
      p.port->set_dtr(p.dtr);
    } catch (...) {
    }
    p.port->close();
  }
}

std::string join_group_note(const std::string& group) { return " - join group " + group; }

std::string join_group_hint(const std::string& group) {
  return "The port belongs to the group " + group + ". Join it with\nsudo adduser $USER " + group +
         "\nthen log out and in again.";
}

std::pair<bool, bool> inactive_levels(const PortConfig& cfg, const std::string& name) {
  bool rts = false, dtr = false;
  auto set = [&](const std::string& line, bool level) { (line == "RTS" ? rts : dtr) = level; };
  if (cfg.port == name) set(cfg.line, cfg.invert);
  if (cfg.ptt_port == name) set(cfg.ptt_line, cfg.ptt_invert);
  return {rts, dtr};
}

PortManager::PortManager(Keyer& keyer, PortOpener open, std::function<void()> wake, CatPttOpener open_cat)
    : keyer_(keyer),
      open_(std::move(open)),
      open_cat_(std::move(open_cat)),
      worker_(std::make_shared<Worker>()),
      wake_(std::move(wake)) {
  worker_->thread = std::thread([w = worker_] { w->run(); });
}

PortManager::~PortManager() {
  close_all(2.0);
  {
    std::lock_guard<std::mutex> g(worker_->mu);
    worker_->stopping = true;
  }
  worker_->cv.notify_one();
  // A driver that hangs keeps its thread; the worker's state stays alive with it.
  if (worker_->wait_idle(0.5)) {
    worker_->thread.join();
  } else {
    worker_->thread.detach();
  }
}

void PortManager::_release_to_worker() {
  port_.reset();
  ptt_.reset();
  simulating_ = false;
  if (open_ports_.empty()) return;
  worker_->post([ports = std::move(open_ports_)] { _rest_and_close(ports); });
  open_ports_.clear();
}

void PortManager::apply(const PortConfig& cfg, std::function<void(const PortsApplied&)> done) {
  // The thread lets go of the old objects before they are closed.
  keyer_.set_port(nullptr, line_named(cfg.line), cfg.invert, nullptr, line_named(cfg.ptt_line), cfg.ptt_invert, false);
  _release_to_worker();
  port_name_ = cfg.port;
  const bool ptt_enabled = !cfg.ptt_port.empty();
  ptt_wanted_ = ptt_enabled;
  ++request_;
  done_ = nullptr;
  opening_ = false;

  if (cfg.port == SIM_PORT) {
    // Simulation: timing and events as usual, no line switched, not even a PTT port opened.
    simulating_ = true;
    port_ = std::make_shared<NullPort>();
    keyer_.set_port(port_, line_named(cfg.line), cfg.invert, ptt_enabled ? port_ : nullptr, line_named(cfg.ptt_line),
                    cfg.ptt_invert, ptt_enabled);
    clear_error();
    rest_owed_ = false;  // no port of this setup can have been left on
    if (done) done(PortsApplied{});
    return;
  }
  if (cfg.port.empty() && cfg.ptt_port.empty()) {
    keyer_.set_port(nullptr, line_named(cfg.line), cfg.invert, nullptr, line_named(cfg.ptt_line), cfg.ptt_invert,
                    ptt_enabled);
    clear_error();
    rest_owed_ = false;  // no port of this setup can have been left on
    if (done) done(PortsApplied{});
    return;
  }

  _open(cfg, std::move(done), {});
}

void PortManager::_open(const PortConfig& cfg, std::function<void(const PortsApplied&)> done,
                        std::map<std::string, std::shared_ptr<SerialPort>> keep) {
  const std::uint64_t request = ++request_;
  opening_ = true;
  done_ = std::move(done);
  worker_->post([w = std::weak_ptr<Worker>(worker_), open = open_, open_cat = open_cat_, cfg, request, wake = wake_,
                 keep = std::move(keep)] {
    Opened r;
    r.request = request;
    r.cfg = cfg;
    r.kept = keep;
    r.ports = keep;
    for (const auto& [role, name] :
         {std::pair<std::string, std::string>{"Keying", cfg.port}, {"PTT", cfg.ptt_port}}) {
      if (name.empty() || r.ports.count(name)) continue;
      const auto [rts, dtr] = inactive_levels(cfg, name);
      const bool cat = cfg.ptt_cat && name == cfg.ptt_port && name != cfg.port;
      auto opened = !cat       ? open(name, rts, dtr)
                    : open_cat ? open_cat(*cfg.ptt_cat)
                               : PortOpenResult(Failure{"PTT by CAT is not available here"});
      std::string error = opened.error();
      // Refused to this user: tell which group may use the device. The system's error decides,
      // not its message, which may be translated.
      std::optional<std::string> group;
      if (!opened.ok() && opened.cause() == std::errc::permission_denied) group = device_group(name);
      if (opened.ok() && name == cfg.ptt_port) {
        // The port may come back from a loss that left PTT on: off before anything else, and a
        // port that cannot do that is no PTT port.
        try {
          set_line_level(**opened, line_named(cfg.ptt_line), cfg.ptt_invert);
        } catch (const PortError& e) {
          error = e.what();
          _rest_and_close(OpenPorts{{name, *opened, rts, dtr}});
        }
      }
      if (error.empty() && opened.ok()) {
        r.ports[name] = *opened;
        r.levels.push_back(OpenPort{name, *opened, rts, dtr});
      } else {
        std::string failure = role + " port " + name + " cannot be opened:\n" + short_error(error);
        if (group) {
          const std::string hint = join_group_hint(*group);
          failure += "\n" + hint;
          if (r.access_hint.find(hint) == std::string::npos) {
            r.access_hint += (r.access_hint.empty() ? "" : "\n") + hint;
          }
        }
        const bool in_use = !opened.ok() && opened.cause() == std::errc::device_or_resource_busy;
        r.errors.push_back(role + " port " + name +
                           (in_use ? " is used by another program"
                                   : " cannot be opened" + (group ? join_group_note(*group) : "")));
        r.failures.push_back(std::move(failure));
      }
    }
    if (auto worker = w.lock()) {
      std::lock_guard<std::mutex> g(worker->mu);
      worker->finished.push_back(std::move(r));
    } else {
      _rest_and_close(r.levels);
      return;
    }
    if (wake) wake();
  });
}

bool PortManager::collect() {
  std::deque<Opened> finished;
  {
    std::lock_guard<std::mutex> g(worker_->mu);
    finished.swap(worker_->finished);
  }
  bool changed = false;
  for (Opened& r : finished) {
    if (r.request != request_) {
      // Superseded by a later apply: these ports were never handed out.
      worker_->post([levels = std::move(r.levels)] { _rest_and_close(levels); });
      continue;
    }
    _install(r.cfg, r);
    changed = true;
  }
  return changed;
}

void PortManager::_install(const PortConfig& cfg, Opened& r) {
  opening_ = false;
  const bool ptt_enabled = !cfg.ptt_port.empty();
  // The ports kept open through a reopen are in open_ports_ already.
  for (OpenPort& p : r.levels) open_ports_.push_back(std::move(p));
  port_ = r.ports.count(cfg.port) ? r.ports[cfg.port] : nullptr;
  ptt_ = ptt_enabled && r.ports.count(cfg.ptt_port) ? r.ports[cfg.ptt_port] : nullptr;
  keyer_.set_port(port_, line_named(cfg.line), cfg.invert, ptt_, line_named(cfg.ptt_line), cfg.ptt_invert, ptt_enabled);
  if (r.errors.empty()) rest_owed_ = false;
  error_.clear();
  for (const auto& e : r.errors) error_ += (error_.empty() ? "" : "; ") + e;
  access_hint_ = std::move(r.access_hint);
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(PortsApplied{r.errors.empty(), std::move(r.failures)});
}

void PortManager::port_failed(const PortConfig& cfg, double now, bool rest_owed, LostPort lost) {
  keyer_.set_port(nullptr, line_named(cfg.line), cfg.invert, nullptr, line_named(cfg.ptt_line), cfg.ptt_invert,
                  !cfg.ptt_port.empty());
  // The port that still works stays open when key and PTT each have their own.
  const std::string* healthy = nullptr;
  if (cfg.port != cfg.ptt_port && !cfg.ptt_port.empty()) {
    if (lost == LostPort::ptt && port_) healthy = &cfg.port;
    if (lost == LostPort::keying && ptt_) healthy = &cfg.ptt_port;
  }
  if (healthy == nullptr) {
    _release_to_worker();
  } else {
    OpenPorts gone, kept;
    for (OpenPort& p : open_ports_) (p.name == *healthy ? kept : gone).push_back(std::move(p));
    open_ports_ = std::move(kept);
    if (*healthy == cfg.port) {
      ptt_.reset();
    } else {
      port_.reset();
    }
    if (!gone.empty()) worker_->post([gone = std::move(gone)] { _rest_and_close(gone); });
  }
  // An open under way would hand out ports of the old setup: it is void now.
  ++request_;
  opening_ = false;
  done_ = nullptr;
  last_reopen_ = now;
  rest_owed_ = rest_owed_ || rest_owed;
  error_ = "COM port lost - check cable / Setup";
  access_hint_.clear();
}

bool PortManager::try_reopen(const PortConfig& cfg, double now, bool text_waits) {
  const bool all_open = port_ && (cfg.ptt_port.empty() || ptt_);
  if (cfg.port.empty() || cfg.port == SIM_PORT || all_open || opening_) return false;
  if (!text_waits && !rest_owed_) return false;
  if (now - last_reopen_ < REOPEN_INTERVAL_S) return false;
  last_reopen_ = now;
  // What is open stays open, if it is still what the setup names; the rest is opened.
  std::map<std::string, std::shared_ptr<SerialPort>> keep;
  for (const OpenPort& p : open_ports_) {
    const auto [rts, dtr] = inactive_levels(cfg, p.name);
    if ((p.name == cfg.port || p.name == cfg.ptt_port) && rts == p.rts && dtr == p.dtr) keep[p.name] = p.port;
  }
  if (keep.size() != open_ports_.size() || port_name_ != cfg.port || simulating_) {
    apply(cfg, nullptr);
    return true;
  }
  _open(cfg, nullptr, std::move(keep));
  return true;
}

void PortManager::close_all(double timeout) {
  keyer_.set_port(nullptr, Line::rts, false, nullptr, Line::dtr, false, false);
  ++request_;
  opening_ = false;
  done_ = nullptr;
  _release_to_worker();
  // Opens that finished meanwhile hold ports nobody will install.
  worker_->post([w = std::weak_ptr<Worker>(worker_)] {
    auto worker = w.lock();
    if (!worker) return;
    std::deque<Opened> finished;
    {
      std::lock_guard<std::mutex> g(worker->mu);
      finished.swap(worker->finished);
    }
    for (auto& r : finished) _rest_and_close(r.levels);
  });
  (void)worker_->wait_idle(timeout);
}

}  // namespace keyspark
