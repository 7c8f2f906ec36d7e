#include "keying/devices/hamlib/cat_ptt_port.h"

#include <chrono>

#include "keying/devices/hamlib/hamlib_output.h"

namespace keyspark {

PortOpenResult CatPttPort::open(const HamlibSetup& setup, double timeout) {
  auto port = std::make_shared<CatPttPort>(cat_label(setup));
  const auto r = port->_ask([&] { return port->rig_->open(setup.model, setup.device, setup.baud); }, timeout);
  if (!r) return Failure{port->label_ + ": no answer from the radio"};
  if (!r->status.ok()) {
    // Hamlib's open failure begins with the device, which the label names already.
    std::string why = r->status.error();
    const std::string prefix = setup.device + ": ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    return Failure{port->label_ + ": " + why};
  }
  return std::shared_ptr<SerialPort>(std::move(port));
}

CatPttPort::CatPttPort(std::string label) : label_(std::move(label)) {
  rig_ = std::make_unique<HamlibRig>([this](const RigOutcome& o) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (o.lost && lost_why_.empty()) lost_why_ = o.status.error();
      if (awaited_.erase(o.id)) done_[o.id] = o;
    }
    cv_.notify_all();
  });
}

CatPttPort::~CatPttPort() { close(); }

std::optional<RigOutcome> CatPttPort::_ask(const std::function<std::uint64_t()>& request, double timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // Registered under the lock the listener takes, so that an outcome cannot come before it.
  const std::uint64_t id = request();
  awaited_.insert(id);
  const bool answered = cv_.wait_for(g, std::chrono::duration<double>(timeout), [&] { return done_.count(id) != 0; });
  if (!answered) {
    awaited_.erase(id);
    return std::nullopt;
  }
  RigOutcome o = std::move(done_[id]);
  done_.erase(id);
  return o;
}

void CatPttPort::_set_ptt(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) throw PortError(label_ + ": closed");
  }
  const auto r = _ask([&] { return rig_->set_ptt(on); }, CAT_PTT_ANSWER_S);
  if (!r) throw PortError(label_ + ": no answer from the radio");
  if (!r->status.ok()) throw PortError(label_ + ": " + r->status.error());
}

void CatPttPort::probe() {
  std::lock_guard<std::mutex> g(mu_);
  if (!lost_why_.empty()) throw PortError(label_ + ": " + lost_why_);
  if (closed_) throw PortError(label_ + ": closed");
}

void CatPttPort::close() noexcept {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  try {
    (void)_ask([&] { return rig_->close(); }, CAT_PTT_ANSWER_S);
  } catch (...) {
  }
}

}  // namespace keyspark
