// appliance-companion: runs inside a simulated appliance beside the program
// under test (the simulator installs it as /.sim/bin/companion).
//
//   hold-sem MS [FILE]         take the boot device semaphore, print "ready",
//                              hold it MS milliseconds, create FILE (so a
//                              waiter can tell it was let in only afterwards),
//                              give it back
//   hold-sem-waited [FILE]     take the boot device semaphore, print "ready",
//                              hold it until another process is blocked on
//                              it, create FILE, give it back: the waiter is
//                              let in only after it was seen waiting
//   remove-sem-waited          take the boot device semaphore, print "ready",
//                              remove the whole set as soon as another process
//                              is blocked on it (that waiter's wait fails)
//   mount-on-record RECORD DEVICE
//                              print "ready", wait until /tmp/update.progress
//                              begins with RECORD (such as "P:60:"), then mount
//                              DEVICE (ext2) on /tmp/bootmnt as soon as the
//                              mount point is free: another program's mount
//                              that the updater finds in its way; exit status
//                              3, and no mount, when the record never came
//   busy-mount-on-record RECORD DEVICE
//                              the same, then keep the mount in use (open)
//                              until the run ends (SIGTERM): a live program's
//                              mount, which no plain unmount takes away;
//                              creates /tmp/bootmnt.in-use once it is
//   leftover-mount DEVICE POINT
//                              mount DEVICE (ext2, else ext4) on POINT, then
//                              print "ready": what a program killed while it
//                              had a partition mounted leaves for the next one
//   poll-progress OUT [MS]     print "ready", then poll /tmp/update.progress
//                              every MS ms (default 2) under a shared lock and
//                              append each record that differs from the one
//                              before to OUT as "<stage>:<number>"; one last
//                              poll on SIGTERM
//   hold-lock PATH             take an exclusive flock on PATH (created when
//                              missing), print "ready" and keep it until the
//                              run ends (SIGTERM): another program that holds
//                              the progress file for longer than any retry
//   syslog PRIORITY TEXT...    send each TEXT as one syslog line
//   sem-value                  print the boot semaphore's value, or "none"
//   signal-forked NAME SIG PATH
//                              print "ready", wait until PATH exists, then send
//                              signal SIG to every process named NAME whose
//                              parent is also named NAME (a forked copy of the
//                              program, such as the updater's extraction child);
//                              exit status 0 when one was signalled
//   signal-program NAME SIG PATH [ENDED]
//                              print "ready", wait until PATH exists, then send
//                              signal SIG to every process named NAME whose
//                              parent has another name (the program itself, not
//                              its forked copies); exit status 0 when one was
//                              signalled; with ENDED, create that file once
//                              every process signalled has ended (a tool held
//                              open until then can go on)
//   mount-now DEVICE           mount DEVICE (ext2) on /tmp/bootmnt (made when
//                              missing), then print "ready" and exit: a mount
//                              that a killed program left behind
//   measure-peak OUT PROGRAM [ARG...]
//                              run PROGRAM (argv[0] is its path) as a child,
//                              traced only to stop it as it exits, and write its
//                              own peak resident memory there ("VmHWM: N kB",
//                              not counting its children) to OUT; exit with
//                              PROGRAM's status
//   young-calls                make two calls whose answer depends on the
//                              kernel's age and print each result ("0" or the
//                              errno's name): "fstatat-empty-path=R" (the
//                              AT_EMPTY_PATH flag, 2.6.39) and "getrandom=R"
//                              (3.17); the simulator's older-kernel answers
//                              are checked with it
#include "lib/mount_table.h"
#include "sim/appliance/progress_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr key_t kBootSemaphoreKey = 0x09335808;

// The line the simulator waits for before it starts the program.
void say_ready()
{
    printf("ready\n");
    fflush(stdout);
}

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

// Takes the boot device semaphore and says "ready"; its id, or -1.
int take_boot_semaphore()
{
    int id = boot_semaphore();
    struct sembuf take = {0, -1, SEM_UNDO};
    if (id < 0 || semop(id, &take, 1) != 0) {
        perror("companion: take semaphore");
        return -1;
    }
    say_ready();
    return id;
}

