#include "unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "payload_writer.h"
#include "test_data.h"
#include "test_files.h"

namespace keyspark {
namespace {

using testing::backdate;
using testing::modification_time;
using testing::read_bytes;

struct File {
  std::string name;  ///< with '/' separators, as on disk below the target
  std::vector<unsigned char> data;
};

std::vector<unsigned char> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> payload_of(const std::vector<File>& files) {
  pack::PayloadWriter writer(1);
  for (const auto& file : files) EXPECT_EQ(writer.add(file.name, file.data), std::nullopt);
  EXPECT_EQ(writer.finish(), std::nullopt);
  return writer.payload();
}

/// An archive built record by record, for payloads the packer would never write.
std::vector<unsigned char> archive_of(const std::vector<File>& files, bool end_marker = true) {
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
  std::string path(const std::string& name) const { return target() + "/" + name; }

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

TEST_F(UnpackTest, FirstRunCreatesTheTargetWithItsParentsAndEveryFile) {
  std::vector<File> files = files_;
  files.push_back({"lib/empty.dat", {}});
  ASSERT_FALSE(testing::exists(folders_.cache()));
  EXPECT_EQ(unpack_ok(payload_of(files)), path("keyspark"));
  for (const auto& file : files) EXPECT_EQ(read_bytes(path(file.name)), file.data) << file.name;
  EXPECT_EQ(access(path("keyspark").c_str(), X_OK), 0) << "the program can be started";
  EXPECT_NE(access(path("README.txt").c_str(), X_OK), 0);
}

TEST_F(UnpackTest, SecondRunWritesNoFileAndStillNamesTheProgram) {
  const auto payload = payload_of(files_);
  unpack_ok(payload);
  for (const auto& file : files_) backdate(path(file.name));
  const auto backdated = modification_time(path("keyspark"));
  EXPECT_EQ(unpack_ok(payload), path("keyspark"));
  for (const auto& file : files_) EXPECT_EQ(modification_time(path(file.name)), backdated) << file.name;
}

TEST_F(UnpackTest, ChangedFilesAreRewrittenWholeAndOnlyThey) {
  const auto payload = payload_of(files_);
  struct Change {
    std::string name;
    std::vector<unsigned char> content;
  } changes[] = {
      {"big.bin", [&] { auto d = files_[3].data; d[150000] ^= 1; return d; }()},  // one byte differs
      {"README.txt", text("read me\nand more that the record does not have\n")},
      {"tcl/tzdata/Atlantic/Madeira", {}},  // an existing empty file never matches
  };
  unpack_ok(payload);
  for (const auto& file : files_) backdate(path(file.name));
  const auto backdated = modification_time(path("keyspark"));
  for (const auto& change : changes) {
    testing::write_bytes(path(change.name), change.content);
    backdate(path(change.name));
  }
  unpack_ok(payload);
  for (const auto& file : files_) {
    EXPECT_EQ(read_bytes(path(file.name)), file.data) << file.name;
    const bool changed = std::any_of(std::begin(changes), std::end(changes),
                                     [&](const Change& c) { return c.name == file.name; });
    EXPECT_EQ(modification_time(path(file.name)) != backdated, changed) << file.name;
  }
}

TEST_F(UnpackTest, ARecordEndingOnAWindowBoundaryIsFollowedCorrectly) {
  // Record "a" takes 4 name bytes and 12 bytes of size and CRC before its data.
  constexpr std::size_t kWindow = 131072;
  for (const std::size_t size : {kWindow - 17, kWindow - 16, kWindow - 15, 2 * kWindow - 16}) {
    const std::vector<File> files = {{"a", pack::random_bytes(size, static_cast<std::uint32_t>(size))},
                                     {"b", text("after the boundary")}};
    unpack_ok(payload_of(files));
    EXPECT_EQ(read_bytes(path("a")), files[0].data) << size;
    EXPECT_EQ(read_bytes(path("b")), files[1].data) << size;
  }
}

TEST_F(UnpackTest, AFirstRecordInAFolderIsTheProgram) {
  EXPECT_EQ(unpack_ok(payload_of({{"bin/keyspark", text("p")}, {"x", text("x")}})), path("bin/keyspark"));
}

TEST_F(UnpackTest, ARecordStoredWithCrcZeroIsWrittenNotSkipped) {
  auto archive = archive_of({{"p", text("p")}, {"zero-crc", text("data")}});
  const std::size_t crc_at = 4 + 8 + 1 + 4 + 2 * 9 + 8;  // record "p", then name and size of the second
  std::memset(archive.data() + crc_at, 0, 4);
  unpack_ok(pack::payload_of_archive(archive));
  EXPECT_EQ(read_bytes(path("zero-crc")), text("data"));
}

TEST_F(UnpackTest, ABadHeaderIsReportedOnStandardOutputWithExitCode2) {
  const auto good = payload_of(files_);
  std::vector<unsigned char> wrong_magic = good;
  wrong_magic[2] = 'X';
  for (const auto& payload : {std::vector<unsigned char>{}, text("QZ"), wrong_magic}) {
    const Failure failure = unpack_failure(payload);
    EXPECT_EQ(failure.report, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(failure.stream, Failure::Stream::output);
    EXPECT_EQ(failure.ending, Failure::Ending::exit_code_2);
  }
  EXPECT_FALSE(testing::exists(folders_.cache()));
}

TEST_F(UnpackTest, AnArchiveThatEndsEarlyStopsWithTheDecodeReportAndKeepsWhatWasWritten) {
  const auto good = payload_of(files_);
  const std::vector<unsigned char> cut(good.begin(), good.end() - 40);
  const auto no_end_marker = pack::payload_of_archive(archive_of({{"p", text("p")}, {"q", text("q")}}, false));
  for (const auto& payload : {cut, no_end_marker}) {
    EXPECT_EQ(unpack_failure(payload), Failure::fatal("Error, couldn't decode attached data."));
  }
  EXPECT_EQ(read_bytes(path("keyspark")), files_[0].data);
  EXPECT_EQ(read_bytes(path("q")), text("q"));
}

TEST_F(UnpackTest, NamesNoFileCanHoldAreDecodeFailures) {
  std::vector<unsigned char> long_name;
  pack::append_record(long_name, std::u16string(1024, u'n'), text("x"));
  std::vector<unsigned char> lone_surrogate;
  pack::append_record(lone_surrogate, u"a\xD800", text("x"));
  for (auto archive : {long_name, lone_surrogate}) {
    archive.insert(archive.end(), {0, 0});
    EXPECT_EQ(unpack_failure(pack::payload_of_archive(archive)),
              Failure::fatal("Error, couldn't decode attached data."));
  }
}

TEST_F(UnpackTest, AFullPathBeyond4095UnitsEndsAbnormally) {
  std::vector<unsigned char> archive;
  pack::append_record(archive, std::u16string(1000, u'n'), text("x"));
  archive.insert(archive.end(), {0, 0});
  // 1 + 3094 + 1 + 1000 units: one more than 4095.
  auto result = unpack_payload(pack::payload_of_archive(archive), "/" + std::string(3094, 't'));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure(), Failure::abnormal());
}

TEST_F(UnpackTest, AFileThatCannotBeCreatedIsReportedWithItsFullPath) {
  std::filesystem::create_directories(path("README.txt"));  // a folder where the file belongs
  const Failure failure = unpack_failure(payload_of(files_));
  EXPECT_EQ(failure.report, "Error, failed to open '" + path("README.txt") + "' for writing.\n");
  EXPECT_EQ(failure.stream, Failure::Stream::error);
  EXPECT_EQ(failure.ending, Failure::Ending::exit_code_2);
}

TEST_F(UnpackTest, AFifoInPlaceOfAFileFailsInsteadOfHanging) {
  std::filesystem::create_directories(target());
  ASSERT_EQ(mkfifo(path("README.txt").c_str(), 0600), 0);  // nobody will ever read it
  const Failure failure = unpack_failure(payload_of(files_));
  EXPECT_EQ(failure.report, "Error, failed to open '" + path("README.txt") + "' for writing.\n");
  EXPECT_EQ(failure.ending, Failure::Ending::exit_code_2);
}

TEST_F(UnpackTest, AFailedWriteIsReportedWithTheSystemsError) {
  std::filesystem::create_directories(target());
  ASSERT_EQ(symlink("/dev/full", path("README.txt").c_str()), 0);  // every write: no space left
  const Failure failure = unpack_failure(payload_of(files_));
  EXPECT_EQ(failure.report, std::string("Error, couldn't unpack file to target path. ([Error 28] ") +
                                std::strerror(ENOSPC) + ")\n");
  EXPECT_EQ(failure.stream, Failure::Stream::error);
  EXPECT_EQ(failure.ending, Failure::Ending::exit_code_2);
}

}  // namespace
}  // namespace keyspark
