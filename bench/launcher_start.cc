// Start-up cost of the launcher on a payload of about 30 MB, half text-like, half incompressible, in
// nested folders. Measures in one run: the first start (empty cache), the warm start (every file
// unchanged), `zstd -dc` of the same frame to /dev/null, and CRC-32 throughput of the launcher's
// function against zlib's on the same bytes. Each time is the median of several runs.
//
// usage: launcher_start [--level N] [--smoke]
//   --level N  zstd level of the payload (default 19, as the build packs the real payload)
//   --smoke    a 2 MB payload at level 1 and one run of each: checks that the benchmark still works
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crc32.h"
#include "payload_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// Runs the program with standard output to /dev/null; returns its wall time in ms, or exits on failure.
double timed_run(const std::vector<std::string>& argv, bool search_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int error = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                                : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(error));
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", args[0], status);
    std::exit(1);
  }
  return elapsed;
}

/// Text-like bytes: words of a small vocabulary with spaces and line ends.
std::vector<unsigned char> text_like(std::size_t size, std::mt19937& generator) {
  static const char* const kWords[] = {"proc", "set", "namespace", "eval", "return", "if", "else", "foreach",
                                       "variable", "widget", "bind", "configure", "-text", "-command", "{", "}",
                                       "$w", "[list", "]", "tk", "ttk::frame", "pack", "grid", "0x20", "1.7.5"};
  std::vector<unsigned char> data;
  data.reserve(size);
  while (data.size() < size) {
    const char* word = kWords[generator() % std::size(kWords)];
    data.insert(data.end(), word, word + std::strlen(word));
    data.push_back(generator() % 9 == 0 ? '\n' : ' ');
  }
  data.resize(size);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 19;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      level = 1;
    } else {
      return std::fprintf(stderr, "usage: launcher_start [--level N] [--smoke]\n"), 2;
    }
  }
  const std::size_t payload_bytes = smoke ? 2'000'000 : 30'000'000;
  constexpr std::uint32_t kSeed = 1975;
  std::printf("payload: about %zu MB, seed %u, zstd level %d\n", payload_bytes / 1'000'000, kSeed, level);

  // The files: the program first (a copy of true(1)), then text-like and incompressible files.
  std::mt19937 generator(kSeed);
  keyspark::pack::PayloadWriter writer(level);
  std::vector<unsigned char> all_bytes;
  std::ifstream true_program("/bin/true", std::ios::binary);
  const std::vector<unsigned char> program((std::istreambuf_iterator<char>(true_program)), {});
  if (program.empty() || writer.add("bin/true", program)) return std::fprintf(stderr, "cannot pack /bin/true\n"), 1;
  std::size_t files = 1;
  for (std::size_t total = 0; total < payload_bytes; ++files) {
    const bool text = files % 2 == 0;
    const std::size_t size = 4096 + generator() % (text ? 400'000 : 800'000);
    std::vector<unsigned char> data(size);
    if (text) {
      data = text_like(size, generator);
    } else {
      for (auto& b : data) b = static_cast<unsigned char>(generator() >> 24);
    }
    const std::string name = "lib/tcl" + std::to_string(files % 3) + "/pkg" + std::to_string(files % 7) +
                             "/data/file" + std::to_string(files) + (text ? ".tcl" : ".bin");
    if (auto error = writer.add(name, data)) return std::fprintf(stderr, "%s\n", error->c_str()), 1;
    all_bytes.insert(all_bytes.end(), data.begin(), data.end());
    total += size;
  }
  if (auto error = writer.finish()) return std::fprintf(stderr, "%s\n", error->c_str()), 1;
  const auto& payload = writer.payload();
  std::printf("files: %zu, archive data: %.1f MB, payload: %.1f MB\n", files, all_bytes.size() / 1e6,
              payload.size() / 1e6);

  char folder_template[] = "/tmp/keyspark-bench-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) return std::perror("mkdtemp"), 1;
  const fs::path folder = folder_template;
  const fs::path payload_file = folder / "payload.bin";
  const fs::path frame_file = folder / "frame.zst";
  {
    std::ofstream(payload_file, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                                         static_cast<std::streamsize>(payload.size()));
    std::ofstream(frame_file, std::ios::binary).write(reinterpret_cast<const char*>(payload.data() + 3),
                                                       static_cast<std::streamsize>(payload.size() - 3));
  }
  const fs::path cache = folder / "cache";
  setenv("HOME", (folder / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  setenv("KEYSPARK_PAYLOAD_FILE", payload_file.c_str(), 1);
  fs::create_directories(folder / "home");

  const std::vector<std::string> launcher = {LAUNCHER_HARNESS};
  const int kRuns = smoke ? 1 : 5;
  std::vector<double> first, warm, zstd;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove_all(cache);
    first.push_back(timed_run(launcher, false));
  }
  for (int i = 0; i < kRuns; ++i) warm.push_back(timed_run(launcher, false));
  for (int i = 0; i < kRuns; ++i) zstd.push_back(timed_run({"zstd", "-q", "-dc", frame_file.string()}, true));

  // Best of several passes over the same bytes, so that page faults of the first pass do not count.
  auto throughput = [&](auto&& crc) {
    double best = 1e300;
    std::uint32_t result = 0;
    for (int i = 0; i < 7; ++i) {
      const auto start = Clock::now();
      result ^= crc();
      best = std::min(best, ms_since(start));
    }
    if (result == 0x12345678u) std::puts("");  // keeps the work from being optimised away
    return all_bytes.size() / (best / 1e3) / 1e9;
  };
  const double crc_gbps = throughput([&] { return keyspark::launcher::crc32(all_bytes.data(), all_bytes.size()); });
  const double portable_gbps =
      throughput([&] { return keyspark::launcher::crc32_portable(all_bytes.data(), all_bytes.size()); });
  const double zlib_gbps = throughput([&] {
    return static_cast<std::uint32_t>(::crc32(0, all_bytes.data(), static_cast<uInt>(all_bytes.size())));
  });
  if (keyspark::launcher::crc32(all_bytes.data(), all_bytes.size()) !=
      ::crc32(0, all_bytes.data(), static_cast<uInt>(all_bytes.size()))) {
    return std::fprintf(stderr, "CRC-32 differs from zlib's\n"), 1;
  }
  fs::remove_all(folder);

  std::printf("runs: %d, medians; first start includes writing every file\n", kRuns);
  std::printf("crc32 table method alone: %.2f GB/s\n", portable_gbps);
  const double first_ms = median(first), warm_ms = median(warm), zstd_ms = median(zstd);
  std::printf("first_ms=%.1f warm_ms=%.1f zstd_ms=%.1f warm_over_zstd=%.2f crc_gbps=%.2f zlib_gbps=%.2f\n", first_ms,
              warm_ms, zstd_ms, warm_ms / zstd_ms, crc_gbps, zlib_gbps);
  return 0;
}
