// sim/host: the simulator's helpers on this machine's side, used by every
// other part: files and directory trees, host tools such as mkfs and
// debugfs (command.h), and where the build tree keeps the programs the
// simulator installs (build_tree.h). Nothing here knows an appliance.
//
// Small file-system helpers of the simulator's host side: whole-file reads
// and writes, directory trees, and text helpers for error messages.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <sys/types.h>

namespace applsim {

std::string path_join(const std::string& dir, const std::string& name);
std::string parent_dir(const std::string& path);
// "what: strerror(errno)" for the current errno.
std::string errno_text(const std::string& what);

// Writes all of `data` to `fd`, going on after interruptions and short writes.
bool write_all(int fd, std::string_view data);
bool write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
// Hands the file's bytes to `consume` a chunk at a time, without holding the
// whole file; false when it cannot be opened or read (errno tells why).
bool read_chunks(const std::string& path, const std::function<void(std::string_view)>& consume);
std::optional<std::string> read_file(const std::string& path);
bool path_exists(const std::string& path);  // lstat: a dangling link exists
bool is_directory(const std::string& path);
// mkdir -p; existing directories are fine.
bool make_dirs(const std::string& path, mode_t mode = 0755);
// Copies one regular file with its permission bits, replacing `to`.
bool copy_file(const std::string& from, const std::string& to);
// The names in `dir` but "." and "..", in name order; none when it cannot
// be read.
std::vector<std::string> directory_names(const std::string& dir);
// Copies directories, regular files and symbolic links below `from` into
// `to` (created when missing); other file types are skipped.
bool copy_tree(const std::string& from, const std::string& to);
// rm -rf that never crosses into another mounted file system.
bool remove_tree(const std::string& path);
// Removes everything inside `dir`, keeping the directory itself.
bool empty_directory(const std::string& dir);

}  // namespace applsim
