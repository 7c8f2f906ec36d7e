// The emulation keyer between a real pty line and the program around it: a host that speaks before
// the line is handed over, a clear acted on at once from the line's thread, and a flood past XOFF.
#include "inputs/winkeyer_emulation_keyer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inputs/winkeyer_host_test_support.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::EmulationHostEnd;
using Bytes = std::vector<std::uint8_t>;

struct SeenHost : EmulationHost {
  std::string appended;
  int clears = 0, changes = 0;
  /// Called as a clear is carried out.
  std::function<void()> on_clear;
  std::vector<std::string> toasts;
  void emu_append(const std::string& t) override { appended += t; }
  void emu_backspace(const std::string&) override {}
  void emu_clear() override {
    ++clears;
    if (on_clear) on_clear();
  }
  void emu_pause(bool) override {}
  void emu_speed_wpm(int) override {}
  void emu_tune(bool) override {}
  void emu_key_for(int) override {}
  void emu_ptt(bool) override {}
  std::size_t emu_pending() const override { return appended.size(); }
  void emu_changed() override { ++changes; }
  void emu_toast(const std::string& m) override { toasts.push_back(m); }
};

bool until(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(WinkeyerEmulationKeyer, AHostThatSpeaksBeforeTheLineIsHandedOverIsAnswered) {
  testing::TempDir dir;
  const std::string link = (dir.path() / "winkeyer").string();
  std::unique_ptr<EmulationHostEnd> host;
  // The line is open and its thread reads before the keyer has it: the host opens it and asks at
  // once, and the hand-over comes only after the line's thread has read the question.
  EmulationPortOpener slow = [&](const std::string& d, WinkeyerEmulationPort::BytesHandler b,
                                 WinkeyerEmulationPort::HostHandler h) {
    auto port = WinkeyerEmulationPort::open(d, std::move(b), std::move(h));
    if (port) {
      host = std::make_unique<EmulationHostEnd>(link);
      host->send(Bytes{0x00, 0x02});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return port;
  };
  SeenHost seen;
  std::atomic<int> stops{0};
  WinkeyerEmulationKeyer keyer(seen, {}, [&] { ++stops; }, slow);
  ASSERT_TRUE(keyer.configure({true, link}));
  ASSERT_TRUE(host && host->ok());
  EXPECT_TRUE(until([&] {
    host->read_for(1);
    return host->time_of(WinkeyerEmulation::REVISION) >= 0;
  })) << "the chip's revision reached the host";
  EXPECT_TRUE(until([&] { return keyer.host_open(); }));

  // A clear holds the output from the line's thread, before the GUI thread polls.
  host->send(Bytes{'E', 0x0A});
  EXPECT_TRUE(until([&] { return stops.load() == 1; }));
  EXPECT_EQ(seen.clears, 0) << "not yet carried out";
  keyer.poll();
  EXPECT_EQ(seen.appended, "E");
  EXPECT_EQ(seen.clears, 1);
}

TEST(WinkeyerEmulationKeyer, TheHoldOfAClearComesBeforeTheGuiThreadCanCarryTheClearOut) {
  // The clear's carrying out ends the hold made at once on the line's thread: the other way round,
  // the output would stay held. The line's thread is slow here to hold; the GUI thread polls away.
  testing::TempDir dir;
  const std::string link = (dir.path() / "winkeyer").string();
  SeenHost seen;
  std::atomic<int> holds{0};
  int holds_at_clear = -1;
  seen.on_clear = [&] { holds_at_clear = holds.load(); };
  WinkeyerEmulationKeyer keyer(seen, {}, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++holds;
  });
  ASSERT_TRUE(keyer.configure({true, link}));
  EmulationHostEnd host(link);
  ASSERT_TRUE(host.ok());
  host.send(Bytes{0x00, 0x02, 'E', 0x0A});
  EXPECT_TRUE(until([&] {
    keyer.poll();
    return seen.clears == 1;
  }));
  EXPECT_EQ(holds_at_clear, 1) << "held before the clear was carried out";
}

TEST(WinkeyerEmulationKeyer, AClearThatComesAsTheLineClosesIsStillCarriedOut) {
  testing::TempDir dir;
  const std::string link = (dir.path() / "winkeyer").string();
  SeenHost seen;
  std::atomic<int> holds{0};
  WinkeyerEmulationKeyer keyer(seen, {}, [&] { ++holds; });
  ASSERT_TRUE(keyer.configure({true, link}));
  EmulationHostEnd host(link);
  ASSERT_TRUE(host.ok());
  host.send(Bytes{0x00, 0x02, 'E', 0x0A});
  ASSERT_TRUE(until([&] { return holds.load() == 1; }));
  // Switched off before the GUI thread polled: the output the clear held is cleared all the same.
  ASSERT_TRUE(keyer.configure({false, link}));
  EXPECT_EQ(seen.clears, 1);
  EXPECT_FALSE(keyer.active());
}

TEST(WinkeyerEmulationKeyer, AHostThatFloodsPastTheCapIsToldOnceAndTheRestDropped) {
  testing::TempDir dir;
  const std::string link = (dir.path() / "winkeyer").string();
  SeenHost seen;
  WinkeyerEmulationKeyer keyer(seen, {}, {});
  ASSERT_TRUE(keyer.configure({true, link}));
  EmulationHostEnd host(link);
  ASSERT_TRUE(host.ok());
  host.send(Bytes{0x00, 0x02});
  ASSERT_TRUE(until([&] { return keyer.host_open(); }));
  const std::string chunk(1000, 'E');
  for (std::size_t sent = 0; sent < EMULATION_TEXT_CAP + 3000; sent += chunk.size()) {
    host.send(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    keyer.poll();
  }
  EXPECT_TRUE(until([&] {
    keyer.poll();
    return !seen.toasts.empty();
  }));
  EXPECT_LE(seen.appended.size(), EMULATION_TEXT_CAP);
  EXPECT_EQ(seen.toasts.size(), 1u);
}

}  // namespace
}  // namespace keyspark
