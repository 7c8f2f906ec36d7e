// The window tests' main: a private display first, then the tests.
#include <gtest/gtest.h>

#include "ui/ui_test_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  keyspark::testing::start_test_display();
  return RUN_ALL_TESTS();
}
