// The launcher's Windows side in one process: path specs with the shell's folders, environment
// variables, files on disk, folders and the system's error texts.
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "base/utf16-win32.h"
#include "constants.h"
#include "crc32.h"
#include "directory.h"
#include "environment.h"
#include "file_io.h"
#include "path_spec.h"
#include "platform.h"
#include "report.h"
#include "test_data.h"
#include "test_files.h"

namespace keyspark::launcher {
namespace {

namespace fs = std::filesystem;

std::string variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? from_utf16(std::wstring_view(buffer, n)) : std::string();
}

std::string without_trailing_backslashes(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::string expand_ok(std::string_view spec, std::size_t capacity = kPathCapacity) {
  std::string out;
  const Status status = expand_path_spec(out, spec, capacity);
  EXPECT_TRUE(status.ok()) << spec << ": " << (status.ok() ? "" : status.failure().report);
  return out;
}

TEST(PathSpecOnWindows, ExpandsEveryTokenWhateverItsCase) {
  testing::TemporaryUserFolders folders;
  wchar_t module[MAX_PATH];
  const std::string program = from_utf16(std::wstring_view(module, GetModuleFileNameW(nullptr, module, MAX_PATH)));
  ASSERT_TRUE(program.ends_with(".exe"));
  struct Case {
    std::string spec;
    std::string expected;
  } cases[] = {
      {"{CACHE_DIR}\\Keyspark\\1.7.5", folders.cache() + "\\Keyspark\\1.7.5"},
      {"{cache_dir}\\Keyspark\\1.7.5", folders.cache() + "\\Keyspark\\1.7.5"},
      {"{HOME}\\x", without_trailing_backslashes(variable(L"USERPROFILE")) + "\\x"},
      {"{TEMP}\\t", without_trailing_backslashes(from_utf16(fs::temp_directory_path().wstring())) + "\\t"},
      {"{PROGRAM}", program},
      {"{PROGRAM_BASE}", program.substr(0, program.size() - 4)},
      {"{PROGRAM_DIR}", program.substr(0, program.rfind('\\'))},
      {"{PRODUCT}-{VERSION}-{FILE_VERSION}-{product_version}", "Keyspark-1.7.5-1.7.5-1.7.5"},
      {"{PID}", std::to_string(GetCurrentProcessId())},
      {"abc{TEMP", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_ok(c.spec), c.expected) << c.spec;
  EXPECT_EQ(std::string(kTargetSpec), "{CACHE_DIR}\\Keyspark\\1.7.5");
}

TEST(PathSpecOnWindows, FreshPerRunValuesAreStoredInTheProcessEnvironment) {
  testing::TemporaryUserFolders folders;
  const std::string time = expand_ok("{TIME}");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const auto ticks = static_cast<long long>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  EXPECT_LE(std::stoll(time), ticks);
  EXPECT_GT(std::stoll(time), ticks - 36000000000LL) << "the system time in 100 ns units, not an hour off";
  EXPECT_EQ(variable(L"ZEPHIX_ONEFILE_START"), time);
  const std::string random = expand_ok("{RANDOM}");
  EXPECT_EQ(random.size(), 11u);
  EXPECT_EQ(variable(L"ZEPHIX_ONEFILE_RANDOM"), random);
}

TEST(EnvironmentOnWindows, ReadsAndWritesTheProcessEnvironmentInUtf16) {
  const wchar_t* name = L"KEYSPARK_TEST_VARIABLE";
  SetEnvironmentVariableW(name, L"");
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE"), std::nullopt) << "empty counts as unset";
  set_env_var("KEYSPARK_TEST_VARIABLE", "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5");
  EXPECT_EQ(variable(name), "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5");
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE"), "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5");
  set_env_var("KEYSPARK_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // The longest value Windows keeps, 32767 units with its NUL, is read whole.
  SetEnvironmentVariableW(name, std::wstring(32766, L'v').c_str());
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE").value_or("").size(), 32766u);
  SetEnvironmentVariableW(name, nullptr);
}

TEST(ExistingFileCrc32OnWindows, IsTheStoredFormOfTheContentOrZeroWithoutAUsableFile) {
  testing::TemporaryFolder folder;
  const std::string dir = folder.path();
  const auto data = pack::random_bytes(300000, 99);
  testing::write_bytes(dir + "\\data", data);
  testing::write_bytes(dir + "\\crc-zero", pack::with_crc32_zero(data));
  testing::write_text(dir + "\\empty", "");
  testing::write_text(dir + "\\locked", "locked away");
  fs::create_directories(fs::path(to_utf16(dir + "\\folder")));
  // Opened with no sharing at all: nobody else can read it.
  const HANDLE locked = CreateFileW(to_utf16(dir + "\\locked").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  struct Case {
    std::string name;
    std::uint32_t crc;
  } cases[] = {
      {"data", static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())))},
      {"crc-zero", 1},
      {"empty", 0},
      {"missing", 0},
      {"missing-folder\\file", 0},
      {"folder", 0},
      {"locked", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(existing_file_crc32(dir + "\\" + c.name), c.crc) << c.name;
  CloseHandle(locked);
}

TEST(OutputFileOnWindows, IsWrittenBesideItsNameAndTakesItOnlyWhenPutInPlace) {
  testing::TemporaryFolder folder;
  const std::string path = folder.path() + "\\file";
  testing::write_text(path, "old");
  auto file = OutputFile::create(path, true);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().temporary_path().rfind(path + ".tmp" + std::to_string(GetCurrentProcessId()) + ".", 0), 0u)
      << file.value().temporary_path();
  ASSERT_TRUE(file.value().write("new", 3).ok());
  ASSERT_TRUE(file.value().close().ok());
  EXPECT_EQ(testing::read_text(path), "old");
  ASSERT_TRUE(file.value().put_in_place().ok());
  EXPECT_EQ(testing::read_text(path), "new");
  // Until kept, it can be taken back: the old file returns.
  file.value().undo();
  EXPECT_EQ(testing::files_below(folder.path()), (std::map<std::string, std::string>{{"file", "old"}}));

  auto again = OutputFile::create(path, true);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.value().write("new", 3).ok());
  ASSERT_TRUE(again.value().close().ok());
  ASSERT_TRUE(again.value().put_in_place().ok());
  again.value().keep();
  EXPECT_EQ(testing::files_below(folder.path()), (std::map<std::string, std::string>{{"file", "new"}}));
}

TEST(OutputFileOnWindows, AFileInUseIsLeftAloneWhenItHoldsTheSameContentAndReportedOtherwise) {
  testing::TemporaryFolder folder;
  const std::string path = folder.path() + "\\Keyspark.exe";
  struct Case {
    std::string name;
    std::string in_use;  ///< the content of the file that a running program holds open
    bool ok;
  } cases[] = {{"the same content", "program", true}, {"other content", "older program", false}};
  for (const auto& c : cases) {
    testing::write_text(path, c.in_use);
    // As a running program's image is held: readable, never deleted or renamed over.
    const HANDLE held = CreateFileW(to_utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Status placed;
    {
      auto file = OutputFile::create(path, true);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file.value().write("program", 7).ok());
      ASSERT_TRUE(file.value().close().ok());
      placed = file.value().put_in_place();
      if (placed.ok()) file.value().keep();
    }
    CloseHandle(held);
    EXPECT_EQ(placed.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(placed.failure(), Failure::open_for_writing(path)) << c.name;
    }
    EXPECT_EQ(testing::files_below(folder.path()),
              (std::map<std::string, std::string>{{"Keyspark.exe", c.in_use}}))
        << c.name << ": nothing left beside it";
  }
}

TEST(DirectoriesOnWindows, PathsCutAtBackslashesAndABareDriveIsNeverCreated) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  } cases[] = {{"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:"}, {"C:", std::nullopt}, {"\\x", std::nullopt}, {"a\\b", "a"}};
  for (const auto& c : cases) EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  DirectoryCache cache;
  const auto made = ensure_directory(cache, "C:");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made.value());
}

