// What a simulated appliance looks like: its configuration and version files,
// kernel files, boot partitions, volumes and disks. A scenario starts from
// ApplianceProfile's defaults (a running x86 appliance with the GRUB layout)
// and changes what it tests.
#pragma once
#include "sim/appliance/fs_image.h"
#include "sim/package/package_builder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace applsim {

// Ordered key=value lines; values are written in double quotes.
using KeyValues = std::vector<std::pair<std::string, std::string>>;
void kv_set(KeyValues* kv, const std::string& key, const std::string& value);
void kv_erase(KeyValues* kv, const std::string& key);
std::optional<std::string> kv_get(const KeyValues& kv, const std::string& key);
// key="value" lines, each ending in a newline.
std::string kv_format(const KeyValues& kv);

struct FileSpec {
    std::string path;  // absolute, inside the appliance or the partition
    std::string content;
    mode_t mode = 0644;
};

enum class FactoryLayout {
    Grub,  // boot/grub/stage2, boot/grub/checksum.vexa (other boards)
    Efi,   // EFI/boot/VexaBootLoader.efi, EFI/boot/checksum.vexa ("Tavrenk" boards)
};

struct PartitionSpec {
    bool present = true;  // false: no device node at all
    ImageFormat format = ImageFormat::Ext2;
    uint64_t size_kib = 16384;
    uint32_t block_size = 1024;   // of an ext file system: 1024, 2048 or 4096
    std::vector<FileSpec> files;  // paths inside the partition
    // Directories of the partition that get a "checksum.vexa" listing their
    // regular files, computed like the package builder's list (ext images only).
    std::vector<std::string> checksum_dirs;
    // Files of the partition that those lists leave out, such as leftovers
    // of an older system that no list names.
    std::vector<std::string> unlisted;
};

// The device of a volume: a bind of its own directory (on the host's disk, so
// its free space is the host's), or an ext4 image whose size sets the space.
struct VolumeSpec {
    std::string path = "/volume1";
    uint64_t image_kib = 0;   // 0: bind mount of the directory onto itself
    bool read_only = false;
    std::string device;       // node in /dev naming an image volume; default "/dev/md<2+index>"
    ImageFormat format = ImageFormat::Ext4;  // of an image volume
};

// A block device such as the system partition "/dev/md0" or "/dev/sda1".
struct DiskSpec {
    std::string device = "/dev/md0";
    uint64_t size_kib = 65536;
    ImageFormat format = ImageFormat::Ext4;
    std::vector<FileSpec> files;  // inside the file system
};

// How "/proc/sys/kernel/vexa_install_flag" behaves.
enum class InstallFlag {
    Counter,     // every byte written is recorded (RunResult::install_flag_writes)
    Unopenable,  // open() fails
    WriteFails,  // open() works, write() fails (ENOSPC)
    Missing,     // no such file
};

struct ApplianceProfile {
    KeyValues vexainfo = {
        {"unique", kPackageDefaultUnique}, {"support_ubifs_volume", "no"}, {"support_emmc_boot", "no"},
        {"supportraid", "yes"},           {"supportsas", "no"},           {"usbstation", "no"},
    };
    // /etc.defaults/VERSION of the running system.
    KeyValues system_version = {
        {"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "5644"},
        {"productversion", "5.2"},
    };
    std::optional<std::string> product_name = "VS2000\n";  // DMI; "Tavrenk" for the maker's boards
    std::optional<std::string> hw_version = "VS2000\n";    // vexa_hw_version; nullopt: missing
    InstallFlag install_flag = InstallFlag::Counter;
    // The appliance's kernel allows no System V semaphore set at all, so the
    // boot device semaphore can be neither created nor found.
    bool semaphores_unavailable = false;
    // Further nodes in /dev that behave like /dev/null: a device that is there
    // but is no block device (such as a "/dev/md0" whose size cannot be asked
    // for), or a node a tool finds already made.
    std::vector<std::string> null_nodes;
    // /dev takes no new entry (mknod fails with EROFS) once it is built.
    bool dev_read_only = false;
    bool initrd = true;          // present on a running system, absent in the installation environment
    bool python_package = false; // /var/packages/Python
    bool vexapkg = true;         // /usr/vexa/bin/vexapkg
    bool e2fsck = true;          // /sbin/e2fsck (this machine's); false: the appliance has none

    PartitionSpec boot;     // /dev/vexaboot2
    PartitionSpec factory;  // /dev/vexaboot1
    std::vector<VolumeSpec> volumes = {VolumeSpec{}};
    // Above 0: /tmp is a tmpfs of this size made fresh for every run (what a
    // run leaves in it is gone afterwards); RunRequest::free_kib["/tmp"]
    // sets how much of it is left free when the program starts.
    uint64_t tmp_kib = 0;
    std::vector<DiskSpec> disks;  // none by default

    // Further files anywhere in the appliance, written last (so they can
    // replace a generated one, e.g. a malformed /etc.defaults/VERSION).
    std::vector<FileSpec> files;
    // Real tools replaced by the stand-in wrapper (appliance paths such as "/bin/cp").
    std::vector<std::string> wrapped_tools;
    bool install_standins = true;
};

// The boot partition of the running system: kernel, RAM disk, vendor data
// and GRUB checksum file, with its checksum list.
// Recognisable, distinct file contents of a given size: `label` and the
// offset, line after line.
std::string filler_content(const std::string& label, size_t size);

PartitionSpec sample_boot_partition();
// A factory partition in the given layout with GRUB_VER holding `grub_version`
// (no GRUB_VER at all when it is empty), with the loader directory's and the
// root's checksum lists.
PartitionSpec sample_factory_partition(FactoryLayout layout, const std::string& grub_version);
// The system partition "/dev/md0" (RAID models) holding the installed
// system's version files, `size_kib` large.
DiskSpec sample_system_partition(const ApplianceProfile& profile, uint64_t size_kib = 262144);
// A running appliance that accepts the package builder's default package:
// populated boot and factory partitions (GRUB layout, GRUB version 1, older
// than the package's), the system partition, /volume1 bound to its directory.
ApplianceProfile sample_profile();

}  // namespace applsim
