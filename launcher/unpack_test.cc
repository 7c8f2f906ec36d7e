#include "unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "file_io.h"
#include "test_process.h"
#include "unpack_test_support.h"

namespace keyspark::launcher::unpack_testing {
namespace {

TEST_F(UnpackTest, FirstRunCreatesTheTargetWithItsParentsAndEveryFile) {
  std::vector<File> files = files_;
  files.push_back({"lib/empty.dat", {}});
  ASSERT_FALSE(testing::exists(testing::native(folders_.cache() + "/Keyspark")));
  EXPECT_EQ(unpack_ok(payload_of(files)), path("keyspark"));
  for (const auto& file : files) EXPECT_EQ(read_bytes(path(file.name)), file.data) << file.name;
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

TEST_F(UnpackTest, ARecordWhoseDataDoesNotMatchItsCrcIsRefusedAndNotPutInPlace) {
  const std::vector<File> files = {{"p", text("p")}, {"second", text("data")}};
  const std::size_t first_crc_at = 2 * 2 + 8;                       // after name "p" and its size
  const std::size_t second_crc_at = first_crc_at + 4 + 1 + 2 * 7 + 8;  // record "p", then name and size
  struct Case {
    std::string name;
    std::size_t crc_at;
    std::uint32_t crc;  ///< stored in place of the right one
  } cases[] = {
      {"the program's crc is off by one bit", first_crc_at, pack::stored_crc(text("p")) ^ 0x100},
      {"a runtime file's crc is off by one bit", second_crc_at, pack::stored_crc(text("data")) ^ 1},
      {"a crc of 0, which no data has", second_crc_at, 0},
  };
  for (const auto& c : cases) {
    auto archive = archive_of(files);
    for (int i = 0; i < 4; ++i) archive[c.crc_at + i] = static_cast<unsigned char>(c.crc >> (8 * i));
    std::filesystem::remove_all(folders_.cache());
    EXPECT_EQ(unpack_failure(pack::payload_of_archive(archive)), Failure::fatal(kDecodeFailed)) << c.name;
    EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{})) << c.name;
  }
}

TEST_F(UnpackTest, AFlippedBitInANameIsRefusedWhetherOrNotTheFrameStillClaimsItsChecksum) {
  // Incompressible data keeps the archive bytes verbatim in the frame, so a flip can hit a name, which
  // no record CRC covers: only the frame's checksum tells, and a frame without one is not trusted.
  const std::vector<File> files = {{"keyspark", pack::random_bytes(300, 5)},
                                   {"doc/chart.txt", pack::random_bytes(200, 6)},
                                   {"README.txt", pack::random_bytes(60, 7)}};
  const auto packed = payload_of(files);
  // The same payload with its checksum taken off: the descriptor's flag (RFC 8878) and the last 4 bytes.
  auto unchecked = std::vector<unsigned char>(packed.begin(), packed.end() - 4);
  unchecked[3 + 4] &= static_cast<unsigned char>(~0x04);
  EXPECT_EQ(unpack_failure(unchecked), Failure::fatal(kDecodeFailed)) << "even undamaged";
  EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{}));

  const auto name_at = [&](std::u16string_view name) {
    std::vector<unsigned char> bytes;
    for (const char16_t unit : name) bytes.insert(bytes.end(), {static_cast<unsigned char>(unit), 0});
    const auto at = std::search(packed.begin(), packed.end(), bytes.begin(), bytes.end());
    EXPECT_NE(at, packed.end()) << "the name is stored verbatim";
    return static_cast<std::size_t>(at - packed.begin());
  };
  struct Case {
    std::string name;
    std::size_t byte;
    unsigned char bit;
  } cases[] = {
      {"the program's 'k' becomes 'j'", name_at(u"keyspark"), 0x01},
      {"a folder's separator becomes ']'", name_at(u"doc\\chart.txt") + 2 * 3, 0x01},
      {"'.' becomes ','", name_at(u"README.txt") + 2 * 6, 0x02},
      {"'t' becomes U+8074", name_at(u"README.txt") + 2 * 9 + 1, 0x80},
  };
  const std::pair<std::string, const std::vector<unsigned char>*> frames[] = {{"as packed", &packed},
                                                                              {"without the checksum", &unchecked}};
  for (const auto& c : cases) {
    for (const auto& [frame, good] : frames) {
      const std::string name = c.name + ", " + frame;
      auto payload = *good;
      payload[c.byte] ^= c.bit;
      std::filesystem::remove_all(folders_.cache());
      EXPECT_EQ(unpack_failure(payload), Failure::fatal(kDecodeFailed)) << name;
      EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{})) << name;
    }
  }
  auto wrong_checksum = packed;
  wrong_checksum.back() ^= 1;
  EXPECT_EQ(unpack_failure(wrong_checksum), Failure::fatal(kDecodeFailed));
  EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{}));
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
  EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{}));
}

