// POSIX only: what a settings file meets on a POSIX system: permissions, users, FIFOs, devices,
// symbolic links and the XDG folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_store.h"
#include "settings/test_support.h"

namespace keyspark {
namespace {

using testing::AsUnprivileged;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

/// The one record every copy starts from in the tests of two copies.
SettingsRecord starting_record() {
  SettingsRecord r;
  r.set(setting::LPM, 80);
  r.set(setting::FARNSWORTH_WPM, 15);
  r.set(setting::MY_RIG, "IC-7300");
  r.set(setting::MACROS, 6, "{CALL} AGN ");
  return r;
}

/// One running copy of the program on a settings file.
struct Copy {
  explicit Copy(const std::string& file) : path(file), base(load_settings(file).record), mine(base) {}
  Result<SettingKeySet> save() { return save_settings_changes(path, base, mine); }

  std::string path;
  SettingsRecord base;
  SettingsRecord mine;
};

TEST(LoadSettings, FileThatCannotBeOpenedIsKeptAsBad) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "{\"lpm\": 80}");
  fs::permissions(path, fs::perms::none);
  LoadedRecord loaded;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    loaded = load_settings(path);
  }
  EXPECT_EQ(loaded.warning,
            "Settings file was damaged (Permission denied).\nDefaults loaded, old file kept as Keyspark.json.bad");
  EXPECT_TRUE(fs::exists(path + ".bad"));
  EXPECT_EQ(loaded.record, SettingsRecord());
}

TEST(LoadSettings, DamagedFileThatCannotBeMovedStaysInPlace) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "[\"not\", \"settings\"]");
  fs::permissions(dir.path(), fs::perms(0555));
  LoadedRecord loaded;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    loaded = load_settings(path);
  }
  EXPECT_EQ(loaded.warning, "Settings file could not be read (not a settings object).\nDefaults loaded.");
  EXPECT_EQ(read_file(path), "[\"not\", \"settings\"]");
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_EQ(loaded.record, SettingsRecord());
}

/// Something other than a regular file standing where the settings file should be.
struct NotAFileCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

/// Runs SettingsRecord::load with a bound: a load that blocks on a FIFO is freed by opening the FIFO's
/// other end, so the failure is reported and the test process can still end.
LoadedRecord load_without_hanging(const std::string& path) {
  auto load = std::async(std::launch::async, [path] { return load_settings(path); });
  if (load.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "SettingsRecord::load blocked on " << path;
    for (int i = 0; i < 500 && load.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout; ++i) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);  // the reader sees the end of the file
    }
  }
  return load.get();
}

class NotARegularFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotARegularFile, IsKeptAsBadAtOnce) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  GetParam().make(path);

  const LoadedRecord loaded = load_without_hanging(path);

  EXPECT_EQ(loaded.warning,
            "Settings file was damaged (not a regular file).\nDefaults loaded, old file kept as Keyspark.json.bad");
  EXPECT_EQ(loaded.record, SettingsRecord());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".bad")));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NotARegularFile,
    ::testing::Values(NotAFileCase{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
                      NotAFileCase{"folder", [](const std::string& p) { fs::create_directory(p); }},
                      NotAFileCase{"link_to_a_device",
                                   [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
                      NotAFileCase{"link_to_a_fifo",
                                   [](const std::string& p) {
                                     ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0644), 0);
                                     fs::create_symlink(p + ".fifo", p);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

/// A damaged settings file that the program's folder holds only as a symbolic link.
struct DamagedLinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it points to; relative to the root
  std::string target;                                      // the damaged file the links lead to
};

void PrintTo(const DamagedLinkCase& c, std::ostream* os) { *os << c.name; }

class DamagedFileThroughLink : public ::testing::TestWithParam<DamagedLinkCase> {
 protected:
  DamagedFileThroughLink() {
    fs::create_directories(root.path() / "program");
    fs::create_directories(root.path() / "dotfiles");
    write_file(target(), kDamaged);
    for (const auto& [link, to] : GetParam().links) {
      const fs::path dest = to.front() == '/' ? root.path() / to.substr(1) : fs::path(to);
      fs::create_symlink(dest, root.path() / link);
    }
  }
  std::string path() const { return (root.path() / "program" / "Keyspark.json").string(); }
  std::string target() const { return (root.path() / GetParam().target).string(); }
  std::vector<fs::path> links() const {
    std::vector<fs::path> out;
    for (const auto& [link, to] : GetParam().links) out.push_back(root.path() / link);
    return out;
  }

  static inline const std::string kDamaged = "{\"lpm\": 80,";
  TempDir root;
};

TEST_P(DamagedFileThroughLink, IsKeptBesideTheTargetAndTheNextSaveRepairsIt) {
  const LoadedRecord loaded = load_settings(path());

  const std::string bad_name = fs::path(target()).filename().string() + ".bad";
  const std::string tail = ").\nDefaults loaded, old file kept as " + bad_name;
  ASSERT_GT(loaded.warning.size(), tail.size()) << loaded.warning;
  EXPECT_EQ(loaded.warning.substr(loaded.warning.size() - tail.size()), tail);
  EXPECT_EQ(loaded.record, SettingsRecord());
  EXPECT_EQ(read_file(target() + ".bad"), kDamaged);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path() + ".bad")));
  for (const fs::path& link : links()) EXPECT_TRUE(fs::is_symlink(link)) << link;

  SettingsRecord changed = loaded.record;
  changed.set(setting::LPM, 140);
  ASSERT_EQ(save_settings(path(), changed).error(), "");

  for (const fs::path& link : links()) EXPECT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_EQ(read_file(target()), changed.file_text());
  EXPECT_EQ(read_file(target() + ".bad"), kDamaged);
  const LoadedRecord again = load_settings(path());
  EXPECT_EQ(again.warning, "");
  EXPECT_EQ(again.record.get(setting::LPM), 140);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DamagedFileThroughLink,
    ::testing::Values(
        DamagedLinkCase{"relative", {{"program/Keyspark.json", "../dotfiles/keyspark.json"}}, "dotfiles/keyspark.json"},
        // A leading slash marks a path under the test's root, stored as an absolute link.
        DamagedLinkCase{"absolute", {{"program/Keyspark.json", "/dotfiles/keyspark.json"}}, "dotfiles/keyspark.json"},
        DamagedLinkCase{"chain",
                        {{"program/Keyspark.json", "/dotfiles/current.json"},
                         {"dotfiles/current.json", "keyspark.json"}},
                        "dotfiles/keyspark.json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSettings, DamagedTargetThatCannotBeMovedStaysInPlaceWithItsLink) {
  TempDir root;
  fs::create_directories(root.path() / "program");
  fs::create_directories(root.path() / "dotfiles");
  const std::string target = (root.path() / "dotfiles" / "keyspark.json").string();
  const std::string path = (root.path() / "program" / "Keyspark.json").string();
  write_file(target, "[1]");
  fs::create_symlink(target, path);
  fs::permissions(root.path() / "program", fs::perms(0777));
  fs::permissions(root.path() / "dotfiles", fs::perms(0555));
  LoadedRecord loaded;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    loaded = load_settings(path);
  }
  // Moving the link instead would leave the damaged target behind for good.
  EXPECT_EQ(loaded.warning, "Settings file could not be read (not a settings object).\nDefaults loaded.");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".bad")));
  EXPECT_FALSE(fs::exists(target + ".bad"));
}

TEST(SaveSettings, ReplacesTheOldFileAndKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "old");
  fs::permissions(path, fs::perms(0600));
  SettingsRecord s;
  s.set(setting::LPM, 120);
  ASSERT_EQ(save_settings(path, s).error(), "");
  const LoadedRecord back = load_settings(path);
  EXPECT_EQ(back.warning, "");
  EXPECT_EQ(back.record.get(setting::LPM), 120);
  EXPECT_EQ(back.record, s);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
}

