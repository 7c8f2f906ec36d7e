/*
 * Checks the expansion of path specs, the base64url encoder behind {RANDOM}, and the environment
 * helpers that carry per-run values. The fixture points the user's folder variables at temporary
 * folders, so expected paths can be built from known names. Specs that should succeed go mostly
 * through expand_ok, while the failure and capacity tests call expand_path_spec directly to look
 * at the status and the partial output. The tests change the real process environment with setenv.
 */
#include "path_spec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "constants.h"
#include "environment.h"
#include "platform.h"
#include "test_files.h"

namespace keyspark::launcher {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// The user's folders in a temporary folder, given with trailing separators to show they are removed.
class PathSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional records that the variable was unset, so TearDown removes it instead of
    // setting it.
    saved_tmpdir_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    setenv("HOME", (folders_.home() + "/").c_str(), 1);
    // Two separators here, so removing just one would leave a doubled slash in the {CACHE_DIR}
    // cases.
    setenv("XDG_CACHE_HOME", (folders_.cache() + "//").c_str(), 1);
    setenv("TMPDIR", (folders_.root() + "/tmp/").c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string expand_ok(std::string_view spec, std::size_t capacity = kPathCapacity) {
    std::string out;
    const Status status = expand_path_spec(out, spec, capacity);
    // This does not stop the test: the partial output is still returned, and the caller's
    // comparison runs on it.
    EXPECT_TRUE(status.ok()) << spec << ": " << (status.ok() ? "" : status.failure().report);
    return out;
  }

  testing::TemporaryUserFolders folders_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(PathSpecTest, ExpandsEveryTokenWhateverItsCase) {
  const std::string program = module_file_name().value();
  const std::string program_dir = program.substr(0, program.rfind('/'));
  // The {PID} case holds only while no ZEPHIX_ONEFILE_PARENT is set, since an inherited value
  // would win over getpid().
  struct Case {
    std::string spec;
    std::string expected;
  } cases[] = {
      {"{CACHE_DIR}/Keyspark/1.7.5", folders_.cache() + "/Keyspark/1.7.5"},
      {"{cache_dir}/Keyspark/1.7.5", folders_.cache() + "/Keyspark/1.7.5"},
      {"{Home}/x", folders_.home() + "/x"},
      {"{TEMP}/t", folders_.root() + "/tmp/t"},
      {"{PROGRAM}", program},
      {"{PROGRAM_BASE}", program},  // no ".exe" to cut off
      {"{PROGRAM_DIR}", program_dir},
      {"{PRODUCT}-{VERSION}-{FILE_VERSION}-{product_version}", "Keyspark-1.7.5-1.7.5-1.7.5"},
      {"{PID}", std::to_string(getpid())},
      {"abc{TEMP", "abc"},           // a token left open is dropped
      {"{x{PRODUCT}", "Keyspark"},   // a new brace starts the name afresh
      {"a}b", "a}b"},                // a closing brace outside a token is text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_ok(c.spec), c.expected) << c.spec;
}

TEST_F(PathSpecTest, CacheFolderFallsBackToHomeWhenTheVariableIsMissingOrRelative) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* cache : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
    if (cache != nullptr) {
      setenv("XDG_CACHE_HOME", cache, 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    // HOME ends in a slash here, and expansion strips separators only at the end of a value. The
    // single slash before ".cache" must therefore already be right in what cache_folder returns.
    EXPECT_EQ(expand_ok("{CACHE_DIR}/K"), folders_.home() + "/.cache/K") << (cache ? cache : "(unset)");
  }
}

TEST_F(PathSpecTest, InheritedPerRunValuesAreReused) {
  setenv("ZEPHIX_ONEFILE_START", "123", 1);
  setenv("ZEPHIX_ONEFILE_TIME_US", "000042", 1);
  setenv("ZEPHIX_ONEFILE_RANDOM", "abcdefghijk", 1);
  setenv("ZEPHIX_ONEFILE_PARENT", "4242", 1);
  // Inherited values are inserted as text, so the leading zeros of "000042" survive.
  EXPECT_EQ(expand_ok("{TIME}.{TIME_US}.{RANDOM}.{PID}"), "123.000042.abcdefghijk.4242");
}

TEST_F(PathSpecTest, FreshPerRunValuesHaveTheirFormAndAreStoredForTheChild) {
  const std::string time = expand_ok("{TIME}");
  ASSERT_FALSE(time.empty());
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
  EXPECT_GT(std::stoll(time), 116444736000000000LL) << "100 ns intervals since 1601, after 1970";
  EXPECT_EQ(get_env_var("ZEPHIX_ONEFILE_START"), time);

  const std::string micros = expand_ok("{TIME_US}");
  EXPECT_EQ(micros.size(), 6u) << micros;
  EXPECT_EQ(micros.find_first_not_of("0123456789"), std::string::npos) << micros;
  EXPECT_EQ(get_env_var("ZEPHIX_ONEFILE_TIME_US"), micros);

  const std::string twice = expand_ok("{RANDOM}/{random}");
  // Two tokens of 11 characters and the slash make 23. The assertion stops the test before
  // substr(12) could throw on a shorter text.
  ASSERT_EQ(twice.size(), 23u) << twice;
  const std::string random = twice.substr(0, 11);
  EXPECT_EQ(twice.substr(12), random) << "stable within a run";
  EXPECT_EQ(random.find_first_not_of(kAlphabet), std::string::npos) << random;
  EXPECT_EQ(get_env_var("ZEPHIX_ONEFILE_RANDOM"), random);
}

TEST_F(PathSpecTest, UnknownTokenFailsWithTheSpecInTheReport) {
  std::string out;
  const Status status = expand_path_spec(out, "a{NOPE}b", kPathCapacity);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().report, "Error, couldn't runtime expand spec 'a{NOPE}b'.\n");
  EXPECT_EQ(status.failure().stream, Failure::Stream::error);
  EXPECT_EQ(status.failure().ending, Failure::Ending::abnormal);
  EXPECT_EQ(out, "a") << "what was produced before the failure";
}

TEST_F(PathSpecTest, AParentIdThatIsNotANumberEndsAbnormally) {
  // Starts with digits, so a check of the first characters alone would accept it.
  setenv("ZEPHIX_ONEFILE_PARENT", "12x", 1);
  std::string out;
  const Status status = expand_path_spec(out, "{PID}", kPathCapacity);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), Failure::abnormal());
}

