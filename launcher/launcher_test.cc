// The launcher as a real process: a payload whose program is the probe, started through the harness.
#include "launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "payload_writer.h"
#include "test_data.h"
#include "test_files.h"
#include "test_process.h"
#include "unpack.h"

namespace keyspark::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ProcessSpec;
using testing::read_bytes;

std::vector<unsigned char> text(std::string_view s) { return {s.begin(), s.end()}; }

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

/// A temporary home and cache, a payload file whose program is the probe, and the probe's report.
class LauncherProcessTest : public ::testing::Test {
 protected:
  std::string root() const { return folders_.root(); }
  std::string report_path() const { return root() + "/report"; }
  std::string log_path() const { return root() + "/log"; }

  /// Writes a payload whose program is the probe, plus a runtime file.
  std::string probe_payload(const std::string& file = "payload.bin") {
    pack::PayloadWriter writer(1);
    EXPECT_EQ(writer.add("bin/probe", read_bytes(LAUNCHER_PROBE)), std::nullopt);
    EXPECT_EQ(writer.add("README.txt", text("runtime file\n")), std::nullopt);
    EXPECT_EQ(writer.finish(), std::nullopt);
    return payload_file(writer.payload(), file);
  }
  std::string payload_file(std::span<const unsigned char> payload, const std::string& file = "payload.bin") {
    testing::write_bytes(root() + "/" + file, payload);
    return root() + "/" + file;
  }

  ProcessSpec harness(const std::string& payload, const std::string& mode, std::vector<std::string> arguments = {}) {
    ProcessSpec spec;
    spec.program = LAUNCHER_HARNESS;
    spec.argv = {LAUNCHER_HARNESS};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.environment = {{"KEYSPARK_PAYLOAD_FILE", payload},
                        {"PROBE_MODE", mode},
                        {"PROBE_REPORT", report_path()},
                        {"PROBE_LOG", log_path()}};
    return spec;
  }

  /// The probe's report: its pid, parent, arguments and the launcher's variables (decoded; "unset").
  std::map<std::string, std::string> report() {
    std::map<std::string, std::string> fields;
    std::istringstream lines(testing::read_text(report_path()));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      const bool encoded = key.rfind("argv.", 0) == 0 || (key.rfind("env.", 0) == 0 && value != "unset");
      fields[key] = encoded ? unhex(value) : value;
    }
    return fields;
  }

  testing::TemporaryUserFolders folders_;
};

TEST_F(LauncherProcessTest, ArgumentsArriveIntactAfterTheLaunchersFullPath) {
  const std::vector<std::string> arguments = {"a b", "a\\\"b", "back\\slash\\", "", "say \"hi\"", "tab\tnew\nline",
                                              "\xC3\xBC", "--version"};
  const auto result = testing::run_process(harness(probe_payload(), "exit:0", arguments));
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto fields = report();
  ASSERT_EQ(fields["argc"], std::to_string(arguments.size() + 1));
  EXPECT_EQ(fields["argv.0"], fs::canonical(LAUNCHER_HARNESS).string());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(fields["argv." + std::to_string(i + 1)], arguments[i]) << i;
  }
  EXPECT_EQ(testing::read_text(folders_.target() + "/README.txt"), "runtime file\n");
}

