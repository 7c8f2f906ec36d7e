// A serial device as a stream of bytes: a keyer chip or a radio that talks over a serial line. Works on
// real serial devices and on pseudo-terminals alike (tests and emulators use ptys), so no line library
// that refuses ptys is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace keyspark {

/// How the line is set up. The defaults are a WinKeyer's: 1200 baud 8N2, no flow control, DTR on
/// (it powers some interfaces), RTS off.
struct ByteFormat {
  int baud = 1200;
  int data_bits = 8;
  int stop_bits = 2;
  bool dtr = true;
  bool rts = false;
};

/// Wakes a read of another thread at once (a pipe here); on Windows reads are short and it does
/// nothing. Made once for the life of an I/O thread, so waking never races with a port's reopening.
class IoWaker {
 public:
  IoWaker();
  ~IoWaker();
  IoWaker(const IoWaker&) = delete;
  IoWaker& operator=(const IoWaker&) = delete;
  /// From any thread, async-signal-safe.
  void wake() noexcept;
  /// Forgets the wake-ups so far; the reading thread calls it when it has looked.
  void drain() noexcept;
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1, write_fd_ = -1;
};

/// One open serial device, kept for this process alone (no other program or copy can open it).
/// Reads wait at most their timeout; writes write everything or fail. One thread uses it at a time
/// (an output's own I/O thread).
class BytePort {
 public:
  BytePort() = default;
  BytePort(BytePort&& o) noexcept;
  BytePort& operator=(BytePort&& o) noexcept;
  BytePort(const BytePort&) = delete;
  BytePort& operator=(const BytePort&) = delete;
  ~BytePort();

  /// Opens `path` (/dev/ttyUSB0, /dev/pts/3, a link to one; COM7 or \\.\COM12 on Windows), raw, in
  /// `format`, with DTR and RTS as it says (a device without modem lines, like a pty, keeps none).
  static Result<BytePort> open(const std::string& path, const ByteFormat& format = {});

  bool is_open() const;
  const std::string& path() const { return path_; }

  /// Reads what is there, waiting up to `timeout` for the first byte: the number of bytes read, 0
  /// when the time passed with none or `waker` was woken. A device that went away (unplugged, its
  /// pty closed) fails.
  Result<std::size_t> read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout, IoWaker* waker = nullptr);
  /// Writes all of `bytes`, waiting up to `timeout` for room; a device that went away fails.
  Status write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  Status set_dtr(bool on);
  Status set_rts(bool on);
  /// Closes the device; a closed port reports the close's failure once, then nothing.
  Status close();

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE; INVALID_HANDLE_VALUE is kept as nullptr
#else
  int fd_ = -1;
#endif
};

}  // namespace keyspark
