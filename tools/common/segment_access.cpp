#include "segment_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>

#include "platform/sysv_shm.h"

namespace tools {

namespace {

void fill(const shmid_ds &ds, SegmentAccess *out) {
    out->mode = busxchg::perm_bits(ds.shm_perm);
    out->uid = ds.shm_perm.uid;
    out->gid = ds.shm_perm.gid;
}

// A segment this process may not read: its line in the system's table of
// segments, which every user may read (and which an emulator passes on as
// it is, unlike the status calls that need no permission).
bool stat_any(int id, SegmentAccess *out) {
    std::FILE *table = std::fopen("/proc/sysvipc/shm", "r");
    if (table == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        long key, shmid, size, cpid, lpid, nattch;
        unsigned perms, uid, gid;
        if (std::sscanf(line, "%ld %ld %o %ld %ld %ld %ld %u %u", &key, &shmid, &perms, &size, &cpid, &lpid,
                        &nattch, &uid, &gid) != 9 ||
            shmid != id)
            continue;
        out->mode = perms & 0777;
        out->uid = uid;
        out->gid = gid;
        found = true;
    }
    std::fclose(table);
    return found;
}

std::string user_text(uid_t uid) {
    passwd entry{};
    passwd *found = nullptr;
    char buf[4096];
    const std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

bool segment_access(int key, SegmentAccess *out) {
    const int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return false;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        fill(ds, out);
        return true;
    }
    return stat_any(id, out);
}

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
    if (!segment_access(key, &access) || (access.mode & 0060) == 0 || (access.mode & 0007) != 0) return {};
    return "; only members of group " + group_text(access.gid) + " have access";
}

}  // namespace tools
