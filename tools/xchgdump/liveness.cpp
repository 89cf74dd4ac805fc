/*
 * Finds out which protocols have a process listening on their socket path and words the answer for
 * people or as JSON. A snapshot starts with the list of listening Unix sockets, taken from netlink
 * or, if that fails, from /proc/net/unix. Each protocol's two socket paths are then compared with
 * that list, and its memory is checked for the announcement of the persistent channel. The watch
 * keeps the last snapshot and reports a protocol when its wording differs from the new one.
 */
#include "liveness.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "attach.h"
#include "json.h"
#include "wire/persistent.h"
#include "text.h"

namespace xchgdump {

using tools::fmt;

namespace {

constexpr uint8_t kListen = 10;  // TCP_LISTEN, the state the kernel gives a listening Unix socket

// A listening stream socket bound to a path, with the file it is bound to.
struct Listener {
    std::string path;
    // Stays false for entries from /proc/net/unix, and when the kernel sends no file attribute;
    // look_at then matches by path alone.
    bool has_file = false;
    uint32_t ino = 0, dev = 0;  // dev in the kernel's encoding: major << 20 | minor
};

// Every listening Unix stream socket of this network namespace with a path;
// false when the kernel's socket diagnostics cannot be asked.
bool list_listeners(std::vector<Listener> *out) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // The header and the request lie back to back because the kernel reads them as one message.
    // Zero initialisation leaves the other fields at no filter.
    struct {
        nlmsghdr head;
        unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    // The state filter is a bit mask, so state 10 is asked for as 1 << 10, that is 0x400.
    ask.req.udiag_states = 1u << kListen;
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        close(fd);
        return false;
    }
    // Aligned because the headers are read in place. Being static, the buffer is shared by all
    // calls, so two threads must not run this at once.
    alignas(nlmsghdr) static char buf[32768];
    for (;;) {
        // The dump may take several datagrams, each holding several messages; reading goes on
        // until NLMSG_DONE.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // NLMSG_OK and NLMSG_NEXT, with the sizes compared unsigned.
        auto whole = [](const nlmsghdr *h, size_t left) {
            return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
        };
        auto next = [](nlmsghdr *h, size_t &left) {
            // Messages are padded to four bytes, so one of length 61 is stepped over as 64. When
            // nothing is left, h is returned unchanged and whole() ends the loop on left == 0, so
            // no pointer past the data is formed.
            const size_t step = NLMSG_ALIGN(h->nlmsg_len);
            left = step < left ? left - step : 0;
            return left != 0 ? reinterpret_cast<nlmsghdr *>(reinterpret_cast<char *>(h) + step) : h;
        };
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); whole(h, left); h = next(h, left)) {
            // The only successful way out: a list without this end mark may be incomplete and
            // counts as a failure.
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                close(fd);
                return false;
            }
            const auto *m = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
            if (m->udiag_type != SOCK_STREAM || m->udiag_state != kListen) continue;
            Listener l;
            // What follows the fixed part of the message is attributes; RTA_NEXT lowers this count
            // as it walks them.
            int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (auto *a = reinterpret_cast<rtattr *>(const_cast<unix_diag_msg *>(m) + 1); RTA_OK(a, attrs);
                 a = RTA_NEXT(a, attrs)) {
                const char *data = static_cast<const char *>(RTA_DATA(a));
                const size_t len = RTA_PAYLOAD(a);
                // A name starting with a zero byte is in the abstract namespace and has no file,
                // so it is passed over. strnlen copes with a name with or without a terminating
                // zero.
                if (a->rta_type == UNIX_DIAG_NAME && len > 0 && data[0] != '\0') {
                    l.path.assign(data, strnlen(data, len));
                } else if (a->rta_type == UNIX_DIAG_VFS && len >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs vfs;
                    std::memcpy(&vfs, data, sizeof vfs);
                    l.has_file = true;
                    l.ino = vfs.udiag_vfs_ino;
                    l.dev = vfs.udiag_vfs_dev;
                }
            }
            if (!l.path.empty()) out->push_back(l);
        }
    }
    // Reached when recv fails or returns nothing before the end mark. Entries already added to out
    // remain there, so the caller has to drop them.
    close(fd);
    return false;
}

// Where the diagnostics cannot be asked (a user-mode emulator does not pass
// them on): the listening stream sockets of the system's socket table, by
// path alone, with no file to tell one mount namespace's from another's.
bool list_listeners_by_path(std::vector<Listener> *out) {
    constexpr unsigned long kAcceptConnections = 0x10000;  // __SO_ACCEPTCON: the socket listens
    constexpr unsigned kStream = 1;                        // SOCK_STREAM
    constexpr unsigned kUnconnected = 1;                   // SS_UNCONNECTED
    std::ifstream table("/proc/net/unix");
    if (!table) return false;
    // Num RefCount Protocol Flags Type St Inode Path
    std::string line;
    // Drops the line of column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string num, refs, proto, path;
        unsigned long flags = 0, inode = 0;
        unsigned type = 0, st = 0;
        // Flags, type and state are hexadecimal and the inode is decimal, hence the switches of
        // base. A socket without a name leaves path empty and is skipped below.
        words >> num >> refs >> proto >> std::hex >> flags >> type >> st >> std::dec >> inode >> path;
        if (path.empty() || (flags & kAcceptConnections) == 0 || type != kStream || st != kUnconnected) continue;
        Listener l;
        l.path = path;
        out->push_back(l);
    }
    return true;
}

// Compares by major and minor number because dev_t in user space packs them differently. Device
// 8:1 arrives from the kernel as 0x800001: shifted right by 20 it gives 8, and the low 20 bits
// give 1.
bool same_device(uint32_t kernel_dev, dev_t dev) {
    return kernel_dev >> 20 == major(dev) && (kernel_dev & 0xfffffu) == minor(dev);
}

