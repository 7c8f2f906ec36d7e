#include "keying/devices/hamlib/hamlib_rig.h"
#include "keying/devices/hamlib/rigctld_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyspark {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HamlibModels, ListsEveryModelSortedByManufacturerAndModel) {
  const std::vector<HamlibModel> models = hamlib_models();
  ASSERT_GT(models.size(), 100u);
  const auto has = [&](int id, const char* name) {
    return std::any_of(models.begin(), models.end(), [&](const HamlibModel& m) { return m.id == id && m.model == name; });
  };
  EXPECT_TRUE(has(1, "Dummy"));
  EXPECT_TRUE(has(HAMLIB_MODEL_NETRIGCTL, "NET rigctl"));
  for (std::size_t i = 1; i < models.size(); ++i) {
    const auto key = [](const HamlibModel& m) { return std::make_tuple(lower(m.manufacturer), lower(m.model), m.id); };
    EXPECT_LE(key(models[i - 1]), key(models[i])) << models[i - 1].model << " before " << models[i].model;
  }
  // Each model once: the list is Hamlib's, not gathered twice.
  std::vector<int> ids;
  for (const auto& m : models) ids.push_back(m.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(HamlibModels, TellsWhichModelsCanSendMorse) {
  EXPECT_TRUE(hamlib_can_send_morse(1));                        // the dummy rig
  EXPECT_TRUE(hamlib_can_send_morse(HAMLIB_MODEL_NETRIGCTL));   // passed on to rigctld
  EXPECT_FALSE(hamlib_can_send_morse(987654));                  // no such model
  // Some backends have no Morse from text at all: the list must not say yes to every model.
  const auto models = hamlib_models();
  EXPECT_TRUE(std::any_of(models.begin(), models.end(), [](const HamlibModel& m) { return !hamlib_can_send_morse(m.id); }));
}

// The outcomes a rig posts, waited for by request number.
class Outcomes {
 public:
  HamlibRig::Listener listener() {
    return [this](const RigOutcome& o) {
      std::lock_guard<std::mutex> g(lock_);
      all_.push_back(o);
      cv_.notify_all();
    };
  }
  std::optional<RigOutcome> wait(std::uint64_t id, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    std::optional<RigOutcome> found;
    cv_.wait_for(g, timeout, [&] {
      for (const auto& o : all_)
        if (o.id == id) found = o;
      return found.has_value();
    });
    return found;
  }
  std::vector<std::uint64_t> order() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::uint64_t> ids;
    for (const auto& o : all_) ids.push_back(o.id);
    return ids;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<RigOutcome> all_;
};

#define EXPECT_OK(outcome)                                      \
  do {                                                          \
    const auto o_ = (outcome);                                  \
    ASSERT_TRUE(o_.has_value()) << "no outcome in time";        \
    EXPECT_TRUE(o_->status.ok()) << o_->status.error();         \
  } while (0)

class HamlibRigctld : public RigctldTest {
 protected:
  void TearDown() override {
    rig_.reset();
    RigctldTest::TearDown();
  }

  Outcomes outcomes_;
  std::optional<HamlibRig> rig_{std::in_place, outcomes_.listener()};
};

TEST_F(HamlibRigctld, KeysMorseSpeedAndPttThroughNetRigctl) {
  EXPECT_OK(outcomes_.wait(rig_->open(HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0)));
  EXPECT_TRUE(rig_->is_open());

  EXPECT_OK(outcomes_.wait(rig_->set_keyer_speed(27)));
  EXPECT_TRUE(rigctld_->log_shows("dummy_set_level called: KEYSPD 27"));

  EXPECT_OK(outcomes_.wait(rig_->set_ptt(true)));
  EXPECT_TRUE(rigctld_->log_shows("set_ptt ptt=1"));
  EXPECT_TRUE(rigctld_->log_shows("dummy_set_ptt entered"));

  EXPECT_OK(outcomes_.wait(rig_->send_morse("CQ DE DL1ABC")));
  EXPECT_TRUE(rigctld_->log_shows("dummy_send_morse entered"));
  EXPECT_TRUE(rigctld_->log_shows("CQ DE DL1ABC"));

  // NET rigctl passes the stop on. Hamlib 4.5's dummy rig behind it has none and says so, which is
  // a refusal, not a lost rig; 4.6's (the Windows tree's) stops.
  const auto stop = outcomes_.wait(rig_->stop_morse());
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(rigctld_->log_shows("rig_stop_morse entered"));
  if (dummy_rig_stops_morse()) {
    EXPECT_TRUE(stop->status.ok()) << stop->status.error();
    EXPECT_TRUE(rigctld_->log_shows("dummy_stop_morse entered"));
  } else {
    EXPECT_EQ(stop->status.error(), "stop Morse: Feature not available");
  }
  EXPECT_FALSE(stop->lost);
  EXPECT_TRUE(rig_->is_open());

  EXPECT_OK(outcomes_.wait(rig_->set_ptt(false)));
  EXPECT_TRUE(rigctld_->log_shows("set_ptt ptt=0"));

  EXPECT_OK(outcomes_.wait(rig_->close()));
  EXPECT_FALSE(rig_->is_open());
  EXPECT_FALSE(rig_->lost());
}

TEST_F(HamlibRigctld, ARigThatStopsAnsweringIsReportedLostAndOpensAgain) {
  EXPECT_OK(outcomes_.wait(rig_->open(HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0)));
  rigctld_->stop();

  // The first request after rigctld went may still be written into the closing socket; one of
  // the next few meets the lost connection. The keyer speed goes to the rig at once; Morse text
  // does not from Hamlib 4.6 on, which queues it for a thread of its own and returns.
  std::optional<RigOutcome> lost;
  for (int i = 0; i < 5 && !lost; ++i) {
    const auto o = outcomes_.wait(rig_->set_keyer_speed(20 + i), 30s);
    ASSERT_TRUE(o.has_value()) << "no outcome in time";
    if (o->lost) lost = o;
  }
  ASSERT_TRUE(lost.has_value()) << "rigctld gone, yet no request failed as lost";
  EXPECT_FALSE(lost->status.ok());
  EXPECT_NE(lost->status.error().find("keyer speed: "), std::string::npos) << lost->status.error();
  EXPECT_TRUE(rig_->lost());
  EXPECT_FALSE(rig_->is_open());

  // Closed, not half open: the next request fails at once without touching Hamlib.
  const auto after = outcomes_.wait(rig_->set_ptt(true));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->status.ok());
  EXPECT_FALSE(after->lost);

  // A reopen while rigctld is away fails with Hamlib's reason; once it is back, it succeeds.
  const auto refused = outcomes_.wait(rig_->open(HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0), 30s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->status.ok());
  EXPECT_NE(refused->status.error().find(rigctld_->address()), std::string::npos) << refused->status.error();
  ASSERT_TRUE(rigctld_->start());
  EXPECT_OK(outcomes_.wait(rig_->open(HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0)));
  EXPECT_TRUE(rig_->is_open());
  EXPECT_FALSE(rig_->lost());
  EXPECT_OK(outcomes_.wait(rig_->send_morse("AGN")));
  EXPECT_TRUE(rigctld_->log_shows("AGN"));
}

