// xchgload: creates the shared segments, clears every protocol memory and
// loads the exchange table from a protocol configuration file.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "busxchg.h"
#include "config_parse.h"
#include "group.h"
#include "health_segment.h"
#include "segment_check.h"

extern "C" {
__attribute__((visibility("default"))) int debug = 0;
__attribute__((visibility("default"))) int verbose = 0;
}

namespace {

constexpr size_t kNameBuf = 128;

void usage(const char *prog) {
    std::fprintf(stderr, "Usage: %s [options]\n", prog);
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "  -h,--help            Display this usage information.\r\n");
    std::fprintf(stderr, "  -d,--debug           When this option is specified, '%s displays verbose\r\n", prog);
    std::fprintf(stderr, "                       debug message to the screen,and does put put itself\r\n");
    std::fprintf(stderr, "                       in the background.\r\n");
    std::fprintf(stderr, "  -v,--verbose         Display verbose messages.\r\n");
    std::fprintf(stderr, "  -c,--cfg fname   \tFilename of protocol configuration file\n");
    std::fprintf(stderr, "     --group name      Limit the segments to one group (name or number).\n");
    std::fprintf(stderr, "     --no-group        Open segments an earlier --group limited to every user.\n");
}

constexpr int kStatusCannotOpen = 3;

// --group has no short form: the short options stay "hdvc:".
constexpr int kGroupOption = 256;
constexpr int kNoGroupOption = 257;

// Opens the configuration file for reading, or null after the message.
// Whatever opens is read as it comes, like any filter reads its input: a
// regular file, a pipe, a FIFO (opening waits for its writer), /dev/stdin.
// Only a directory, which opens but holds no lines, is refused.
std::FILE *open_config(const char *prog, const char *name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    int err = errno;
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        err = errno;
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        fd = -1;
        err = EISDIR;
    }
    std::FILE *file = nullptr;
    if (fd >= 0) {
        file = fdopen(fd, "r");
        if (file == nullptr) {
            err = errno;
            close(fd);
        }
    }
    if (file == nullptr) std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, name, std::strerror(err));
    return file;
}

// Loads the table from the file; the debug print is part of this step.
// False when the file could not be opened or read whole: the table then
// has no entries in force, neither those of an earlier load, nor its zeros,
// nor the part that was read.
bool sys_getProtoDataExchg(const char *prog, const char *name) {
    ProtoExchgTable *table = gProtoExchgTablePtr;
    std::FILE *file = open_config(prog, name);
    if (file == nullptr) {
        table->max_entry = 0;
        return false;
    }
    xchgload::LoadResult loaded = xchgload::load_entries(file, table->entries, BUSXCHG_MAX_ENTRIES);
    std::fclose(file);
    if (loaded.read_errno != 0 || loaded.too_long) {
        table->max_entry = 0;
        if (loaded.too_long)
            std::fprintf(stderr, "%s: cannot read %s: more than %ld bytes\n", prog, name, xchgload::kMaxInputBytes);
        else
            std::fprintf(stderr, "%s: cannot read %s: %s\n", prog, name, std::strerror(loaded.read_errno));
        return false;
    }
    if (loaded.overflow)
        std::fprintf(stderr, "%s: more than %d entries, the rest is ignored\n", prog, BUSXCHG_MAX_ENTRIES);
    table->max_entry = loaded.count;

    if (!debug) return true;
    std::printf("=== Show Protocol exchange table ===\n");
    for (int j = 0; j < table->max_entry; ++j) {
        const ProtoExchgEntry &e = table->entries[j];
        std::printf("%s(%d):[%d] %x,%d,%d,%d,%d,%d\n", "sys_getProtoDataExchg", 184, j,
                    static_cast<unsigned>(e.tag), e.src_protocol, e.src_offset, e.dst_protocol,
                    e.dst_offset, e.length);
    }
    std::printf("%s(%d):Protocol exchange table, max_entry=%d\n", "sys_getProtoDataExchg", 188,
                table->max_entry);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "xchgload";
    // --version as the first word, ahead of the option parser: as one of
    // its long options it would make the abbreviation --ver, which means
    // --verbose, ambiguous.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("xchgload (libbusxchg) %s\n", BUSXCHG_VERSION_STRING);
        return 0;
    }
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"debug", no_argument, nullptr, 'd'},
        {"verbose", no_argument, nullptr, 'v'},
        {"cfg", required_argument, nullptr, 'c'},
        {"group", required_argument, nullptr, kGroupOption},
        {"no-group", no_argument, nullptr, kNoGroupOption},
        {nullptr, 0, nullptr, 0},
    };
    char name[kNameBuf] = "";
    xchgload::SegmentGroup group;
    int opt;
    while ((opt = getopt_long(argc, argv, "hdvc:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            verbose = 1;
            debug = 1;
            break;
        case 'v':
            verbose = 1;
            break;
        case 'c':
            if (std::strlen(optarg) >= kNameBuf) {
                usage(prog);
                return 1;
            }
            std::strcpy(name, optarg);
            break;
        case kGroupOption:
            if (!xchgload::resolve_group(prog, optarg, &group, stderr)) return 1;
            break;
        case kNoGroupOption:
            group.open = true;
            break;
        default:  // -h, an unknown option, or -c without its argument
            usage(prog);
            return 1;
        }
    }
    if (name[0] == '\0') {
        usage(prog);
        return 1;
    }
    if (group.open && group.limited) {
        std::fprintf(stderr, "%s: --group and --no-group exclude each other\n", prog);
        return 1;
    }
    if (!xchgload::can_create_under(prog, group, stderr)) return 1;
    const int fieldbus_num = Scf_getSupportedFieldbusNum();
    if (!xchgload::existing_segments_are_ours(prog, fieldbus_num, group, stderr)) return 2;
    // The delivery counters are optional: the loader goes on without them.
    bool counters = xchgload::counters_are_ours(prog, group, stderr);
    if (!xchgload::create_segments(prog, fieldbus_num, group, &counters, stderr)) return 2;
    if (protoDataExchgInit() != 0) return 2;
    if (counters) counters = xchgload::set_up_health_segment(prog, stderr);
    const int count = gProtoExchgTablePtr->fieldbus_num;
    if (!xchgload::limit_to_group(prog, count, group, counters, stderr)) return 2;
    if (group.open && !xchgload::open_to_everyone(prog, count, counters, stderr)) return 2;
    if (!group.limited && !group.open) xchgload::note_kept_access(prog, stderr);
    return sys_getProtoDataExchg(prog, name) ? 0 : kStatusCannotOpen;
}