/// Where a settings file reached through a symbolic link really lives, and how the link names it.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it points to; relative to the root
  std::string target;                                      // the file that must receive the record
  bool target_exists = true;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SaveThroughLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SaveThroughLink, WritesTheTargetAndKeepsTheLink) {
  TempDir root;
  fs::create_directories(root.path() / "program");
  fs::create_directories(root.path() / "dotfiles");
  const fs::path target = root.path() / GetParam().target;
  if (GetParam().target_exists) write_file(target.string(), "old");
  for (const auto& [link, to] : GetParam().links) {
    const fs::path dest = to.front() == '/' ? root.path() / to.substr(1) : fs::path(to);
    fs::create_symlink(dest, root.path() / link);
  }
  const std::string path = (root.path() / "program" / "Keyspark.json").string();
  SettingsRecord s;
  s.set(setting::LPM, 140);

  ASSERT_EQ(save_settings(path, s).error(), "");

  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target.string()), s.file_text());
  EXPECT_EQ(load_settings(path).record.get(setting::LPM), 140);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SaveThroughLink,
    ::testing::Values(
        LinkCase{"relative", {{"program/Keyspark.json", "../dotfiles/keyspark.json"}}, "dotfiles/keyspark.json"},
        // A leading slash marks a path under the test's root, stored as an absolute link.
        LinkCase{"absolute", {{"program/Keyspark.json", "/dotfiles/keyspark.json"}}, "dotfiles/keyspark.json"},
        LinkCase{"chain",
                 {{"program/Keyspark.json", "/dotfiles/current.json"}, {"dotfiles/current.json", "keyspark.json"}},
                 "dotfiles/keyspark.json"},
        LinkCase{"dangling", {{"program/Keyspark.json", "../dotfiles/new.json"}}, "dotfiles/new.json", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaveSettings, LinkLoopReturnsTheError) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  fs::create_symlink("Keyspark.json", path);
  EXPECT_EQ(save_settings(path, SettingsRecord()).error(), path + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(SaveSettings, FolderNotWritableReturnsTheErrorAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  write_file(path, "{\"lpm\": 80}");
  fs::permissions(dir.path(), fs::perms(0555));
  std::string err;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    err = save_settings(path, SettingsRecord()).error();
  }
  EXPECT_EQ(err, path + ": Permission denied");
  EXPECT_EQ(read_file(path), "{\"lpm\": 80}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(SaveSettings, MissingFolderReturnsTheError) {
  TempDir dir;
  const std::string path = dir.file("gone/Keyspark.json");
  EXPECT_EQ(save_settings(path, SettingsRecord()).error(), path + ": No such file or directory");
}

TEST(SaveSettingsChanges, FailedSaveChangesNeitherRecordNorTheFile) {
  TempDir dir;
  const std::string path = dir.file("Keyspark.json");
  ASSERT_EQ(save_settings(path, starting_record()).error(), "");
  Copy a(path), b(path);
  ASSERT_TRUE(b.mine.set(setting::STYLE, "dark"));
  ASSERT_TRUE(b.save().ok());
  a.mine.set(setting::LPM, 100);
  const SettingsRecord base = a.base, mine = a.mine;
  const std::string text = read_file(path);
  fs::permissions(dir.path(), fs::perms(0555));
  std::string err;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    err = a.save().error();
  }
  EXPECT_EQ(err, path + ": Permission denied");
  EXPECT_EQ(a.base, base);
  EXPECT_EQ(a.mine, mine);
  EXPECT_EQ(read_file(path), text);
}

/// Where settings_path looks: a program folder and a per-user folder, both temporary.
class SettingsPathPosix : public ::testing::Test {
 protected:
  SettingsPathPosix() {
    fs::create_directories(program_dir());
    fs::create_directories(config_dir());
    fs::permissions(config_dir(), fs::perms(0777));
  }
  fs::path program_dir() const { return root_.path() / "program"; }
  fs::path config_dir() const { return root_.path() / "config"; }
  std::string program() const { return (program_dir() / "keyspark").string(); }

  TempDir root_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_dir().string()};
};

// An installed program is known by the file that runs, whatever name started it: a link in ~/bin,
// or /bin where /bin is a link to /usr/bin (merged /usr).
TEST_F(SettingsPathPosix, AnInstalledProgramStartedByALinkOrThroughALinkedFolderKeepsThemInThePerUserFolder) {
  const fs::path usr = root_.path() / "usr";
  fs::create_directories(usr / "bin");
  fs::create_directories(usr / "share" / "keyspark");
  write_file((usr / "bin" / "keyspark").string(), "");
  fs::create_directory_symlink("usr/bin", root_.path() / "bin");
  fs::create_directories(root_.path() / "home" / "bin");
  fs::create_symlink(usr / "bin" / "keyspark", root_.path() / "home" / "bin" / "keyspark");
  // What the system reports as the running file: the link resolved.
  const std::string executable = fs::canonical(root_.path() / "bin" / "keyspark").string();
  ASSERT_EQ(executable, fs::canonical(usr / "bin" / "keyspark").string());
  const std::string fallback = (config_dir() / "Keyspark" / "Keyspark.json").string();
  for (const fs::path& argv0 : {root_.path() / "bin" / "keyspark", root_.path() / "home" / "bin" / "keyspark",
                                usr / "bin" / "keyspark", fs::path("keyspark")}) {
    EXPECT_EQ(settings_path(ProgramPlace{argv0.string(), executable, "", std::nullopt}), fallback) << argv0;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "home" / "bin" / "Keyspark.json"));
  EXPECT_FALSE(fs::exists(usr / "bin" / "Keyspark.json"));
}

TEST_F(SettingsPathPosix, HomeConfigFolderWithoutXdgConfigHome) {
  fs::permissions(program_dir(), fs::perms(0555));
  const fs::path home = root_.path() / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms(0777));
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home_env("HOME", home.string());
  std::string got;
  {
    AsUnprivileged nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot drop root privileges";
    got = settings_path(program());
  }
  EXPECT_EQ(got, (home / ".config" / "Keyspark" / "Keyspark.json").string());
  EXPECT_TRUE(fs::is_directory(home / ".config" / "Keyspark"));
}


}  // namespace
}  // namespace keyspark
