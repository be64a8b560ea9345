// The progress file and the message file polled by the appliance's user
// interface.
#include "updater/progress.h"

#include "lib/bounded_format.h"
#include "lib/fopen_no_follow.h"
#include "lib/key_value.h"
#include "lib/raii.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A waiting writer tries the lock this many times in all, pausing between
// refusals: a reader holds its shared lock only while it reads one record,
// so a short wait nearly always gets through, and a stuck reader never
// stalls the update for more than a few milliseconds.
constexpr int kLockTries = 21;
constexpr useconds_t kLockPauseMicros = 337;

bool lock_exclusive(int fd, bool wait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (!wait) {
        return false;
    }
    for (int retry = 1; retry < kLockTries; ++retry) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        usleep(kLockPauseMicros);
    }
    return false;
}

}  // namespace

int UPDTStatusFileWrite(const char* path, const char* text, bool wait)
{
    if (path == nullptr || text == nullptr) {
        return -1;
    }
    // Read-write first: the file is never truncated, so a reader that opens
    // it between two records never finds it empty; only a missing file is
    // created, and only under a name nobody took meanwhile (O_EXCL). The
    // file lives in "/tmp", open to every user: a symbolic link at its name
    // is never followed, a FIFO never waited on, and only a regular file
    // with no other name is written. Anything else loses the record, and
    // nothing else is written.
    unique_file file(fopen_no_follow(path, O_RDWR, "r+"));
    if (!file && errno == ENOENT) {
        file.reset(fopen_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, "w"));
    }
    struct stat st {};
    if (!file || fstat(fileno(file.get()), &st) != 0 || !is_lone_regular_file(st)) {
        return -1;
    }
    int fd = fileno(file.get());
    if (!lock_exclusive(fd, wait)) {
        return -2;
    }
    int result = 0;
    if (fputs(text, file.get()) == EOF || fflush(file.get()) == EOF) {
        result = -3;
    }
    flock(fd, LOCK_UN);
    return result;
}

int UPDTProgressSet(char stage, int percentage)
{
    if (percentage > 100) {
        percentage = 100;
    }
    // Every record ends in six spaces: when a shorter record follows a
    // longer one, only spaces of the old one remain behind the new one.
    char record[32];
    bounded_format(record, "%c:%d:      ", stage, percentage);
    return UPDTStatusFileWrite(UPDATE_PROGRESS_PATH, record, true);
}

int UPDTMessageSet(const char* text)
{
    int set = file_set_key_value(UPDATE_MESSAGE_PATH, UPDATE_MESSAGE_KEY, text, UPDATE_MESSAGE_FORMAT);
    return set == 1 ? 0 : -1;
}
