/*
 * Compares report texts as strings in the test process and runs the calls that end a process as
 * death tests, in child processes.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace keyspark::launcher {
namespace {

TEST(SystemErrorReport, EndsWithExactlyOneLineEnd) {
  struct Case {
    int code;
    std::string text;
    std::string line;
  } cases[] = {
      {5, "Access is denied.\r\n", "Error, couldn't launch child ([Error 5] Access is denied.)\n"},
      {2, "Not found\n\r\n", "Error, couldn't launch child ([Error 2] Not found)\n"},
      {-1, "", "Error, couldn't launch child ([Error -1] )\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_system_error("Error, couldn't launch child", c.code, c.text), c.line);
  }
}

TEST(SystemErrorReport, UsesTheSystemsTextForTheCode) {
  // strerror supplies the expected text, so only the number 28 for ENOSPC is fixed here.
  EXPECT_EQ(Failure::system("Error, couldn't unpack file to target path.", ENOSPC).report,
            std::string("Error, couldn't unpack file to target path. ([Error 28] ") + std::strerror(ENOSPC) + ")\n");
  // Either a system text or the placeholder will do for this code.
  EXPECT_FALSE(system_error_text(123456).empty());
}

TEST(Reporters, PrintTheirMessageAndEndTheLauncherAsDocumented) {
  // Death tests match standard error, but fatal_error writes to standard output, so this checks
  // the exit code only.
  EXPECT_EXIT(fatal_error("Error, couldn't allocate memory."), ::testing::ExitedWithCode(2), "");
  // The pattern is a regular expression, hence the escaped braces and full stop.
  EXPECT_DEATH(report_expand_failure("{NOPE}"), "Error, couldn't runtime expand spec '\\{NOPE\\}'\\.");
  EXPECT_EXIT(end_launcher(Failure::abnormal()), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace keyspark::launcher
