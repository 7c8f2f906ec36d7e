// Files of the target directory: the CRC-32 of what is on disk, and writing a file anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "status.h"

namespace keyspark::launcher {

/// CRC-32 of the file now on disk, read through a read-only memory map, with 0 stored as 1.
/// 0 when there is no usable file: missing, unreadable, not a regular file, empty, or a symbolic
/// link, which is never followed and so is replaced like a missing file.
std::uint32_t existing_file_crc32(const std::string& path);

/// Lets the program file be started even if it lost its execute permission; best effort.
void make_executable(const std::string& path);

/// A file's new content, written under a temporary name of its own in the file's folder and then
/// renamed over the file. The file's own name thus never holds a partial file, and no other run can
/// be executing what is being written. The temporary file is removed unless it was put in place.
class OutputFile {
 public:
  /// Creates the temporary file for `path`; `executable` for the program file. `path` is not touched.
  static Expected<OutputFile> create(const std::string& path, bool executable);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  /// Writes all the bytes or fails with the unpack report.
  Status write(const void* data, std::size_t size);
  /// Closes the file; an error the system reports only now counts as a failed write.
  Status close();
  /// Renames the closed file over its own name, replacing whatever is there, a symbolic link included.
  Status put_in_place();

  /// The file's own name.
  const std::string& path() const { return path_; }
  /// Where the content is written until it is put in place.
  const std::string& temporary_path() const { return temporary_path_; }

 private:
  OutputFile(int fd, std::string path, std::string temporary_path)
      : fd_(fd), path_(std::move(path)), temporary_path_(std::move(temporary_path)) {}
  int fd_ = -1;
  std::string path_;
  std::string temporary_path_;  ///< empty once put in place or handed to another object
};

}  // namespace keyspark::launcher
