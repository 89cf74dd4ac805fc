/*
 * Turns the counters and link state into "name: value" lines, replaces the status file with them,
 * and reads such files back for display. Writer and reader meet in status_path and in the pid
 * line, which with_liveness looks up to tell whether the bridge still runs.
 */
#include "status_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message.h"

namespace xchgmqtt {

std::string status_path(const std::string &dir, int protocol) {
    return dir + "/xchgmqtt." + std::to_string(protocol) + ".status";
}

std::string status_text(int protocol, const std::string &gateway, const std::string &broker,
                        const Counters &c, const LinkState &link, size_t pending, int64_t now_unix_ms) {
    std::string t;
    auto line = [&](const char *name, const std::string &value) { t += std::string(name) + ": " + value + "\n"; };
    line("protocol", std::to_string(protocol));
    line("pid", std::to_string(getpid()));
    line("gateway", gateway);
    line("broker", broker);
    // A link that is down with no time recorded has no moment to name, so only the reason is
    // printed.
    if (link.up) line("link", "up since " + iso_utc(link.since_unix_ms));
    else if (link.since_unix_ms != 0) line("link", "down since " + iso_utc(link.since_unix_ms) + " (" + link.why + ")");
    else line("link", "down (" + link.why + ")");
    line("published", std::to_string(c.published));
    line("dropped_by_deadband", std::to_string(c.dropped_deadband));
    line("expired", std::to_string(c.expired));
    line("inputs_written", std::to_string(c.written_inputs));
    line("inputs_refused", std::to_string(c.refused_inputs));
    line("reconnections", std::to_string(c.reconnections));
    line("pending", std::to_string(pending));
    line("updated", iso_utc(now_unix_ms));
    return t;
}

bool write_status(const std::string &dir, int protocol, const std::string &text, std::string &why) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return why = "cannot make " + dir + ": " + std::strerror(errno), false;
    std::string path = status_path(dir, protocol);
    // The temporary file lies in the same directory because rename replaces a file atomically only
    // within one file system.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return why = "cannot write in " + dir + ": " + std::strerror(errno), false;
    // mkostemp creates the file with mode 0600; other users' readers need the wider mode before
    // the file gets its final name.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    // write may take only part of the text, so done marks where the next call goes on; an
    // interrupted call is repeated.
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Kept now because close and unlink may change errno before the message is built.
    int err = errno;
    // close can report a write error late, but it must not replace the reason of an earlier
    // failure.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return why = "cannot write " + path + ": " + std::strerror(err), false;
    }
    return true;
}

namespace {

bool read_small(const std::string &path, std::string &text) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last part of the path. The type is then checked on the open descriptor, so it is that of
    // the file being read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

std::string with_liveness(const std::string &text) {
    long pid = 0;
    // The leading newline ties the match to the start of a line; it works because status_text puts
    // the protocol line before the pid.
    size_t at = text.find("\npid: ");
    if (at != std::string::npos) pid = std::strtol(text.c_str() + at + 6, nullptr, 10);
    // Signal 0 only tests for the process, and EPERM means it exists under another user. Zero and
    // negative numbers are kept out because kill takes them as process groups.
    bool running = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    return text + "running: " + (running ? "yes" : "no") + "\n";
}

}  // namespace

int show_status(const std::string &dir, int protocol, std::string &out) {
    std::vector<std::string> paths;
    if (protocol >= 0) {
        paths.push_back(status_path(dir, protocol));
    } else if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // "xchgmqtt.3.status" has 9 + 1 + 7 = 17 characters; the exact length also leaves out
            // temporary files with their extra suffix.
            if (name.size() == 17 && name.compare(0, 9, "xchgmqtt.") == 0 && name.compare(10, 7, ".status") == 0 &&
                name[9] >= '0' && name[9] <= '5')
                paths.push_back(dir + "/" + name);
        }
        closedir(d);
        std::sort(paths.begin(), paths.end());
    }
    int found = 0;
    for (const std::string &p : paths) {
        std::string text;
        if (!read_small(p, text)) continue;
        if (found++) out += "\n";
        out += with_liveness(text);
    }
    if (found == 0) {
        out = protocol >= 0 ? "xchgmqtt: no bridge of protocol " + std::to_string(protocol) + " has written " +
                                  status_path(dir, protocol) + "\n"
                            : "xchgmqtt: no bridge has written its status in " + dir + "\n";
        return 1;
    }
    return 0;
}

}  // namespace xchgmqtt
