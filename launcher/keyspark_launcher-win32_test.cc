// The built Keyspark.exe as Windows sees it: version block, icon group and manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf16-win32.h"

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

}  // namespace
}  // namespace keyspark::launcher
