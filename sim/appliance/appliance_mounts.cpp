/*
 * Builds the mounts of one appliance run under the plan's root, and reads this namespace's mount
 * table back. build_appliance_mounts fixes the order: /usr, then /dev, then /proc with its kernel
 * files, then the volumes, a sized /tmp, the pending copies and last the requested free space.
 * Each step stops at its first failure and leaves the reason in `error`. Volumes come after /dev
 * because image volumes are mounted from the device nodes made there. Copies come after the volume
 * and /tmp mounts, so they land in the mounted file systems rather than in the directories those
 * mounts hide.
 */
#include "sim/appliance/appliance_mounts.h"

#include "lib/raii.h"
#include "sim/host/host_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace applsim {

namespace {

// An empty `data` is passed as no options at all (nullptr), not as an empty option string.
bool do_mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
              const std::string& data, std::string* error)
{
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        *error = errno_text("mount " + source + " on " + target);
        return false;
    }
    return true;
}

// Two steps are needed: a bind mount ignores MS_RDONLY when it is made, so read-only only takes
// effect on the bind remount that follows.
bool bind_read_only(const std::string& path, unsigned long extra, std::string* error)
{
    return do_mount(path, path, nullptr, MS_BIND | MS_REC, "", error) &&
           do_mount("none", path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | extra, "", error);
}

// Any existing entry is removed first, so mknod cannot fail with EEXIST on a second run. A failure
// of make_dirs is not checked here; it shows up as the mknod error.
bool make_node(const std::string& path, mode_t mode, dev_t rdev, std::string* error)
{
    make_dirs(parent_dir(path));
    unlink(path.c_str());
    if (mknod(path.c_str(), mode, rdev) != 0) {
        *error = errno_text("mknod " + path);
        return false;
    }
    return true;
}

// The overlay's lower layer is the machine's /usr, read-only. Everything written to the
// appliance's /usr goes to plan.usr_upper, and plan.usr_work is overlayfs's own work directory.
// Each host directory in host_dir_binds then appears read-only at the same path under the root.
bool mount_usr(const RunPlan& plan, std::string* error)
{
    std::string options = "lowerdir=/usr,upperdir=" + plan.usr_upper + ",workdir=" + plan.usr_work;
    if (!do_mount("overlay", plan.root + "/usr", "overlay", 0, options, error)) {
        return false;
    }
    for (const std::string& dir : plan.host_dir_binds) {
        std::string target = plan.root + dir;
        if (!do_mount(dir, target, nullptr, MS_BIND | MS_REC, "", error) ||
            !do_mount("none", target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "", error)) {
            return false;
        }
    }
    return true;
}

