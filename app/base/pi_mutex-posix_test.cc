// POSIX only: the system offers priority inheritance, and the mutex must take it.
#include <gtest/gtest.h>

#include "base/pi_mutex.h"

namespace keyspark {
namespace {

TEST(PiMutex, InheritsPriority) {
  PiMutex m;
  EXPECT_TRUE(m.inherits_priority());
}

}  // namespace
}  // namespace keyspark
