// Unpacking on POSIX systems: permissions, links, FIFOs, file size limits and alarms.
#include "unpack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "unpack_test_support.h"

namespace keyspark::launcher::unpack_testing {
namespace {

TEST_F(UnpackTest, TheProgramIsUnpackedExecutableAndTheOtherFilesAreNot) {
  unpack_ok(payload_of(files_));
  EXPECT_EQ(access(path("keyspark").c_str(), X_OK), 0) << "the program can be started";
  EXPECT_NE(access(path("README.txt").c_str(), X_OK), 0);
}

TEST_F(UnpackTest, EveryFlippedBitUnpacksTheOriginalFilesOrIsRefusedLeavingNoOtherContent) {
  constexpr std::uint32_t kSeed = 7411;
  constexpr int kFlips = 1500;
  constexpr unsigned kHangLimitSeconds = 100;
  std::printf("seed %u\n", kSeed);
  std::string chart;
  for (int c = 'A'; c <= 'Z'; ++c) {
    chart += std::string(1, static_cast<char>(c)) + " " + std::string(c % 7 + 1, '-') + "\n";
  }
  const std::vector<File> files = {
      {"keyspark", text("#!/bin/sh\nexit 0\n")}, {"README.txt", text("read me\n")},
      {"doc/chart.txt", text(chart)},           {"lib/empty.dat", {}},
      {"data.bin", pack::random_bytes(500, kSeed)},
  };
  const auto original = listing_of(files);
  const auto good = payload_of(files);
  std::mt19937 generator(kSeed);
  std::uniform_int_distribution<std::size_t> bits(0, 8 * good.size() - 1);
  const std::string prefix = "Keyspark/1.7.5/";
  std::map<std::string, std::string> unpacked_listing;
  for (const auto& [name, content] : original) unpacked_listing[prefix + name] = content;
  int unpacked = 0;
  // A flip that made the unpack hang ends the whole test binary here instead of stalling the run.
  struct HangLimit {
    HangLimit() { alarm(kHangLimitSeconds); }
    ~HangLimit() { alarm(0); }
  } hang_limit;
  for (int i = 0; i < kFlips; ++i) {
    const std::size_t bit = bits(generator);
    auto payload = good;
    payload[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    std::filesystem::remove_all(folders_.cache());
    const auto result = unpack_payload(payload, target());
    const auto listing = files_below(folders_.cache());
    if (result.ok()) {
      ++unpacked;
      ASSERT_EQ(result.value(), path("keyspark")) << "bit " << bit;
      ASSERT_EQ(listing, unpacked_listing) << "bit " << bit << " unpacked other files";
      continue;
    }
    ASSERT_EQ(result.failure().report.rfind("Error, ", 0), 0u) << "bit " << bit << ": " << result.failure().report;
    ASSERT_EQ(result.failure().ending, Failure::Ending::exit_code_2) << "bit " << bit;
    for (const auto& [name, content] : listing) {
      const auto kept = name.rfind(prefix, 0) == 0 ? original.find(name.substr(prefix.size())) : original.end();
      ASSERT_TRUE(kept != original.end() && kept->second == content)
          << "bit " << bit << " was refused but left '" << name << "' behind";
    }
  }
  std::printf("%d of %d flips unpacked the original files, the others were refused\n", unpacked, kFlips);
}

TEST_F(UnpackTest, WhateverSitsAtAFilesNameIsReplacedNeverFollowedOrWrittenThrough) {
  const std::string outside = folders_.root() + "/outside";
  struct Case {
    std::string name;
    std::string link_to;  ///< empty: a FIFO that nobody will ever read
    std::optional<std::string> outside_content;
  } cases[] = {
      {"a FIFO", "", std::nullopt},
      {"a link to an outside file with the record's content", outside, "read me\n"},
      {"a link to an outside file with other content", outside, "keep me\n"},
      {"a link to a missing outside file", outside, std::nullopt},
      {"a link to a device", "/dev/null", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folders_.cache());
    std::filesystem::remove(outside);
    if (c.outside_content) testing::write_text(outside, *c.outside_content);
    std::filesystem::create_directories(target());
    if (c.link_to.empty()) {
      ASSERT_EQ(mkfifo(path("README.txt").c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(c.link_to.c_str(), path("README.txt").c_str()), 0);
    }
    unpack_ok(payload_of(files_));
    EXPECT_EQ(files_below(target()), listing_of(files_)) << c.name;
    if (c.outside_content) {
      EXPECT_EQ(testing::read_text(outside), *c.outside_content) << c.name;
    } else {
      EXPECT_FALSE(testing::exists(outside)) << c.name;
    }
  }
}

TEST_F(UnpackTest, AFailedWriteIsReportedWithTheSystemsErrorAndLeavesNoFileBehind) {
  // Files may grow to 100000 bytes only: writing the 300000 bytes of "big.bin" fails half-way.
  struct sigaction ignore {}, saved_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
  rlimit saved_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit limit = saved_limit;
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto result = unpack_payload(payload_of(files_), target());
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  sigaction(SIGXFSZ, &saved_action, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().report, std::string("Error, couldn't unpack file to target path. ([Error 27] ") +
                                         std::strerror(EFBIG) + ")\n");
  EXPECT_EQ(result.failure().stream, Failure::Stream::error);
  EXPECT_EQ(result.failure().ending, Failure::Ending::exit_code_2);
  EXPECT_EQ(files_below(folders_.cache()), (std::map<std::string, std::string>{}));
}


}  // namespace
}  // namespace keyspark::launcher::unpack_testing