TEST_F(LauncherProcessTest, StartedByARelativeNameTheChildGetsTheFullPathAndTheLaunchersVariables) {
  const fs::path launcher = fs::canonical(LAUNCHER_HARNESS);
  ProcessSpec spec = harness(probe_payload(), "exit:0");
  spec.working_directory = launcher.parent_path().string();
  spec.argv = {"./" + launcher.filename().string(), "x"};
  // Inherited values: the parent is overwritten, the per-run values are dropped.
  spec.environment.push_back({"ZEPHIX_ONEFILE_PARENT", "999999999"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_START", "5"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_TIME_US", "000001"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_RANDOM", "AAAAAAAAAAA"});
  testing::Process process(spec);
  const auto result = process.wait();
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.err;
  auto fields = report();
  EXPECT_EQ(fields["argv.0"], launcher.string());
  EXPECT_EQ(fields["argv.1"], "x");
  EXPECT_EQ(fields["env.ZEPHIX_ORIGINAL_ARGV0"], "./" + launcher.filename().string());
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_PARENT"], std::to_string(process.pid()));
  EXPECT_EQ(fields["ppid"], std::to_string(process.pid()));
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_DIRECTORY"], launcher.parent_path().string());
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_START"], "unset");
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_TIME_US"], "unset");
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_RANDOM"], "unset");
}

TEST_F(LauncherProcessTest, MissingCacheFoldersAreMadeForTheOwnerOnlyAndExistingOnesLeftAlone) {
  const auto mode_of = [](const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  const std::string existing = root() + "/existing";
  fs::create_directories(existing);
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::optional<std::string> cache;  ///< XDG_CACHE_HOME; none: unset
    std::string home;
    std::vector<std::string> made;  ///< every folder the launcher must make, outermost first
  } cases[] = {
      {"a cache three folders below an existing one", existing + "/a/b/c", root() + "/home",
       {existing + "/a", existing + "/a/b", existing + "/a/b/c", existing + "/a/b/c/Keyspark",
        existing + "/a/b/c/Keyspark/1.7.5", existing + "/a/b/c/Keyspark/1.7.5/bin"}},
      {"the default cache of a home that is not there yet", std::nullopt, existing + "/home",
       {existing + "/home", existing + "/home/.cache", existing + "/home/.cache/Keyspark",
        existing + "/home/.cache/Keyspark/1.7.5", existing + "/home/.cache/Keyspark/1.7.5/bin"}},
  };
  const std::string payload = probe_payload();
  for (const auto& c : cases) {
    ProcessSpec spec = harness(payload, "exit:0");
    spec.environment.push_back({"XDG_CACHE_HOME", c.cache});
    spec.environment.push_back({"HOME", c.home});
    fs::remove(report_path());
    const auto result = testing::run_process(spec);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << c.name << ": " << result.out << result.err;
    EXPECT_TRUE(fs::exists(report_path())) << c.name << ": the program was started";
    EXPECT_EQ(testing::read_text(c.made.back() + "/../README.txt"), "runtime file\n") << c.name;
    for (const auto& folder : c.made) EXPECT_EQ(mode_of(folder), 0700) << c.name << ": " << folder;
    EXPECT_EQ(mode_of(existing), 0755) << c.name << ": a folder that was there is untouched";
  }
}

TEST_F(LauncherProcessTest, TheChildsExitCodeBecomesTheLaunchers) {
  const std::string payload = probe_payload();
  struct Case {
    std::string mode;
    int exit_code;
  } cases[] = {{"exit:0", 0}, {"exit:7", 7}, {"exit:255", 255}, {"signal:15", 128 + 15}, {"signal:9", 128 + 9}};
  for (const auto& c : cases) {
    const auto result = testing::run_process(harness(payload, c.mode));
    EXPECT_TRUE(result.exited) << c.mode;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.mode << ": " << result.err;
  }
}

TEST_F(LauncherProcessTest, TheChildInheritsTheStandardStreams) {
  ProcessSpec spec = harness(probe_payload(), "echo");
  spec.input = "line one\nline two\n";
  const auto result = testing::run_process(spec);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "line one\nline two\n");
  EXPECT_EQ(result.err, "probe writes to standard error\n");
}

TEST_F(LauncherProcessTest, ItsOwnFailuresPrintTheirReportAndEndWithCode2OrAbnormally) {
  const std::string probe = probe_payload();
  const auto good = read_bytes(probe);
  std::vector<unsigned char> bad_header = good;
  bad_header[0] = 'X';
  const std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  pack::PayloadWriter not_a_program(1);
  ASSERT_EQ(not_a_program.add("keyspark", text("plain text, not a program\n")), std::nullopt);
  ASSERT_EQ(not_a_program.finish(), std::nullopt);
  const auto probe_program = read_bytes(LAUNCHER_PROBE);
  std::vector<unsigned char> leaves_target;  // the program's name climbs out of the target
  pack::append_record(leaves_target, u"..\\..\\probe", probe_program);
  leaves_target.insert(leaves_target.end(), {0, 0});
  std::vector<unsigned char> damaged;  // the program's data no longer matches its CRC
  pack::append_record(damaged, u"probe", probe_program);
  damaged[2 * 6 + 8] ^= 1;
  damaged.insert(damaged.end(), {0, 0});
  std::vector<unsigned char> sound;  // nothing wrong but the missing frame checksum
  pack::append_record(sound, u"probe", probe_program);
  sound.insert(sound.end(), {0, 0});
  const auto unchecked = pack::payload_of_archive(sound, 3, pack::FrameChecksum::left_out);

  struct Case {
    std::string name;
    std::string payload;
    std::string cache;  ///< the cache folder; the unpack target is its Keyspark/1.7.5
    int exit_code;      ///< -1: ended by SIGABRT
    std::string out;
    std::string err;
  } cases[] = {
      {"bad header", payload_file(bad_header, "bad-header"), root() + "/c1", 2,
       "Error, couldn't find attached data header.\n", ""},
      {"frame cut short", payload_file(cut, "cut"), root() + "/c2", 2, "Error, couldn't decode attached data.\n", ""},
      {"file cannot be created", probe, root() + "/c3", 2, "",
       "Error, failed to open '" + root() + "/c3/Keyspark/1.7.5/README.txt' for writing.\n"},
      {"child cannot be started", payload_file(not_a_program.payload(), "text"), root() + "/c4", 2, "",
       std::string("Error, couldn't launch child ([Error 8] ") + std::strerror(ENOEXEC) + ")\n"},
      {"a name leaves the target", payload_file(pack::payload_of_archive(leaves_target), "leaves"), root() + "/c5",
       2, "Error, attached data holds an invalid file name.\n", ""},
      {"a record's data does not match its CRC", payload_file(pack::payload_of_archive(damaged), "damaged"),
       root() + "/c6", 2, "Error, couldn't decode attached data.\n", ""},
      {"the frame has no checksum", payload_file(unchecked, "unchecked"), root() + "/c7", 2,
       "Error, couldn't decode attached data.\n", ""},
      {"target path overflows", probe, "/" + std::string(5000, 'c'), -1, "", ""},
  };
  fs::create_directories(root() + "/c3/Keyspark/1.7.5/README.txt");  // a folder where the file belongs
  for (const auto& c : cases) {
    ProcessSpec spec = harness(c.payload, "exit:0");
    spec.environment.push_back({"XDG_CACHE_HOME", c.cache});
    const auto result = testing::run_process(spec);
    if (c.exit_code >= 0) {
      EXPECT_TRUE(result.exited) << c.name;
      EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    } else {
      EXPECT_EQ(result.signal, SIGABRT) << c.name;
    }
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(report_path())) << "no case may start the probe";
}

TEST_F(LauncherProcessTest, EightFirstStartsAtOnceAllStartTheProgram) {
  // A program of some size keeps each start writing it long enough for the starts to overlap;
  // a few rounds, each on an empty cache, make an overlap all but certain.
  auto program = read_bytes(LAUNCHER_PROBE);
  program.resize(program.size() + (4 << 20), 0);
  pack::PayloadWriter writer(1);
  ASSERT_EQ(writer.add("bin/probe", program), std::nullopt);
  ASSERT_EQ(writer.add("README.txt", text("runtime file\n")), std::nullopt);
  ASSERT_EQ(writer.finish(), std::nullopt);
  const std::string payload = payload_file(writer.payload());
  const std::map<std::string, std::string> unpacked = {{"bin/probe", std::string(program.begin(), program.end())},
                                                       {"README.txt", "runtime file\n"}};
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(folders_.cache());
    std::vector<std::unique_ptr<testing::Process>> launchers;
    for (int i = 0; i < 8; ++i) {
      ProcessSpec spec = harness(payload, "exit:0");
      spec.environment.push_back({"PROBE_REPORT", report_path() + std::to_string(round) + std::to_string(i)});
      launchers.push_back(std::make_unique<testing::Process>(spec));
    }
    for (std::size_t i = 0; i < launchers.size(); ++i) {
      const auto result = launchers[i]->wait();
      EXPECT_TRUE(result.exited) << round << "." << i;
      EXPECT_EQ(result.exit_code, 0) << round << "." << i << ": " << result.out << result.err;
      EXPECT_TRUE(fs::exists(report_path() + std::to_string(round) + std::to_string(i)))
          << round << "." << i << ": the program was started";
    }
    EXPECT_TRUE(testing::files_below(folders_.target()) == unpacked) << round << ": only the payload's files, whole";
  }
}