TEST_F(PathSpecTest, CapacityEdge) {
  constexpr std::size_t kCapacity = 16;
  std::string out;
  // Literal text: capacity minus one fits, one more fails with the report.
  EXPECT_TRUE(expand_path_spec(out, std::string(kCapacity - 1, 'x'), kCapacity).ok());
  EXPECT_EQ(out.size(), kCapacity - 1);
  // The sixteenth character fails, as 15 + 2 exceeds 16. The spec is a temporary that is gone when
  // the report is read, so the report must own its text.
  Status literal = expand_path_spec(out, std::string(kCapacity, 'x'), kCapacity);
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.failure().report, "Error, couldn't runtime expand spec '" + std::string(kCapacity, 'x') + "'.\n");
  // A token's value: filling the room exactly fits, one unit more ends abnormally.
  EXPECT_TRUE(expand_path_spec(out, "1234567{PRODUCT}", kCapacity).ok());
  // 7 + 8 + 1 for the NUL is exactly 16. The failed call before left text in out, so this also
  // shows that each call starts by clearing it.
  EXPECT_EQ(out, "1234567Keyspark");
  Status token = expand_path_spec(out, "12345678{PRODUCT}", kCapacity);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.failure(), Failure::abnormal());
}

TEST(Base64Url, EncodesTheRfc4648VectorsWithoutPadding) {
  // The last case reaches the two digits in which base64url differs from plain base64: 0xfb 0xff
  // splits into 62, 63 and 60, which are '-', '_' and '8'.
  struct Case {
    std::string input;
    std::string encoded;
  } cases[] = {{"", ""},           {"f", "Zg"},           {"fo", "Zm8"},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    // Where char is signed, '\xfb' is negative; the conversion to uint8_t restores 0xfb.
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(base64url(bytes), c.encoded) << c.input;
  }
  // Eight bytes are two full groups, 8 characters, and two bytes left over, 3 more.
  EXPECT_EQ(random_token(1).size(), 11u);
}

TEST(Environment, EmptyCountsAsUnsetAndNoValueRemoves) {
  setenv("KEYSPARK_TEST_VARIABLE", "", 1);
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE"), std::nullopt);
  set_env_var("KEYSPARK_TEST_VARIABLE", "value");
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE"), "value");
  set_env_var("KEYSPARK_TEST_VARIABLE", std::nullopt);
  // Asks getenv itself, because get_env_var gives nullopt for an empty variable as well as for a
  // removed one.
  EXPECT_EQ(std::getenv("KEYSPARK_TEST_VARIABLE"), nullptr);
  // The value and its NUL must fit 32768 units.
  setenv("KEYSPARK_TEST_VARIABLE", std::string(32768, 'v').c_str(), 1);
  // A value that is too long reads as unset; it is not cut to fit.
  EXPECT_FALSE(get_env_var("KEYSPARK_TEST_VARIABLE").has_value());
  setenv("KEYSPARK_TEST_VARIABLE", std::string(32767, 'v').c_str(), 1);
  EXPECT_EQ(get_env_var("KEYSPARK_TEST_VARIABLE").value_or("").size(), 32767u);
  // A name of 40 characters ends the process, so callers must keep names shorter. The death test
  // runs the call in a child process.
  EXPECT_DEATH(get_env_var(std::string(40, 'N')), "");
}

}  // namespace
}  // namespace keyspark::launcher
