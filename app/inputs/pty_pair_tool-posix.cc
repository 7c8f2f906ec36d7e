// Two pseudo-terminals joined as the two ends of one line, as a virtual COM port pair (com0com) joins
// two COM names: what a program writes to one end is read at the other. The Windows tree's emulation
// test under wine has COM9 and COM10 of its prefix linked to the two ends. Test tree only; never
// installed.
//   pty_pair
// It prints the two ends (/dev/pts/N), each on a line of its own, then copies bytes between them
// until SIGTERM, SIGINT or SIGHUP; the ptys go with it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/// Bytes on their way to an end that has not taken them yet; more than this for an end nobody
/// reads are dropped, as nothing would ever read them.
constexpr std::size_t kMostWaiting = 64 * 1024;

struct End {
  int master = -1;
  int slave = -1;
  std::string name;
  std::vector<unsigned char> waiting;  // for this end's reader
};

bool open_end(End& e) {
  e.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (e.master < 0 || ::grantpt(e.master) != 0 || ::unlockpt(e.master) != 0) return false;
  const char* name = ::ptsname(e.master);
  if (!name) return false;
  e.name = name;
  // A raw line, as a COM port is: no echo, no line editing, no character changed on the way.
  termios tio{};
  if (::tcgetattr(e.master, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  if (::tcsetattr(e.master, TCSANOW, &tio) != 0) return false;
  // Held open here, so that the master does not hang up while no program has the end open: the
  // pair stays a pair while its ends are closed and opened again, as com0com's does.
  e.slave = ::open(e.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return e.slave >= 0;
}

/// Reads what the program on `from`'s end wrote, for `to`'s end. False when the line is gone.
bool take(End& from, End& to) {
  unsigned char buf[4096];
  for (;;) {
    const ssize_t n = ::read(from.master, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = kMostWaiting - std::min(kMostWaiting, to.waiting.size());
      to.waiting.insert(to.waiting.end(), buf, buf + std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool give(End& e) {
  while (!e.waiting.empty()) {
    const ssize_t n = ::write(e.master, e.waiting.data(), e.waiting.size());
    if (n > 0) {
      e.waiting.erase(e.waiting.begin(), e.waiting.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

int main() {
  End ends[2];
  for (End& e : ends) {
    if (!open_end(e)) {
      std::perror("pty_pair");
      return 1;
    }
  }
  std::printf("%s\n%s\n", ends[0].name.c_str(), ends[1].name.c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) {
      p[i] = pollfd{ends[i].master, static_cast<short>(POLLIN | (ends[i].waiting.empty() ? 0 : POLLOUT)), 0};
    }
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("pty_pair: poll");
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) && !take(ends[i], ends[1 - i])) {
        std::perror("pty_pair: read");
        return 1;
      }
      // The slave held here keeps the master from hanging up: a hang-up now is the line's end.
      if ((p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[i].revents & POLLIN)) {
        std::fprintf(stderr, "pty_pair: %s hung up\n", ends[i].name.c_str());
        return 1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!give(ends[i])) {
        std::perror("pty_pair: write");
        return 1;
      }
    }
  }
}