/// SIGTERM to a launcher whose child is running in the given mode; returns the launcher's result.
class LauncherSignalTest : public LauncherProcessTest {
 protected:
  testing::ProcessResult terminate_while_child_runs(const std::string& mode, pid_t& child) {
    testing::Process launcher(harness(probe_payload(), mode));
    EXPECT_TRUE(testing::wait_for_file(report_path())) << "the child never started";
    child = std::stoi(report()["pid"]);
    EXPECT_EQ(kill(launcher.pid(), SIGTERM), 0);
    return launcher.wait();
  }
};

TEST_F(LauncherSignalTest, AChildThatIgnoresSigtermIsKilledAfterFiveSeconds) {
  pid_t child = 0;
  const auto result = terminate_while_child_runs("ignore-term", child);
  EXPECT_EQ(result.signal, SIGTERM) << "the launcher ends by the signal it was sent";
  EXPECT_GE(result.elapsed, std::chrono::milliseconds(4500)) << "the child had its 5 s";
  EXPECT_LT(result.elapsed, std::chrono::seconds(15)) << "and was then killed, not waited for";
  EXPECT_EQ(testing::read_text(log_path()), "got SIGTERM\n") << "passed on, ignored, then killed";
  EXPECT_FALSE(testing::process_exists(child)) << "no child outlives its launcher";
}

