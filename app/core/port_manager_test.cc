/*
 * Checks PortManager, with its helpers inactive_levels and short_error, against ports that only
 * record what is done to them. Opener plays the serial driver: PortManager calls its fn(), and
 * each call yields a RecordingPort or a scripted failure while the arguments and the thread are
 * noted. A test starts an open with apply() or try_reopen() and waits in collect_when_done() for
 * the wake-up, after which collect() puts the result in place on the test thread. Only then are
 * the manager's state, the callback's result and the recorded line changes compared. Times are
 * handed in as plain seconds, so the retry rules need no real waiting.
 */
#include "core/port_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/events.h"
#include "core/test_groups.h"
#include "keying/test_doubles.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::RecordingPort;

/// Opens recording ports by name; an open can be held inside the "driver" until the test lets it go.
class Opener {
 public:
  // Runs on the manager's worker. The call is recorded before its outcome is decided, so calls()
  // and threads() include opens that fail.
  PortOpenResult open(const std::string& name, bool rts, bool dtr) {
    std::unique_lock<std::mutex> g(mu_);
    threads_.push_back(std::this_thread::get_id());
    calls_.push_back({name, rts, dtr});
    // Counted and announced before the wait below, so that wait_started() can see an open that is
    // still held.
    ++started_;
    cv_.notify_all();
    // The wait gives up mu_ while it blocks, so the test can still call release() and the readers.
    // Without a hold the predicate is true at once and nothing blocks.
    cv_.wait(g, [this] { return !hold_; });
    // Checked before refused_, so a name in both maps fails as missing. This failure carries only
    // a message, no system error.
    if (missing_.count(name)) return Failure{"could not open " + name + ": No such file or directory"};
    if (auto it = refused_.find(name); it != refused_.end()) return PortOpenResult(Failure{it->second.first}, it->second.second);
    auto p = std::make_shared<RecordingPort>();
    // Set before the port is handed out, so that already its first switch is refused.
    if (refusing_.count(name)) p->fail_after(0, "switch refused");
    // The reference kept here lets a test read the port's changes after the manager has let go of
    // it.
    ports_[name].push_back(p);
    return std::shared_ptr<SerialPort>(p);
  }
  // The returned function holds a bare `this`, so the Opener has to outlive every PortManager that
  // was given it.
  PortOpener fn() {
    return [this](const std::string& n, bool r, bool d) { return open(n, r, d); };
  }
  void hold() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Counts opens since construction, not since the last call. The limit of ten seconds turns an
  // open that never starts into a failed assertion instead of a hang.
  bool wait_started(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  void set_missing(const std::string& name, bool missing) {
    std::lock_guard<std::mutex> g(mu_);
    if (missing) {
      // Only the presence of the key counts: open() asks count() and never reads the value.
      missing_.insert({name, true});
    } else {
      missing_.erase(name);
    }
  }
  /// Opening `name` fails from now on with this message and system error, as the driver says.
  void set_refused(const std::string& name, std::string message, std::error_code cause) {
    std::lock_guard<std::mutex> g(mu_);
    refused_[name] = {std::move(message), cause};
  }
  void clear_refused() {
    std::lock_guard<std::mutex> g(mu_);
    refused_.clear();
  }
  /// Ports opened under `name` from now on open, but refuse every switch.
  void set_refusing(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    refusing_.insert(name);
  }
  // Ports are numbered in the order they were opened under this name, from 0. An index not opened
  // yet makes at() throw std::out_of_range.
  std::shared_ptr<RecordingPort> port(const std::string& name, std::size_t i = 0) {
    std::lock_guard<std::mutex> g(mu_);
    return ports_[name].at(i);
  }
  // Counts ports handed out, those that refuse to switch included. Missing and refused names
  // return from open() before anything is stored, so they do not count.
  std::size_t opened(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return ports_[name].size();
  }
  struct Call {
    std::string name;
    bool rts, dtr;
  };
  // Returns a copy taken under the lock, so the test can walk it while the worker may still add
  // calls.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  // Guards all the fields below: the worker is inside open() while the test thread changes the
  // script or reads the records.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0;
  std::map<std::string, bool> missing_;
  std::set<std::string> refusing_;
  std::map<std::string, std::pair<std::string, std::error_code>> refused_;
  std::map<std::string, std::vector<std::shared_ptr<RecordingPort>>> ports_;
  std::vector<Call> calls_;
  std::vector<std::thread::id> threads_;
};

// The manager under test with a real Keyer and the recording driver. Everything except the opens
// and the wake-up count happens on the test thread.
class PortManagerTest : public ::testing::Test {
 protected:
  // The wake-up only counts. It must not call collect() itself, since installing the ports is the
  // test thread's part.
  PortManagerTest() : keyer(events), ports(keyer, opener.fn(), [this] { woken.fetch_add(1); }) {}