// What the listeners say of the socket file at path: whether one is bound
// to it, and whether another one bound to the path on the same file system
// lost its file to it.
struct PathState {
    bool file = false, listening = false, replaced = false;
};

PathState look_at(const std::string &path, const std::vector<Listener> &listeners) {
    PathState s;
    struct stat st{};
    // lstat does not follow links, so a symbolic link at the path does not count as a socket file.
    s.file = lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!s.file) return s;
    bool other = false;
    for (const Listener &l : listeners) {
        if (l.path != path) continue;
        if (!l.has_file) {  // known by its path alone
            s.listening = true;
            continue;
        }
        // The same path on another device belongs to another mount namespace's file and says
        // nothing about this one.
        if (!same_device(l.dev, st.st_dev)) continue;
        if (l.ino == st.st_ino)
            s.listening = true;
        else
            other = true;
    }
    // With the file at inode 200 and listeners at 100 and 200, the one at 100 has lost its file.
    // If no listener holds the present file, the state is just "not listening".
    s.replaced = s.listening && other;
    return s;
}

bool announced_in(const ProtoMem *mem) {
    uint32_t word;
    // Copied out bytewise, so the offset need not suit the alignment of a uint32_t.
    std::memcpy(&word, mem->reserved + busxchg::wire::kAdvertOffset, sizeof word);
    return word == busxchg::wire::kAdvertised;
}

bool announces_persistent(int protocol, const ProtoMem *mapped) {
    if (mapped != nullptr) return announced_in(mapped);
    const tools::Segment seg = tools::attach_read_only(BUSXCHG_MEM_KEY_BASE + protocol, BUSXCHG_MEM_SIZE);
    if (seg.addr == nullptr) return false;
    // The tools keep one mapping per segment (attach_read_only), so a look
    // again on every turn of a watch maps nothing new.
    return announced_in(static_cast<const ProtoMem *>(seg.addr));
}

}  // namespace

std::string socket_path(int protocol) { return fmt(BUSXCHG_SOCKET_PATH_FMT, protocol); }

Liveness read_liveness(const MappedMemories &mapped) {
    Liveness l;
    std::vector<Listener> listeners;
    l.known = list_listeners(&listeners);
    if (!l.known) {
        // A failed dump may have left some entries, which would otherwise mix with those of the
        // socket table.
        listeners.clear();
        l.known = l.by_path = list_listeners_by_path(&listeners);
    }
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        const PathState s = look_at(socket_path(i), listeners);
        l.socket_file[i] = s.file;
        l.listening[i] = s.listening;
        l.replaced[i] = s.replaced;
        // The persistent channel has a socket file of its own, checked against the same list; only
        // its listening state is kept.
        l.persistent[i] = look_at(fmt(BUSXCHG_PERSISTENT_PATH_FMT, i), listeners).listening;
        l.announced[i] = announces_persistent(i, mapped[i]);
    }
    return l;
}

// The protocol indexes the arrays directly, so it must be from 0 to BUSXCHG_MAX_PROTOCOLS - 1.
std::string liveness_text(const Liveness &l, int protocol) {
    const std::string path = socket_path(protocol);
    if (!l.known)
        return "unknown: neither the kernel's socket diagnostics (netlink sock_diag) nor /proc/net/unix can be read";
    std::string text = l.listening[protocol]
                           ? "listening on " + path
                           : "nobody listens on " + path +
                                 (l.socket_file[protocol] ? " (socket file left)" : " (no socket file)");
    if (l.replaced[protocol]) text += "; owner replaced: the earlier listener receives nothing";
    const std::string channel = fmt(BUSXCHG_PERSISTENT_PATH_FMT, protocol);
    if (l.persistent[protocol])
        text += std::string("; persistent channel on ") + channel + (l.announced[protocol] ? "" : " (not announced)");
    else if (l.announced[protocol])
        text += "; persistent channel announced, nobody listens on " + channel;
    return text;
}

void LivenessWatch::poll(int count, const MappedMemories &mapped, int64_t time_us, bool json, std::FILE *out,
                         std::FILE *log) {
    Liveness now = read_liveness(mapped);
    for (int i = 0; i < count && i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        if (protocol_ >= 0 && i != protocol_) continue;
        // Comparing the wording covers all the flags it mentions at once, so a change that alters
        // no text is not reported.
        if (now.known == last_.known && liveness_text(now, i) == liveness_text(last_, i)) continue;
        std::string text = fmt("# (%" PRId64 ".%06" PRId64 ") protocol %d: %s", time_us / 1000000,
                               time_us % 1000000, i, liveness_text(now, i).c_str());
        if (json) {
            JsonWriter j;
            j.begin_object().key("time_us").value(time_us).key("protocol").value(i).key("listening");
            // Null keeps "could not be found out" apart from false, which means that nobody
            // listens.
            now.known ? j.value(now.listening[i]) : j.null();
            j.key("socket_file").value(now.socket_file[i]).key("replaced").value(now.replaced[i]);
            j.key("persistent").value(now.persistent[i]).key("announced").value(now.announced[i]).end_object();
            std::fprintf(out, "%s\n", j.text().c_str());
        } else {
            std::fprintf(out, "%s\n", text.c_str());
        }
        // The log gets the comment line in JSON mode too, so its form does not depend on how out
        // is written.
        if (log != nullptr) std::fprintf(log, "%s\n", text.c_str());
        std::fflush(out);
        if (log != nullptr) std::fflush(log);
    }
    // Stored after the loop, since each protocol is compared with the previous snapshot. Protocols
    // left out by the filter or by count are updated as well.
    last_ = now;
}

}  // namespace xchgdump
