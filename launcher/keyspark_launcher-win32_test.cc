// The built Keyspark.exe as Windows sees it: version block, icon group and manifest; and the program
// it carries, telling an operator without a console why it cannot start.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/utf16-win32.h"
#include "test_files.h"
#include "test_process.h"

namespace keyspark::launcher {
namespace {

/// One string of the version block's US English, Unicode table.
std::string version_string(const std::vector<unsigned char>& block, const std::wstring& name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &size) || size == 0) return "(missing)";
  return from_utf16(static_cast<const wchar_t*>(value));
}

TEST(KeysparkExe, CarriesItsVersionBlockIconGroupAndManifest) {
  const std::wstring launcher = to_utf16(KEYSPARK_LAUNCHER);
  const DWORD size = GetFileVersionInfoSizeW(launcher.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(launcher.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 7u);
  EXPECT_EQ(fixed->dwFileVersionLS, 5u << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 7u);
  EXPECT_EQ(fixed->dwProductVersionLS, 5u << 16);
  const std::pair<const wchar_t*, const char*> strings[] = {
      {L"FileVersion", "1.7.5.0"},      {L"ProductVersion", "1.7.5.0"},
      {L"ProductName", "Keyspark"},     {L"FileDescription", "Keyspark - Morse transmitter"},
      {L"InternalName", "Keyspark"},    {L"OriginalFilename", "Keyspark.exe"},
  };
  for (const auto& [name, value] : strings) EXPECT_EQ(version_string(block, name), value) << from_utf16(name);

  const HMODULE module = LoadLibraryExW(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  const HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr) << "the program icon";
  // GRPICONDIR: reserved, type, count, then one entry per image.
  const auto* directory = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory[1], 1) << "an icon, not a cursor";
  EXPECT_EQ(directory[2], 9) << "images in the group";
  const HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                         SizeofResource(module, manifest));
  for (const char* part : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  FreeLibrary(module);
}

// Started from the desktop, the program has no console: a start that fails (here a damaged script
// library, found where the launcher unpacks it) is shown in a message box, which a test reads from
// the file that stands in for the screen. With a reader on standard error the text goes there alone.
TEST(KeysparkProgram, ShowsWhyItCannotStartInAMessageBoxWhenNoStreamReachesAnybody) {
  testing::TemporaryFolder folder;
  namespace fs = std::filesystem;
  const fs::path here = fs::path(to_utf16(folder.path()));
  fs::copy_file(fs::path(to_utf16(KEYSPARK_PROGRAM)), here / L"Keyspark.exe");
  for (const wchar_t* dll : {L"tcl86.dll", L"tk86.dll", L"zlib1.dll"}) {
    fs::copy_file(fs::path(to_utf16(KEYSPARK_WINDOWS_DEPS)) / L"bin" / dll, here / dll);
  }
  fs::create_directories(here / L"lib" / L"tcl8.6");
  testing::write_text(folder.path() + "\\lib\\tcl8.6\\init.tcl", "error {this script library is damaged}\n");
  const std::string boxes = folder.path() + "\\boxes";
  const std::string program = folder.path() + "\\Keyspark.exe";
  // Tcl's own text, which names the folders it searched, in the parentheses.
  const std::string said = "Keyspark could not start its window toolkit (";
  const std::string why = "this script library is damaged";
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "standard error redirected" : "no streams");
    std::error_code ec;
    fs::remove(fs::path(to_utf16(boxes)), ec);
    testing::ProcessSpec spec;
    spec.program = program;
    spec.argv = {program};
    spec.no_standard_streams = !streams;
    spec.environment = {{"KEYSPARK_TEST_ERROR_BOX_LOG", boxes},
                        {"APPDATA", folder.path()},
                        {"ZEPHIX_ONEFILE_DIRECTORY", std::nullopt}};
    const testing::ProcessResult result = testing::run_process(spec);
    EXPECT_EQ(result.exit_code, 1);
    if (streams) {
      EXPECT_FALSE(testing::exists(boxes)) << "no box waits for a click";
      EXPECT_EQ(result.err.rfind(said, 0), 0u) << result.err;
      EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
    } else {
      const std::string box = testing::exists(boxes) ? testing::read_text(boxes) : "(no box)";
      EXPECT_EQ(box.rfind("Keyspark\n" + said, 0), 0u) << box;
      EXPECT_NE(box.find(why), std::string::npos) << box;
      EXPECT_TRUE(box.ends_with(").\nIts runtime files may be damaged: start Keyspark.exe again.\n")) << box;
    }
  }
}

}  // namespace
}  // namespace keyspark::launcher
