// File-system images of the appliance's partitions and volumes: built from a
// directory with mkfs (e2fsprogs), read back without mounting with debugfs.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

enum class ImageFormat {
    Ext2,         // the boot and factory partitions
    Ext4,         // volumes and the system partition: no journal, 1 KiB blocks
    // A data volume as the appliances' kernels (2.6.32 to 3.10) make it: with
    // its journal, and without the metadata checksums they do not know;
    // 1 KiB blocks. For measurements where what reaches the disk matters.
    Ext4Journaled,
    Vfat,         // only where the kernel has a vfat driver
    Unformatted,  // zeros: nothing mounts it
};

const char* image_format_name(ImageFormat format);
// Whether this machine's kernel lists `fs` in /proc/filesystems.
bool kernel_has_filesystem(const std::string& fs);

// Creates `image` of `size_kib` KiB holding the tree below `source_dir`
// (which may be empty or missing for an empty file system); an ext file
// system gets blocks of `block_size` bytes.
bool make_image(const std::string& image, ImageFormat format, uint64_t size_kib, const std::string& source_dir,
                std::string* error,
                uint32_t block_size = 1024);

// The content of the regular file `path` inside an ext image; nullopt when
// it does not exist (or the image cannot be read).
std::optional<std::string> image_read_file(const std::string& image, const std::string& path);

// Whether `path` exists inside an ext image.
bool image_exists(const std::string& image, const std::string& path);

struct ImageEntry {
    std::string name;
    unsigned mode = 0;  // type and permission bits
    unsigned long long size = 0;
};
// The entries of directory `dir` of an ext image, without "." and "..";
// nullopt when it is no directory there.
std::optional<std::vector<ImageEntry>> image_list_dir(const std::string& image, const std::string& dir);

// Every entry of an ext image (reads the whole image: for small partitions): path -> content for regular files, path -> the
// link target prefixed with "-> " for symbolic links, and path + "/" -> ""
// for directories. "lost+found" is left out.
using ImageTree = std::map<std::string, std::string>;
std::optional<ImageTree> image_tree(const std::string& image, const std::string& scratch_dir);

}  // namespace applsim
