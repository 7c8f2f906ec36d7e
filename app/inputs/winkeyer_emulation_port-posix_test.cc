// The WinKeyer emulation's line on real ptys: the link, a host opening and closing it, a host that
// is killed, and an existing pty end given as the device.
#include "inputs/winkeyer_emulation_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keying/tx_event.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // generous: only a failing test waits this long

// What the port told, for the test thread to wait on.
class Recorder {
 public:
  WinkeyerEmulationPort::BytesHandler bytes() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard l(mutex_);
      bytes_.append(b.begin(), b.end());
      changed_.notify_all();
    };
  }
  WinkeyerEmulationPort::HostHandler host() {
    return [this](bool present) {
      std::lock_guard l(mutex_);
      hosts_.push_back(present);
      changed_.notify_all();
    };
  }
  bool wait_bytes(std::size_t n) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, kPatience, [&] { return bytes_.size() >= n; });
  }
  bool wait_hosts(std::size_t n) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, kPatience, [&] { return hosts_.size() >= n; });
  }
  std::string received() const {
    std::lock_guard l(mutex_);
    return bytes_;
  }
  std::vector<bool> hosts() const {
    std::lock_guard l(mutex_);
    return hosts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::vector<bool> hosts_;
};

// A logger opening the port as hosts do: raw, 1200 8N2.
int open_host(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fd;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CSTOPB;
  ::cfsetspeed(&tio, B1200);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// Reads from `fd` until `n` bytes came or patience ran out.
std::string read_some(int fd, std::size_t n) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EmulationPortTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<WinkeyerEmulationPort>> open(const std::string& device) {
    return WinkeyerEmulationPort::open(device, rec_.bytes(), rec_.host());
  }
  testing::TempDir dir_;
  Recorder rec_;
};

TEST_F(EmulationPortTest, MakesALinkToItsPtyForThisUserAloneAndRemovesItAtClose) {
  // Folders missing on the way are made, for this user alone.
  const fs::path link = dir_.path() / "run" / "keyspark" / "winkeyer";
  auto port = open(link.string());
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_TRUE((*port)->made_link());
  EXPECT_TRUE((*port)->sees_host());
  EXPECT_FALSE((*port)->host_present());
  ASSERT_TRUE(fs::is_symlink(link));
  const std::string target = fs::read_symlink(link).string();
  EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
  EXPECT_EQ(target, (*port)->line());
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const fs::path& folder : {link.parent_path(), link.parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }

  port->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // Nothing of ours is left beside it.
  EXPECT_TRUE(fs::is_empty(link.parent_path()));
}

