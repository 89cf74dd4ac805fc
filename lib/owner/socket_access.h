// Who may use a server's socket file.  By default it gets the mode that
// bind gives it (0777 less the umask).  When the loader has limited the
// exchange to one group (the table segment has mode 0660), the socket file
// follows: mode 0660 and the table's group, whatever the umask.  A path
// that another user holds is never taken over.
#pragma once

#include "platform/sock.h"

namespace busxchg::notify {

// Makes fd (a new stream socket) listen at address with the access above:
// refuses a path another user holds (EPERM, after the message of
// held_by_other_user), else removes what is there, binds, follows the
// table's access before anybody can connect, and listens non-blocking.
// 0, or -1 with errno of the call that failed.
int listen_on_path(int fd, const sock::Address &address, int backlog);

// True, after one line on standard error that names the path and its
// owner, when a file exists at path and belongs to another user than this
// process's effective one.  Root is told so too: the path may be the socket
// of a running server of that user.  errno is left as it was.
bool held_by_other_user(const char *path);

// Gives the socket file at path the access the exchange table has: mode
// 0660 and the table's group when the table has mode 0660, nothing
// otherwise (also when there is no table, or this process may not inspect
// it).  0, or -1 with errno of the chown or chmod that failed.
int follow_table_access(const char *path);

}  // namespace busxchg::notify
