// Who owns a file, and giving one a group's access: the calls behind the
// rule that the owner's socket paths follow the exchange table's access.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace busxchg::platform {

// This process's effective user.
uid_t effective_user();

// The owner of the file at path itself (a symbolic link is not followed);
// false when there is none.
bool file_owner(const char *path, uid_t *uid);

// Gives the file at path the group gid and then the permission bits mode.
// 0, or -1 with errno of the call that failed.
int set_group_access(const char *path, gid_t gid, unsigned mode);

// The login name of uid into buf; false when it has none (or it does not
// fit).
bool user_name(uid_t uid, char *buf, size_t size);

}  // namespace busxchg::platform
