// What the unpack tests share: files, payloads made of them, and a temporary user's target folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "payload_writer.h"
#include "test_data.h"
#include "test_files.h"
#include "unpack.h"

namespace keyspark::launcher::unpack_testing {

using testing::backdate;
using testing::files_below;
using testing::modification_time;
using testing::read_bytes;

inline constexpr const char* kDecodeFailed = "Error, couldn't decode attached data.";
inline constexpr const char* kInvalidName = "Error, attached data holds an invalid file name.";

struct File {
  std::string name;  ///< with '/' separators, as on disk below the target
  std::vector<unsigned char> data;
};

inline std::vector<unsigned char> text(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string as_string(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::u16string units(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

/// The files as `files_below` lists them after a faithful unpack.
inline std::map<std::string, std::string> listing_of(const std::vector<File>& files) {
  std::map<std::string, std::string> listing;
  for (const auto& file : files) listing[file.name] = as_string(file.data);
  return listing;
}

inline std::vector<unsigned char> payload_of(const std::vector<File>& files) {
  pack::PayloadWriter writer(1);
  for (const auto& file : files) EXPECT_EQ(writer.add(file.name, file.data), std::nullopt);
  EXPECT_EQ(writer.finish(), std::nullopt);
  return writer.payload();
}

/// An archive built record by record, for payloads the packer would never write.
inline std::vector<unsigned char> archive_of(const std::vector<File>& files, bool end_marker = true) {
  std::vector<unsigned char> archive;
  for (const auto& file : files) {
    std::u16string name;
    EXPECT_EQ(pack::archive_name(file.name, name), std::nullopt);
    pack::append_record(archive, name, file.data);
  }
  if (end_marker) archive.insert(archive.end(), {0, 0});
  return archive;
}

/// A temporary home and cache; the target folder does not exist yet.
class UnpackTest : public ::testing::Test {
 protected:
  std::string target() const { return folders_.target(); }
  std::string path(const std::string& name) const { return testing::native(target() + "/" + name); }

  std::string unpack_ok(std::span<const unsigned char> payload) {
    auto result = unpack_payload(payload, target());
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.failure().report);
    return result.ok() ? result.value() : "";
  }
  Failure unpack_failure(std::span<const unsigned char> payload) {
    auto result = unpack_payload(payload, target());
    EXPECT_FALSE(result.ok());
    return result.ok() ? Failure{} : result.failure();
  }

  testing::TemporaryUserFolders folders_;
  const std::vector<File> files_ = {
      {"keyspark", text("#!/bin/sh\nexit 0\n")},
      {"README.txt", text("read me\n")},
      {"tcl/tzdata/Atlantic/Madeira", text("TZif")},
      {"big.bin", pack::random_bytes(300000, 1)},
      {"crc-zero.bin", pack::with_crc32_zero(text("abc"))},
  };
};

}  // namespace keyspark::launcher::unpack_testing
