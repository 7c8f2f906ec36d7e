// The emulation's line on POSIX: a pty of our own behind a link, or an existing serial device.
//
// A host's presence on our pty: the master reports a hang-up (POLLHUP, reads fail with EIO) while
// no process holds the slave open, and stops as soon as one opens it. That holds only once the slave
// has been opened and closed (a fresh master reports nothing), so the slave is opened once at the
// start, set raw, and closed again; we keep no slave descriptor of our own, or the hang-up would never
// be seen. While no host is there the master is not polled (a hang-up would wake every poll at once):
// inotify reports the slave's opening at once, and a slow look every quarter second is the fallback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "inputs/winkeyer_emulation_line.h"
#include "inputs/winkeyer_emulation_port.h"
#include "keying/devices/byte_port.h"
#include "keying/tx_event.h"
#include "settings/file_system.h"

namespace keyspark {
namespace {

namespace fs = std::filesystem;

Failure system_failure(const std::string& what, int err) { return Failure{what + ": " + std::strerror(err)}; }

// The note beside our link: which process made it and where it pointed, so that a link a crash
// left behind is known as ours and replaced, and a link to a socat end is not.
std::string note_path(const std::string& link) { return link + ".keyspark"; }

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Note {
  long pid = 0;
  std::string target;
};

std::optional<Note> read_note(const std::string& link) {
  UniqueFd fd(::open(note_path(link).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  Note note;
  note.pid = std::strtol(text.substr(0, space).c_str(), nullptr, 10);
  note.target = text.substr(space + 1);
  while (!note.target.empty() && note.target.back() == '\n') note.target.pop_back();
  return note;
}

bool is_pts_path(const std::string& p) { return p.rfind("/dev/pts/", 0) == 0; }

// What the configured path holds, and so what to do with it.
enum class Plan { MakeLink, ReplaceOurLink, OpenDevice };

Result<Plan> plan_for(const std::string& path) {
  struct stat l {};
  if (::lstat(path.c_str(), &l) != 0) {
    if (errno == ENOENT) return Plan::MakeLink;
    return system_failure(path, errno);
  }
  if (S_ISLNK(l.st_mode)) {
    const std::string target = read_link(path);
    const auto note = read_note(path);
    const bool ours = l.st_uid == ::geteuid() && is_pts_path(target) && note && note->target == target;
    struct stat t {};
    const bool target_is_device = ::stat(path.c_str(), &t) == 0 && S_ISCHR(t.st_mode);
    if (ours) {
      // A link of ours whose pty is still there belongs to a Keyspark that still runs.
      if (target_is_device && note->pid != ::getpid() && note->pid > 0 && ::kill(static_cast<pid_t>(note->pid), 0) == 0)
        return Failure{path + ": in use by another Keyspark (process " + std::to_string(note->pid) + ")"};
      return Plan::ReplaceOurLink;
    }
    if (target_is_device) return Plan::OpenDevice;
    return Failure{path + ": a link Keyspark did not make is there (to " + target +
                   "); remove it or choose another path"};
  }
  if (S_ISCHR(l.st_mode)) return Plan::OpenDevice;
  return Failure{path + ": something other than a serial device is there; remove it or choose another path"};
}

// Makes the folders missing on the way to `folder`, for this user alone.
Status make_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (auto s = make_folders(folder.parent_path()); !s) return s;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(folder.string(), errno);
  return {};
}

}  // namespace

std::string default_emulation_device() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return (fs::path(runtime) / "keyspark" / "winkeyer").string();
  const std::string cache = user_cache_folder();
  if (cache.empty()) return {};
  return (fs::path(cache) / "keyspark" / "winkeyer").string();
}

// The line's thread puts the key up the moment the host's clear comes (and the host's text and
// its echoes pass it): it takes the transmit thread's raised priority, so that a busy processor
// does not keep it waiting milliseconds after the host wrote. It sleeps in poll() between bytes.
struct WinkeyerEmulationPort::Impl : EmulationLine {
  std::string device, line;
  bool linked = false;
  BytesHandler on_bytes;

  UniqueFd master;   // our pty, when linked
  UniqueFd inotify;  // watches the slave's openings, when linked
  BytePort port;     // the device, when not

  IoWaker waker;
  std::thread thread;
  std::atomic<bool> stop{false};

  ~Impl() {
    stop = true;
    waker.wake();
    if (thread.joinable()) thread.join();
    if (linked) {
      // Only the link we made goes: someone may have put their own there since.
      if (read_link(device) == line) ::unlink(device.c_str());
      if (const auto note = read_note(device); note && note->target == line) ::unlink(note_path(device).c_str());
    }
    (void)port.close();
  }


