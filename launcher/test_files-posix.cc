/*
 * Gives tests real files on POSIX systems, in a folder of their own that the environment points
 * at. TemporaryUserFolders saves the variables, redirects them and puts them back when it goes.
 * The environment belongs to the whole process, so objects that overlap must go in reverse order
 * of their making. Failed reads and time changes throw, which stops a test whose setup is broken.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/onefile_env.h"
#include "test_files.h"

namespace keyspark::testing {

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
  // real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "keyspark-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TemporaryUserFolders::TemporaryUserFolders() {
  // Only the home folder is made; whatever first uses the cache folder has to create it.
  std::filesystem::create_directories(home());
  for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
    // Unset and empty are kept apart, so that the destructor removes a variable that was not there
    // instead of leaving it empty.
    if (const char* value = std::getenv(name)) {
      saved_.emplace_back(name, value);
    } else {
      unset_.emplace_back(name);
    }
  }
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache().c_str(), 1);
  for (const char* name : ONEFILE_ENV_VARS) unsetenv(name);
}

// folder_ is destroyed after this body, so the variables are restored before the folder is
// removed.
TemporaryUserFolders::~TemporaryUserFolders() {
  for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : unset_) unsetenv(name.c_str());
}

std::string native(std::string path) { return path; }

const char* const kProgramName = "keyspark";

std::vector<std::pair<std::string, std::optional<std::string>>> platform_runtime_files() {
  return {{"Keyspark.png", KEYSPARK_RUNTIME_DIR "/Keyspark.png"}};
}

bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

long current_process_id() { return static_cast<long>(getpid()); }

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  const auto bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

void write_bytes(const std::string& path, std::span<const unsigned char> data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::map<std::string, std::string> files_below(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  // The iterator would throw for a missing folder.
  if (!fs::exists(fs::symlink_status(folder))) return files;
  // Symbolic links are listed, never followed: a link out of the folder must show as one.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto type = entry.symlink_status().type();
    // Skipping a folder's own entry does not stop the descent into it, but an empty folder leaves
    // no trace in the map.
    if (type == fs::file_type::directory) continue;
    const std::string name = entry.path().lexically_relative(folder).string();
    files[name] = type == fs::file_type::regular ? read_text(entry.path().string()) : "(not a regular file)";
  }
  return files;
}

std::int64_t modification_time(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  // Seconds are widened to 64 bits before the multiplication: 1 s and 5 ns give 1000000005.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

void backdate(const std::string& path) {
  // The pair is access time and modification time; modification_time then returns
  // 978307200000000000.
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot backdate " + path);
}

}  // namespace keyspark::testing
