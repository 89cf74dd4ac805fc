/*
 * Puts the owner, group and mode of a shared memory segment into words for messages. The lookup is
 * handed to the platform layer; ids are resolved through the system's user and group databases,
 * and one that does not resolve appears as its bare number.
 */
#include "segment_access.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>

namespace tools {

namespace {

std::string user_text(uid_t uid) {
    passwd entry{};
    passwd *found = nullptr;
    char buf[4096];
    const std::string number = "uid " + std::to_string(uid);
    // An unknown uid returns 0 with found null, so both are tested; a record too big for buf also
    // ends as the number.
    if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

bool segment_access(int key, SegmentAccess *out) { return busxchg::platform::segment_access(key, out); }

std::string group_name(gid_t gid) {
    group entry{};
    group *found = nullptr;
    char buf[4096];
    if (getgrgid_r(gid, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
    return found->gr_name;
}

std::string group_text(gid_t gid) {
    const std::string number = "gid " + std::to_string(gid);
    const std::string name = group_name(gid);
    return name.empty() ? number : name + " (" + number + ")";
}

std::string access_text(const SegmentAccess &access) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", access.mode);
    return std::string("mode ") + mode + ", owner " + user_text(access.uid) + ", group " + group_text(access.gid);
}

std::string refusal_hint(int key) {
    SegmentAccess access;
    // Mode 0660 gives the hint; 0600 does not, as the group has no access, nor does 0666, as
    // others have it too.
    if (!tools::segment_access(key, &access) || (access.mode & 0060) == 0 || (access.mode & 0007) != 0) return {};
    return "; only members of group " + group_text(access.gid) + " have access";
}

}  // namespace tools
