// The updater's fixed names in "/tmp", taken first by another user: each
// name a symbolic link to a file of root's, or a directory of that user.
// Root's file is never written through them, nothing is mounted through
// them, and the run either goes on or fails the way the boot partition's
// open fails.
//
// The links are relative ("../etc/passwd"), so they lead to the appliance's
// own file whether the appliance or the host follows them. The kernel's
// protection of links in sticky folders (fs.protected_symlinks) would stop
// the links by itself, as the appliances' older kernels do not: on a machine
// where it is on, these scenarios show the run going on, not the fault.
#include "boot_media.h"
#include "sim/host/host_files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace applsim;
using namespace scenario;

namespace {

constexpr uid_t kOtherUser = 1000;
constexpr const char* kRootFile = "/etc/passwd";
const std::string kRootFileContent = "root:x:0:0:root:/root:/bin/sh\n";

// The names the updater writes through the shell or itself; "/tmp/bootmnt"
// has scenarios of its own, since taking it fails the boot media stage.
const char* const kScratchNames[] = {"/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp", "/tmp/checksum.vexa.boot1",
                                     "/tmp/update.progress", "/tmp/update.message"};

enum class Taken { Link, Directory };

void take(Appliance& appliance, const std::string& name, Taken how, const std::string& link_target)
{
    const std::string path = appliance.host_path(name);
    if (how == Taken::Link) {
        ASSERT_EQ(symlink(link_target.c_str(), path.c_str()), 0) << name << ": " << strerror(errno);
    } else {
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << name << ": " << strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    }
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << name << ": " << strerror(errno);
}

std::unique_ptr<Appliance> appliance_with_root_file(const PackageSpec& pkg,
                                                    const ApplianceProfile& profile = sample_profile())
{
    auto appliance = appliance_with(pkg, profile);
    if (appliance != nullptr) {
        EXPECT_TRUE(appliance->write_file(kRootFile, kRootFileContent));
    }
    return appliance;
}

void expect_root_file_untouched(const Appliance& appliance)
{
    EXPECT_EQ(read_file(appliance.host_path(kRootFile)), kRootFileContent);
}

// A scratch file the updater made: a regular file of root's, mode 0600.
void expect_own_scratch_file(const Appliance& appliance, const std::string& name)
{
    struct stat st {};
    ASSERT_EQ(lstat(appliance.host_path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
}

TEST(TmpNames, ScratchNamesTakenByAnotherUserNeverLeadToRootsFiles)
{
    for (Taken how : {Taken::Link, Taken::Directory}) {
        SCOPED_TRACE(how == Taken::Link ? "links" : "directories");
        auto appliance = appliance_with_root_file(flash_package());
        ASSERT_NE(appliance, nullptr);
        for (const char* name : kScratchNames) {
            take(*appliance, name, how, std::string("..") + kRootFile);
        }

        RunResult r = appliance->run(updater_request());

        // The scratch files are made anew; the progress and message files
        // are never opened through a link, so their records are lost, and
        // nothing else.
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_TRUE(logged(r, "Congratulations!! The update has been completed!!"));
        expect_root_file_untouched(*appliance);
        for (const char* name : {"/tmp/cksum.tmp", "/tmp/checksum.vexa.tmp", "/tmp/checksum.vexa.boot1"}) {
            expect_own_scratch_file(*appliance, name);
        }
        expect_boot_device_released(r);
    }
}

// The message file is written when the analysis refuses a package with a
// sentence for the user: here a running system older than 5.0. A link to a
// file of root's is replaced, not followed, even by a rewrite that renames;
// a link to a name not yet taken would have root create that file.
TEST(TmpNames, MessageFileTakenByAnotherUserIsNeverWrittenThrough)
{
    ApplianceProfile profile = sample_profile();
    kv_set(&profile.system_version, "majorversion", "4");
    kv_set(&profile.system_version, "minorversion", "2");
    for (Taken how : {Taken::Link, Taken::Directory}) {
        SCOPED_TRACE(how == Taken::Link ? "link" : "directory");
        auto appliance = appliance_with_root_file(noflash_package(), profile);
        ASSERT_NE(appliance, nullptr);
        take(*appliance, "/tmp/update.message", how, "../etc/motd");
        ASSERT_FALSE(appliance->exists("/etc/motd"));

        RunResult r = appliance->run(updater_request());

        EXPECT_TRUE(r.exited(20)) << r.describe();
        EXPECT_FALSE(appliance->exists("/etc/motd"));
    }
}

// A mount point that is not a directory of root's is a mount point that
// cannot be made: the boot partition cannot be opened, and nothing is
// mounted over the directory the link names.
TEST(TmpNames, BootMountPointTakenByAnotherUserIsNeverMountedOn)
{
    for (Taken how : {Taken::Link, Taken::Directory}) {
        SCOPED_TRACE(how == Taken::Link ? "link" : "directory");
        auto appliance = appliance_with_root_file(flash_package());
        ASSERT_NE(appliance, nullptr);
        ImageTree boot_before = appliance->boot_tree().value_or(ImageTree{});
        take(*appliance, "/tmp/bootmnt", how, "../etc");

        RunResult r = appliance->run(updater_request());

        EXPECT_TRUE(r.exited(21)) << r.describe();
        EXPECT_FALSE(r.syslog_matching("failed to mkdir.").empty()) << r.describe();
        EXPECT_TRUE(logged(r, "Failed to mount boot partition")) << r.describe();
        EXPECT_EQ(appliance->boot_tree(), boot_before);
        expect_root_file_untouched(*appliance);
        expect_boot_device_released(r);
    }
}

}  // namespace
