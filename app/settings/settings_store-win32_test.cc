// Windows only: where the settings go and how a save replaces a file other programs may hold.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "base/utf16-win32.h"
#include "settings/settings_store.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

HANDLE open_shared(const std::string& path, DWORD share) {
  return CreateFileW(to_utf16(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(SettingsPathWin32, AReadOnlyFileNextToTheProgramSendsThemToAppData) {
  TempDir root;
  fs::create_directories(root.path() / "program");
  const std::string beside = (root.path() / "program" / "Keyspark.json").string();
  write_file(beside, "{}");
  ScopedEnv app_data("APPDATA", (root.path() / "roaming").string());
  const std::string program = (root.path() / "program" / "Keyspark.exe").string();
  ASSERT_EQ(settings_path(program), beside);
  ASSERT_TRUE(SetFileAttributesW(to_utf16(beside).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(settings_path(program), (root.path() / "roaming" / "Keyspark" / "Keyspark.json").string());
  EXPECT_TRUE(fs::is_directory(root.path() / "roaming" / "Keyspark"));
  SetFileAttributesW(to_utf16(beside).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Windows compares file names without regard to case: a program in the unpack tree, however its
// path is spelled, keeps no settings there.
TEST(SettingsPathWin32, TheUnpackTreeIsKnownWhateverTheCaseOfItsPath) {
  TempDir root;
  const fs::path unpacked = root.path() / "Local" / "Keyspark" / "1.7.5";
  fs::create_directories(unpacked);
  ScopedEnv app_data("APPDATA", (root.path() / "roaming").string());
  std::string upper = (unpacked / "Keyspark.exe").string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ProgramPlace place{upper, upper, (root.path() / "local" / "keyspark").string(), std::nullopt};
  EXPECT_EQ(settings_path(place), (root.path() / "roaming" / "Keyspark" / "Keyspark.json").string());
  EXPECT_FALSE(fs::exists(unpacked / "Keyspark.json"));
}

TEST(SaveSettingsWin32, AFileAnotherProgramLocksStaysAsItWasAndTheErrorSaysWhy) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "{\"lpm\": 80}");
  // Held without delete sharing, as an editor may: the file cannot be replaced meanwhile.
  const HANDLE holder = open_shared(path, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::string err = save_settings(path, SettingsRecord()).error();
  CloseHandle(holder);
  ASSERT_GT(err.size(), path.size() + 2) << err;
  EXPECT_EQ(err.substr(0, path.size() + 2), path + ": ");
  EXPECT_EQ(read_file(path), "{\"lpm\": 80}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // The next save, once the file is free, goes through, with Windows line ends.
  EXPECT_EQ(save_settings(path, SettingsRecord()).error(), "");
  EXPECT_EQ(read_file(path), SettingsRecord().file_text());
  EXPECT_NE(read_file(path).find("\r\n"), std::string::npos);
}

// A copy that hangs during its save keeps its turn: this copy's save gives up after a while with the
// reason, instead of hanging its window, and goes through once the turn is free.
TEST(SaveSettingsWin32, ATurnAnotherCopyKeepsMakesTheSaveGiveUpAndSayWhy) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "{\"lpm\": 80}");
  const HANDLE turn = CreateFileW(to_utf16(path + ".tmp.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(turn, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(turn, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  const std::string err = save_settings(path, SettingsRecord()).error();
  UnlockFileEx(turn, 0, 1, 0, &at);
  CloseHandle(turn);
  EXPECT_EQ(err, path + ": " + system_message(ERROR_LOCK_VIOLATION));
  EXPECT_EQ(read_file(path), "{\"lpm\": 80}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(save_settings(path, SettingsRecord()).error(), "");
  EXPECT_EQ(read_file(path), SettingsRecord().file_text());
}

TEST(SaveSettingsWin32, AMissingFolderGivesTheSystemsReason) {
  TempDir dir;
  const std::string path = dir.file("gone\\Keyspark.json");
  const std::string err = save_settings(path, SettingsRecord()).error();
  EXPECT_EQ(err, path + ": " + system_message(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace keyspark