TEST_F(EmulationPortTest, RefusesWhatIsAtThePathWhenItIsNotItsOwnAndLeavesItAsItWas) {
  const fs::path at = dir_.path() / "winkeyer";
  const fs::path file = dir_.path() / "someone's file";
  std::ofstream(file) << "keep me";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;
  } cases[] = {
      {"a regular file", [&] { std::ofstream(at) << "logger notes"; },
       [&] {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
         EXPECT_EQ(read_text(at), "logger notes");
       }},
      {"a link to someone's file", [&] { fs::create_symlink(file, at); },
       [&] {
         EXPECT_EQ(fs::read_symlink(at), file);
         EXPECT_EQ(read_text(file), "keep me");
       }},
      // A pty path, but no note of ours: someone else's link, gone stale or not.
      {"a foreign link to a pty that is gone", [&] { fs::create_symlink("/dev/pts/987654", at); },
       [&] { EXPECT_EQ(fs::read_symlink(at), "/dev/pts/987654"); }},
      {"a folder", [&] { fs::create_directory(at); }, [&] { EXPECT_TRUE(fs::is_directory(fs::symlink_status(at))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(at);
    c.make();
    auto port = open(at.string());
    ASSERT_FALSE(port.ok());
    EXPECT_NE(port.error().find(at.string()), std::string::npos) << port.error();
    c.check();
    EXPECT_FALSE(fs::exists(dir_.path() / "winkeyer.keyspark"));
  }
  fs::remove_all(at);
  EXPECT_FALSE(WinkeyerEmulationPort::open("", rec_.bytes(), rec_.host()).ok());
}

TEST_F(EmulationPortTest, ReplacesTheLinkAFormerRunLeftBehind) {
  // A Keyspark that was killed leaves its link to a pty that is gone, and its note.
  const fs::path at = dir_.path() / "winkeyer";
  fs::create_symlink("/dev/pts/987654", at);
  std::ofstream(dir_.path() / "winkeyer.keyspark") << "987654321 /dev/pts/987654\n";
  auto port = open(at.string());
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(fs::read_symlink(at).string(), (*port)->line());
  EXPECT_NE((*port)->line(), "/dev/pts/987654");
}

TEST_F(EmulationPortTest, BytesGoBothWaysWithAHostOnTheLink) {
  const std::string link = (dir_.path() / "winkeyer").string();
  auto port = open(link);
  ASSERT_TRUE(port.ok()) << port.error();
  // What is written for no host is dropped: the next host must not find it.
  (*port)->write(bytes_of("stale"));

  const int host = open_host(link);
  ASSERT_GE(host, 0);
  ASSERT_TRUE(rec_.wait_hosts(1));
  EXPECT_EQ(rec_.hosts(), std::vector<bool>{true});
  EXPECT_TRUE((*port)->host_present());

  std::string sent;
  for (int i = 0; i < 300; ++i) {
    const char b = static_cast<char>(i & 0xff);
    sent.push_back(b);
    ASSERT_EQ(::write(host, &b, 1), 1);
  }
  ASSERT_TRUE(rec_.wait_bytes(sent.size()));
  EXPECT_EQ(rec_.received(), sent);

  // Writes from other threads, each whole and in order.
  std::thread a([&] { (*port)->write(bytes_of("\xc0\x05")); });
  a.join();
  std::thread b([&] { (*port)->write(bytes_of("AB")); });
  b.join();
  EXPECT_EQ(read_some(host, 4), "\xc0\x05" "AB");
  ::close(host);
}

TEST_F(EmulationPortTest, SeesAHostCloseAndReopenEachTime) {
  const std::string link = (dir_.path() / "winkeyer").string();
  auto port = open(link);
  ASSERT_TRUE(port.ok()) << port.error();
  std::vector<bool> expected;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int host = open_host(link);
    ASSERT_GE(host, 0);
    expected.push_back(true);
    ASSERT_TRUE(rec_.wait_hosts(expected.size()));
    const std::string mark(1, static_cast<char>('a' + round));
    ASSERT_EQ(::write(host, mark.data(), 1), 1);
    ASSERT_TRUE(rec_.wait_bytes(static_cast<std::size_t>(round) + 1));
    (*port)->write(bytes_of(mark));
    EXPECT_EQ(read_some(host, 1), mark);
    ::close(host);
    expected.push_back(false);
    ASSERT_TRUE(rec_.wait_hosts(expected.size()));
    EXPECT_EQ(rec_.hosts(), expected);
    EXPECT_FALSE((*port)->host_present());
  }
  EXPECT_EQ(rec_.received(), "abc");
}

TEST_F(EmulationPortTest, AHostThatIsKilledIsSeenGone) {
  const std::string link = (dir_.path() / "winkeyer").string();
  auto port = open(link);
  ASSERT_TRUE(port.ok()) << port.error();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The logger: opens the port, says one thing, and hangs until it is killed.
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) ::_exit(1);
    const char b = 'K';
    (void)!::write(fd, &b, 1);
    for (;;) ::pause();
  }
  const bool heard = rec_.wait_bytes(1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(heard);
  EXPECT_EQ(rec_.received(), "K");
  ASSERT_TRUE(rec_.wait_hosts(2));
  EXPECT_EQ(rec_.hosts(), (std::vector<bool>{true, false}));
  EXPECT_FALSE((*port)->host_present());
}

