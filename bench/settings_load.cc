// Times SettingsRecord::load on files that carry many keys it does not know, for growing key counts, so
// that the growth of the time with the file's size shows.
//
//   settings_load [--max-keys N | --smoke]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/settings_store.h"

using namespace keyspark;

namespace {

std::string file_with_unknown_keys(int n) {
  std::string text = "{\n";
  for (int i = 0; i < n; ++i)
    text += "  \"unknown_" + std::to_string(i) + "\": {\"value\": [" + std::to_string(i) + ", \"text\"]},\n";
  return text + "  \"lpm\": 90,\n  \"my_name\": \"ANNA\"\n}\n";
}

double load_seconds(const std::string& path) {
  // The best of three: the loader's own cost, not the machine's noise.
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const LoadedRecord loaded = load_settings(path);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!loaded.warning.empty() || loaded.record.get(setting::LPM) != 90) {
      std::fprintf(stderr, "unexpected load result: %s\n", loaded.warning.c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int max_keys = 80000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-keys") == 0 && i + 1 < argc) {
      max_keys = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      max_keys = 10000;  // a quick run that shows the benchmark still works
    } else {
      std::fprintf(stderr, "usage: %s [--max-keys N | --smoke]\n", argv[0]);
      return 2;
    }
  }
  std::string dir = (std::filesystem::temp_directory_path() / "keyspark-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/Keyspark.json";

  std::printf("%10s %12s %12s %14s\n", "keys", "bytes", "load ms", "ns per byte");
  for (int n = 5000; n <= max_keys; n *= 2) {
    const std::string text = file_with_unknown_keys(n);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const double s = load_seconds(path);
    std::printf("%10d %12zu %12.1f %14.1f\n", n, text.size(), s * 1e3, s * 1e9 / static_cast<double>(text.size()));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
