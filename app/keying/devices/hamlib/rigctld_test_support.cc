#include "keying/devices/hamlib/rigctld_test_support.h"

#include <hamlib/rig.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "keying/devices/hamlib/hamlib_rig.h"

namespace keyspark {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Rigctld::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = testing::free_tcp_port();
    if (port_ == 0) continue;
    if (spawn(false) && ready()) return true;
    stop();
  }
  return false;
}

bool Rigctld::restart() {
  stop();
  // The port was free when rigctld let go of it; a moment may pass before it can be bound again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (spawn(true) && ready()) return true;
    stop();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool Rigctld::ready() {
  if (!wait_listening()) return false;
  if (const auto failed = set_mode("CW")) {
    std::cerr << "the dummy rig did not go into CW mode: " << *failed << "\n";
    return false;
  }
  return true;
}

// In rigctld's own protocol, as any client speaks it: a Hamlib client opened here would share the
// library's global state with the rigs under test, which open on threads of their own.
std::optional<std::string> Rigctld::set_mode(const std::string& mode) {
  // rigctld now and then drops a new client at once while another one is being served (seen under
  // a loaded ThreadSanitizer run): asked again, it answers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string reply;
  do {
    reply = testing::tcp_request(port_, "M " + mode + " 0\n", 5s);
    if (reply.find("RPRT 0") != std::string::npos) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return mode + " mode: " + (reply.empty() ? "no answer" : reply);
}

std::string Rigctld::log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Rigctld::log_shows(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Rigctld::spawn(bool append) {
  return process_.start(exe_, {"-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", std::to_string(port_), "-vvvvv"},
                        log_, append);
}

bool Rigctld::wait_listening() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.running()) return false;
    if (testing::tcp_listening(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void RigctldTest::SetUp() {
  const auto exe = testing::find_in_path(testing::RIGCTLD_PROGRAM);
  if (!exe)
    GTEST_SKIP() << testing::RIGCTLD_PROGRAM
                 << " is not on PATH (Debian: package libhamlib-utils; Windows: scripts/windows-deps.sh builds it)";
  dir_ = fs::temp_directory_path() / ("keyspark-hamlib-" + std::to_string(testing::process_id()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir_);
  rigctld_.emplace(*exe, dir_ / "rigctld.log");
  ASSERT_TRUE(rigctld_->start()) << "rigctld did not start:\n" << rigctld_->log();
}

void RigctldTest::TearDown() {
  if (rigctld_) {
    if (HasFailure() || std::getenv("KEYSPARK_RIGCTLD_LOG"))
      std::cerr << "rigctld's log:\n" << rigctld_->log().substr(0, 200000) << "\n";
    rigctld_.reset();  // kills rigctld, whatever happened
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool dummy_rig_stops_morse() {
  hamlib_can_send_morse(RIG_MODEL_DUMMY);  // loads the backends
  const rig_caps* caps = rig_get_caps(RIG_MODEL_DUMMY);
  return caps != nullptr && caps->stop_morse != nullptr;
}

}  // namespace keyspark
