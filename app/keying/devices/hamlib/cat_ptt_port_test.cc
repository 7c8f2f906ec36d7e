#include "keying/devices/hamlib/cat_ptt_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/events.h"
#include "keying/devices/hamlib/rigctld_test_support.h"
#include "keying/keyer.h"

namespace keyspark {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPttOn = "set_ptt ptt=1";
constexpr const char* kPttOff = "set_ptt ptt=0";

std::size_t occurrences(const std::string& log, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  return n;
}

class CatPttPortTest : public RigctldTest {
 protected:
  HamlibSetup setup() const { return {HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0, true}; }
  std::string prefix() const { return "CAT NET rigctl " + rigctld_->address() + ": "; }
};

TEST_F(CatPttPortTest, EitherLineSwitchesPttAndEachSwitchWaitsForTheRig) {
  auto opened = CatPttPort::open(setup());
  ASSERT_TRUE(opened.ok()) << opened.error();
  SerialPort& port = **opened;
  EXPECT_NO_THROW(port.probe());

  port.set_dtr(true);
  EXPECT_TRUE(rigctld_->log_shows(kPttOn));
  port.set_rts(false);
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  port.set_rts(true);
  port.set_dtr(false);
  // rigctld logs a request a moment after it answered it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (occurrences(rigctld_->log(), kPttOff) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string log = rigctld_->log();
  EXPECT_EQ(occurrences(log, kPttOn), 2u);
  EXPECT_EQ(occurrences(log, kPttOff), 2u);
  EXPECT_LT(log.rfind(kPttOn), log.rfind(kPttOff));

  port.close();
  EXPECT_THROW(port.set_rts(true), PortError);
  EXPECT_THROW(port.probe(), PortError);
}

TEST_F(CatPttPortTest, ARigThatStopsAnsweringMakesTheSwitchAndTheProbeThrow) {
  auto opened = CatPttPort::open(setup());
  ASSERT_TRUE(opened.ok()) << opened.error();
  SerialPort& port = **opened;
  rigctld_->stop();
  // The first request after rigctld went may still be written into the closing socket.
  std::string failure;
  for (int i = 0; i < 5 && failure.empty(); ++i) {
    try {
      port.set_dtr(i % 2 == 0);
    } catch (const PortError& e) {
      failure = e.what();
    }
  }
  ASSERT_FALSE(failure.empty()) << "rigctld gone, yet every switch succeeded";
  EXPECT_EQ(failure.rfind(prefix(), 0), 0u) << failure;
  try {
    port.probe();
    ADD_FAILURE() << "the probe found the lost rig there";
  } catch (const PortError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix(), 0), 0u) << e.what();
  }
}

TEST_F(CatPttPortTest, AnOpenThatFailsGivesTheRigsReason) {
  rigctld_->stop();
  const auto opened = CatPttPort::open(setup());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().rfind(prefix(), 0), 0u) << opened.error();
  EXPECT_GT(opened.error().size(), prefix().size());
}

// The lines key the CW (here in simulation) while CAT switches PTT around the text.
TEST_F(CatPttPortTest, TheLineKeyerSwitchesPttThroughIt) {
  auto opened = CatPttPort::open(setup());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EventQueue events;
  Keyer keyer(events);
  keyer.set_speed(200);
  keyer.set_timing(50, 100, 0);
  keyer.set_port(std::make_shared<NullPort>(), Line::rts, false, opened.value(), Line::dtr, false, true);
  keyer.start();
  keyer.append(U"EE");
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sent < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto e = events.get(0.05)) {
      if (std::holds_alternative<ev::Sent>(*e)) ++sent;
      if (auto* err = std::get_if<ev::Error>(&*e)) ADD_FAILURE() << err->text;
    }
  }
  EXPECT_EQ(sent, 2);
  EXPECT_TRUE(rigctld_->log_shows(kPttOn));
  EXPECT_TRUE(rigctld_->log_shows(kPttOff));
  keyer.stop();
  EXPECT_TRUE(keyer.join(5.0));
  EXPECT_FALSE(keyer.ptt_on());
}

}  // namespace
}  // namespace keyspark
