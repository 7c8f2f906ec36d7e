#include "keying/devices/hamlib/hamlib_rig.h"

#include <hamlib/rig.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace keyspark {

namespace {

// Hamlib's backend registry is global and unguarded: the model list, the caps look-ups and
// rig_init share one lock.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

void load_backends_locked() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  static std::once_flag quiet;
  std::call_once(quiet, [] { rig_set_debug(RIG_DEBUG_NONE); });
  rig_load_all_backends();
}

// rigerror appends Hamlib's saved debug lines to the message in a shared buffer; rigerror2 gives
// the message alone, in a buffer of its own that the lock guards.
std::string error_text(int code) {
  std::string s;
  {
    std::lock_guard<std::mutex> g(registry_lock());
    const char* m = rigerror2(code);
    s = m ? m : "";
  }
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s.empty() ? "Hamlib error " + std::to_string(code) : s;
}

// Errors that mean the rig is gone or not answering, rather than a request it refused.
bool is_lost_error(int code) {
  const int c = code < 0 ? -code : code;
  return c == RIG_ETIMEOUT || c == RIG_EIO || c == RIG_EPROTO || c == RIG_BUSERROR;
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

int collect_model(const rig_caps* caps, rig_ptr_t data) {
  auto* out = static_cast<std::vector<HamlibModel>*>(data);
  out->push_back({caps->mfg_name ? caps->mfg_name : "", caps->model_name ? caps->model_name : "",
                  static_cast<int>(caps->rig_model)});
  return 1;  // go on
}

const char* op_name(RigOp op) {
  switch (op) {
    case RigOp::open: return "open";
    case RigOp::close: return "close";
    case RigOp::send_morse: return "send Morse";
    case RigOp::stop_morse: return "stop Morse";
    case RigOp::keyer_speed: return "keyer speed";
    case RigOp::ptt: return "PTT";
  }
  return "?";
}

}  // namespace

std::vector<HamlibModel> hamlib_models() {
  std::vector<HamlibModel> models;
  {
    std::lock_guard<std::mutex> g(registry_lock());
    load_backends_locked();
    rig_list_foreach(collect_model, &models);
  }
  std::sort(models.begin(), models.end(), [](const HamlibModel& a, const HamlibModel& b) {
    if (less_ignoring_case(a.manufacturer, b.manufacturer)) return true;
    if (less_ignoring_case(b.manufacturer, a.manufacturer)) return false;
    if (less_ignoring_case(a.model, b.model)) return true;
    if (less_ignoring_case(b.model, a.model)) return false;
    return a.id < b.id;
  });
  return models;
}

bool hamlib_can_send_morse(int model) {
  std::lock_guard<std::mutex> g(registry_lock());
  load_backends_locked();
  const rig_caps* caps = rig_get_caps(static_cast<rig_model_t>(model));
  return caps != nullptr && caps->send_morse != nullptr;
}

void hamlib_set_debug(bool verbose) {
  std::lock_guard<std::mutex> g(registry_lock());
  load_backends_locked();
  rig_set_debug(verbose ? RIG_DEBUG_TRACE : RIG_DEBUG_NONE);
}

HamlibRig::HamlibRig(Listener listener) : listener_(std::move(listener)) {
  thread_ = std::thread([this] { _run(); });
}

HamlibRig::~HamlibRig() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t HamlibRig::open(int model, std::string device, int baud) {
  return _enqueue({0, RigOp::open, std::move(device), model, baud}, false);
}
std::uint64_t HamlibRig::close() { return _enqueue({0, RigOp::close, {}}, false); }
std::uint64_t HamlibRig::send_morse(std::string text) {
  return _enqueue({0, RigOp::send_morse, std::move(text)}, false);
}
std::uint64_t HamlibRig::stop_morse() { return _enqueue({0, RigOp::stop_morse, {}}, true); }
std::uint64_t HamlibRig::set_keyer_speed(int wpm) { return _enqueue({0, RigOp::keyer_speed, {}, wpm}, false); }
std::uint64_t HamlibRig::set_ptt(bool on) { return _enqueue({0, RigOp::ptt, {}, on ? 1 : 0}, false); }