TEST_F(UnpackTest, AnArchiveThatEndsEarlyStopsWithTheDecodeReportAndPutsNothingInPlace) {
  const auto good = payload_of(files_);
  const std::vector<unsigned char> cut(good.begin(), good.end() - 40);
  const auto no_end_marker = pack::payload_of_archive(archive_of({{"p", text("p")}, {"q", text("q")}}, false));
  for (const auto& payload : {cut, no_end_marker}) {
    std::filesystem::remove_all(folders_.cache());
    EXPECT_EQ(unpack_failure(payload), Failure::fatal(kDecodeFailed));
    EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{}));
  }
}

TEST_F(UnpackTest, NamesNoFileCanHoldAreDecodeFailures) {
  std::vector<unsigned char> long_name;
  pack::append_record(long_name, std::u16string(1024, u'n'), text("x"));
  std::vector<unsigned char> lone_surrogate;
  pack::append_record(lone_surrogate, u"a\xD800", text("x"));
  for (auto archive : {long_name, lone_surrogate}) {
    archive.insert(archive.end(), {0, 0});
    EXPECT_EQ(unpack_failure(pack::payload_of_archive(archive)), Failure::fatal(kDecodeFailed));
  }
}

TEST_F(UnpackTest, NamesThatLeaveTheTargetOrAreNotPlainPathsAreRefusedBeforeAnythingIsWritten) {
  // The target's sibling: where a name with ".." or an absolute name would land.
  const std::string sibling = folders_.cache() + "/Keyspark/sibling";
  std::string sibling_backslashed = sibling;
  std::replace(sibling_backslashed.begin(), sibling_backslashed.end(), '/', '\\');
  const std::string names[] = {
      "..\\sibling\\x", "../sibling/x", "a\\..\\..\\sibling\\x", "a/../../sibling/x", "..",
      sibling + "/x",     sibling_backslashed + "\\x", "\\x",     "/x",
      "C:\\x",            "c:x",                 "a\\\\b",     "a//b", "a\\", "\\", ".\\x", "a\\.\\b", ".",
  };
  for (const auto& name : names) {
    for (const bool first : {true, false}) {
      std::vector<unsigned char> archive;
      if (!first) pack::append_record(archive, u"keyspark", text("program"));
      pack::append_record(archive, units(name), text("outside"));
      archive.insert(archive.end(), {0, 0});
      std::filesystem::remove_all(folders_.cache());
      std::filesystem::create_directories(sibling);
      EXPECT_EQ(unpack_failure(pack::payload_of_archive(archive)), Failure::fatal(kInvalidName)) << name;
      EXPECT_EQ(files_below(folders_.root()), (std::map<std::string, std::string>{})) << name;
    }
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

// Record "e" is a file, and "e\f" needs a folder of that name: every file has been written and
// checked when "e" cannot take its name, so the failure comes while the files are put in place.
TEST_F(UnpackTest, AFileThatCannotTakeItsNameLeavesNoneOfTheNewFilesAndPutsBackWhatTheyReplaced) {
  const std::vector<File> files = {{"keyspark", text("new program")},
                                   {"README.txt", text("new read me")},
                                   {"doc/chart.txt", text("new chart")},
                                   {"e", text("a file")},
                                   {"e/f", text("in a folder named like the file")}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;  ///< below the target, '/' separated
  } cases[] = {
      {"a first run", {}},
      {"a run over older files", {{"keyspark", "old program"}, {"README.txt", "old read me"}, {"other", "kept"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folders_.cache());
    for (const auto& [name, content] : c.before) {
      std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
      testing::write_text(path(name), content);
    }
    std::map<std::string, std::string> as_before;
    for (const auto& [name, content] : c.before) as_before["Keyspark/1.7.5/" + name] = content;
    EXPECT_EQ(unpack_failure(payload_of(files)), Failure::open_for_writing(path("e"))) << c.name;
    EXPECT_EQ(files_below(folders_.cache()), as_before) << c.name;
    EXPECT_FALSE(testing::exists(path("doc"))) << c.name << ": the folders the run made go too";
    EXPECT_FALSE(testing::exists(path("e"))) << c.name;
  }
}

TEST_F(UnpackTest, TemporaryFilesOfRunsThatAreGoneAreRemovedAndThoseOfRunningOnesKept) {
  // A process that has ended: its id names no running process any more.
  testing::ProcessSpec ended;
  ended.program = LAUNCHER_PROBE;
  ended.argv = {LAUNCHER_PROBE};
  testing::Process process(ended);
  const std::string gone = std::to_string(process.pid());
  ASSERT_TRUE(process.wait().exited);
  const std::string running = std::to_string(testing::current_process_id());
  const auto names_below = [](const std::string& folder) {
    std::set<std::string> names;
    for (const auto& [name, content] : files_below(folder)) names.insert(name);
    return names;
  };
  unpack_ok(payload_of(files_));
  const std::set<std::string> unpacked = names_below(target());

  const std::map<std::string, std::string> leftovers = {
      {"keyspark.tmp" + gone + ".0a1b2c3d", "half a program"},
      {"tcl/tzdata/Atlantic/Madeira.tmp" + gone + ".ffffffff", "TZ"},
      {"README.txt.tmp" + gone + ".DEADBEEF", "read"},
  };
  const std::map<std::string, std::string> others = {
      {"big.bin.tmp" + running + ".12345678", "a start of this version now unpacking"},
      {"notes.tmp", "a user's file"},
      {"README.txt.tmp" + gone + ".123", "not a name the launcher makes"},
      {"README.txt.tmp.12345678", "no process id"},
      {"README.txt.tmpx" + gone + ".12345678", "not a process id"},
      {"lib/x.tmp" + gone + ".12345678", "a folder no record is in"},
  };
  for (const auto* files : {&leftovers, &others}) {
    for (const auto& [name, content] : *files) {
      std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
      testing::write_text(path(name), content);
    }
  }
  std::filesystem::create_directories(path("doc.tmp" + gone + ".00000000"));  // a folder is never removed

  EXPECT_EQ(unpack_ok(payload_of(files_)), path("keyspark"));
  std::set<std::string> expected = unpacked;
  for (const auto& [name, content] : others) expected.insert(name);
  EXPECT_EQ(names_below(target()), expected);
  EXPECT_TRUE(std::filesystem::is_directory(path("doc.tmp" + gone + ".00000000")));
}

TEST(TemporaryFileNames, GiveTheirOwnersProcessId) {
  const std::pair<std::string, std::optional<long>> cases[] = {
      {"keyspark.tmp4242.0a1b2c3d", 4242},
      {"a.b.tmp1.ABCDEF01", 1},
      {"x.tmp2147483647.00000000", 2147483647L},
      {"keyspark.tmp.0a1b2c3d", std::nullopt},
      {"keyspark.tmp42.0a1b2c3", std::nullopt},
      {"keyspark.tmp42.0a1b2c3g", std::nullopt},
      {"keyspark.tmp42x0a1b2c3d", std::nullopt},
      {"keyspark.tnp42.0a1b2c3d", std::nullopt},
      {"keyspark.tmp12345678901.0a1b2c3d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(temporary_file_owner(name), owner) << name;
}

TEST_F(UnpackTest, ANameOfTheLongestLengthAFolderTakesIsWritten) {
  const std::vector<File> files = {{"keyspark", text("p")}, {"d/" + std::string(255, 'n'), text("long")}};
  unpack_ok(payload_of(files));
  EXPECT_EQ(files_below(target()), listing_of(files));
}

}  // namespace
}  // namespace keyspark::launcher::unpack_testing
