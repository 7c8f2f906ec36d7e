// The launcher as a real Windows process: a payload whose program is the probe, started through the
// harness with CreateProcessW, in a temporary local application-data folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/utf16-win32.h"
#include "payload_writer.h"
#include "test_data.h"
#include "test_files.h"
#include "test_process.h"

namespace keyspark::launcher {
namespace {

namespace fs = std::filesystem;
using testing::native;
using testing::ProcessSpec;
using testing::read_bytes;

std::vector<unsigned char> text(std::string_view s) { return {s.begin(), s.end()}; }

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

/// The harness's full path, drive included, as the launcher's module file name gives it.
std::string harness_path() {
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW(to_utf16(LAUNCHER_HARNESS).c_str(), MAX_PATH, full, nullptr);
  return from_utf16(std::wstring_view(full, n));
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('\\')); }

class LauncherProcessTest : public ::testing::Test {
 protected:
  std::string root() const { return folders_.root(); }
  std::string report_path() const { return root() + "\\report"; }
  std::string log_path() const { return root() + "\\log"; }

  std::string probe_payload(const std::string& file = "payload.bin") {
    pack::PayloadWriter writer(1);
    EXPECT_EQ(writer.add("bin/probe.exe", read_bytes(LAUNCHER_PROBE)), std::nullopt);
    EXPECT_EQ(writer.add("README.txt", text("runtime file\n")), std::nullopt);
    EXPECT_EQ(writer.finish(), std::nullopt);
    return payload_file(writer.payload(), file);
  }
  std::string payload_file(std::span<const unsigned char> payload, const std::string& file) {
    testing::write_bytes(root() + "\\" + file, payload);
    return root() + "\\" + file;
  }

  ProcessSpec harness(const std::string& payload, const std::string& mode, std::vector<std::string> arguments = {}) {
    ProcessSpec spec;
    spec.program = harness_path();
    spec.argv = {harness_path()};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.environment = {{"KEYSPARK_PAYLOAD_FILE", payload},
                        {"PROBE_MODE", mode},
                        {"PROBE_REPORT", report_path()},
                        {"PROBE_LOG", log_path()}};
    return spec;
  }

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
  const std::vector<std::string> arguments = {"a b",  "a\\\"b", "back\\slash\\", "", "say \"hi\"", "tab\tnew\nline",
                                              "\\\\server\\share\\", "\xC3\xBC \xCE\xA9\xE6\x97\xA5", "--version"};
  const auto result = testing::run_process(harness(probe_payload(), "exit:0", arguments));
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  auto fields = report();
  ASSERT_EQ(fields["argc"], std::to_string(arguments.size() + 1));
  EXPECT_EQ(fields["argv.0"], harness_path());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(fields["argv." + std::to_string(i + 1)], arguments[i]) << i;
  }
  EXPECT_EQ(testing::read_text(folders_.target() + "\\README.txt"), "runtime file\n");
}

TEST_F(LauncherProcessTest, StartedByARelativeNameTheChildGetsTheFullPathAndTheLaunchersVariables) {
  const std::string launcher = harness_path();
  const std::string typed = ".\\" + launcher.substr(launcher.rfind('\\') + 1);
  ProcessSpec spec = harness(probe_payload(), "exit:0");
  spec.working_directory = folder_of(launcher);
  spec.argv = {typed, "x"};
  // Inherited values: the parent is overwritten, the per-run values are dropped.
  spec.environment.push_back({"ZEPHIX_ONEFILE_PARENT", "999999999"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_START", "5"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_TIME_US", "000001"});
  spec.environment.push_back({"ZEPHIX_ONEFILE_RANDOM", "AAAAAAAAAAA"});
  testing::Process process(spec);
  const auto result = process.wait();
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  auto fields = report();
  EXPECT_EQ(fields["argv.0"], launcher);
  EXPECT_EQ(fields["argv.1"], "x");
  EXPECT_EQ(fields["env.ZEPHIX_ORIGINAL_ARGV0"], typed);
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_PARENT"], std::to_string(process.pid()));
  EXPECT_EQ(fields["ppid"], std::to_string(process.pid()));
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_DIRECTORY"], folder_of(launcher));
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_START"], "unset");
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_TIME_US"], "unset");
  EXPECT_EQ(fields["env.ZEPHIX_ONEFILE_RANDOM"], "unset");
}

TEST_F(LauncherProcessTest, TheChildsExitCodeBecomesTheLaunchers) {
  const std::string payload = probe_payload();
  struct Case {
    std::string mode;
    int exit_code;
  } cases[] = {{"exit:0", 0}, {"exit:7", 7}, {"exit:255", 255}, {"exit:3221225477", static_cast<int>(0xC0000005u)}};
  for (const auto& c : cases) {
    const auto result = testing::run_process(harness(payload, c.mode));
    EXPECT_TRUE(result.exited) << c.mode;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.mode << ": " << result.err;
  }
}

