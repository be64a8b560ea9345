/*
 * Builds the images of partitions and volumes on the host and reads them back without mounting
 * them. make_image first creates a sparse file of the requested size, then formats it. Ext formats
 * use mkfs, filled from a directory with -d; vfat uses mkfs.vfat and then mcopy. All reading runs
 * debugfs as an external command and parses its stdout and stderr, which covers file content, a
 * stat, a directory listing, and a full rdump that read_tree turns into an ImageTree. Tool
 * failures come back as text through the error pointer.
 */
#include "sim/appliance/fs_image.h"

#include "lib/raii.h"
#include "sim/host/command.h"
#include "sim/host/host_files.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace applsim {

const char* image_format_name(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Ext2:
        return "ext2";
    case ImageFormat::Ext4:
    case ImageFormat::Ext4Journaled:
        return "ext4";
    case ImageFormat::Vfat:
        return "vfat";
    case ImageFormat::Unformatted:
        return "none";
    }
    return "?";
}

bool kernel_has_filesystem(const std::string& fs)
{
    std::optional<std::string> table = read_file("/proc/filesystems");
    if (!table) {
        return false;
    }
    size_t pos = 0;
    while (pos < table->size()) {
        size_t end = table->find('\n', pos);
        std::string line = table->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A /proc/filesystems line is an optional "nodev" flag, whitespace, then the name, so the
        // name is whatever follows the last tab or space; a line without either is compared whole.
        size_t tab = line.find_last_of("\t ");
        std::string name = tab == std::string::npos ? line : line.substr(tab + 1);
        if (name == fs) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return false;
}

namespace {

bool create_sparse(const std::string& image, uint64_t size_kib, std::string* error)
{
    unique_fd fd(open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // ftruncate sets the size without allocating blocks, so the file stays sparse until mkfs
    // writes; O_TRUNC drops any earlier image at this path.
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(size_kib * 1024)) != 0) {
        *error = errno_text("create " + image);
        return false;
    }
    return true;
}

bool run_tool(const std::vector<std::string>& argv, std::string* error)
{
    CommandResult result = run_command(argv);
    if (!result.ok()) {
        *error = argv[0] + ": " + result.describe();
        return false;
    }
    return true;
}

bool make_vfat(const std::string& image, const std::string& source_dir, std::string* error)
{
    if (!kernel_has_filesystem("vfat")) {
        *error = "this kernel has no vfat driver";
        return false;
    }
    if (!run_tool({"mkfs.vfat", image}, error)) {
        return false;
    }
    if (!is_directory(source_dir)) {
        return true;
    }
    std::vector<std::string> argv = {"mcopy", "-s", "-i", image};
    for (const std::string& name : directory_names(source_dir)) {
        argv.push_back(path_join(source_dir, name));
    }
    // Only the four fixed arguments are there when the source directory is empty, so mcopy is not
    // run at all.
    if (argv.size() == 4) {
        return true;
    }
    // "::" names the image's root as the destination of the recursive copy.
    argv.push_back("::");
    return run_tool(argv, error);
}

}  // namespace

bool make_image(const std::string& image, ImageFormat format, uint64_t size_kib, const std::string& source_dir,
                std::string* error, uint32_t block_size)
{
    if (!create_sparse(image, size_kib, error)) {
        return false;
    }
    bool has_source = is_directory(source_dir);
    switch (format) {
    case ImageFormat::Unformatted:
        return true;
    case ImageFormat::Vfat:
        return make_vfat(image, source_dir, error);
    case ImageFormat::Ext2:
    case ImageFormat::Ext4:
    case ImageFormat::Ext4Journaled: {
        // 1 KiB blocks by default so that free space can be set to the KiB;
        // no journal and no reserved blocks, so statfs reports what is
        // really free.
        std::vector<std::string> argv = {format == ImageFormat::Ext2 ? "mkfs.ext2" : "mkfs.ext4",
                                         "-q", "-F", "-b", std::to_string(block_size), "-m", "0"};
        if (format == ImageFormat::Ext4) {
            argv.insert(argv.end(), {"-O", "^has_journal"});
        }
        if (format == ImageFormat::Ext4Journaled) {
            argv.insert(argv.end(), {"-O", "^metadata_csum,^metadata_csum_seed,^orphan_file"});
        }
        if (has_source) {
            argv.insert(argv.end(), {"-d", source_dir});
        }
        argv.push_back(image);
        // mkfs takes the size as a count of blocks of block_size bytes: 4096 KiB gives 4096 blocks
        // with 1024-byte blocks and 1024 blocks with 4096-byte blocks.
        argv.push_back(std::to_string(size_kib / (block_size / 1024)));
        return run_tool(argv, error);
    }
    }
    return false;
}