// A rig left in another mode keys nothing: said plainly, not lost, and its mode left alone.
TEST_F(HamlibRigctld, TextForARigNotInCwModeIsRefusedAndTheModeLeftAlone) {
#ifdef _WIN32
  // rigctld.exe under wine leaves a second client's mode change unanswered for seconds, so the
  // rig cannot be put out of CW mode from here; the check itself is the same code as on Linux.
  GTEST_SKIP() << "rigctld under wine does not answer a second client in time";
#endif
  ASSERT_EQ(rigctld_->set_mode("USB"), std::nullopt);
  EXPECT_OK(outcomes_.wait(rig_->open(HAMLIB_MODEL_NETRIGCTL, rigctld_->address(), 0)));
  const auto refused = outcomes_.wait(rig_->send_morse("CQ"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status.error(), "the radio is not in CW mode");
  EXPECT_FALSE(refused->lost);
  EXPECT_TRUE(rig_->is_open());
  EXPECT_FALSE(rigctld_->log_shows("dummy_send_morse entered", 300ms));
  const std::string mode = testing::tcp_request(rigctld_->port(), "+m\n", 5s);
  EXPECT_NE(mode.find("Mode: USB"), std::string::npos) << "the mode was switched: " << mode;

  // CW-R keys as well as CW.
  ASSERT_EQ(rigctld_->set_mode("CWR"), std::nullopt);
  EXPECT_OK(outcomes_.wait(rig_->send_morse("CQ")));
  EXPECT_TRUE(rigctld_->log_shows("dummy_send_morse entered"));
}

TEST(HamlibRig, RequestsReturnAtOnceWhileTheRigIsBusyAndAStopOvertakesQueuedPieces) {
  Outcomes outcomes;
  HamlibRig rig(outcomes.listener());
  testing::SilentListener silent;  // a rig that takes its time
  const auto open = rig.open(HAMLIB_MODEL_NETRIGCTL, silent.address(), 0);
  ASSERT_TRUE(silent.wait_connected(10s));
  const auto t0 = std::chrono::steady_clock::now();
  const auto speed = rig.set_keyer_speed(30);
  const auto piece1 = rig.send_morse("CQ");
  const auto piece2 = rig.send_morse("TEST");
  const auto stop = rig.stop_morse();
  // Hamlib's open waits for an answer that has not come: none of these calls waited for it.
  EXPECT_FALSE(outcomes.wait(open, 0ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  silent.release();

  for (auto id : {open, speed, piece1, piece2, stop}) ASSERT_TRUE(outcomes.wait(id, 30s).has_value()) << id;
  // The stop goes ahead of the pieces only: the speed asked for before it keeps its place.
  EXPECT_EQ(outcomes.order(), (std::vector<std::uint64_t>{open, speed, stop, piece1, piece2}));
  EXPECT_EQ(outcomes.wait(piece1)->status.error(), "stopped before it was sent");
  EXPECT_EQ(outcomes.wait(piece2)->status.error(), "stopped before it was sent");
  EXPECT_FALSE(outcomes.wait(open)->status.ok());
  EXPECT_FALSE(rig.is_open());
}

TEST(HamlibRig, AnUnknownModelFailsToOpen) {
  Outcomes outcomes;
  HamlibRig rig(outcomes.listener());
  const auto o = outcomes.wait(rig.open(987654, "127.0.0.1:1", 0));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->status.error(), "Hamlib knows no rig model 987654");
}

}  // namespace
}  // namespace keyspark
