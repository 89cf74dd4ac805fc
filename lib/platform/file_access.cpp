/*
 * Thin wrappers over the system's user and file calls that report failure by return value and then
 * leave the caller's output unwritten.
 */
#include "platform/file_access.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace busxchg::platform {

uid_t effective_user() { return geteuid(); }

bool file_owner(const char *path, uid_t *uid) {
    struct stat st{};
    if (lstat(path, &st) != 0) return false;
    *uid = st.st_uid;
    return true;
}

int set_group_access(const char *path, gid_t gid, unsigned mode) {
    // The group changes first, so the new mode never opens the file to its former group; a uid of
    // -1 keeps the owner.
    if (chown(path, static_cast<uid_t>(-1), gid) != 0) return -1;
    return chmod(path, static_cast<mode_t>(mode));
}

bool user_name(uid_t uid, char *buf, size_t size) {
    passwd entry{};
    passwd *found = nullptr;
    char scratch[1024];
    if (getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) return false;
    const size_t n = std::strlen(found->pw_name);
    // The terminating zero needs room too: with size 256, a name of 255 characters fits and one of
    // 256 does not.
    if (n >= size) return false;
    std::memcpy(buf, found->pw_name, n + 1);
    return true;
}

}  // namespace busxchg::platform
