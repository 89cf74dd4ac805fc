/*
 * Decides who may take over and who may reach a server's socket path. intercom_svr_init asks about
 * the owner before removing an old path and again when bind finds it taken. Between bind and
 * listen it copies the shared table's group restriction onto the new socket file.
 */
#include "notify/socket_access.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "busxchg.h"
#include "platform/sysv_shm.h"

namespace busxchg::notify {

namespace {

constexpr mode_t kGroupMode = 0660;

// The table's group when the table is limited to one group (mode 0660).
bool table_group(gid_t *gid) {
    KeepErrno keep;
    // Size 0 and no IPC_CREAT look up an existing table without creating one.
    const int id = shmget(BUSXCHG_TABLE_KEY, 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return false;
    if (perm_bits(ds.shm_perm) != kGroupMode) return false;
    *gid = ds.shm_perm.gid;
    return true;
}

}  // namespace

bool held_by_other_user(const char *path) {
    KeepErrno keep;
    struct stat st{};
    // lstat judges a symbolic link by its own owner, not its target's.
    if (lstat(path, &st) != 0) return false;
    const uid_t me = geteuid();
    if (st.st_uid == me) return false;
    passwd entry{};
    passwd *found = nullptr;
    char buf[1024];
    const bool named = getpwuid_r(st.st_uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr;
    std::fprintf(stderr, "intercom_svr_init: %s is owned by uid %u%s%s%s, not by this process's uid %u: refusing to take it over\n", path,
                 static_cast<unsigned>(st.st_uid), named ? " (" : "", named ? found->pw_name : "",
                 named ? ")" : "", static_cast<unsigned>(me));
    return true;
}

int follow_table_access(const char *path) {
    gid_t gid = 0;
    if (!table_group(&gid)) return 0;
    // The group changes before the mode, so 0660 never opens the socket to the previous group.
    if (chown(path, static_cast<uid_t>(-1), gid) != 0) return -1;
    return chmod(path, kGroupMode);
}

}  // namespace busxchg::notify