bool mount_dev(const RunPlan& plan, const std::vector<dev_t>& image_devices, std::string* error)
{
    std::string dev = plan.root + "/dev";
    if (!do_mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1024k", error)) {
        return false;
    }
    struct CharNode {
        const char* name;
        unsigned minor;
    };
    // These are the standard Linux memory devices (major 1): null 3, zero 5, full 7, random 8,
    // urandom 9.
    for (CharNode node : {CharNode{"null", 3}, {"zero", 5}, {"full", 7}, {"random", 8}, {"urandom", 9}}) {
        if (!make_node(dev + "/" + node.name, S_IFCHR | 0666, makedev(1, node.minor), error)) {
            return false;
        }
    }
    // A failed symlink is not treated as an error.
    symlink("/proc/self/fd", (dev + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    for (size_t i = 0; i < plan.images.size(); ++i) {
        // image_devices[i] must belong to plan.images[i]; the node path comes from the plan and is
        // relative to the root.
        if (!make_node(plan.root + plan.images[i].node, S_IFBLK | 0660, image_devices[i], error)) {
            return false;
        }
    }
    // Each extra path in null_nodes behaves as /dev/null (1:3), wherever it lies under the root.
    for (const std::string& node : plan.null_nodes) {
        if (!make_node(plan.root + node, S_IFCHR | 0666, makedev(1, 3), error)) {
            return false;
        }
    }
    // The host's datagram socket becomes the appliance's /dev/log.
    std::string log = dev + "/log";
    // A bind mount needs an existing target of the same kind, so an empty file is created first
    // for the socket to be bound over.
    if (!write_file(log, "", 0666)) {
        *error = errno_text("create " + log);
        return false;
    }
    if (!do_mount(plan.log_socket, log, nullptr, MS_BIND, "", error)) {
        return false;
    }
    // Everything is in place; from now on a new node (mknod) fails with EROFS.
    return !plan.dev_read_only ||
           do_mount("none", dev, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NOEXEC, "", error);
}

bool make_install_flag(const std::string& path, InstallFlag kind, std::string* error)
{
    switch (kind) {
    case InstallFlag::Counter:
        // A FIFO keeps every byte written, in order, for the report.
        if (mkfifo(path.c_str(), 0644) != 0) {
            *error = errno_text("mkfifo " + path);
            return false;
        }
        return true;
    case InstallFlag::Unopenable:
        // The directory's mode 0555 also keeps anything from being created inside it.
        if (mkdir(path.c_str(), 0555) != 0) {  // open(O_RDWR) fails with EISDIR
            *error = errno_text("mkdir " + path);
            return false;
        }
        return true;
    case InstallFlag::WriteFails:
        // Writes to this node fail with ENOSPC, as on /dev/full.
        return make_node(path, S_IFCHR | 0644, makedev(1, 7), error);  // like /dev/full
    case InstallFlag::Missing:
        // Nothing is created, so the program finds no flag file.
        return true;
    }
    return true;
}

bool mount_proc(const RunPlan& plan, std::string* error)
{
    std::string proc = plan.root + "/proc";
    unsigned long safe = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (!do_mount("proc", proc, "proc", safe, "", error)) {
        return false;
    }
    // The semaphore limits belong to the appliance's own IPC namespace, so
    // this changes nothing of the machine's.
    if (plan.semaphores_unavailable) {
        // The fields are SEMMSL, SEMMNS, SEMOPM and SEMMNI; an SEMMNI of 0 makes every semget that
        // creates a set fail. This write must come before the read-only bind below, or it would
        // fail with EROFS.
        const char limits[] = "250 32000 32 0\n";
        unique_fd sem(open((proc + "/sys/kernel/sem").c_str(), O_WRONLY | O_CLOEXEC));
        if (!sem || write(sem.get(), limits, sizeof limits - 1) != static_cast<ssize_t>(sizeof limits - 1)) {
            *error = errno_text("limit semaphore sets");
            return false;
        }
    }
    // The rest of /proc/sys is the host's kernel: read-only, so a fault in
    // the program cannot change the machine.
    if (!bind_read_only(proc + "/sys", safe, error)) {
        return false;
    }
    std::string kernel = proc + "/sys/kernel";
    // Device nodes stay usable here: an install flag that takes no write is
    // a node like /dev/full.
    if (!do_mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0555,size=64k", error)) {
        return false;
    }
    // Without hw_version the file is simply absent.
    if (plan.hw_version && !write_file(kernel + "/vexa_hw_version", *plan.hw_version, 0644)) {
        *error = errno_text("write vexa_hw_version");
        return false;
    }
    return make_install_flag(kernel + "/vexa_install_flag", plan.install_flag, error);
}

// Mounts image volumes by their appliance device names, so that the mount
// table reads "/dev/md2 /volume1 ext4 ..." as on the appliance: the mounts are
// made from inside the root, then this process leaves it again.
bool mount_volumes(const RunPlan& plan, std::string* error)
{
    // A volume without an image is bound onto itself so that it becomes a mount point of its own,
    // which a read-only remount can then act on.
    for (const PlannedVolume& volume : plan.volumes) {
        if (volume.image < 0) {
            std::string target = plan.root + volume.path;
            if (!do_mount(target, target, nullptr, MS_BIND, "", error) ||
                (volume.read_only &&
                 !do_mount("none", target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "", error))) {
                return false;
            }
        }
    }
    // The descriptor of the host's "/" is the way back out: fchdir to it followed by chroot(".")
    // undoes the chroot below.
    unique_fd host_root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!host_root || chdir(plan.root.c_str()) != 0 || chroot(".") != 0) {
        *error = errno_text("chroot " + plan.root);
        return false;
    }
    bool ok = true;
    for (const PlannedVolume& volume : plan.volumes) {
        // Once a mount has failed, the remaining ones are skipped, but the process still leaves
        // the root before it returns.
        if (volume.image >= 0 && ok) {
            const std::string& node = plan.images[static_cast<size_t>(volume.image)].node;
            ok = do_mount(node, volume.path, volume.fstype.c_str(), volume.read_only ? MS_RDONLY : 0, "", error);
        }
    }
    if (fchdir(host_root.get()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        *error = errno_text("leave " + plan.root);
        return false;
    }
    return ok;
}

// A small /tmp of its own, so that a run can find it full. It hides the
// root's /tmp for the run: what is written there is gone when the run ends.
bool mount_sized_tmp(const RunPlan& plan, std::string* error)
{
    // A tmp_kib of 0 leaves the root's own /tmp in place.
    if (plan.tmp_kib == 0) {
        return true;
    }
    std::string options = "mode=1777,size=" + std::to_string(plan.tmp_kib) + "k";
    return do_mount("tmpfs", plan.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options, error);
}

bool apply_copies(const RunPlan& plan, std::string* error)
{
    for (const PlannedCopy& copy : plan.copies) {
        std::string target = plan.root + copy.target;
        if (!make_dirs(parent_dir(target)) || !copy_tree(copy.source, target)) {
            *error = errno_text("copy " + copy.source + " to " + copy.target);
            return false;
        }
    }
    return true;
}

}  // namespace

bool set_free_space(const std::string& dir, uint64_t kib, std::string* error)
{
    // The filler is opened without truncation, so a later call starts from the size an earlier one
    // left.
    std::string filler = path_join(dir, kFillerName);
    unique_fd fd(open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        *error = errno_text("open " + filler);
        return false;
    }
    off_t size = st.st_size;
    // Example: kib 100 gives wanted = 102400 bytes. With 1000 free blocks of 4096 bytes, avail is
    // 4096000, so the first round allocates 3993600 bytes and later rounds adjust.
    const uint64_t wanted = kib * 1024;
    // Each step changes the data blocks by the difference; block-map blocks
    // of the filler come and go with it, so a few rounds settle it.
    for (int round = 0; round < 64; ++round) {
        struct statfs fs;
        if (fstatfs(fd.get(), &fs) != 0) {
            *error = errno_text("statfs " + dir);
            return false;
        }
        uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
        if (avail == wanted) {
            return true;
        }
        if (avail > wanted) {
            off_t grow = static_cast<off_t>(avail - wanted);
            // On ENOSPC the step is halved until it drops to one block or less, which ends with an
            // error.
            while (fallocate(fd.get(), 0, size, grow) != 0) {
                if (errno != ENOSPC || grow <= fs.f_bsize) {
                    *error = errno_text("fallocate " + filler);
                    return false;
                }
                grow /= 2;
            }
            size += grow;
        } else {
            // The filler can give back at most its own size; asking for more than avail plus that
            // size fails at once.
            off_t shrink = static_cast<off_t>(wanted - avail);
            if (shrink > size) {
                *error = dir + " has only " + std::to_string((avail + static_cast<uint64_t>(size)) / 1024) +
                         " KiB to give, " + std::to_string(kib) + " KiB asked";
                return false;
            }
            size -= shrink;
            if (ftruncate(fd.get(), size) != 0) {
                *error = errno_text("truncate " + filler);
                return false;
            }
        }
    }
    *error = "free space of " + dir + " did not settle at " + std::to_string(kib) + " KiB";
    return false;
}

bool build_appliance_mounts(const RunPlan& plan, const std::vector<dev_t>& image_devices, std::string* error)
{
    if (!mount_usr(plan, error) || !mount_dev(plan, image_devices, error) || !mount_proc(plan, error) ||
        !mount_volumes(plan, error) || !mount_sized_tmp(plan, error) || !apply_copies(plan, error)) {
        return false;
    }
    // Free space is checked per entry, only after every mount exists. It is allowed on /tmp only
    // when it is sized, and on any other path only when it is a writable image volume.
    for (const auto& [volume, kib] : plan.free_kib) {
        bool is_image = volume == "/tmp" && plan.tmp_kib > 0;
        for (const PlannedVolume& v : plan.volumes) {
            is_image = is_image || (v.path == volume && v.image >= 0 && !v.read_only);
        }
        if (!is_image) {
            *error = "free space can only be set on a writable image volume or a sized /tmp, not " + volume;
            return false;
        }
        if (!set_free_space(plan.root + volume, kib, error)) {
            return false;
        }
    }
    return true;
}

namespace {

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string unescape_mount_point(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += static_cast<char>(strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// An unreadable mountinfo gives an empty table. Keys are mount ids, so comparing two snapshots
// shows which mounts appeared between them.
std::map<int, MountEntry> mount_table_snapshot()
{
    std::map<int, MountEntry> table;
    std::optional<std::string> info = read_file("/proc/self/mountinfo");
    if (!info) {
        return table;
    }
    size_t pos = 0;
    while (pos < info->size()) {
        size_t end = info->find('\n', pos);
        if (end == std::string::npos) {
            end = info->size();
        }
        std::string line = info->substr(pos, end - pos);
        pos = end + 1;
        // id parent major:minor root mount-point ...
        std::vector<std::string> fields;
        size_t start = 0;
        // Only the first five fields are taken: mount id, parent id, major:minor, root and mount
        // point. A line with fewer fields is skipped.
        while (fields.size() < 5 && start < line.size()) {
            size_t space = line.find(' ', start);
            fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
            start = space == std::string::npos ? line.size() : space + 1;
        }
        if (fields.size() == 5) {
            unsigned major_number = 0;
            unsigned minor_number = 0;
            sscanf(fields[2].c_str(), "%u:%u", &major_number, &minor_number);
            // "8:17" becomes makedev(8, 17). A malformed device field leaves the numbers at 0.
            table[atoi(fields[0].c_str())] = {unescape_mount_point(fields[4]), makedev(major_number, minor_number)};
        }
    }
    return table;
}

}  // namespace applsim