namespace {

// debugfs reads its request line with its own quoting rules.
std::string debugfs_quote(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        // Each quote or backslash gets a backslash before it, so a path with spaces or quotes
        // reaches debugfs as one argument.
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

void read_tree(const std::string& host_dir, const std::string& image_dir, ImageTree* tree)
{
    for (const std::string& name : directory_names(host_dir)) {
        // The lost+found that mkfs makes is skipped only at the root, so a directory of that name
        // deeper in the tree is kept.
        if (image_dir == "/" && name == "lost+found") {
            continue;
        }
        std::string host_path = path_join(host_dir, name);
        std::string image_path = path_join(image_dir, name);
        struct stat st;
        if (lstat(host_path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            (*tree)[image_path + "/"] = "";
            read_tree(host_path, image_path, tree);
        } else if (S_ISLNK(st.st_mode)) {
            // A link's st_size is its target's length; the one spare byte keeps the buffer
            // non-empty even for an empty target.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = readlink(host_path.c_str(), target.data(), target.size() - 1);
            (*tree)[image_path] = "-> " + std::string(target.data(), n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            (*tree)[image_path] = read_file(host_path).value_or("");
        }
    }
}

}  // namespace

std::optional<std::string> image_read_file(const std::string& image, const std::string& path)
{
    CommandResult result = run_command({"debugfs", "-R", "cat " + debugfs_quote(path), image});
    // The exit status alone is not relied on: a missing path or an unreadable image is recognised
    // from debugfs's messages on stderr.
    if (!result.ok() || result.err.find("File not found") != std::string::npos ||
        result.err.find("while opening filesystem") != std::string::npos) {
        return std::nullopt;
    }
    return result.out;
}

bool image_exists(const std::string& image, const std::string& path)
{
    CommandResult result = run_command({"debugfs", "-R", "stat " + debugfs_quote(path), image});
    // stat prints an "Inode:" line only for a path it found.
    return result.ok() && result.out.find("Inode:") != std::string::npos;
}

std::optional<std::vector<ImageEntry>> image_list_dir(const std::string& image, const std::string& dir)
{
    CommandResult result = run_command({"debugfs", "-R", "ls -p " + debugfs_quote(dir), image});
    if (!result.ok() || result.out.empty()) {
        return std::nullopt;
    }
    // "/inode/mode/uid/gid/name/size/" per entry; a name cannot hold "/".
    std::vector<ImageEntry> entries;
    size_t pos = 0;
    while (pos < result.out.size()) {
        size_t end = result.out.find('\n', pos);
        std::string line = result.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? result.out.size() : end + 1;
        std::vector<std::string> fields;
        // Parsing starts after the leading slash and splits on each following slash: field 1 is
        // the octal mode, field 4 the name, field 5 the size. Example: "/12/100644/0/0/a.txt/5/"
        // gives name a.txt, mode 0100644, size 5.
        size_t start = 1;
        while (line.size() > 1 && start < line.size()) {
            size_t slash = line.find('/', start);
            if (slash == std::string::npos) {
                break;
            }
            fields.push_back(line.substr(start, slash - start));
            start = slash + 1;
        }
        // Lines with fewer than six fields, such as blank lines or other output, are dropped along
        // with the dot entries.
        if (fields.size() < 6 || fields[4] == "." || fields[4] == "..") {
            continue;
        }
        entries.push_back({fields[4], static_cast<unsigned>(strtoul(fields[1].c_str(), nullptr, 8)),
                           strtoull(fields[5].c_str(), nullptr, 10)});
    }
    return entries;
}

std::optional<ImageTree> image_tree(const std::string& image, const std::string& scratch_dir)
{
    // The pid in the dump directory's name keeps processes sharing scratch_dir apart; any leftover
    // from an earlier dump is removed first.
    std::string dump = path_join(scratch_dir, ".image_tree." + std::to_string(getpid()));
    remove_tree(dump);
    if (!make_dirs(dump)) {
        return std::nullopt;
    }
    CommandResult result = run_command({"debugfs", "-R", "rdump / " + debugfs_quote(dump), image});
    std::optional<ImageTree> tree;
    if (result.ok() && result.err.find("while opening filesystem") == std::string::npos) {
        tree.emplace();
        read_tree(dump, "/", &*tree);
    }
    remove_tree(dump);
    return tree;
}

}  // namespace applsim