TEST_F(LauncherProcessTest, TheChildInheritsTheStandardHandles) {
  ProcessSpec spec = harness(probe_payload(), "echo");
  spec.input = "line one\r\nline two\r\n";
  const auto result = testing::run_process(spec);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "line one\r\nline two\r\n");
  EXPECT_EQ(result.err, "probe writes to standard error\n");
}

TEST_F(LauncherProcessTest, ASecondStartWritesNoFile) {
  const std::string payload = probe_payload();
  ASSERT_EQ(testing::run_process(harness(payload, "exit:0")).exit_code, 0);
  const std::string program = folders_.target() + "\\bin\\probe.exe";
  const std::string readme = folders_.target() + "\\README.txt";
  testing::backdate(program);
  testing::backdate(readme);
  const auto backdated = testing::modification_time(readme);
  fs::remove(fs::path(to_utf16(report_path())));
  ASSERT_EQ(testing::run_process(harness(payload, "exit:0")).exit_code, 0);
  EXPECT_TRUE(testing::exists(report_path())) << "the program was started";
  EXPECT_EQ(testing::modification_time(program), backdated);
  EXPECT_EQ(testing::modification_time(readme), backdated);
}

TEST_F(LauncherProcessTest, ItsOwnFailuresPrintTheirReportAndEndWithCode2OrAbnormally) {
  const std::string probe = probe_payload();
  const auto good = read_bytes(probe);
  std::vector<unsigned char> bad_header = good;
  bad_header[0] = 'X';
  const std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  pack::PayloadWriter not_a_program(1);
  ASSERT_EQ(not_a_program.add("Keyspark.exe", text("plain text, not a program\n")), std::nullopt);
  ASSERT_EQ(not_a_program.finish(), std::nullopt);
  const std::string target = folders_.target();

  struct Case {
    std::string name;
    std::string payload;
    int exit_code;  ///< -1: any abnormal ending (neither 0 nor 2)
    std::string out;  ///< the C library's text mode writes each line end as CR LF
    std::string err;  ///< ending in "...": the report begins so
  } cases[] = {
      {"bad header", payload_file(bad_header, "bad-header"), 2, "Error, couldn't find attached data header.\r\n", ""},
      {"frame cut short", payload_file(cut, "cut"), 2, "Error, couldn't decode attached data.\r\n", ""},
      {"file cannot be created", probe, 2, "", "Error, failed to open '" + target + "\\README.txt' for writing.\r\n"},
      {"child cannot be started", payload_file(not_a_program.payload(), "text"), 2, "",
       "Error, couldn't launch child ([Error 193] ..."},
  };
  fs::create_directories(fs::path(to_utf16(target + "\\README.txt")));  // a folder where the file belongs
  for (const auto& c : cases) {
    const auto result = testing::run_process(harness(c.payload, "exit:0"));
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    if (c.err.size() > 3 && c.err.ends_with("...")) {
      const std::string start = c.err.substr(0, c.err.size() - 3);
      EXPECT_EQ(result.err.substr(0, start.size()), start) << c.name;
      EXPECT_TRUE(result.err.ends_with(")\r\n") && result.err.find('\n') == result.err.size() - 1)
          << c.name << ": one line: " << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.name;
    }
  }
  EXPECT_FALSE(testing::exists(report_path())) << "no case may start the probe";
}

TEST_F(LauncherProcessTest, ACacheFolderTheShellCannotGiveEndsWithTheExpandReport) {
  // The shell hands out no folder that is missing.
  fs::remove_all(fs::path(to_utf16(folders_.cache())));
  const auto result = testing::run_process(harness(probe_payload(), "exit:0"));
  EXPECT_TRUE(result.exited);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.exit_code, 2) << "an abnormal ending";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error, couldn't runtime expand spec '{CACHE_DIR}\\Keyspark\\1.7.5'.\r\n", 0), 0u)
      << result.err;
  EXPECT_FALSE(testing::exists(report_path()));
}