std::uint64_t HamlibRig::_enqueue(Request r, bool urgent) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> g(lock_);
    id = r.id = next_id_++;
    const auto first_piece = std::find_if(queue_.begin(), queue_.end(),
                                          [](const Request& q) { return q.op == RigOp::send_morse && !q.dropped; });
    if (urgent && first_piece != queue_.end()) {
      // The stop takes the place of the first piece not yet handed over; the pieces follow it,
      // dropped. Everything else (an open, PTT, the speed) keeps its order around them.
      auto keep = std::stable_partition(first_piece, queue_.end(),
                                        [](const Request& q) { return q.op == RigOp::send_morse; });
      for (auto it = first_piece; it != keep; ++it) it->dropped = true;
      queue_.insert(first_piece, std::move(r));
    } else {
      queue_.push_back(std::move(r));
    }
  }
  wake_.notify_one();
  return id;
}

void HamlibRig::_run() {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    const RigOutcome out = _perform(r);
    listener_(out);
  }
  _close_rig();
}

RigOutcome HamlibRig::_perform(const Request& r) {
  RigOutcome out{r.id, r.op, {}, false};
  if (r.dropped) {
    out.status = Failure{"stopped before it was sent"};
    return out;
  }
  if (r.op == RigOp::open) {
    _close_rig();
    RIG* rig;
    {
      std::lock_guard<std::mutex> g(registry_lock());
      load_backends_locked();
      rig = rig_init(static_cast<rig_model_t>(r.a));
    }
    if (!rig) {
      out.status = Failure{"Hamlib knows no rig model " + std::to_string(r.a)};
      return out;
    }
    int rc = rig_set_conf(rig, rig_token_lookup(rig, "rig_pathname"), r.text.c_str());
    if (rc == RIG_OK && r.b > 0)
      rc = rig_set_conf(rig, rig_token_lookup(rig, "serial_speed"), std::to_string(r.b).c_str());
    if (rc == RIG_OK) rc = rig_open(rig);
    if (rc != RIG_OK) {
      rig_cleanup(rig);
      out.status = Failure{r.text + ": " + error_text(rc)};
      return out;
    }
    // The mode is asked before every piece: Hamlib's cached answer would miss the operator's switch
    // to CW, and a rig that went away.
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
    rig_ = rig;
    open_ = true;
    lost_ = false;
    return out;
  }
  if (r.op == RigOp::close) {
    _close_rig();
    return out;
  }
  if (!rig_) {
    out.status = Failure{std::string("the rig is not open (") + op_name(r.op) + ")"};
    return out;
  }
  int rc = RIG_OK;
  switch (r.op) {
    case RigOp::send_morse: {
      // The rig is asked its mode first. A rig in another mode would key nothing, and Hamlib 4.6
      // refuses only with "Invalid parameter"; and 4.6 queues the text for a thread of its own and
      // returns at once, so this request is what finds a rig that went away.
      rmode_t mode = RIG_MODE_NONE;
      pbwidth_t width = 0;
      if (rig_->caps->get_mode != nullptr) rc = rig_get_mode(rig_, RIG_VFO_CURR, &mode, &width);
      if (rc == RIG_OK && mode != RIG_MODE_NONE && (mode & (RIG_MODE_CW | RIG_MODE_CWR)) == 0) {
        out.status = Failure{"the radio is not in CW mode"};
        return out;
      }
      // A rig that cannot tell its mode may still key.
      if (rc == RIG_OK || !is_lost_error(rc)) rc = rig_send_morse(rig_, RIG_VFO_CURR, r.text.c_str());
      break;
    }
    case RigOp::stop_morse: rc = rig_stop_morse(rig_, RIG_VFO_CURR); break;
    case RigOp::keyer_speed: {
      value_t v;
      v.i = r.a;
      rc = rig_set_level(rig_, RIG_VFO_CURR, RIG_LEVEL_KEYSPD, v);
      break;
    }
    case RigOp::ptt: rc = rig_set_ptt(rig_, RIG_VFO_CURR, r.a ? RIG_PTT_ON : RIG_PTT_OFF); break;
    case RigOp::open:
    case RigOp::close: break;
  }
  if (rc != RIG_OK) {
    out.status = Failure{std::string(op_name(r.op)) + ": " + error_text(rc)};
    if (is_lost_error(rc)) {
      out.lost = true;
      _close_rig();
      lost_ = true;
    }
  }
  return out;
}

void HamlibRig::_close_rig() {
  if (!rig_) return;
  rig_close(rig_);
  rig_cleanup(rig_);
  rig_ = nullptr;
  open_ = false;
}

}  // namespace keyspark
