#include "core/test_groups.h"

namespace keyspark::testing {

// A COM port has no group an operator could join.
bool give_to_group_users(const std::string& /*path*/, int /*mode*/) { return false; }

}  // namespace keyspark::testing
