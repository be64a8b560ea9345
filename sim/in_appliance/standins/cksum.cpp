// Stand-in of the appliance's BSD-style cksum.
//   cksum [-o 3] [FILE...]
// With "-o 3" the checksum is the CRC-32 of zlib's crc32; without -o it is
// the POSIX cksum CRC. Each file gives the line "CHECKSUM SIZE NAME"; with no
// file, standard input gives "CHECKSUM SIZE". A file that cannot be read is
// reported on standard error and makes the exit status 1.
// Controls: the common ones; a configured output replaces the computed one.
#include "sim/in_appliance/standins/crc32.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

enum class Algorithm { posix, crc32 };

struct Sum {
    uint32_t checksum = 0;
    uint64_t size = 0;
};

bool sum_fd(int fd, Algorithm algorithm, Sum& sum)
{
    unsigned char buffer[65536];
    uint32_t crc = 0;
    uint64_t size = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        crc = algorithm == Algorithm::crc32 ? standin::crc32_update(crc, buffer, static_cast<size_t>(n))
                                            : standin::posix_cksum_update(crc, buffer, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    sum.checksum = algorithm == Algorithm::crc32 ? crc : standin::posix_cksum_finish(crc, size);
    sum.size = size;
    return true;
}

int usage()
{
    fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::Call call("cksum", argc, argv);
    if (call.print_configured_output()) {
        return call.normal_status();
    }

    Algorithm algorithm = Algorithm::posix;
    int index = 1;
    for (; index < argc && argv[index][0] == '-' && argv[index][1] != '\0'; ++index) {
        std::string option = argv[index];
        if (option == "--") {
            ++index;
            break;
        }
        if (option.rfind("-o", 0) != 0) {
            return usage();
        }
        std::string value = option.size() > 2 ? option.substr(2) : (index + 1 < argc ? argv[++index] : "");
        if (value != "3") {
            fprintf(stderr, "cksum: only algorithm 3 is supported by this stand-in\n");
            return 1;
        }
        algorithm = Algorithm::crc32;
    }

    int status = 0;
    if (index == argc) {
        Sum sum;
        if (!sum_fd(STDIN_FILENO, algorithm, sum)) {
            fprintf(stderr, "cksum: stdin: %s\n", strerror(errno));
            return 1;
        }
        printf("%" PRIu32 " %" PRIu64 "\n", sum.checksum, sum.size);
    }
    for (; index < argc; ++index) {
        const char* name = argv[index];
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        Sum sum;
        if (fd < 0 || !sum_fd(fd, algorithm, sum)) {
            fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
            status = 1;
        } else {
            printf("%" PRIu32 " %" PRIu64 " %s\n", sum.checksum, sum.size, name);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    return status != 0 ? status : call.normal_status();
}
