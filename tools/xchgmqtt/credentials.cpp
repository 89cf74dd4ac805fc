/*
 * Loads the broker login from a small text file and wipes the secret once it is no longer needed.
 * read_credentials opens the file once, judges owner, mode and size on that descriptor and then
 * reads from the same one, so the file that was checked is the file that is read. A refusal after
 * the open sets why first and then goes through done, which wipes the buffer and closes the
 * descriptor. The caller's Credentials may be partly filled after a refusal; its destructor wipes
 * the password.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace xchgmqtt {

void Credentials::wipe() {
    // The bytes are overwritten before clear, because clear sets the length to 0 and would leave
    // the password in the buffer with no size to wipe it by.
    if (!password.empty()) explicit_bzero(password.data(), password.size());
    password.clear();
}

Credentials::~Credentials() { wipe(); }

bool read_credentials(const std::string &path, Credentials &c, std::string &why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return why = "credentials " + path + ": a symbolic link is not taken", false;
        return why = "credentials " + path + ": " + std::strerror(err), false;
    }
    struct stat st {};
    std::string text;
    auto done = [&](bool ok) {
        if (!text.empty()) explicit_bzero(text.data(), text.size());
        close(fd);
        return ok;
    };
    if (fstat(fd, &st) != 0) return why = "credentials " + path + ": " + std::strerror(errno), done(false);
    if (!S_ISREG(st.st_mode)) return why = "credentials " + path + ": not a regular file", done(false);
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return why = "credentials " + path + ": owned by user " + std::to_string(st.st_uid) +
                     ", neither this user nor root", done(false);
    // 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0.
    if ((st.st_mode & 077) != 0)
        return why = "credentials " + path + ": group or others may access it (chmod 600 " + path + ")",
               done(false);
    if (st.st_size > static_cast<off_t>(kMaxCredentialsBytes))
        return why = "credentials " + path + ": longer than " + std::to_string(kMaxCredentialsBytes) + " bytes",
               done(false);
    // The extra byte shows up a file that grew after fstat: 4096 bytes pass and the next read
    // returns 0, while a 4097th byte is refused.
    text.resize(kMaxCredentialsBytes + 1);
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return why = "credentials " + path + ": " + std::strerror(errno), done(false);
        if (n == 0) break;
        have += static_cast<size_t>(n);
        if (have > kMaxCredentialsBytes)
            return why = "credentials " + path + ": longer than " + std::to_string(kMaxCredentialsBytes) + " bytes",
                   done(false);
    }
    std::string_view rest(text.data(), have);
    int number = 0;
    bool user = false, pass = false;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        std::string where = "credentials " + path + " line " + std::to_string(number);
        if (line.substr(0, 9) == "username=") {
            if (user) return why = where + ": a second username=", done(false);
            user = true;
            c.username.assign(line.substr(9));
            if (c.username.empty()) return why = where + ": an empty user name", done(false);
        } else if (line.substr(0, 9) == "password=") {
            if (pass) return why = where + ": a second password=", done(false);
            pass = true;
            // Taken as written, blanks included; an empty or absent password is accepted.
            c.password.assign(line.substr(9));
        } else {
            return why = where + ": neither username= nor password=", done(false);
        }
    }
    if (!user) return why = "credentials " + path + ": no username=", done(false);
    return done(true);
}

}  // namespace xchgmqtt
