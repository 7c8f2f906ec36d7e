// A claimed tty on a real pseudo-terminal: a second opener, of this process or another, is refused.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "exclusive_tty.h"

namespace keyspark {
namespace {

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      const char* name = ptsname(master);
      if (name) slave = name;
    }
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string slave;
};

/// An opener of the tty: refused by the exclusive mode at open, or by the claim after it.
bool refused(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == EBUSY;
  const auto claim = claim_tty(fd);
  ::close(fd);
  return claim && *claim == std::errc::device_or_resource_busy;
}

TEST(ExclusiveTty, ASecondOpenerIsRefusedUntilTheFirstCloses) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  const int first = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(first, 0);
  EXPECT_EQ(claim_tty(first), std::nullopt);
  EXPECT_TRUE(refused(pty.slave)) << "in this process";
  // Another process, as another copy of the program would be.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(refused(pty.slave) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "in another process";

  ::close(first);
  const int again = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(again, 0) << "free once the first has closed";
  EXPECT_EQ(claim_tty(again), std::nullopt);
  ::close(again);
}

}  // namespace
}  // namespace keyspark
