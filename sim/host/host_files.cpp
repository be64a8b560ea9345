/*
 * Host file helpers that the simulator builds on: joining paths, reading and writing whole files
 * with interrupted calls retried, recursive copying and removal, and sorted directory listings.
 * Failures are reported as false or nullopt.
 */
#include "sim/host/host_files.h"

#include "lib/raii.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace applsim {

// Examples: ("a", "b") -> "a/b", ("a/", "/b") -> "a/b", ("a/", "b") -> "a/b". When one side is
// empty, the other is returned unchanged.
std::string path_join(const std::string& dir, const std::string& name)
{
    if (dir.empty()) {
        return name;
    }
    if (name.empty()) {
        return dir;
    }
    bool dir_slash = dir.back() == '/';
    bool name_slash = name.front() == '/';
    if (dir_slash && name_slash) {
        return dir + name.substr(1);
    }
    if (dir_slash || name_slash) {
        return dir + name;
    }
    return dir + "/" + name;
}

// Examples: "a/b" -> "a", "/x" -> "/", "name" -> ".". A trailing slash counts as the last one, so
// "a/b/" -> "a/b".
std::string parent_dir(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Must be called before anything else changes errno after the failing call.
std::string errno_text(const std::string& what)
{
    return what + ": " + strerror(errno);
}

bool write_all(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 counts as failure, so a descriptor that takes nothing cannot make
        // this loop forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file(const std::string& path, std::string_view content, mode_t mode)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // The mode of an existing file is not changed by open(); callers rely on it.
    return fd && write_all(fd.get(), content) && fchmod(fd.get(), mode) == 0;
}

bool read_chunks(const std::string& path, const std::function<void(std::string_view)>& consume)
{
    // A FIFO (a test puts one at a name the updater writes) has nothing to
    // read back, and waiting for its writer would hold the simulator up.
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Once fstat shows the file is not a FIFO, O_NONBLOCK is cleared so the reads below block
    // normally.
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || S_ISFIFO(st.st_mode) ||
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Each chunk is up to 64 KiB. The view points into buffer, which the next read reuses, so
        // consume must copy whatever it keeps.
        consume(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

std::optional<std::string> read_file(const std::string& path)
{
    std::string data;
    // nullopt when the file cannot be opened, is a FIFO, or fails to read. An empty file gives an
    // empty string.
    if (!read_chunks(path, [&data](std::string_view chunk) { data.append(chunk); })) {
        return std::nullopt;
    }
    return data;
}

// lstat counts a dangling symlink as existing. is_directory uses stat, so a symlink to a directory
// counts as a directory.
bool path_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parents are made first. The recursion stops at a directory that exists, at "." (the parent of a
// bare name), or at "/", which is its own parent.
bool make_dirs(const std::string& path, mode_t mode)
{
    if (path.empty() || is_directory(path)) {
        return !path.empty();
    }
    std::string parent = parent_dir(path);
    if (parent != path && !make_dirs(parent, mode)) {
        return false;
    }
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool copy_file(const std::string& from, const std::string& to)
{
    unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0) {
        return false;
    }
    // Unlinking first means a new file is created at that name instead of writing into an existing
    // inode or through a symlink there.
    unlink(to.c_str());
    unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out) {
        return false;
    }
    off_t left = st.st_size;
    while (left > 0) {
        // With null offsets, copy_file_range advances both file offsets. The buffered loop below
        // therefore continues from where it stopped, with left still counting the bytes that
        // remain.
        ssize_t n = copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            break;  // across file systems: copy through a buffer below
        }
        if (n <= 0) {
            return false;
        }
        left -= n;
    }
    char buffer[65536];
    while (left > 0) {
        ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file before left reaches zero means the source shrank since fstat, and the copy
        // fails.
        if (n <= 0) {
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
        left -= n;
    }
    // The mode given to open is reduced by the umask and is ignored for a file that already
    // exists, so it is set again here.
    return fchmod(out.get(), st.st_mode & 07777) == 0;
}

bool copy_tree(const std::string& from, const std::string& to)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A symlink's st_size is the length of its target. The extra zero byte terminates it,
        // because readlink adds no terminator.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1, '\0');
        if (readlink(from.c_str(), target.data(), target.size() - 1) < 0) {
            return false;
        }
        unlink(to.c_str());
        return symlink(target.data(), to.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        return copy_file(from, to);
    }
    // Devices, FIFOs and sockets are skipped and still count as success.
    if (!S_ISDIR(st.st_mode)) {
        return true;
    }
    if (!make_dirs(to, st.st_mode & 07777)) {
        return false;
    }
    for (const std::string& name : directory_names(from)) {
        if (!copy_tree(path_join(from, name), path_join(to, name))) {
            return false;
        }
    }
    // Set again after the contents are copied, because mkdir's mode is reduced by the umask.
    return chmod(to.c_str(), st.st_mode & 07777) == 0;
}

std::vector<std::string> directory_names(const std::string& dir)
{
    std::vector<std::string> names;
    unique_dir d(opendir(dir.c_str()));
    while (d) {
        struct dirent* entry = readdir(d.get());
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    // Sorting gives listings and copies a stable order. A directory that cannot be opened gives an
    // empty list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

int remove_entry(const char* path, const struct stat*, int type, struct FTW*)
{
    // With FTW_DEPTH a directory arrives as FTW_DP after its contents, so rmdir finds it empty. An
    // entry that has already disappeared is not an error.
    int rc = (type == FTW_DP) ? rmdir(path) : unlink(path);
    return (rc == 0 || errno == ENOENT) ? 0 : -1;
}

}  // namespace

bool remove_tree(const std::string& path)
{
    if (!path_exists(path)) {
        return true;
    }
    // FTW_PHYS removes symlinks instead of following them, FTW_MOUNT keeps the walk on one file
    // system, and 32 limits the descriptors nftw keeps open.
    return nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool empty_directory(const std::string& dir)
{
    if (!is_directory(dir)) {
        return false;
    }
    bool ok = true;
    for (const std::string& name : directory_names(dir)) {
        // Putting the call before ok means every entry is tried even after one has failed.
        ok = remove_tree(path_join(dir, name)) && ok;
    }
    return ok;
}

}  // namespace applsim