  Status open_pty() {
    UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m) return system_failure("a pseudo-terminal for " + device, errno);
    if (::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0)
      return system_failure("a pseudo-terminal for " + device, errno);
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) return system_failure("a pseudo-terminal for " + device, errno);
    line = name;
    {
      // Raw before any host sees it, so nothing we send is echoed or translated; this user's alone.
      UniqueFd slave(::open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!slave) return system_failure(line, errno);
      termios tio{};
      if (::tcgetattr(slave.get(), &tio) != 0) return system_failure(line, errno);
      ::cfmakeraw(&tio);
      if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0) return system_failure(line, errno);
      if (::fchmod(slave.get(), 0600) != 0) return system_failure(line, errno);
      // Closing it is what makes the master report a hang-up until a host opens the slave.
    }
    termios tio{};
    if (::tcgetattr(m.get(), &tio) == 0) {
      ::cfmakeraw(&tio);
      (void)::tcsetattr(m.get(), TCSANOW, &tio);
    }
    if (::fcntl(m.get(), F_SETFL, ::fcntl(m.get(), F_GETFL) | O_NONBLOCK) != 0) return system_failure(line, errno);
    inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify && ::inotify_add_watch(inotify.get(), line.c_str(), IN_OPEN) < 0) inotify.reset();
    master = std::move(m);
    return {};
  }

  Status make_link(bool replace) {
    if (auto s = make_folders(fs::path(device).parent_path()); !s) return s;
    const std::string note = std::to_string(::getpid()) + " " + line + "\n";
    const std::string note_file = note_path(device);
    {
      UniqueFd fd(::open(note_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return system_failure(note_file, errno);
      if (::write(fd.get(), note.data(), note.size()) != static_cast<ssize_t>(note.size()))
        return system_failure(note_file, errno);
    }
    if (replace) {
      // The old link is swapped for the new in one step, so the path is never missing or foreign.
      const std::string tmp = device + ".new";
      ::unlink(tmp.c_str());
      if (::symlink(line.c_str(), tmp.c_str()) != 0) return system_failure(tmp, errno);
      if (::rename(tmp.c_str(), device.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return system_failure(device, err);
      }
    } else if (::symlink(line.c_str(), device.c_str()) != 0) {
      const int err = errno;
      ::unlink(note_file.c_str());
      return system_failure(device, err);
    }
    linked = true;
    return {};
  }

  // Reads everything the master has; false when the host has gone.
  bool read_master() {
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n > 0) {
        if (on_bytes) on_bytes(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // EIO: no process holds the slave any more
    }
  }

  // Whether a host holds the slave: the master has bytes, or it no longer reports a hang-up.
  bool host_holds_slave() {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLIN) || !(p.revents & POLLHUP);
  }

  // What the host left unread, and what reached the pty after it had closed it, would wait there
  // for the next host: the slave keeps its input while the master stays open.
  void drop_unread() {
    (void)::tcflush(master.get(), TCOFLUSH);
    UniqueFd slave(::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (slave) (void)::tcflush(slave.get(), TCIFLUSH);
  }

  void serve_pty() {
    std::vector<std::uint8_t> pending;
    while (!stop) {
      if (!present) {
        pollfd p[2] = {{waker.fd(), POLLIN, 0}, {inotify ? inotify.get() : -1, POLLIN, 0}};
        (void)::poll(p, 2, 250);
        waker.drain();
        if (inotify) {
          char events[1024];
          while (::read(inotify.get(), events, sizeof events) > 0) {
          }
        }
        if (stop) break;
        if (host_holds_slave()) set_present(true);
        else take_queued(pending);  // drops what was written for nobody
        continue;
      }
      take_queued(pending);
      pollfd p[2] = {{master.get(), static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {waker.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        set_failure(system_failure(line, errno).message);
        break;
      }
      if (p[1].revents) waker.drain();
      bool gone = false;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) gone = !read_master();
      if (!gone && !pending.empty()) {
        const ssize_t n = ::write(master.get(), pending.data(), pending.size());
        if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
      }
      if (gone) {
        pending.clear();
        drop_unread();
        set_present(false);
      }
    }
  }

  // A device: the other end of a pair cannot be watched, so open is as present as it gets.
  void serve_device() {
    EmulationLine::serve_device(
        port, device, stop, on_bytes,
        [this] {
          pollfd p{waker.fd(), POLLIN, 0};
          (void)::poll(&p, 1, 1000);
          waker.drain();
        },
        [this](BytePort& p, std::span<std::uint8_t> buf) { return p.read(buf, std::chrono::seconds(1), &waker); });
  }
};

Result<std::unique_ptr<WinkeyerEmulationPort>> WinkeyerEmulationPort::open(const std::string& device,
                                                                           BytesHandler on_bytes,
                                                                           HostHandler on_host) {
  if (device.empty()) return Failure{"no device is set for the WinKeyer emulation"};
  auto plan = plan_for(device);
  if (!plan) return Failure{plan.error()};
  auto impl = std::make_unique<Impl>();
  impl->device = device;
  impl->on_bytes = std::move(on_bytes);
  impl->on_host = std::move(on_host);
  if (*plan == Plan::OpenDevice) {
    // Our end is set up as hosts set theirs (1200 8N2), raw; on a pty or a virtual pair the framing
    // goes nowhere, and the host configures its own end as it likes.
    auto port = BytePort::open(device);
    if (!port) return Failure{port.error()};
    impl->port = std::move(*port);
    impl->line = device;
    impl->present = true;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
      raise_thread_priority();
      raw->serve_device();
    });
  } else {
    if (auto s = impl->open_pty(); !s) return Failure{s.error()};
    if (auto s = impl->make_link(*plan == Plan::ReplaceOurLink); !s) return Failure{s.error()};
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
      raise_thread_priority();
      raw->serve_pty();
    });
  }
  return std::unique_ptr<WinkeyerEmulationPort>(new WinkeyerEmulationPort(std::move(impl)));
}

WinkeyerEmulationPort::WinkeyerEmulationPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WinkeyerEmulationPort::~WinkeyerEmulationPort() = default;

void WinkeyerEmulationPort::write(std::span<const std::uint8_t> bytes) {
  if (impl_->queue(bytes)) impl_->waker.wake();
}

bool WinkeyerEmulationPort::host_present() const { return impl_->present; }
bool WinkeyerEmulationPort::sees_host() const { return impl_->linked; }
const std::string& WinkeyerEmulationPort::device() const { return impl_->device; }
const std::string& WinkeyerEmulationPort::line() const { return impl_->line; }
bool WinkeyerEmulationPort::made_link() const { return impl_->linked; }

std::string WinkeyerEmulationPort::failure() const { return impl_->EmulationLine::failure(); }

}  // namespace keyspark
