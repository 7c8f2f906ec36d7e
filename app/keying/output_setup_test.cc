#include "keying/output_setup.h"

#include <gtest/gtest.h>

namespace keyspark {
namespace {

TEST(OutputKind, EachKindHasItsSettingsNameAndOnlyThoseNamesAreKinds) {
  const std::pair<OutputKind, const char*> kinds[] = {
      {OutputKind::lines, "lines"}, {OutputKind::winkeyer, "winkeyer"}, {OutputKind::hamlib, "hamlib"}};
  for (const auto& [kind, name] : kinds) {
    EXPECT_STREQ(output_kind_name(kind), name);
    EXPECT_EQ(output_kind_named(name), kind) << name;
  }
  // Compared exactly, as the settings' choices are.
  for (const char* other : {"", "Lines", "WINKEYER", "hamlib ", "cat"})
    EXPECT_FALSE(output_kind_named(other).has_value()) << other;
  EXPECT_FALSE(output_kind_named(std::string_view("lines\0", 6)).has_value());
}

}  // namespace
}  // namespace keyspark