  /// Waits for the worker to report a finished open, then installs it as the window would.
  bool collect_when_done() {
    // 2000 rounds of 5 ms give the worker about ten seconds before the helper gives up with false.
    for (int i = 0; i < 2000; ++i) {
      if (woken.load() > seen) {
        // Takes over the whole count, so several wake-ups since the last look lead to a single
        // collect().
        seen = woken.load();
        return ports.collect();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The order of declaration matters: `ports` uses the keyer, the opener and `woken`, so it comes
  // last, is built last and is destroyed first, while the others still exist.
  EventQueue events;
  Keyer keyer;
  Opener opener;
  std::atomic<int> woken{0};
  int seen = 0;
  PortManager ports;
};

TEST(PortLevels, RestLevelsFollowTheLinesAndTheirInversion) {
  struct Case {
    PortConfig cfg;
    std::string name;
    // RTS first, then DTR. In the fourth case the keying line DTR is inverted on ttyUSB0 and the
    // PTT line RTS on ttyUSB1; asked for ttyUSB1, only RTS rests high. A port named by neither
    // role rests with both low.
    std::pair<bool, bool> levels;
  } cases[] = {
      {{"/dev/ttyUSB0", "RTS", false, "", "DTR", false}, "/dev/ttyUSB0", {false, false}},
      {{"/dev/ttyUSB0", "RTS", true, "", "DTR", false}, "/dev/ttyUSB0", {true, false}},
      {{"/dev/ttyUSB0", "RTS", false, "/dev/ttyUSB0", "DTR", true}, "/dev/ttyUSB0", {false, true}},
      {{"/dev/ttyUSB0", "DTR", true, "/dev/ttyUSB1", "RTS", true}, "/dev/ttyUSB1", {true, false}},
      {{"/dev/ttyUSB0", "DTR", true, "/dev/ttyUSB1", "RTS", true}, "/dev/ttyACM9", {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(inactive_levels(c.cfg, c.name), c.levels) << c.name << " " << c.cfg.line;
}

TEST(PortLevels, ShortErrorCutsAt120Characters) {
  // The limit lies between 119 and 120: 119 characters pass unchanged, while 120 become 117 plus
  // three dots, which is 120 again.
  EXPECT_EQ(short_error(std::string(119, 'x')), std::string(119, 'x'));
  EXPECT_EQ(short_error(std::string(120, 'x')), std::string(117, 'x') + "...");
  // Characters, not bytes: an umlaut counts once.
  const std::string umlauts = [] {
    std::string s;
    // Two bytes each, so 238 bytes for 119 characters: a cut that counted bytes would shorten this
    // text.
    for (int i = 0; i < 119; ++i) s += "\xC3\xA4";
    return s;
  }();
  EXPECT_EQ(short_error(umlauts), umlauts);
}

TEST_F(PortManagerTest, PortsOpenOnTheWorkerWhileTheCallerGoesOn) {
  // The hold comes before apply(); otherwise the worker could be finished before the checks below
  // look at the open under way.
  opener.hold();
  bool done = false, ok = false;
  ports.apply({"/dev/ttyUSB0", "RTS", true, "/dev/ttyUSB1", "DTR", false}, [&](const PortsApplied& r) {
    done = true;
    ok = r.ok;
  });
  // apply() came back while the driver is still inside its open.
  ASSERT_TRUE(opener.wait_started(1));
  EXPECT_TRUE(ports.opening());
  EXPECT_FALSE(done);
  // With nothing finished, collect() returns false and leaves the keyer without a port.
  EXPECT_FALSE(ports.collect());
  EXPECT_FALSE(keyer.has_port());
  opener.release();

  ASSERT_TRUE(collect_when_done());
  EXPECT_TRUE(done);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ports.keying_open());
  EXPECT_TRUE(ports.ptt_open());
  EXPECT_TRUE(keyer.has_port());
  EXPECT_TRUE(ports.error().empty());
  for (auto id : opener.threads()) EXPECT_NE(id, std::this_thread::get_id());
  const auto calls = opener.calls();
  // Asserted, not expected, because the lines below index into the list. The keying port is opened
  // before the PTT port.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "/dev/ttyUSB0");
  EXPECT_TRUE(calls[0].rts) << "an inverted keying line rests high";
  EXPECT_EQ(calls[1].name, "/dev/ttyUSB1");
}

TEST_F(PortManagerTest, FailuresAreReportedPerRoleAndAPartialSuccessStays) {
  opener.set_missing("/dev/ttyFAKE1", true);
  PortsApplied got;
  ports.apply({"/dev/ttyFAKE0", "RTS", false, "/dev/ttyFAKE1", "DTR", false}, [&](const PortsApplied& r) { got = r; });
  ASSERT_TRUE(collect_when_done());
  EXPECT_FALSE(got.ok);
  ASSERT_EQ(got.failures.size(), 1u);
  // The callback gets the role's sentence with the driver's message on a second line; error()
  // keeps only the sentence, as the status line has room for one line.
  EXPECT_EQ(got.failures[0], "PTT port /dev/ttyFAKE1 cannot be opened:\ncould not open /dev/ttyFAKE1: No such file or directory");
  EXPECT_EQ(ports.error(), "PTT port /dev/ttyFAKE1 cannot be opened");
  EXPECT_TRUE(ports.keying_open());
  EXPECT_FALSE(ports.ptt_open());
}

// A port the user may not open: the toast and the status error name the group that may and how
// to join it. Devices are files in a temporary folder given to a group: never a real tty.
TEST_F(PortManagerTest, APortRefusedToTheUserNamesTheGroupToJoin) {
  testing::TempDir dir;
  // The mode decides whether the group helps: 0660 lets its members read and write, 0600 gives
  // them nothing, so no hint may be shown for that file.
  auto give_to_users = [&](const std::string& path, int mode) {
    testing::write_file(path, "");
    return testing::give_to_group_users(path, mode);
  };
  const std::string usb0 = dir.file("ttyUSB0");
  const std::string owner_only = dir.file("ttyUSB1");  // joining its group would not help
  const std::string absent = dir.file("ttyACM0");
  if (!give_to_users(usb0, 0660) || !give_to_users(owner_only, 0600)) {
    GTEST_SKIP() << "cannot give a file to the group users (needs root and device groups)";
  }
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  const std::string join_users =
      "The port belongs to the group users. Join it with\nsudo adduser $USER users\nthen log out and in again.";

  // `failure` is the entry the callback gets, `error` the short text of error(), and `hint` what
  // access_hint() returns, empty where joining a group would not help.
  struct Case {
    std::string name, message;
    std::error_code cause;
    std::string failure, error, hint;
  } cases[] = {
      {usb0, "Permission denied", denied, "Keying port " + usb0 + " cannot be opened:\nPermission denied\n" + join_users,
       "Keying port " + usb0 + " cannot be opened - join group users", join_users},
      // The device cannot be examined: the group usual for serial devices.
      {absent, "Permission denied", denied,
       "Keying port " + absent +
           " cannot be opened:\nPermission denied\nThe port belongs to the group dialout. Join it "
           "with\nsudo adduser $USER dialout\nthen log out and in again.",
       "Keying port " + absent + " cannot be opened - join group dialout",
       "The port belongs to the group dialout. Join it with\nsudo adduser $USER dialout\nthen log out and in again."},
      {owner_only, "Permission denied", denied, "Keying port " + owner_only + " cannot be opened:\nPermission denied",
       "Keying port " + owner_only + " cannot be opened", ""},
      // Another program has it: no group to join, and the status says who is in the way.
      {usb0, "Device or resource busy", busy, "Keying port " + usb0 + " cannot be opened:\nDevice or resource busy",
       "Keying port " + usb0 + " is used by another program", ""},
      // A message alone decides nothing: it may be in any language.
      {usb0, "Permission denied", {}, "Keying port " + usb0 + " cannot be opened:\nPermission denied",
       "Keying port " + usb0 + " cannot be opened", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.message + " " + c.cause.message());
    // Replaces any earlier entry for the same name, so usb0 can go through the table with several
    // causes.
    opener.set_refused(c.name, c.message, c.cause);
    PortsApplied got;
    ports.apply({c.name, "RTS", false, "", "DTR", false}, [&](const PortsApplied& r) { got = r; });
    ASSERT_TRUE(collect_when_done());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.failures, std::vector<std::string>{c.failure});
    EXPECT_EQ(ports.error(), c.error);
    EXPECT_EQ(ports.access_hint(), c.hint);
  }

  // Key and PTT on the same refused port: each role says it, the hint for the group comes once.
  opener.set_refused(usb0, "Permission denied", denied);
  PortsApplied got;
  ports.apply({usb0, "RTS", false, usb0, "DTR", false}, [&](const PortsApplied& r) { got = r; });
  ASSERT_TRUE(collect_when_done());
  EXPECT_EQ(got.failures,
            (std::vector<std::string>{"Keying port " + usb0 + " cannot be opened:\nPermission denied\n" + join_users,
                                      "PTT port " + usb0 + " cannot be opened:\nPermission denied\n" + join_users}));
  // The short texts of both roles are joined with "; ", each with its own note about the group,
  // while access_hint() below holds the instruction once.
  EXPECT_EQ(ports.error(), "Keying port " + usb0 + " cannot be opened - join group users; PTT port " + usb0 +
                               " cannot be opened - join group users");
  EXPECT_EQ(ports.access_hint(), join_users);

  // Let in: the error and the hint are gone.
  opener.clear_refused();
  // A null callback is allowed; the result is then read from the manager alone.
  ports.apply({usb0, "RTS", false, usb0, "DTR", false}, nullptr);
  ASSERT_TRUE(collect_when_done());
  EXPECT_TRUE(ports.keying_open());
  EXPECT_TRUE(ports.error().empty());
  EXPECT_TRUE(ports.access_hint().empty());
}

TEST_F(PortManagerTest, ALaterApplySupersedesAnOpenUnderWayAndItsPortsAreClosed) {
  opener.hold();
  int first = 0, second = 0;
  ports.apply({"/dev/ttyUSB0", "RTS", false, "", "DTR", false}, [&](const PortsApplied&) { ++first; });
  ASSERT_TRUE(opener.wait_started(1));
  // Comes while the first open is still held in the driver, so that open can finish only after it
  // has been superseded.
  ports.apply({"/dev/ttyUSB7", "DTR", false, "", "DTR", false}, [&](const PortsApplied&) { ++second; });
  opener.release();
  // Waits for the second callback itself, not for one wake-up, so it does not matter how many
  // wake-ups the two opens cause.
  for (int i = 0; i < 2000 && second == 0; ++i) {
    ports.collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(ports.port_name(), "/dev/ttyUSB7");
  // The superseded port goes back to rest and is closed on the worker.
  ports.close_all(5.0);
  const auto stale = opener.port("/dev/ttyUSB0");
  // back() on an empty list is undefined, hence the assertion. RTS is not inverted here, so rest
  // is the low level.
  ASSERT_FALSE(stale->changes().empty());
  EXPECT_FALSE(stale->changes().back().level);
}

TEST_F(PortManagerTest, ALostPortIsReopenedQuietlyAtMostEveryThreeSecondsWhileTextWaits) {
  const PortConfig cfg{"/dev/ttyUSB0", "RTS", false, "", "DTR", false};
  ports.apply(cfg, nullptr);
  ASSERT_TRUE(collect_when_done());
  // The loss at 100.0 starts the three seconds: 102.9 is 2.9 s later and still too soon.
  ports.port_failed(cfg, 100.0);
  EXPECT_FALSE(ports.keying_open());
  EXPECT_EQ(ports.error(), "COM port lost - check cable / Setup");
  EXPECT_FALSE(keyer.has_port());

  EXPECT_FALSE(ports.try_reopen(cfg, 102.9, true)) << "too soon after the loss";
  EXPECT_FALSE(ports.try_reopen(cfg, 104.0, false)) << "no text waits";
  opener.set_missing("/dev/ttyUSB0", true);
  // The call just before, at the same time but with no text waiting, did not restart the three
  // seconds, or this one would be turned down.
  EXPECT_TRUE(ports.try_reopen(cfg, 104.0, true));
  EXPECT_FALSE(ports.try_reopen(cfg, 104.5, true)) << "one open at a time";
  ASSERT_TRUE(collect_when_done());
  EXPECT_EQ(ports.error(), "Keying port /dev/ttyUSB0 cannot be opened");
  // Counted from the start of the failed attempt at 104.0: 106.9 is 2.9 s later and refused, 107.0
  // is exactly 3.0 s later and accepted.
  EXPECT_FALSE(ports.try_reopen(cfg, 106.9, true));
  opener.set_missing("/dev/ttyUSB0", false);
  EXPECT_TRUE(ports.try_reopen(cfg, 107.0, true));
  ASSERT_TRUE(collect_when_done());
  EXPECT_TRUE(ports.keying_open());
  EXPECT_TRUE(ports.error().empty());
  EXPECT_FALSE(ports.try_reopen(cfg, 200.0, true)) << "all open";
}

// A loss that may have left PTT on: the ports are reopened even with nothing to send, and PTT is
// switched off on its port before the keyer gets it.
TEST_F(PortManagerTest, APortThatMayHaveBeenLeftOnIsReopenedWithNothingWaitingPttOffFirst) {
  const PortConfig cfg{"/dev/ttyUSB0", "RTS", false, "/dev/ttyUSB1", "DTR", true};
  ports.apply(cfg, nullptr);
  ASSERT_TRUE(collect_when_done());
  // The last argument says that PTT may still be on; it is what lets try_reopen() go ahead below
  // with no text waiting.
  ports.port_failed(cfg, 100.0, true);
  EXPECT_FALSE(ports.ptt_open());
  EXPECT_FALSE(ports.try_reopen(cfg, 102.9, false)) << "too soon after the loss";
  EXPECT_TRUE(ports.try_reopen(cfg, 103.0, false)) << "nothing waits, but PTT may be on";
  ASSERT_TRUE(collect_when_done());
  EXPECT_TRUE(ports.keying_open());
  EXPECT_TRUE(ports.ptt_open());
  // One port from apply() and one from the reopen. The loop looks at both, since PTT has to be
  // switched off first on either.
  ASSERT_EQ(opener.opened("/dev/ttyUSB1"), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto changes = opener.port("/dev/ttyUSB1", i)->changes();
    ASSERT_FALSE(changes.empty()) << "open #" << i;
    EXPECT_EQ(changes.front().line, "DTR");
    EXPECT_TRUE(changes.front().level) << "PTT off on an inverted line is DTR on";
  }
  EXPECT_TRUE(opener.port("/dev/ttyUSB0", 1)->changes().empty()) << "the keying port carries no PTT";

  // At rest again: a later loss that left nothing on waits for text, as before.
  ports.port_failed(cfg, 200.0, false);
  EXPECT_FALSE(ports.try_reopen(cfg, 203.0, false));
  EXPECT_TRUE(ports.try_reopen(cfg, 203.0, true));
  ASSERT_TRUE(collect_when_done());
}

// A port whose PTT line cannot be switched off is not handed out as a PTT port.
TEST_F(PortManagerTest, APortThatCannotSwitchPttOffIsNotOpened) {
  // With PTT on a port of its own, keying stays open and one role fails. With both roles on the
  // refusing port, neither gets it and both report the failure.
  struct Case {
    PortConfig cfg;
    std::vector<std::string> failures;
    bool keying_open;
  } cases[] = {
      {{"/dev/ttyUSB0", "RTS", false, "/dev/ttyUSB1", "DTR", false},
       {"PTT port /dev/ttyUSB1 cannot be opened:\nswitch refused"},
       true},
      {{"/dev/ttyUSB1", "RTS", false, "/dev/ttyUSB1", "DTR", false},
       {"Keying port /dev/ttyUSB1 cannot be opened:\nswitch refused",
        "PTT port /dev/ttyUSB1 cannot be opened:\nswitch refused"},
       false},
  };
  opener.set_refusing("/dev/ttyUSB1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.port);
    // The Opener keeps the ports of earlier cases, so the loop at the end starts at the first one
    // this case opened.
    const std::size_t before = opener.opened("/dev/ttyUSB1");
    PortsApplied got;
    ports.apply(c.cfg, [&](const PortsApplied& r) { got = r; });
    ASSERT_TRUE(collect_when_done());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.failures, c.failures);
    EXPECT_EQ(ports.keying_open(), c.keying_open);
    EXPECT_FALSE(ports.ptt_open());
    // Even with the keying port open, the keyer is not ready while the PTT port that was asked for
    // is missing.
    EXPECT_FALSE(keyer.ready());
    for (std::size_t i = before; i < opener.opened("/dev/ttyUSB1"); ++i)
      EXPECT_TRUE(opener.port("/dev/ttyUSB1", i)->is_closed()) << "open #" << i;
  }
}

TEST_F(PortManagerTest, SimulationAndNoPortAreInPlaceAtOnceWithoutOpeningAnything) {
  int done = 0;
  ports.apply({std::string(SIM_PORT), "RTS", false, "/dev/ttyUSB1", "DTR", false}, [&](const PortsApplied& r) {
    EXPECT_TRUE(r.ok);
    ++done;
  });
  // No collect() in between: for the simulation the callback has run by the time apply() returns.
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(keyer.ready());
  EXPECT_FALSE(ports.test_key_possible());
  EXPECT_TRUE(opener.calls().empty()) << "not even the PTT port";

  // An empty keying port also reports at once, but leaves the keyer not ready, unlike the
  // simulation.
  ports.apply({"", "RTS", false, "", "DTR", false}, [&](const PortsApplied&) { ++done; });
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(keyer.ready());
}

TEST_F(PortManagerTest, ClosingPutsEveryLineToRestBeforeItReturns) {
  ports.apply({"/dev/ttyUSB0", "RTS", true, "/dev/ttyUSB0", "DTR", false}, nullptr);
  ASSERT_TRUE(collect_when_done());
  EXPECT_EQ(opener.opened("/dev/ttyUSB0"), 1u) << "PTT on the keying port shares its object";
  // Fetched before closing; the changes are read afterwards, when the last one per line shows the
  // level it was left at.
  const auto port = opener.port("/dev/ttyUSB0");
  ports.close_all(5.0);
  const auto rts = port->changes_of("RTS"), dtr = port->changes_of("DTR");
  ASSERT_FALSE(rts.empty());
  ASSERT_FALSE(dtr.empty());
  // Each line rests by its own inversion, also on a shared port: inverted RTS ends high, plain DTR
  // ends low.
  EXPECT_TRUE(rts.back().level);
  EXPECT_FALSE(dtr.back().level);
  EXPECT_FALSE(keyer.has_port());
}

}  // namespace
}  // namespace keyspark
