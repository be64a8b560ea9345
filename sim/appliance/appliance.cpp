/*
 * Builds a simulated appliance as a directory tree in a scratch area on the host, then turns it
 * into a run plan. Appliance::create runs build, which makes the scratch layout, the root tree
 * mirroring the host's top-level links, the generated configuration files, the installed programs
 * and the partition and disk images, in that order. host_path maps each appliance path onto the
 * host: /usr to the overlay's upper layer, everything else under root_, /dev and /proc nowhere.
 * After seal turns image-backed volume directories into images, writes into those volumes are
 * staged as pending copies, and make_plan hands them, with the images and the request's settings,
 * to the run.
 */
#include "sim/appliance/appliance.h"

#include "sim/appliance/elf_interpreter.h"
#include "sim/host/build_tree.h"
#include "sim/host/host_files.h"
#include "sim/appliance/host_sweep.h"
#include "sim/in_appliance/i386/i386_exec.h"
#include "sim/appliance/run_plan.h"
#include "sim/appliance/sanitizer_reports.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace applsim {

namespace {

// An unset variable and an empty one both yield `otherwise`, so APPLSIM_UPDATER="" still falls
// back to the build tree.
std::string from_environment(const char* name, const std::string& otherwise)
{
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

// Read anew on each call, so the override is whatever the environment holds at that moment;
// updater_is_32bit and updater_is_dynamic look at the same file only while it stays unchanged.
std::string updater_binary()
{
    return from_environment("APPLSIM_UPDATER", build_tree_path("updater/updater"));
}

std::string get_key_value_binary()
{
    return from_environment("APPLSIM_GET_KEY_VALUE", build_tree_path("tools/get_key_value"));
}

bool updater_is_32bit()
{
    return is_i386_elf(updater_binary().c_str());
}

bool updater_is_dynamic()
{
    return elf_has_interpreter(updater_binary());
}

// Unlike the updater, the lookup tool and the probe, the launcher and the companion take no
// environment override.
std::string i386_launcher_binary()
{
    return build_tree_path("sim/i386/appliance-i386-launcher");
}

std::string companion_binary()
{
    return build_tree_path("sim/companion/appliance-companion");
}

std::string probe_binary()
{
    return from_environment("APPLSIM_PROBE", build_tree_path("sim/probe/updater-probe"));
}

namespace {

// Top-level directories that Debian's merged /usr turns into symbolic links
// ("bin" -> "usr/bin"). On such hosts the appliance gets the same links, so
// /bin/x of the appliance is /usr/bin/x of its overlay; elsewhere the host
// directory is bound read-only.
const char* const kTopLevelSystemDirs[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};

// True only when "/name" on the host is a symbolic link whose text starts with "usr/" or "/usr/".
// A failed readlink, which includes a real directory or a missing entry, gives false with `target`
// untouched; a link elsewhere gives false but still fills `target`.
bool host_dir_is_usr_link(const std::string& name, std::string* target)
{
    char buffer[256];
    // readlink does not end its result with a NUL, so one byte is held back for the terminator
    // written below; a longer link text is cut at 255 bytes.
    ssize_t n = readlink(("/" + name).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return false;
    }
    buffer[n] = '\0';
    *target = buffer;
    return target->rfind("usr/", 0) == 0 || target->rfind("/usr/", 0) == 0;
}

// "/bin/cp" -> "/usr/bin/cp" on a merged-/usr host.
std::string through_usr_links(const std::string& path)
{
    // Only the first matching directory applies. With /bin -> "usr/bin", "/bin/cp" has prefix
    // "/bin/", the target becomes "/usr/bin" and the result "/usr/bin/cp". "/bin" itself lacks the
    // trailing slash, so it is returned unchanged.
    for (const char* dir : kTopLevelSystemDirs) {
        std::string prefix = std::string("/") + dir + "/";
        std::string target;
        if (path.rfind(prefix, 0) == 0 && host_dir_is_usr_link(dir, &target)) {
            if (target.front() != '/') {
                target = "/" + target;
            }
            return target + "/" + path.substr(prefix.size());
        }
    }
    return path;
}

// The slash is required, so "/usrx" is not under "/usr", while "/usr" is under itself.
bool under(const std::string& path, const std::string& dir)
{
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Collapses repeated slashes; the appliance's own paths are always absolute.
std::string normalize(const std::string& path)
{
    // For example "//usr///bin/" becomes "/usr/bin" and "/" stays "/". Neither "." nor ".." is
    // resolved, and a relative path stays relative, which host_path then rejects.
    std::string out;
    for (char c : path) {
        if (!(c == '/' && !out.empty() && out.back() == '/')) {
            out += c;
        }
    }
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// lstat, so a link is judged itself and not its target; only a character device numbered 0:0
// counts.
bool is_whiteout(const std::string& host)
{
    struct stat st;
    return lstat(host.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
}

}  // namespace

// The profile is copied in before build because every build step reads it. If any step fails, the
// half-built appliance is destroyed and nullptr returned, with `error` set by that step.
std::unique_ptr<Appliance> Appliance::create(const ApplianceProfile& profile, std::string* error)
{
    sweep_stale_runs_once();
    std::unique_ptr<Appliance> appliance(new Appliance());
    appliance->profile_ = profile;
    if (!appliance->build(error)) {
        return nullptr;
    }
    return appliance;
}

Appliance::~Appliance() = default;

// The scratch directory must exist before root_ and usr_upper_ can name paths in it, and the tree
// must exist before programs are installed into it through host_path. The && chain stops at the
// first failing step.
bool Appliance::build(std::string* error)
{
    if (!scratch_.create(error)) {
        return false;
    }
    root_ = scratch_.path() + "/root";
    usr_upper_ = scratch_.path() + "/usr.upper";
    for (const char* dir : {"root", "usr.upper", "usr.work", "images", "run", "pending"}) {
        if (!make_dirs(scratch_.path() + "/" + dir, 0755)) {
            *error = errno_text(std::string("mkdir ") + dir);
            return false;
        }
    }
    return build_tree(error) && install_programs(error) && build_partition_images(error);
}

bool Appliance::build_tree(std::string* error)
{
    // Where the host links a directory into /usr, the appliance gets the same link text, so inside
    // it /bin resolves to its own /usr/bin; where the host has a real directory, an empty one is
    // made for make_plan to bind; where the host has neither, nothing is made.
    for (const char* dir : kTopLevelSystemDirs) {
        std::string target;
        if (host_dir_is_usr_link(dir, &target)) {
            if (symlink(target.c_str(), (root_ + "/" + dir).c_str()) != 0) {
                *error = errno_text(std::string("symlink ") + dir);
                return false;
            }
        } else if (is_directory(std::string("/") + dir)) {
            make_dirs(root_ + "/" + dir);
        }
    }
    // Paths are joined to root_ directly, not through host_path, so "/usr" here is the mount point
    // in root_, not the upper layer.
    std::vector<std::pair<std::string, mode_t>> dirs = {
        {"/usr", 0755},       {"/dev", 0755},      {"/proc", 0555},        {"/sys/class/dmi/id", 0755},
        {"/etc", 0755},       {"/etc.defaults", 0755}, {"/tmp", 01777},    {"/var/log", 0755},
        {"/var/tmp", 01777},  {"/run", 0755},      {"/root", 0700},        {"/.sim/bin", 0755},
        {"/.sim/ctl", 0755},  {"/.sim/calls", 0755}, {"/.sim/state", 0755},
        {"/.sim/times", 0755}, {kSanitizerReportDir, 0777},
    };
    if (profile_.initrd) {
        dirs.emplace_back("/initrd", 0755);
    }
    if (profile_.python_package) {
        dirs.emplace_back("/var/packages/Python", 0755);
    }
    for (const VolumeSpec& volume : profile_.volumes) {
        dirs.emplace_back(volume.path, 0755);
    }
    for (const auto& [dir, mode] : dirs) {
        // The chmod after creation makes each mode hold whatever the umask is, for example 01777
        // on /tmp.
        if (!make_dirs(root_ + dir, mode) || chmod((root_ + dir).c_str(), mode) != 0) {
            *error = errno_text("mkdir " + dir);
            return false;
        }
    }
    symlink("/proc/self/mounts", (root_ + "/etc/mtab").c_str());
    struct Generated {
        std::string path;
        std::string content;
    };
    // Written with the free write_file straight under root_, bypassing host_path; fstab is left
    // empty.
    std::vector<Generated> files = {
        {"/etc/fstab", ""},
        {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
        {"/etc/group", "root:x:0:\n"},
        {"/etc.defaults/vexainfo.conf", kv_format(profile_.vexainfo)},
        {"/etc.defaults/VERSION", kv_format(profile_.system_version)},
    };
    // Without a product name in the profile, the DMI file does not exist inside the appliance.
    if (profile_.product_name) {
        files.push_back({"/sys/class/dmi/id/product_name", *profile_.product_name});
    }
    for (const Generated& file : files) {
        if (!applsim::write_file(root_ + file.path, file.content, 0644)) {
            *error = errno_text("write " + file.path);
            return false;
        }
    }
    // Unlike the files above this goes through Appliance::write_file, so the /usr path lands in
    // the upper layer.
    if (profile_.vexapkg && !write_file("/usr/vexa/bin/vexapkg", "#!/bin/sh\nexit 0\n", 0755)) {
        *error = errno_text("write /usr/vexa/bin/vexapkg");
        return false;
    }
    return true;
}

bool Appliance::install_host_file(const std::string& host_source, const std::string& path, mode_t mode,
                                  std::string* error)
{
    // An empty mapping (a relative path, /dev, /proc, or a sealed image volume) fails the install.
    // Mode 0 keeps whatever mode copy_file gave the file.
    std::string target = host_path(path);
    if (target.empty() || !make_dirs(parent_dir(target)) || !copy_file(host_source, target) ||
        (mode != 0 && chmod(target.c_str(), mode) != 0)) {
        *error = errno_text("install " + host_source + " as " + path);
        return false;
    }
    return true;
}

// A file of this machine's /usr taken out of the appliance: the overlay's
// whiteout (a character device 0:0 in the upper layer) hides the lower
// layer's file of that name.
bool Appliance::hide_host_file(const std::string& path, std::string* error)
{
    std::string target = host_path(path);
    // Only a path that resolves under /usr can be hidden, since only /usr has a lower layer. On a
    // host where /sbin links to usr/sbin, "/sbin/e2fsck" becomes a whiteout at
    // usr_upper_/sbin/e2fsck; where /sbin is a real directory, hiding it fails with an error.
    if (target.empty() || !under(through_usr_links(normalize(path)), "/usr") || !make_dirs(parent_dir(target)) ||
        mknod(target.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
        *error = errno_text("hide " + path);
        return false;
    }
    return true;
}

// A 32-bit program goes in behind the launcher, which starts it under the
// emulator when this machine's kernel cannot (i386/i386_exec.h).
bool Appliance::install_program(const std::string& host_source, const std::string& path, std::string* error)
{
    // A program that is not i386 ELF is copied straight to `path`. A 32-bit one is copied to
    // kI386ProgramDir under i386_base_name(path), and the launcher takes `path` itself.
    if (!is_i386_elf(host_source.c_str())) {
        return install_host_file(host_source, path, 0755, error);
    }
    return install_host_file(host_source, std::string(kI386ProgramDir) + "/" + i386_base_name(path), 0755, error) &&
           install_host_file(i386_launcher_binary(), path, 0755, error);
}

bool Appliance::install_programs(std::string* error)
{
    // The fixed programs come first; the first failure stops the install with that step's error.
    if (!install_program(get_key_value_binary(), "/bin/get_key_value", error) ||
        !install_host_file(companion_binary(), kCompanionPath, 0755, error) ||
        !install_host_file(probe_binary(), kProbePath, 0755, error)) {
        return false;
    }
    if (profile_.install_standins) {
        for (const StandinInstall& standin : standin_installs()) {
            if (!install_host_file(standin.binary, standin.appliance_path, 0755, error)) {
                return false;
            }
        }
    }
    for (const std::string& tool : profile_.wrapped_tools) {
        // The real program (the host's, as the overlay's lower layer shows it)
        // goes aside for the wrapper to run.
        StandinInstall wrapper = standin_wrapper_for(tool);
        // The host path of the tool is the copy source; it goes to wrapper.real_program with mode
        // 0, so it keeps its own mode, and the wrapper then takes the tool's appliance path.
        if (!install_host_file(through_usr_links(normalize(tool)), wrapper.real_program, 0, error) ||
            !install_host_file(wrapper.binary, wrapper.appliance_path, 0755, error)) {
            return false;
        }
    }
    // e2fsck is hidden unless the profile asks for it.
    if (!profile_.e2fsck && !hide_host_file("/sbin/e2fsck", error)) {
        return false;
    }
    // The profile's own files come last, so they can replace anything above.
    for (const FileSpec& file : profile_.files) {
        if (!write_file(file.path, file.content, file.mode)) {
            *error = errno_text("write " + file.path);
            return false;
        }
    }
    return true;
}

namespace {

// "checksum.vexa" of `dir` listing its regular files in name order, but
// for the paths in `unlisted`.
bool write_checksum_list(const std::string& dir, const std::vector<std::string>& unlisted, std::string* error)
{
    std::vector<std::string> names;
    // Skipped: the list file itself, any path in `unlisted` (compared as full paths, hence
    // build_image prefixes them), and anything lstat does not see as a regular file, such as links
    // and subdirectories.
    for (const std::string& name : directory_names(dir)) {
        struct stat st;
        bool listed = std::find(unlisted.begin(), unlisted.end(), path_join(dir, name)) == unlisted.end();
        if (name != "checksum.vexa" && listed && lstat(path_join(dir, name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    std::string list;
    for (const std::string& name : names) {
        struct stat st;
        stat(path_join(dir, name).c_str(), &st);
        list += package_checksum_line(path_join(dir, name), name, st.st_size / 2);
        // Each entry ends with a newline even when package_checksum_line gives none; an empty
        // result adds nothing.
        if (!list.empty() && list.back() != '\n') {
            list += '\n';
        }
    }
    if (!applsim::write_file(path_join(dir, "checksum.vexa"), list, 0644)) {
        *error = errno_text("write checksum list of " + dir);
        return false;
    }
    return true;
}

bool build_image(const std::string& image, ImageFormat format, uint64_t size_kib, uint32_t block_size,
                 const std::vector<FileSpec>& files, const std::vector<std::string>& checksum_dirs,
                 const std::vector<std::string>& unlisted_paths, const std::string& stage, std::string* error)
{
    // One stage directory serves every image in turn, so it is wiped before staging, and again
    // after make_image, even on failure; no file of one image reaches the next.
    remove_tree(stage);
    make_dirs(stage);
    for (const FileSpec& file : files) {
        std::string path = stage + file.path;
        if (!make_dirs(parent_dir(path)) || !write_file(path, file.content, file.mode)) {
            *error = errno_text("stage " + file.path);
            return false;
        }
    }
    std::vector<std::string> unlisted;
    // The unlisted paths are relative to the image root; prefixing the stage path lets them match
    // the full paths write_checksum_list compares.
    for (const std::string& path : unlisted_paths) {
        unlisted.push_back(stage + path);
    }
    for (const std::string& dir : checksum_dirs) {
        if (!write_checksum_list(stage + dir, unlisted, error)) {
            return false;
        }
    }
    bool ok = make_image(image, format, size_kib, stage, error, block_size);
    remove_tree(stage);
    return ok;
}

}  // namespace

bool Appliance::build_partition_images(std::string* error)
{
    std::string stage = scratch_.path() + "/images/stage";
    // The boot image first, then the factory image; an absent partition is skipped. Which image
    // path to use is chosen by the pointer's identity to the profile member.
    for (const PartitionSpec* partition : {&profile_.boot, &profile_.factory}) {
        if (partition->present &&
            !build_image(partition == &profile_.boot ? boot_image() : factory_image(), partition->format,
                         partition->size_kib, partition->block_size, partition->files, partition->checksum_dirs, partition->unlisted, stage,
                         error)) {
            return false;
        }
    }
    for (const DiskSpec& disk : profile_.disks) {
        // Disks always get block size 1024 and no checksum lists.
        if (!build_image(disk_image(disk.device), disk.format, disk.size_kib, 1024, disk.files, {}, {}, stage, error)) {
            return false;
        }
    }
    return true;
}

std::string Appliance::boot_image() const
{
    return scratch_.path() + "/images/vexaboot2.img";
}

std::string Appliance::factory_image() const
{
    return scratch_.path() + "/images/vexaboot1.img";
}

std::string Appliance::disk_image(const std::string& device) const
{
    // Slashes become underscores: "/dev/sda" gives images/disk_dev_sda.img.
    std::string name = device;
    for (char& c : name) {
        c = (c == '/') ? '_' : c;
    }
    return scratch_.path() + "/images/disk" + name + ".img";
}

std::string Appliance::volume_image(size_t index) const
{
    return scratch_.path() + "/images/volume" + std::to_string(index) + ".img";
}

std::string Appliance::volume_device(size_t index) const
{
    const VolumeSpec& volume = profile_.volumes[index];
    // Default devices start at md2: index 0 gives "/dev/md2" and index 1 "/dev/md3", unless the
    // volume names its own device.
    return volume.device.empty() ? "/dev/md" + std::to_string(2 + index) : volume.device;
}

int Appliance::image_volume_of(const std::string& path) const
{
    // Only image-backed volumes (image_kib > 0) count, and the longest matching mount path wins:
    // with "/volume1" and "/volume1/sub", "/volume1/sub/x" gives the second. -1 when none match.
    // sealed_ is not checked here; callers do that.
    int found = -1;
    size_t longest = 0;
    for (size_t i = 0; i < profile_.volumes.size(); ++i) {
        const VolumeSpec& volume = profile_.volumes[i];
        if (volume.image_kib > 0 && under(path, volume.path) && volume.path.size() > longest) {
            found = static_cast<int>(i);
            longest = volume.path.size();
        }
    }
    return found;
}

std::string Appliance::host_path(const std::string& raw) const
{
    // An empty result means the path has no writable place on the host: relative, under /dev or
    // /proc, or inside an image volume once sealed. Link resolution first means "/bin/x" on a
    // linked host lands in the upper layer too.
    std::string path = through_usr_links(normalize(raw));
    if (path.empty() || path[0] != '/' || under(path, "/dev") || under(path, "/proc")) {
        return "";
    }
    if (sealed_ && image_volume_of(path) >= 0) {
        return "";
    }
    if (under(path, "/usr")) {
        // "/usr/bin/x" maps to usr_upper_ + "/bin/x", and "/usr" itself to usr_upper_.
        return usr_upper_ + path.substr(4);
    }
    return root_ + path;
}

bool Appliance::write_file(const std::string& path, std::string_view content, mode_t mode)
{
    std::string target = host_path(path);
    // A sealed image cannot be written in place, so the content is staged under pending/N, N
    // counting up for unique names, and recorded for make_plan to copy into the volume at run
    // time.
    if (target.empty() && sealed_ && image_volume_of(normalize(path)) >= 0) {
        std::string staged = scratch_.path() + "/pending/" + std::to_string(pending_count_++);
        if (!applsim::write_file(staged, content, mode)) {
            return false;
        }
        pending_.push_back({staged, normalize(path)});
        return true;
    }
    // Any other empty mapping fails the write.
    return !target.empty() && make_dirs(parent_dir(target)) && applsim::write_file(target, content, mode);
}

bool Appliance::install_tree(const std::string& host_source, const std::string& path)
{
    std::string target = host_path(path);
    // The same staging as write_file, for a whole host tree.
    if (target.empty() && sealed_ && image_volume_of(normalize(path)) >= 0) {
        std::string staged = scratch_.path() + "/pending/" + std::to_string(pending_count_++);
        if (!copy_tree(host_source, staged)) {
            return false;
        }
        pending_.push_back({staged, normalize(path)});
        return true;
    }
    return !target.empty() && make_dirs(parent_dir(target)) && copy_tree(host_source, target);
}

std::optional<std::string> Appliance::read_file(const std::string& raw) const
{
    // Lookup order: a sealed image volume is read from its image, with the mount point itself as
    // "/"; otherwise host_path decides, and /dev, /proc and relative paths give nothing.
    std::string path = through_usr_links(normalize(raw));
    int volume = sealed_ ? image_volume_of(path) : -1;
    if (volume >= 0) {
        std::string inside = path.substr(profile_.volumes[static_cast<size_t>(volume)].path.size());
        return image_read_file(volume_image(static_cast<size_t>(volume)), inside.empty() ? "/" : inside);
    }
    std::string host = host_path(path);
    if (host.empty()) {
        return std::nullopt;
    }
    // The upper layer wins when it has the file; otherwise the host's own /usr answers.
    if (under(path, "/usr") && !path_exists(host)) {
        return applsim::read_file(path);  // the host's /usr is the overlay's lower layer
    }
    if (is_whiteout(host)) {
        return std::nullopt;  // deleted inside the appliance
    }
    return applsim::read_file(host);
}

bool Appliance::exists(const std::string& raw) const
{
    // The same lookup order as read_file.
    std::string path = through_usr_links(normalize(raw));
    int volume = sealed_ ? image_volume_of(path) : -1;
    if (volume >= 0) {
        std::string inside = path.substr(profile_.volumes[static_cast<size_t>(volume)].path.size());
        return image_exists(volume_image(static_cast<size_t>(volume)), inside.empty() ? "/" : inside);
    }
    std::string host = host_path(path);
    if (host.empty()) {
        return false;
    }
    if (under(path, "/usr") && !path_exists(host)) {
        return path_exists(path);
    }
    return path_exists(host) && !is_whiteout(host);
}

bool Appliance::seal(std::string* error)
{
    // A second call does nothing. A failure leaves sealed_ false, with the volumes before the
    // failing one already imaged and emptied.
    if (sealed_) {
        return true;
    }
    for (size_t i = 0; i < profile_.volumes.size(); ++i) {
        const VolumeSpec& volume = profile_.volumes[i];
        if (volume.image_kib == 0) {
            continue;
        }
        // The directory's content becomes the image's; the directory stays
        // behind empty as the mount point.
        std::string dir = root_ + volume.path;
        // The image is taken before the directory is emptied, since the directory is the image's
        // source.
        if (!make_image(volume_image(i), volume.format, volume.image_kib, dir, error)) {
            return false;
        }
        if (!empty_directory(dir)) {
            *error = errno_text("empty " + dir);
            return false;
        }
    }
    sealed_ = true;
    return true;
}

std::optional<std::string> Appliance::boot_file(const std::string& path) const
{
    // The boot and factory readers open the images build made without checking whether the profile
    // marks them present.
    return image_read_file(boot_image(), path);
}

std::optional<std::string> Appliance::factory_file(const std::string& path) const
{
    return image_read_file(factory_image(), path);
}

std::optional<ImageTree> Appliance::boot_tree() const
{
    return image_tree(boot_image(), scratch_.path());
}

std::optional<ImageTree> Appliance::factory_tree() const
{
    return image_tree(factory_image(), scratch_.path());
}

std::optional<ImageTree> Appliance::volume_tree(const std::string& volume) const
{
    // Only a volume's exact mount path gives a tree; a path inside a volume gives nullopt, unlike
    // list_volume_dir.
    int index = sealed_ ? image_volume_of(normalize(volume)) : -1;
    if (index < 0 || profile_.volumes[static_cast<size_t>(index)].path != normalize(volume)) {
        return std::nullopt;
    }
    return image_tree(volume_image(static_cast<size_t>(index)), scratch_.path());
}

std::optional<std::vector<ImageEntry>> Appliance::list_volume_dir(const std::string& raw) const
{
    std::string path = normalize(raw);
    // Any directory inside a sealed image volume can be listed: "/volume1/a" lists "/a" of that
    // volume's image.
    int index = sealed_ ? image_volume_of(path) : -1;
    if (index < 0) {
        return std::nullopt;
    }
    std::string inside = path.substr(profile_.volumes[static_cast<size_t>(index)].path.size());
    return image_list_dir(volume_image(static_cast<size_t>(index)), inside.empty() ? "/" : inside);
}

bool Appliance::configure(const std::string& tool, const StandinBehaviour& behaviour) const
{
    return standin_configure(root_, tool, behaviour);
}

std::vector<StandinCall> Appliance::calls(const std::string& tool) const
{
    return standin_calls(root_, tool);
}

// The shipped programs of a run, inside the appliance: the program under
// test and the appliance's get_key_value. Where the 32-bit lookup is
// installed, /bin/get_key_value is the simulator's launcher of it, not a
// shipped program.
std::vector<std::string> Appliance::shipped_programs(const RunPlan& plan) const
{
    // The i386 lookup exists only when get_key_value was installed as a 32-bit program by
    // install_program.
    const std::string i386_lookup = std::string(kI386ProgramDir) + "/get_key_value";
    return {plan.shipped_program, exists(i386_lookup) ? i386_lookup : "/bin/get_key_value"};
}

RunPlan Appliance::make_plan(const RunRequest& request) const
{
    // Only reads the appliance, so it can be called once per run; every call hands over all
    // pending copies.
    RunPlan plan;
    plan.root = root_;
    plan.usr_upper = usr_upper_;
    plan.usr_work = scratch_.path() + "/usr.work";
    plan.log_socket = scratch_.path() + "/run/log.sock";
    plan.stdout_path = scratch_.path() + "/run/stdout";
    plan.stderr_path = scratch_.path() + "/run/stderr";
    plan.companion_log_prefix = scratch_.path() + "/run/companion.";
    // Real host directories are bound into the run; linked ones already exist as links in root_
    // from build_tree.
    for (const char* dir : kTopLevelSystemDirs) {
        std::string target;
        if (!host_dir_is_usr_link(dir, &target) && is_directory(std::string("/") + dir)) {
            plan.host_dir_binds.push_back(std::string("/") + dir);
        }
    }
    // Images go in this order: boot, factory, disks, then volume images. A volume's `image` is its
    // index in plan.images: with no boot or factory and one disk, volume 0's image is index 1.
    if (profile_.boot.present) {
        plan.images.push_back({boot_image(), "/dev/vexaboot2", false});
    }
    if (profile_.factory.present) {
        plan.images.push_back({factory_image(), "/dev/vexaboot1", false});
    }
    for (const DiskSpec& disk : profile_.disks) {
        plan.images.push_back({disk_image(disk.device), disk.device, false});
    }
    for (size_t i = 0; i < profile_.volumes.size(); ++i) {
        const VolumeSpec& volume = profile_.volumes[i];
        PlannedVolume planned;
        planned.path = volume.path;
        planned.read_only = volume.read_only;
        if (volume.image_kib > 0) {
            planned.image = static_cast<int>(plan.images.size());
            plan.images.push_back({volume_image(i), volume_device(i), volume.read_only});
        }
        plan.volumes.push_back(planned);
    }
    // A request can replace the image file behind any device node, for example the boot image by
    // naming "/dev/vexaboot2"; only the file changes, the node and the read-only flag stay.
    for (PlannedImage& planned : plan.images) {
        auto file = request.partition_files.find(planned.node);
        if (file != request.partition_files.end()) {
            planned.image = file->second;
        }
    }
    plan.install_flag = profile_.install_flag;
    plan.semaphores_unavailable = profile_.semaphores_unavailable;
    plan.null_nodes = profile_.null_nodes;
    plan.dev_read_only = profile_.dev_read_only;
    plan.hw_version = profile_.hw_version;
    for (const Pending& pending : pending_) {
        plan.copies.push_back({pending.staged, pending.path});
    }
    plan.free_kib = request.free_kib;
    plan.program = request.program;
    // argv[0] is argv0 when given, else the program path.
    plan.argv.push_back(request.argv0.empty() ? request.program : request.argv0);
    plan.argv.insert(plan.argv.end(), request.args.begin(), request.args.end());
    plan.cwd = request.cwd;
    // The request's own settings come first: a program reads the first of
    // two equal names.
    plan.env = request.env;
    for (std::string& setting : sanitizer_environment(request.under_ptrace)) {
        plan.env.push_back(std::move(setting));
    }
    plan.timeout_ms = request.timeout_ms;
    if (request.timeout_once_exists) {
        plan.timeout_trigger = request.timeout_once_exists->path;
        plan.timeout_after_trigger_ms = request.timeout_once_exists->ms;
    }
    plan.linux32 = request.linux32;
    plan.open_files_limit = request.open_files_limit;
    plan.sigchld_ignored = request.sigchld_ignored;
    plan.tmp_kib = profile_.tmp_kib;
    plan.shipped_program = request.shipped_program.empty() ? request.program : request.shipped_program;
    // A relative shipped program is joined to the request's cwd: "bin/u" with cwd "/tmp" gives
    // "/tmp/bin/u". It must be set before shipped_programs reads it below.
    if (!plan.shipped_program.empty() && plan.shipped_program[0] != '/') {
        plan.shipped_program = request.cwd + "/" + plan.shipped_program;
    }
    plan.syscall_rules = request.syscall_rules;
    if (request.older_kernel) {
        // After the run's own rules: a fault a test names comes first.
        for (SyscallRule& rule : older_kernel_rules(*request.older_kernel, shipped_programs(plan))) {
            plan.syscall_rules.push_back(std::move(rule));
        }
    }
    if (request.trace_progress) {
        // Last, so that a rule of the run that answers a write of the file
        // itself comes first: the trace keeps what reached the kernel.
        plan.syscall_rules.push_back(record_writes(kProgressTraceName, "/tmp/update.progress"));
    }
    plan.companions = request.companions;
    return plan;
}

}  // namespace applsim
