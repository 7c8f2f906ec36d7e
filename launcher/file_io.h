// Files of the target directory: the CRC-32 of what is on disk, and writing a file anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "status.h"

namespace keyspark {

/// CRC-32 of the file now on disk, read through a read-only memory map, with 0 stored as 1.
/// 0 when there is no usable file: missing, unreadable, not a regular file, or empty.
std::uint32_t existing_file_crc32(const std::string& path);

/// Lets the program file be started even if it lost its execute permission; best effort.
void make_executable(const std::string& path);

/// A file created (or truncated) for writing its whole content; closed when destroyed.
class OutputFile {
 public:
  /// Creates the file, or truncates an existing one. `executable` for the program file.
  static Expected<OutputFile> create(const std::string& path, bool executable);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  /// Writes all the bytes or fails with the unpack report.
  Status write(const void* data, std::size_t size);
  /// Closes the file; an error the system reports only now counts as a failed write.
  Status close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace keyspark
