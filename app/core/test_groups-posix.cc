/*
 * Looks up the group, then runs chown with owner -1, which keeps the owner, before chmod, since
 * chown may clear mode bits.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/test_groups.h"

namespace keyspark::testing {

bool give_to_group_users(const std::string& path, int mode) {
  const group* users = ::getgrnam("users");
  if (users == nullptr) return false;
  return ::chown(path.c_str(), static_cast<uid_t>(-1), users->gr_gid) == 0 &&
         ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

}  // namespace keyspark::testing