// Stands for one end of a socat pair: a pty whose master the test holds.
class OtherPty {
 public:
  OtherPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) slave_ = ::ptsname(master_);
  }
  ~OtherPty() {
    if (master_ >= 0) ::close(master_);
  }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  /// socat exits: the pty and its slave's name go away.
  void close() {
    ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

TEST_F(EmulationPortTest, OpensAnExistingPtyEndDirectlyAndMakesNoLink) {
  OtherPty pair;
  ASSERT_FALSE(pair.slave().empty());
  const fs::path socat_link = dir_.path() / "winkeyer";
  fs::create_symlink(pair.slave(), socat_link);
  for (const std::string& device : {pair.slave(), socat_link.string()}) {
    SCOPED_TRACE(device);
    Recorder rec;
    auto port = WinkeyerEmulationPort::open(device, rec.bytes(), rec.host());
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_FALSE((*port)->made_link());
    EXPECT_FALSE((*port)->sees_host());
    EXPECT_TRUE((*port)->host_present());
    EXPECT_EQ((*port)->line(), device);
    // The socat link stays as it was, and nothing was added beside it.
    EXPECT_EQ(fs::read_symlink(socat_link).string(), pair.slave());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

    ASSERT_EQ(::write(pair.master(), "\x00\x02", 2), 2);
    ASSERT_TRUE(rec.wait_bytes(2));
    EXPECT_EQ(rec.received(), std::string("\x00\x02", 2));
    (*port)->write(bytes_of("\x17"));
    EXPECT_EQ(read_some(pair.master(), 1), "\x17");
  }
  EXPECT_TRUE(fs::is_symlink(socat_link));
  // Gone before the pty's number is free for another: the temporary folder's clean-up follows links.
  fs::remove(socat_link);
}

TEST_F(EmulationPortTest, AnExistingEndThatGoesAwayIsToldAndCountsAsNoHost) {
  OtherPty pair;
  ASSERT_FALSE(pair.slave().empty());
  auto port = open(pair.slave());
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_TRUE((*port)->host_present());
  EXPECT_EQ((*port)->failure(), "");
  pair.close();
  ASSERT_TRUE(rec_.wait_hosts(1));
  EXPECT_EQ(rec_.hosts(), std::vector<bool>{false});
  EXPECT_FALSE((*port)->host_present());
  EXPECT_NE((*port)->failure().find(pair.slave()), std::string::npos) << (*port)->failure();
}

// How the calling thread is scheduled: its policy and its nice value.
std::pair<int, int> own_scheduling() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, tid)};
}

TEST_F(EmulationPortTest, TheLinesThreadRunsAtTheTransmitThreadsPriority) {
  // What this system grants a thread that asks for the transmit thread's priority.
  std::pair<int, int> granted;
  std::thread([&] {
    raise_thread_priority();
    granted = own_scheduling();
  }).join();
  if (granted == std::pair<int, int>{SCHED_OTHER, 0}) GTEST_SKIP() << "this system raises no thread's priority";

  OtherPty pair;
  ASSERT_FALSE(pair.slave().empty());
  for (const std::string& device : {(dir_.path() / "winkeyer").string(), pair.slave()}) {
    SCOPED_TRACE(device);
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<int, int>> seen;
    // The bytes handler runs on the line's thread.
    auto port = WinkeyerEmulationPort::open(
        device,
        [&](std::span<const std::uint8_t>) {
          std::lock_guard l(m);
          seen = own_scheduling();
          cv.notify_all();
        },
        [](bool) {});
    ASSERT_TRUE(port.ok()) << port.error();
    const bool own_pty = (*port)->made_link();
    const int host = own_pty ? open_host(device) : pair.master();
    ASSERT_GE(host, 0);
    // Until the line's thread has seen a host on its own pty, what it reads is dropped: write on.
    std::unique_lock l(m);
    for (int i = 0; i < 500 && !seen; ++i) {
      l.unlock();
      ASSERT_EQ(::write(host, "\x0a", 1), 1);
      l.lock();
      cv.wait_for(l, 20ms, [&] { return seen.has_value(); });
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, granted) << "policy and nice value of the line's thread";
    l.unlock();
    if (own_pty) ::close(host);
  }
}

TEST(DefaultEmulationDevice, IsInTheRuntimeFolderElseUnderTheCache) {
  {
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(default_emulation_device(), "/run/user/1234/keyspark/winkeyer");
  }
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv cache("XDG_CACHE_HOME", "/home/op/.cache");
  EXPECT_EQ(default_emulation_device(), "/home/op/.cache/keyspark/winkeyer");
  testing::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(default_emulation_device(), "/home/op/.cache/keyspark/winkeyer");
}

}  // namespace
}  // namespace keyspark
