// keyspark_pack: writes the launcher's payload from the program and its runtime files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "payload_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: keyspark_pack [--level N] OUTPUT NAME=PATH...\n"
    "  Stores the file PATH under NAME; when PATH is a folder, every file below it is stored\n"
    "  under NAME/ in name order. The first NAME=PATH must be a file: the program.\n";

// Returns 1 so that `main` can report and exit in one statement; a wrong argument count exits with
// 2 instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "keyspark_pack: %s\n", message.c_str());
  return 1;
}

bool read_file(const fs::path& path, std::vector<unsigned char>& data, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read '" + path.string() + "': " + std::strerror(errno);
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read '" + path.string() + "'";
    return false;
  }
  return true;
}

/// The files of one NAME=PATH argument as (name, source) pairs.
bool expand_entry(const std::string& name, const fs::path& source, bool must_be_file,
                  std::vector<std::pair<std::string, fs::path>>& files, std::string& error) {
  // With `ec` the queries return false instead of throwing, so a missing path ends in the "is not"
  // error below.
  std::error_code ec;
  if (fs::is_regular_file(source, ec)) {
    files.emplace_back(name, source);
    return true;
  }
  if (must_be_file || !fs::is_directory(source, ec)) {
    error = "'" + source.string() + "' is not " + (must_be_file ? "a file" : "a file or folder");
    return false;
  }
  std::vector<std::pair<std::string, fs::path>> found;
  // A failed open or step shows in `ec`, which ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) {
      error = "'" + it->path().string() + "' is not a regular file";
      return false;
    }
    // With NAME `tcl` and source `/x/lib`, the file `/x/lib/tzdata/UTC` is stored as
    // `tcl/tzdata/UTC`. Folders get no entry of their own, so an empty one leaves no trace.
    found.emplace_back(name + "/" + it->path().lexically_relative(source).generic_string(), it->path());
  }
  if (ec) {
    error = "cannot list '" + source.string() + "': " + ec.message();
    return false;
  }
  // Directory iteration has no defined order; sorting by name gives the same tree the same record
  // order on each run.
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 19;
  int i = 1;
  // A lone `--level` without a value is not taken as the option; it falls through to the usage
  // text.
  if (i + 1 < argc && std::strcmp(argv[i], "--level") == 0) {
    char* end = nullptr;
    level = static_cast<int>(std::strtol(argv[i + 1], &end, 10));
    // Refuses text without digits as well as digits with a tail, such as "12x".
    if (end == argv[i + 1] || *end != '\0') return fail(std::string("bad level '") + argv[i + 1] + "'");
    i += 2;
  }
  if (argc - i < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path output = argv[i++];

  std::vector<std::pair<std::string, fs::path>> files;
  std::string error;
  // Only the first entry must be a file, because the first record is the program and a folder
  // could expand to many or none.
  for (bool first = true; i < argc; ++i, first = false) {
    const std::string entry = argv[i];
    // The split is at the first '=', so "a=b=c" means name "a" and path "b=c"; a name cannot hold
    // '='.
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
      return fail("'" + entry + "' is not NAME=PATH");
    }
    if (!expand_entry(entry.substr(0, equals), entry.substr(equals + 1), first, files, error)) return fail(error);
  }

  keyspark::pack::PayloadWriter writer(level);
  for (const auto& [name, source] : files) {
    // Declared inside the loop, so just one source file is held in memory at a time beside the
    // growing payload.
    std::vector<unsigned char> data;
    if (!read_file(source, data, error)) return fail(error);
    if (auto add_error = writer.add(name, data)) return fail(*add_error);
  }
  if (auto finish_error = writer.finish()) return fail(*finish_error);

  // Written under a temporary name first, so that a failed run never leaves a payload cut short.
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(writer.payload().data()),
              static_cast<std::streamsize>(writer.payload().size()));
    // Closing flushes the last buffered bytes, which can fail too, so the stream is tested only
    // afterwards. The same test catches a failed open.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return fail("cannot write '" + temporary.string() + "'");
    }
  }
  std::error_code ec;
  // The temporary file lies in the output's own folder, so the rename stays within one file
  // system.
  fs::rename(temporary, output, ec);
  if (ec) return fail("cannot rename '" + temporary.string() + "' to '" + output.string() + "': " + ec.message());
  return 0;
}
