/*
 * Checks the quoting in both directions: exact text for single arguments, and whole lines that a
 * splitter written here must turn back into the original vector. The splitter follows the reading
 * rules on its own and shares no code with append_argument, so a mistake there cannot cancel
 * itself out. The last test pins the length limit.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace keyspark::launcher {
namespace {

/// Splits a command line the way CommandLineToArgvW and the C start-up code do.
std::vector<std::string> split_windows_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Argument 0 is a program path: up to the closing quote or the first blank, without escapes.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) first += line[i];
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) first += line[i];
  }
  args.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // An unclosed quote around argument 0 leaves i one past the size, hence >= and not ==.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, two backslashes stand for one. Three give a backslash and a literal
        // quote; two give a backslash, and the quote opens or closes quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// Exact text matters here, since a round trip would also succeed with needless quotes.
TEST(AppendArgument, QuotesOnlyWhatTheStartUpCodeWouldSplitOrUnescape) {
  struct Case {
    std::string argument;
    std::string appended;
  } cases[] = {
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a, backslash, quote, b: the backslash doubled, the quote escaped
      {"dir\\ with blank\\", "\"dir\\ with blank\\\\\""},
      {"a\\b", "a\\b"},  // a backslash before an ordinary letter stays as it is
      {"\\\\server\\share", "\\\\server\\share"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"", "\"\""},  // an empty argument survives as ""
  };
  for (const auto& c : cases) {
    std::string line;
    append_argument(line, c.argument);
    EXPECT_EQ(line, c.appended) << c.argument;
  }
}

TEST(BuildChildCommandLine, TheChildReadsBackEveryArgument) {
  // Backslashes stand before a blank, at the end, and before a quote, and the empty argument sits
  // between others, where losing it would shift the rest.
  const std::vector<std::string> arguments = {"a b", "a\\\"b", "end\\ ", "x\\", "", "\"", "\\\\\"", "tab\t", "ü ñ"};
  const auto line = build_child_command_line("C:\\Program Files\\Keyspark\\Keyspark.exe", arguments);
  ASSERT_TRUE(line.ok());
  std::vector<std::string> expected = {"C:\\Program Files\\Keyspark\\Keyspark.exe"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_windows_command_line(line.value()), expected) << line.value();
}

TEST(BuildChildCommandLine, RandomArgumentsRoundTrip) {
  // Fixed, so that a failing round comes back on every run; plain modulo keeps the values
  // independent of the library's distributions.
  const std::uint32_t seed = 4711;
  std::printf("seed %u\n", seed);
  std::mt19937 generator(seed);
  // Mostly characters with a meaning in quoting, so that short arguments often hold runs of
  // backslashes next to quotes.
  const std::string alphabet = "ab \t\"\\\n";
  for (int round = 0; round < 2000; ++round) {
    // Up to 3 arguments of up to 6 characters. Quoting at most doubles a character and adds two
    // quotes, so a line stays within 22 + 3 * 15 = 67 characters, far below the limit.
    std::vector<std::string> arguments(generator() % 4);
    for (auto& argument : arguments) {
      for (std::size_t n = generator() % 7; n > 0; --n) argument += alphabet[generator() % alphabet.size()];
    }
    const auto line = build_child_command_line("/opt/keyspark/Keyspark", arguments);
    ASSERT_TRUE(line.ok());
    std::vector<std::string> expected = {"/opt/keyspark/Keyspark"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(split_windows_command_line(line.value()), expected) << "round " << round << ": " << line.value();
  }
}

TEST(BuildChildCommandLine, OverflowBeyond32767UnitsEndsAbnormally) {
  const std::string launcher = "K";
  // "K" + blank + argument: the longest line that fits has 32767 units before its NUL.
  const std::vector<std::string> fits = {std::string(32767 - 2, 'x')};
  // An x needs no quoting, so the line is 1 + 1 + 32766 = 32768 characters, one too many once the
  // NUL is counted.
  const std::vector<std::string> too_long = {std::string(32767 - 1, 'x')};
  const auto ok = build_child_command_line(launcher, fits);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().size(), 32767u);
  const auto failed = build_child_command_line(launcher, too_long);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure(), Failure::abnormal());
}

}  // namespace
}  // namespace keyspark::launcher