TEST(DirectoriesOnWindows, MissingParentsAreCreated) {
  testing::TemporaryUserFolders folders;
  DirectoryCache cache;
  const std::string file = folders.cache() + "\\Keyspark\\1.7.5\\lib\\tcl8.6\\encoding\\cp1252.enc";
  ASSERT_TRUE(ensure_parent_directories(cache, file).ok());
  EXPECT_TRUE(is_directory(folders.cache() + "\\Keyspark\\1.7.5\\lib\\tcl8.6\\encoding"));
  EXPECT_FALSE(testing::exists(file));
}

TEST(SystemErrorReportOnWindows, UsesTheSystemsTextOnOneLine) {
  const std::string report = Failure::system("Error, couldn't launch child", ERROR_FILE_NOT_FOUND).report;
  const std::string start = "Error, couldn't launch child ([Error 2] ";
  EXPECT_EQ(report.substr(0, start.size()), start);
  EXPECT_GT(report.size(), start.size() + 2) << "the system's text is there";
  EXPECT_TRUE(report.ends_with(")\n")) << report;
  EXPECT_EQ(report.find('\r'), std::string::npos) << report;
  EXPECT_EQ(report.find('\n'), report.size() - 1) << report;
}

TEST(ReportersOnWindows, EndTheLauncherWithCode2) {
  EXPECT_EXIT(fatal_error("Error, couldn't allocate memory."), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace keyspark::launcher
