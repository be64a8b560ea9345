// The updater's fixed names in "/tmp", taken first by another user: each
// name a symbolic link or a hard link to a file of root's, a FIFO, or a
// directory of that user with a file in it. Root's file is never written
// through them, nothing is mounted through them, nothing of the other
// user's is deleted, and no run is held up or kept from completing.
//
// The kernel's protections (fs.protected_symlinks and its kin) would stop
// some of these by themselves, as the appliances' older kernels do not; they
// act only in a sticky folder that others may write. The appliance's /tmp is
// therefore sticky and root's, as the updater relies on, but writable by
// root alone: the objects are put there by the test, and a row fails on
// every host when the updater's own handling is taken out.
#include "boot_media.h"
#include "sim/appliance/syscall_supervisor.h"
#include "sim/host/host_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace applsim;
using namespace scenario;

namespace {

constexpr uid_t kOtherUser = 1000;
constexpr const char* kRootFile = "/etc/passwd";
const std::string kRootFileContent = "root:x:0:0:root:/root:/bin/sh\n";
constexpr const char* kTheirFile = "theirs";
constexpr const char* kPlantedMark = "/.sim/state/link-planted";

// The names the updater writes through the shell or itself; "/tmp/bootmnt"
// has scenarios of its own, since the boot partition is mounted there.
const char* const kScratchNames[] = {"/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp", "/tmp/checksum.vexa.boot1",
                                     "/tmp/update.progress", "/tmp/update.message"};

enum class Taken { Link, HardLink, Fifo, Directory };

const char* taken_text(Taken how)
{
    switch (how) {
    case Taken::Link:
        return "symbolic link";
    case Taken::HardLink:
        return "hard link";
    case Taken::Fifo:
        return "FIFO";
    case Taken::Directory:
        return "directory with a file in it";
    }
    return "?";
}

// Puts another user's object at `name`; `root_file` is the appliance path
// of root's file a link leads to (the symbolic link is relative, so it leads
// to the appliance's own file whether the appliance or the host follows it).
void take(Appliance& appliance, const std::string& name, Taken how, const std::string& root_file)
{
    const std::string path = appliance.host_path(name);
    switch (how) {
    case Taken::Link:
        ASSERT_EQ(symlink((".." + root_file).c_str(), path.c_str()), 0) << name << ": " << strerror(errno);
        break;
    case Taken::HardLink:
        ASSERT_EQ(link(appliance.host_path(root_file).c_str(), path.c_str()), 0) << name << ": " << strerror(errno);
        return;  // root's file itself: its owner stays
    case Taken::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << name << ": " << strerror(errno);
        break;
    case Taken::Directory:
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << name << ": " << strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        ASSERT_TRUE(write_file(path + "/" + kTheirFile, "theirs\n"));
        ASSERT_EQ(lchown((path + "/" + kTheirFile).c_str(), kOtherUser, kOtherUser), 0);
        break;
    }
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << name << ": " << strerror(errno);
}

// Sticky and root's, but not writable by others: see the head of the file.
void close_tmp_to_others(const Appliance& appliance)
{
    ASSERT_EQ(chmod(appliance.host_path("/tmp").c_str(), 01755), 0) << strerror(errno);
}

std::unique_ptr<Appliance> appliance_with_root_file(const PackageSpec& pkg,
                                                    const ApplianceProfile& profile = sample_profile())
{
    auto appliance = appliance_with(pkg, profile);
    if (appliance != nullptr) {
        EXPECT_TRUE(appliance->write_file(kRootFile, kRootFileContent));
        close_tmp_to_others(*appliance);
    }
    return appliance;
}

void expect_root_file_untouched(const Appliance& appliance)
{
    EXPECT_EQ(read_file(appliance.host_path(kRootFile)), kRootFileContent);
}

// The flags an open call passes, and whether it is one at all that the
// rules below can read (openat2 passes them in a structure).
bool open_flags(const SyscallCall& call, int* flags)
{
    switch (call.number) {
    case SYS_openat:
        *flags = static_cast<int>(call.args[2]);
        return true;
    case SYS_open:
        *flags = static_cast<int>(call.args[1]);
        return true;
    case SYS_creat:
        *flags = O_WRONLY | O_CREAT | O_TRUNC;
        return true;
    default:
        return false;
    }
}

// Every open of `name` by the updater that would wait for the other end of
// a FIFO there (one end only, without O_NONBLOCK) is answered at once with
// EAGAIN instead: the run goes on, and the answer in the run's record fails
// the row at once rather than through the run's time limit.
SyscallRule open_that_would_wait_on_a_fifo(const std::string& name)
{
    SyscallRule rule;
    rule.name = "open that would wait on the FIFO";
    rule.calls = open_calls();
    rule.path = name;
    rule.occurrence = 0;
    rule.action = SyscallRule::Action::Answer;
    // The supervisor runs with the appliance's root as its own.
    rule.answer = [name](const SyscallCall& call) {
        int flags = 0;
        struct stat st {};
        if (open_flags(call, &flags) && (flags & O_NONBLOCK) == 0 && (flags & O_ACCMODE) != O_RDWR &&
            stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            return SyscallAnswer{0, EAGAIN};
        }
        return SyscallAnswer{0, 0, true};
    };
    return rule;
}

// A scratch file the updater made: a regular file of root's, mode 0644 (a
// scratch list is copied with its mode onto the factory partition).
void expect_own_scratch_file(const Appliance& appliance, const std::string& name)
{
    struct stat st {};
    ASSERT_EQ(lstat(appliance.host_path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
}

// The names beside `name` that begin with its own and a dot: where the
// updater moved what stood in its way.
std::vector<std::string> moved_aside(const Appliance& appliance, const std::string& name)
{
    const std::string dir = name.substr(0, name.rfind('/'));
    const std::string prefix = name.substr(name.rfind('/') + 1) + ".";
    std::vector<std::string> found;
    DIR* listing = opendir(appliance.host_path(dir).c_str());
    if (listing == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name.rfind(prefix, 0) == 0 && entry_name.size() == prefix.size() + 6) {
            found.push_back(dir + "/" + entry_name);
        }
    }
    closedir(listing);
    return found;
}

// The other user's directory, kept whole under a fresh name beside `name`.
void expect_directory_moved_aside(const Appliance& appliance, const std::string& name)
{
    std::vector<std::string> aside = moved_aside(appliance, name);
    ASSERT_EQ(aside.size(), 1u) << name;
    struct stat st {};
    ASSERT_EQ(lstat(appliance.host_path(aside[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << aside[0];
    EXPECT_EQ(st.st_uid, kOtherUser) << aside[0];
    EXPECT_EQ(read_file(appliance.host_path(aside[0] + "/" + kTheirFile)), "theirs\n") << aside[0];
}

// (A FIFO at these names holds nothing up: the scratch names are removed
// first, and the progress file is opened read-write; the message file's
// rows have it.)
TEST(TmpNames, ScratchNamesTakenByAnotherUserNeverLeadToRootsFiles)
{
    for (Taken how : {Taken::Link, Taken::HardLink, Taken::Directory}) {
        SCOPED_TRACE(taken_text(how));
        auto appliance = appliance_with_root_file(flash_package());
        ASSERT_NE(appliance, nullptr);
        for (const char* name : kScratchNames) {
            take(*appliance, name, how, kRootFile);
        }

        RunResult r = appliance->run(updater_request());

        // The scratch files are made anew; the progress file is written
        // only when it is a file of its own, so its records are lost, and
        // nothing else.
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_TRUE(logged(r, "Congratulations!! The update has been completed!!"));
        expect_root_file_untouched(*appliance);
        for (const char* name : {"/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp", "/tmp/checksum.vexa.boot1"}) {
            expect_own_scratch_file(*appliance, name);
            if (how == Taken::Directory) {
                expect_directory_moved_aside(*appliance, name);
            }
        }
        expect_boot_device_released(r);
    }
}

// The message file is written when the analysis refuses a package with a
// sentence for the user: here a running system older than 5.0. A link to a
// file of root's is replaced, not followed, even by a rewrite that renames;
// a link to a name not yet taken would have root create that file; a FIFO
// would hold the refusal up for ever.
TEST(TmpNames, MessageFileTakenByAnotherUserIsNeverWrittenThrough)
{
    ApplianceProfile profile = sample_profile();
    kv_set(&profile.system_version, "majorversion", "4");
    kv_set(&profile.system_version, "minorversion", "2");
    for (Taken how : {Taken::Link, Taken::HardLink, Taken::Fifo, Taken::Directory}) {
        SCOPED_TRACE(taken_text(how));
        auto appliance = appliance_with_root_file(noflash_package(), profile);
        ASSERT_NE(appliance, nullptr);
        // The symbolic link leads to a name not yet taken; the hard link to
        // root's file, whose content the rewrite would copy to the name.
        take(*appliance, "/tmp/update.message", how, how == Taken::HardLink ? kRootFile : "/etc/motd");
        ASSERT_FALSE(appliance->exists("/etc/motd"));
        RunRequest request = updater_request();
        request.timeout_ms = 20000;
        request.syscall_rules.push_back(open_that_would_wait_on_a_fifo("/tmp/update.message"));

        RunResult r = appliance->run(request);

        EXPECT_TRUE(r.syscall_answers.empty()) << r.describe();
        EXPECT_TRUE(r.exited(20)) << r.describe();
        EXPECT_FALSE(appliance->exists("/etc/motd"));
        expect_root_file_untouched(*appliance);
        // The record is lost: the other user's object stays as it was.
        struct stat st {};
        ASSERT_EQ(lstat(appliance->host_path("/tmp/update.message").c_str(), &st), 0);
        if (how == Taken::HardLink) {
            EXPECT_EQ(st.st_nlink, 2u);
        } else {
            EXPECT_EQ(st.st_uid, kOtherUser);
        }
    }
}

// A hard link to a file of root's that another user puts at the message
// file's name after the updater found none there, just before it creates the
// file (the system-call supervisor makes it while the creating open waits,
// then lets the open go on): the creation fails instead of writing through
// it, and the refusal's sentence is lost.
TEST(TmpNames, HardLinkPutAtTheMessageFileJustBeforeItsCreationIsNeverWrittenThrough)
{
    ApplianceProfile profile = sample_profile();
    kv_set(&profile.system_version, "majorversion", "4");
    kv_set(&profile.system_version, "minorversion", "2");
    auto appliance = appliance_with_root_file(noflash_package(), profile);
    ASSERT_NE(appliance, nullptr);
    SyscallRule plant;
    plant.name = "hard link planted";
    plant.calls = open_calls();
    plant.path = "/tmp/update.message";
    plant.occurrence = 0;
    plant.action = SyscallRule::Action::Answer;
    plant.answer = [](const SyscallCall& call) {
        int flags = 0;
        if (!open_flags(call, &flags) || (flags & O_CREAT) == 0) {
            return SyscallAnswer{0, 0, true};
        }
        if (link(kRootFile, "/tmp/update.message") != 0 || !write_file(kPlantedMark, "")) {
            return SyscallAnswer{0, EIO};  // shows in the run's answers, and fails the row
        }
        return SyscallAnswer{0, 0, true};
    };
    RunRequest request = updater_request();
    request.syscall_rules.push_back(plant);

    RunResult r = appliance->run(request);

    EXPECT_TRUE(appliance->exists(kPlantedMark)) << r.describe();
    EXPECT_TRUE(r.syscall_answers.empty()) << r.describe();
    EXPECT_TRUE(r.exited(20)) << r.describe();
    expect_root_file_untouched(*appliance);
    struct stat st {};
    ASSERT_EQ(lstat(appliance->host_path("/tmp/update.message").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

// What stands at the boot partition's mount point before the updater makes
// it is moved aside whole, so nobody can keep the update out by taking the
// name, and nothing is mounted through a link there. The mount point is
// only as safe as /tmp: one that others may write and that is not sticky
// fails the open.
TEST(TmpNames, BootMountPointTakenByAnotherUserIsMovedAsideNeverMountedOn)
{
    for (Taken how : {Taken::Link, Taken::Directory}) {
        SCOPED_TRACE(taken_text(how));
        auto appliance = appliance_with_root_file(flash_package());
        ASSERT_NE(appliance, nullptr);
        take(*appliance, "/tmp/bootmnt", how, "/etc");

        RunResult r = appliance->run(updater_request());

        ASSERT_TRUE(r.exited(0)) << r.describe();
        expect_root_file_untouched(*appliance);
        std::vector<std::string> aside = moved_aside(*appliance, "/tmp/bootmnt");
        ASSERT_EQ(aside.size(), 1u);
        struct stat st {};
        ASSERT_EQ(lstat(appliance->host_path(aside[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
        if (how == Taken::Link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            expect_directory_moved_aside(*appliance, "/tmp/bootmnt");
        }
        expect_boot_device_released(r);
    }

    // A /tmp that others may write without the sticky bit lets them swap
    // the mount point after it is made: refused. One nobody else may write
    // is as safe as a sticky one.
    for (mode_t tmp_mode : {0777, 0775, 0755}) {
        char mode_text[8];
        snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(tmp_mode));
        SCOPED_TRACE(std::string("/tmp ") + mode_text);
        auto appliance = appliance_with_root_file(flash_package());
        ASSERT_NE(appliance, nullptr);
        ImageTree boot_before = appliance->boot_tree().value_or(ImageTree{});
        ASSERT_EQ(chmod(appliance->host_path("/tmp").c_str(), tmp_mode), 0);

        RunResult r = appliance->run(updater_request());

        if (tmp_mode != 0755) {
            EXPECT_TRUE(r.exited(21)) << r.describe();
            EXPECT_FALSE(r.syslog_matching("failed to mkdir.").empty()) << r.describe();
            // The refusal lasts until someone mends /tmp: the log says what
            // is wrong with it and how.
            EXPECT_FALSE(r.syslog_matching(std::string("/tmp (mode ") + mode_text +
                                           ", owner 0) lets other users replace /tmp/bootmnt: make it root's "
                                           "directory with the sticky bit (chown root /tmp; chmod +t /tmp)")
                             .empty())
                << r.describe();
            EXPECT_TRUE(logged(r, "Failed to mount boot partition")) << r.describe();
            EXPECT_EQ(appliance->boot_tree(), boot_before);
        } else {
            EXPECT_TRUE(r.exited(0)) << r.describe();
            EXPECT_TRUE(r.syslog_matching("failed to mkdir.").empty()) << r.describe();
        }
        expect_boot_device_released(r);
    }
}

// A link another user puts at "/tmp/cksum.tmp" after the updater removed
// what stood there, just before it creates the file (the system-call
// supervisor puts it there while the updater's open waits, then lets the
// open go on): the creation fails instead of following it, and the next
// check of the boot partition makes the file anew.
TEST(TmpNames, LinkPutAtAScratchNameJustBeforeItsCreationIsNeverFollowed)
{
    auto appliance = appliance_with_root_file(flash_package());
    ASSERT_NE(appliance, nullptr);
    SyscallRule plant;
    plant.name = "link planted";
    plant.calls = open_calls();
    plant.path = "/tmp/cksum.tmp";
    plant.action = SyscallRule::Action::Answer;
    // The supervisor runs with the appliance's root as its own; the mark
    // shows that the link was put in the open's way.
    plant.answer = [](const SyscallCall&) {
        if (symlink("../etc/passwd", "/tmp/cksum.tmp") != 0 || lchown("/tmp/cksum.tmp", kOtherUser, kOtherUser) != 0 ||
            !write_file(kPlantedMark, "")) {
            return SyscallAnswer{0, EIO};  // shows in the run's answers, and fails the row
        }
        return SyscallAnswer{0, 0, true};
    };
    RunRequest request = updater_request();
    request.syscall_rules.push_back(plant);

    RunResult r = appliance->run(request);

    EXPECT_TRUE(appliance->exists(kPlantedMark)) << r.describe();
    EXPECT_TRUE(r.syscall_answers.empty()) << r.describe();
    ASSERT_TRUE(r.exited(0)) << r.describe();
    expect_root_file_untouched(*appliance);
    expect_own_scratch_file(*appliance, "/tmp/cksum.tmp");
}

}  // namespace
