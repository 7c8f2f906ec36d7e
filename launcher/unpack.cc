#include "unpack.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "constants.h"
#include "crc32.h"
#include "directory.h"
#include "file_io.h"
#include "payload_reader.h"
#include "platform.h"

namespace keyspark::launcher {
namespace {

constexpr const char* kDecodeFailed = "Error, couldn't decode attached data.";
constexpr const char* kInvalidName = "Error, attached data holds an invalid file name.";
constexpr std::size_t kNameCapacity = 1024;  // UTF-16 units, the terminating zero unit included
constexpr std::size_t kChunkSize = 32768;

template <class T>
T little_endian(const unsigned char* bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// The record's name as a native relative path: UTF-8, backslashes turned into separators.
/// None for a unit sequence that is not UTF-16 (a lone surrogate), which no file system name can hold here.
std::optional<std::string> native_name(const std::u16string& units) {
  std::string name;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return std::nullopt;
    } else if (cp == u'\\') {
      cp = static_cast<char32_t>(kPathSeparator);
    }
    append_utf8(name, cp);
  }
  return name;
}

/// Whether the name stays below the target directory: no drive, no leading separator, and no empty,
/// "." or ".." folder. Both separators count on every system, so that a name means the same everywhere.
bool is_plain_relative_name(std::u16string_view name) {
  const auto is_letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == u':') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != u'\\' && name[i] != u'/') continue;
    const std::u16string_view part = name.substr(start, i - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    start = i + 1;
  }
  return true;
}

/// Reads the next name; an empty one is the end marker.
Expected<std::u16string> read_name(PayloadReader& reader) {
  std::u16string units;
  for (;;) {
    unsigned char pair[2];
    if (Status status = reader.read_exact(pair, 2); !status.ok()) return status;
    const auto unit = static_cast<char16_t>(pair[0] | (pair[1] << 8));
    if (unit == 0) return units;
    if (units.size() + 1 >= kNameCapacity) return Failure::fatal(kDecodeFailed);
    units += unit;
  }
}

/// Writes the record's data to a new file beside `path`, checking it against the stored CRC-32.
Expected<OutputFile> write_file(PayloadReader& reader, DirectoryCache& directories, const std::string& path,
                                std::uint64_t size, std::uint32_t stored_crc, bool is_program, unsigned char* chunk) {
  if (Status status = ensure_parent_directories(directories, path); !status.ok()) return status;
  Expected<OutputFile> file = OutputFile::create(path, is_program);
  if (!file.ok()) return file.failure();
  std::uint32_t crc = 0;
  while (size > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkSize));
    if (Status status = reader.read_exact(chunk, k); !status.ok()) return status;
    if (Status status = file.value().write(chunk, k); !status.ok()) return status;
    crc = crc32(chunk, k, crc);
    size -= k;
  }
  if (Status status = file.value().close(); !status.ok()) return status;
  // Data that does not match its record was damaged on the way; stored values are never 0.
  if ((crc == 0 ? 1 : crc) != stored_crc) return Failure::fatal(kDecodeFailed);
  return file;
}

/// What one run put on disk, taken back if the run fails: the files it put in place get back what
/// they replaced, and the folders it made go again where they stayed empty.
class Unpacking {
 public:
  DirectoryCache& directories() { return directories_; }
  void written(OutputFile file) { written_.push_back(std::move(file)); }
  /// Notes a folder that holds a record, for the clean-up of earlier runs' leftovers.
  void folder_of(const std::string& path) {
    if (const auto folder = parent_path(path)) folders_.insert(*folder);
  }

  /// Puts every new file in place, all or none.
  Status put_in_place() {
    for (std::size_t i = 0; i < written_.size(); ++i) {
      if (Status status = written_[i].put_in_place(); !status.ok()) {
        while (i-- > 0) written_[i].undo();
        return status;
      }
    }
    for (OutputFile& file : written_) file.keep();
    return Status::success();
  }

  /// Takes away what a failed run made: the temporary files of its records (their owners remove
  /// them) and the folders it created, the deepest first.
  void undo() {
    written_.clear();
    const auto& created = directories_.created();
    for (auto it = created.rbegin(); it != created.rend(); ++it) remove_empty_directory(*it);
  }

  /// The temporary files that earlier runs, killed while they unpacked, left in the records' folders.
  void remove_leftovers() const {
    for (const std::string& folder : folders_) remove_stale_temporary_files(folder);
  }

 private:
  DirectoryCache directories_;
  std::vector<OutputFile> written_;
  std::set<std::string> folders_;
};

/// Reads every record, writing the files that differ under temporary names; returns the program path.
Expected<std::string> unpack_records(PayloadReader& reader, const std::string& target_directory, Unpacking& run) {
  auto chunk = std::make_unique<unsigned char[]>(kChunkSize);
  std::string program_path;
  for (;;) {
    Expected<std::u16string> units = read_name(reader);
    if (!units.ok()) return units.failure();
    if (units.value().empty()) break;
    if (!is_plain_relative_name(units.value())) return Failure::fatal(kInvalidName);
    const auto name = native_name(units.value());
    if (!name) return Failure::fatal(kDecodeFailed);
    std::string path = target_directory + kPathSeparator + *name;
    if (path.size() + 1 > kPathCapacity) return Failure::abnormal();
    const bool is_program = program_path.empty();
    if (is_program) program_path = path;
    run.folder_of(path);

    unsigned char fields[12];
    if (Status status = reader.read_exact(fields, sizeof fields); !status.ok()) return status;
    const auto size = little_endian<std::uint64_t>(fields);
    const auto stored_crc = little_endian<std::uint32_t>(fields + 8);

    // 0 stands for "no usable file": a record stored with 0 is never skipped, and its data then fails the check.
    const std::uint32_t crc_on_disk = existing_file_crc32(path);
    if (crc_on_disk != 0 && crc_on_disk == stored_crc) {
      if (is_program) make_executable(path);
      if (Status status = reader.skip_bytes(size); !status.ok()) return status;
      continue;
    }
    Expected<OutputFile> file =
        write_file(reader, run.directories(), path, size, stored_crc, is_program, chunk.get());
    if (!file.ok()) return file.failure();
    run.written(std::move(file.value()));
  }
  if (Status status = reader.finish(); !status.ok()) return status;
  return program_path;
}

}  // namespace

Expected<std::string> unpack_payload(std::span<const unsigned char> payload, const std::string& target_directory) {
  if (payload.size() < 3 || std::memcmp(payload.data(), "QZY", 3) != 0) {
    return Failure::fatal("Error, couldn't find attached data header.");
  }
  Expected<std::unique_ptr<PayloadReader>> created = PayloadReader::create(payload.subspan(3));
  if (!created.ok()) return created.failure();
  // New files wait under temporary names until the whole frame has proved sound, so that a damaged
  // payload, even one whose damage shows only in a later name, puts nothing in place.
  Unpacking run;
  Expected<std::string> program_path = unpack_records(*created.value(), target_directory, run);
  if (program_path.ok()) {
    if (Status status = run.put_in_place(); !status.ok()) program_path = status.failure();
  }
  if (!program_path.ok()) run.undo();
  run.remove_leftovers();
  return program_path;
}

}  // namespace keyspark::launcher
