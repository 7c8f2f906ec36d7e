// For the tests of the group hint: a file in a test's folder given to the group "users".
#pragma once

#include <string>

namespace keyspark::testing {

/// Gives the existing file `path` to the group "users" with the permission bits `mode`; false where that
/// cannot be done (no such group, not permitted, or a system without groups for devices) so that the
/// caller skips.
bool give_to_group_users(const std::string& path, int mode);

}  // namespace keyspark::testing