// Started from the desktop, the launcher has no stream that anybody reads: its report is shown in a
// message box, which a test reads from the file that stands in for the screen.
TEST_F(LauncherProcessTest, ItsFailuresAreShownInAMessageBoxWhenNoStreamReachesAnybody) {
  const std::string probe = probe_payload();
  std::vector<unsigned char> bad_header = read_bytes(probe);
  bad_header[0] = 'X';
  const std::string target = folders_.target();
  fs::create_directories(fs::path(to_utf16(target + "\\README.txt")));  // a folder where the file belongs
  struct Case {
    std::string name;
    std::string payload;
    std::string box;  ///< title and text
  } cases[] = {
      {"a report for standard output", payload_file(bad_header, "bad-header"),
       "Keyspark\nError, couldn't find attached data header.\n"},
      {"a report for standard error", probe,
       "Keyspark\nError, failed to open '" + target + "\\README.txt' for writing.\n"},
  };
  const std::string boxes = root() + "\\boxes";
  for (const auto& c : cases) {
    for (const bool streams : {false, true}) {
      const std::string name = c.name + (streams ? ", streams redirected" : ", no streams");
      fs::remove(fs::path(to_utf16(boxes)));
      ProcessSpec spec = harness(c.payload, "exit:0");
      spec.no_standard_streams = !streams;
      spec.environment.push_back({"KEYSPARK_TEST_ERROR_BOX_LOG", boxes});
      const auto result = testing::run_process(spec);
      EXPECT_EQ(result.exit_code, 2) << name;
      if (streams) {
        EXPECT_FALSE(testing::exists(boxes)) << name << ": the report reaches its reader, no box waits";
        EXPECT_NE(result.out + result.err, "") << name;
      } else {
        EXPECT_EQ(testing::read_text(boxes), c.box) << name;
      }
    }
  }
}

// Ended outright (the task manager, TerminateProcess), the launcher runs no handler: its child is in
// a job that ends with it, so that no program outlives it with the port open.
TEST_F(LauncherProcessTest, ALauncherEndedOutrightTakesItsChildWithIt) {
  testing::Process launcher(harness(probe_payload(), "ignore-ctrl"));
  ASSERT_TRUE(testing::wait_for_file(report_path())) << "the child never started";
  const auto child_id = static_cast<DWORD>(std::stoul(report()["pid"]));
  const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child_id);
  ASSERT_NE(child, nullptr);
  const HANDLE outer = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(launcher.pid()));
  ASSERT_NE(outer, nullptr);
  ASSERT_TRUE(TerminateProcess(outer, 9));
  CloseHandle(outer);
  const bool ended = WaitForSingleObject(child, 30000) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "the child outlived its launcher";
  if (!ended) TerminateProcess(child, 1);
  CloseHandle(child);
  EXPECT_EQ(launcher.wait().exit_code, 9);
}

/// Ctrl+C on the console that the test shares with a launcher whose child runs in the given mode.
class LauncherControlTest : public LauncherProcessTest {
 protected:
  void SetUp() override {
    // Wine may have no console to give.
    if (GetConsoleWindow() == nullptr && !AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "no console to send control events through";
    }
  }

  testing::ProcessResult interrupt_while_child_runs(const std::string& mode, DWORD& child) {
    ProcessSpec spec = harness(probe_payload(), mode);
    spec.same_process_group = true;
    testing::Process launcher(spec);
    EXPECT_TRUE(testing::wait_for_file(report_path())) << "the child never started";
    child = static_cast<DWORD>(std::stoul(report()["pid"]));
    // The test itself lets the event pass; the launcher and its child got their handling before this.
    SetConsoleCtrlHandler(nullptr, TRUE);
    sent_ = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    error_ = GetLastError();
    if (!sent_) {
      // Nothing will end the child: it must not outlive the test.
      if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
      }
    }
    auto result = launcher.wait();
    SetConsoleCtrlHandler(nullptr, FALSE);
    return result;
  }
  bool sent_ = false;
  DWORD error_ = 0;
};

TEST_F(LauncherControlTest, AChildThatEndsOnTheEventIsNotTerminated) {
  DWORD child = 0;
  const auto result = interrupt_while_child_runs("ctrl-exits", child);
  if (!sent_) GTEST_SKIP() << "GenerateConsoleCtrlEvent failed: " << error_;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(testing::read_text(log_path()), "got control event 0\nexiting cleanly\n");
  EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(child)));
}

TEST_F(LauncherControlTest, AChildThatIgnoresTheEventIsTerminated) {
  DWORD child = 0;
  const auto result = interrupt_while_child_runs("ignore-ctrl", child);
  if (!sent_) GTEST_SKIP() << "GenerateConsoleCtrlEvent failed: " << error_;
  EXPECT_TRUE(result.exited);
  EXPECT_FALSE(result.timed_out) << "the child was terminated, not waited for";
  EXPECT_EQ(testing::read_text(log_path()), "got control event 0\n") << "handled, ignored, then terminated";
  EXPECT_FALSE(testing::process_exists(static_cast<pid_t>(child))) << "no child outlives its launcher";
}

}  // namespace
}  // namespace keyspark::launcher