// Creates `before_release` (when given), so that a waiter can tell it was let
// in only afterwards, and gives the semaphore back; the exit status.
int release_boot_semaphore(int id, const char* before_release)
{
    if (before_release != nullptr) {
        int fd = open(before_release, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
    struct sembuf give = {0, 1, SEM_UNDO};
    return semop(id, &give, 1) == 0 ? 0 : 1;
}

// Waits until another process is blocked on the semaphore (GETNCNT), never
// for a time: however slow the machine, the waiter has started its wait
// before the holder lets go. False when the set cannot be asked.
bool wait_for_a_waiter(int id)
{
    for (;;) {
        int waiting = semctl(id, 0, GETNCNT);
        if (waiting < 0) {
            perror("companion: semaphore waiters");
            return false;
        }
        if (waiting > 0) {
            return true;
        }
        sleep_ms(1);
    }
}

int hold_semaphore(long ms, const char* before_release)
{
    int id = take_boot_semaphore();
    if (id < 0) {
        return 1;
    }
    sleep_ms(ms);
    return release_boot_semaphore(id, before_release);
}

// Holds the semaphore until a waiter is seen, then removes the whole set or
// gives the semaphore back.
int hold_semaphore_until_waited(const char* before_release, bool remove)
{
    int id = take_boot_semaphore();
    if (id < 0 || !wait_for_a_waiter(id)) {
        return 1;
    }
    if (remove) {
        return semctl(id, 0, IPC_RMID) == 0 ? 0 : 1;
    }
    return release_boot_semaphore(id, before_release);
}

volatile sig_atomic_t g_stop = 0;

// The run's end reaches a companion that lasts as SIGTERM.
void stop_on_sigterm()
{
    struct sigaction stop = {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
}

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
    stop_on_sigterm();
    say_ready();
    std::string last;
    bool have_last = false;
    for (;;) {
        bool stopping = g_stop != 0;
        std::string bytes;
        // An empty file is one the updater has just created and not yet
        // written under its lock: the interface shows no progress yet.
        if (read_progress(&bytes) && !bytes.empty()) {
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

int hold_lock(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        perror("companion: lock");
        return 1;
    }
    stop_on_sigterm();
    say_ready();
    while (g_stop == 0) {
        sleep_ms(5);
    }
    close(fd);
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

// The name and the parent of a process, from /proc/<pid>/stat: "pid (comm)
// state ppid ..."; the name may hold blanks and parentheses, so it ends at
// the last ')'.
bool process_name_and_parent(long pid, std::string* name, long* parent)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    char buffer[1024];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    char* open = strchr(buffer, '(');
    char* close = strrchr(buffer, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    name->assign(open + 1, close);
    char state = 0;
    return sscanf(close + 1, " %c %ld", &state, parent) == 2;
}

// Which processes named NAME a signal goes to: the forked copies (whose
// parent has the same name), or the program itself (whose parent has not).
enum class Target { ForkedCopies, Program };

// Waits until each process of `pidfds` has ended (a zombie counts), then
// creates `path`.
void create_once_ended(const std::vector<int>& pidfds, const char* path)
{
    for (int pidfd : pidfds) {
        struct pollfd ended = {pidfd, POLLIN, 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        close(pidfd);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("companion: create");
        return;
    }
    close(fd);
}

int signal_named(const char* name, int signal, const char* when_exists, Target target,
                 const char* once_ended = nullptr)
{
    say_ready();
    struct stat st;
    while (stat(when_exists, &st) != 0) {
        sleep_ms(1);
    }
    // Signalling the copy may end the program at once, and the end of the
    // program ends its companions with SIGTERM: finish the short scan first.
    ::signal(SIGTERM, SIG_IGN);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        perror("companion: /proc");
        return 1;
    }
    int signalled = 0;
    std::vector<int> pidfds;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        std::string own_name, parent_name;
        long parent = 0, grandparent = 0;
        if (end == entry->d_name || *end != '\0' || !process_name_and_parent(pid, &own_name, &parent) ||
            own_name != name || !process_name_and_parent(parent, &parent_name, &grandparent) ||
            (parent_name == name) != (target == Target::ForkedCopies)) {
            continue;
        }
        // Opened first: the process cannot be reaped and its pid reused
        // between the signal and the wait for its end.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (kill(static_cast<pid_t>(pid), signal) == 0) {
            printf("signalled %ld\n", pid);
            ++signalled;
        }
        if (pidfd >= 0) {
            pidfds.push_back(pidfd);
        }
    }
    closedir(proc);
    fflush(stdout);
    if (once_ended != nullptr) {
        create_once_ended(pidfds, once_ended);
    }
    return signalled > 0 ? 0 : 1;
}

// The "VmHWM:" line of a process's status, trimmed; empty when missing.
std::string peak_resident_line(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "re");
    std::string found;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            std::string value = line + 6;
            size_t start = value.find_first_not_of(" \t");
            size_t end = value.find_last_not_of(" \t\n");
            found = "VmHWM: " + (start == std::string::npos ? std::string() : value.substr(start, end - start + 1));
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

// The peak resident memory of a process is gone once it has exited, and
// wait4's figure counts its waited-for children (the shells and the xz of an
// update). Stopped by ptrace at its exit, the process still has its memory
// map, so its own high-water mark can be read.
int measure_peak(const char* out_path, char** program_argv)
{
    pid_t child = fork();
    if (child < 0) {
        perror("companion: fork");
        return 127;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(program_argv[0], program_argv);
        perror("companion: exec");
        _exit(127);
    }
    std::string peak;
    int status = 0;
    bool options_set = false;
    for (;;) {
        if (waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("companion: waitpid");
            return 127;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        int deliver = 0;
        if (!options_set) {
            // The stop after exec: from now on only the exit stops it.
            ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
            options_set = true;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = peak_resident_line(child);
        } else {
            deliver = WSTOPSIG(status);  // an ordinary signal: pass it on
        }
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    FILE* out = fopen(out_path, "we");
    if (out != nullptr) {
        fprintf(out, "%s\n", peak.c_str());
        fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int mount_now(const char* device)
{
    if (mkdir("/tmp/bootmnt", 0777) != 0 && errno != EEXIST) {
        perror("companion: mkdir /tmp/bootmnt");
        return 1;
    }
    if (mount(device, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0) {
        perror("companion: mount");
        return 1;
    }
    say_ready();
    return 0;
}

// Holds `path` open until SIGTERM; creates `marker` once it does.
int keep_in_use(const char* path, const char* marker)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    int made = fd < 0 ? -1 : open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) {
        perror("companion: open");
        return 1;
    }
    close(made);
    while (g_stop == 0) {
        sleep_ms(5);
    }
    close(fd);
    return 0;
}

// Whether something is mounted on `point`, read from the mount table rather
// than by looking the path up: a lookup holds the mount on top of it for as
// long as the call lasts, and an unmount that runs meanwhile fails as busy.
bool mounted_on(const char* point)
{
    unique_mount_table table(setmntent("/proc/self/mounts", "re"));
    struct mntent entry {};
    char buffer[MOUNT_ENTRY_BUFFER_SIZE];
    while (table && mount_table_next(table.get(), &entry, buffer) != nullptr) {
        if (strcmp(entry.mnt_dir, point) == 0) {
            return true;
        }
    }
    return false;
}

int mount_on_record(const char* record, const char* device, bool in_use)
{
    if (in_use) {
        stop_on_sigterm();
    }
    say_ready();
    std::string bytes;
    // Generous bounds: the updater reaches a record within seconds. A record
    // that never came (or a run that ended first) is a missed moment: the
    // mount is not made, and the exit status tells the test so.
    for (int i = 0; !(read_progress(&bytes) && bytes.rfind(record, 0) == 0); ++i) {
        if (i >= 60000 || g_stop != 0) {
            fprintf(stderr, "companion: the progress file never began with %s\n", record);
            return 3;
        }
        sleep_ms(1);
    }
    // The updater's own mount is waited out in the mount table, never by
    // trying to mount over it: a mount call that comes while the updater
    // syncs the partition waits for the sync with the mount point in its
    // hands, and the updater's unmount right after fails (busy), which a slow
    // machine turned into a run that never let this mount in.
    for (int i = 0; i < 20000 && g_stop == 0; ++i) {
        if (!mounted_on("/tmp/bootmnt") && mount(device, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0) {
            return in_use ? keep_in_use("/tmp/bootmnt", "/tmp/bootmnt.in-use") : 0;
        }
        sleep_ms(1);
    }
    perror("companion: mount");
    return 1;
}

int leftover_mount(const char* device, const char* point)
{
    mkdir(point, 0777);
    if (mount(device, point, "ext2", MS_SILENT, nullptr) != 0 &&
        mount(device, point, "ext4", MS_SILENT, nullptr) != 0) {
        perror("companion: mount");
        return 1;
    }
    say_ready();
    return 0;
}

const char* call_result(long rc)
{
    if (rc >= 0) {
        return "0";
    }
    switch (errno) {
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    default: return "other";
    }
}

// The raw calls, not the C library's wrappers, and no stdio: the C library
// would try its own ways around, and stdio itself stats the output first.
int young_calls()
{
    struct stat st {};
    const char* fstatat_result = call_result(syscall(SYS_newfstatat, 0, "", &st, AT_EMPTY_PATH));
    unsigned char bits[8];
    const char* getrandom_result = call_result(syscall(SYS_getrandom, bits, sizeof bits, GRND_NONBLOCK));
    const std::string text =
        std::string("fstatat-empty-path=") + fstatat_result + " getrandom=" + getrandom_result + "\n";
    return write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

int usage()
{
    fprintf(stderr,
            "usage: companion hold-sem MS [FILE] | hold-sem-waited [FILE] | remove-sem-waited |\n"
            "       [busy-]mount-on-record RECORD DEVICE |\n"
            "       leftover-mount DEVICE POINT |\n"
            "       poll-progress OUT [MS] | hold-lock PATH | syslog PRIORITY TEXT... | sem-value |\n"
            "       signal-forked NAME SIG PATH | signal-program NAME SIG PATH [ENDED] | mount-now DEVICE |\n"
            "       measure-peak OUT PROGRAM [ARG...] | young-calls\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "hold-sem" && (argc == 3 || argc == 4)) {
        return hold_semaphore(atol(argv[2]), argc == 4 ? argv[3] : nullptr);
    }
    if (command == "hold-sem-waited" && (argc == 2 || argc == 3)) {
        return hold_semaphore_until_waited(argc == 3 ? argv[2] : nullptr, false);
    }
    if (command == "remove-sem-waited" && argc == 2) {
        return hold_semaphore_until_waited(nullptr, true);
    }
    if (command == "mount-on-record" && argc == 4) {
        return mount_on_record(argv[2], argv[3], false);
    }
    if (command == "busy-mount-on-record" && argc == 4) {
        return mount_on_record(argv[2], argv[3], true);
    }
    if (command == "leftover-mount" && argc == 4) {
        return leftover_mount(argv[2], argv[3]);
    }
    if (command == "poll-progress" && (argc == 3 || argc == 4)) {
        return poll_progress(argv[2], argc == 4 ? atol(argv[3]) : 2);
    }
    if (command == "hold-lock" && argc == 3) {
        return hold_lock(argv[2]);
    }
    if (command == "syslog" && argc >= 3) {
        return send_syslog(argc, argv);
    }
    if (command == "sem-value" && argc == 2) {
        return print_semaphore();
    }
    if (command == "measure-peak" && argc >= 4) {
        return measure_peak(argv[2], argv + 3);
    }
    if (command == "signal-forked" && argc == 5) {
        return signal_named(argv[2], atoi(argv[3]), argv[4], Target::ForkedCopies);
    }
    if (command == "signal-program" && (argc == 5 || argc == 6)) {
        return signal_named(argv[2], atoi(argv[3]), argv[4], Target::Program, argc == 6 ? argv[5] : nullptr);
    }
    if (command == "mount-now" && argc == 3) {
        return mount_now(argv[2]);
    }
    if (command == "young-calls" && argc == 2) {
        return young_calls();
    }
    return usage();
}