// SIGKILL leaves the launcher no handler to run: the kernel tells the child instead, with SIGTERM,
// as a console's close would, so that the program puts its key up and closes its port.
TEST_F(LauncherSignalTest, ALauncherKilledOutrightTakesItsChildWithIt) {
  testing::Process launcher(harness(probe_payload(), "term-exits"));
  ASSERT_TRUE(testing::wait_for_file(report_path())) << "the child never started";
  const pid_t child = std::stoi(report()["pid"]);
  ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
  EXPECT_EQ(launcher.wait().signal, SIGKILL);
  // The child is no longer the test's grandchild to collect: its log tells how it ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::read_text(log_path()) != "got SIGTERM\nexiting cleanly\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::read_text(log_path()), "got SIGTERM\nexiting cleanly\n") << "told to stop, and stopped";
  if (testing::read_text(log_path()).empty()) kill(child, SIGKILL);  // never left running after the test
}

TEST_F(LauncherSignalTest, AChildThatEndsInTimeIsNotKilled) {
  pid_t child = 0;
  const auto result = terminate_while_child_runs("term-exits", child);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(testing::read_text(log_path()), "got SIGTERM\nexiting cleanly\n");
  EXPECT_FALSE(testing::process_exists(child));
}

}  // namespace
}  // namespace keyspark::launcher
