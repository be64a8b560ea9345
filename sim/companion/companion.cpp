// appliance-companion: runs inside a simulated appliance beside the program
// under test (the simulator installs it as /.sim/bin/companion).
//
//   hold-sem MS                take the boot device semaphore, print "ready",
//                              hold it MS milliseconds, give it back
//   poll-progress OUT [MS]     print "ready", then poll /tmp/update.progress
//                              every MS ms (default 2) under a shared lock and
//                              append each record that differs from the one
//                              before to OUT as "<stage>:<number>"; one last
//                              poll on SIGTERM
//   syslog PRIORITY TEXT...    send each TEXT as one syslog line
//   sem-value                  print the boot semaphore's value, or "none"
#include "sim/progress_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr key_t kBootSemaphoreKey = 0x09335808;

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Gets the set the way the appliance's boot library does: create it free, or
// open the one that exists.
int boot_semaphore()
{
    int id = semget(kBootSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            return -1;
        }
        return id;
    }
    return errno == EEXIST ? semget(kBootSemaphoreKey, 1, 0666) : -1;
}

int hold_semaphore(long ms)
{
    int id = boot_semaphore();
    struct sembuf take = {0, -1, SEM_UNDO};
    if (id < 0 || semop(id, &take, 1) != 0) {
        perror("companion: take semaphore");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    sleep_ms(ms);
    struct sembuf give = {0, 1, SEM_UNDO};
    return semop(id, &give, 1) == 0 ? 0 : 1;
}

volatile sig_atomic_t g_stop = 0;

// Reads the progress file the way the user interface does: under a shared
// lock, so a record is never seen half written.
bool read_progress(std::string* bytes)
{
    int fd = open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = flock(fd, LOCK_SH) == 0;
    bytes->clear();
    char buffer[256];
    ssize_t n;
    while (ok && (n = read(fd, buffer, sizeof buffer)) > 0) {
        bytes->append(buffer, static_cast<size_t>(n));
    }
    flock(fd, LOCK_UN);
    close(fd);
    return ok;
}

int poll_progress(const char* out_path, long interval_ms)
{
    FILE* out = fopen(out_path, "a");
    if (out == nullptr) {
        perror("companion: open output");
        return 1;
    }
    struct sigaction stop = {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    printf("ready\n");
    fflush(stdout);
    std::string last;
    bool have_last = false;
    for (;;) {
        bool stopping = g_stop != 0;
        std::string bytes;
        if (read_progress(&bytes)) {
            std::optional<applsim::ProgressRecord> record = applsim::parse_progress_record(bytes);
            std::string line = record ? record->text() : "unreadable:" + bytes;
            if (!have_last || line != last) {
                fprintf(out, "%s\n", line.c_str());
                fflush(out);
                last = line;
                have_last = true;
            }
        }
        if (stopping) {
            break;
        }
        sleep_ms(interval_ms);
    }
    fclose(out);
    return 0;
}

int send_syslog(int argc, char** argv)
{
    int priority = atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        syslog(priority, "%s", argv[i]);
    }
    closelog();
    return 0;
}

int print_semaphore()
{
    int id = semget(kBootSemaphoreKey, 0, 0);
    if (id < 0) {
        printf("none\n");
    } else {
        printf("%d\n", semctl(id, 0, GETVAL));
    }
    return 0;
}

int usage()
{
    fprintf(stderr,
            "usage: companion hold-sem MS | poll-progress OUT [MS] | syslog PRIORITY TEXT... | sem-value\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "hold-sem" && argc == 3) {
        return hold_semaphore(atol(argv[2]));
    }
    if (command == "poll-progress" && (argc == 3 || argc == 4)) {
        return poll_progress(argv[2], argc == 4 ? atol(argv[3]) : 2);
    }
    if (command == "syslog" && argc >= 3) {
        return send_syslog(argc, argv);
    }
    if (command == "sem-value" && argc == 2) {
        return print_semaphore();
    }
    return usage();
}
