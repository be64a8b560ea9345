#include "sim/package/package_builder.h"

#include <cstdlib>

#include "lib/proc.h"
#include "lib/raii.h"
#include "sim/host/host_files.h"
#include "sim/host/build_tree.h"
#include "sim/in_appliance/standins/bios_rom.h"
#include "sim/in_appliance/standins/crc32.h"
#include "sim/in_appliance/standins/modules.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Only `present` is set; write_plain turns such an entry into removing whatever is at the path.
PackageFile PackageFile::absent()
{
    PackageFile file;
    file.present = false;
    return file;
}

// A mode of -1 is resolved at write time: write_plain uses 0644 for content.
PackageFile PackageFile::with(std::string content, int mode)
{
    PackageFile file;
    file.content = std::move(content);
    file.mode = mode;
    return file;
}

// No content is stored: write_plain reads the host file when it writes the package, and uses 0755
// when the mode is -1.
PackageFile PackageFile::copy_of(std::string host_path, int mode)
{
    PackageFile file;
    file.source = std::move(host_path);
    file.mode = mode;
    return file;
}

// Neither content nor source is set, so default_plan keeps the builder's own entry for the name
// and only takes this mode.
PackageFile PackageFile::with_mode(int mode)
{
    PackageFile file;
    file.mode = mode;
    return file;
}

namespace {

constexpr const char* kXz = "/usr/bin/xz";
// The archive is written as xz streams of this many bytes each; xz
// decompresses concatenated streams as one, and a stream of zeros is
// compressed only once per process.
constexpr uint64_t kArchiveChunk = 16u << 20;

// A failure of the builder: the reason, kept for the caller.
struct Failure {
    // May be null; the reason is then dropped, but the failure is still reported by the false
    // return.
    std::string* error;
    // Always returns false, so a failing step can end with `return fail(...)`.
    bool operator()(const std::string& what) const
    {
        if (error != nullptr) {
            *error = what;
        }
        return false;
    }
    // Reads errno when it is called, so it must come straight after the failing call, before
    // anything else can change errno.
    bool errno_failure(const std::string& what) const { return (*this)(what + ": " + strerror(errno)); }
};

// Writes the file whole with exactly `mode`, whatever the umask, replacing
// whatever was at the path (a directory of an earlier package included).
bool write_file(const std::string& path, const std::string& content, int mode, const Failure& fail)
{
    // make_dirs on the parent lets a name such as "a/b" in `files` create its directory.
    if (!applsim::remove_tree(path) || !applsim::make_dirs(applsim::parent_dir(path))) {
        return fail.errno_failure("cannot make room for " + path);
    }
    if (!applsim::write_file(path, content, static_cast<mode_t>(mode))) {
        return fail.errno_failure("cannot write " + path);
    }
    return true;
}

// Deterministic filler: the same name always gives the same bytes, and the
// bytes vary, so that checksums and samples of different images differ.
std::string filler(const std::string& seed, size_t size, const std::string& header = "")
{
    // The header is cut to `size`, then filler fills the rest; "zImage" gets its 16-byte text
    // header and 49136 generated bytes.
    std::string content = header.substr(0, size);
    // Seeding from the name's CRC-32 makes the bytes depend on the name alone, never on the run.
    uint32_t state = standin::crc32_update(0, seed.data(), seed.size()) | 1;
    while (content.size() < size) {
        // A linear congruential step; only the top byte is used, since the low bits of a
        // power-of-two generator repeat after a short period.
        state = state * 1664525u + 1013904223u;
        content += static_cast<char>(state >> 24);
    }
    return content;
}

// A ustar header for one regular member, so that the archive's content is a
// plausible root file system tarball.
std::string tar_header(const std::string& name, uint64_t size)
{
    // Zeroed first, so every field not written below is NUL-filled.
    char block[512] = {};
    // The name field holds 100 bytes; snprintf keeps at most 99 characters and a NUL.
    snprintf(block, 100, "%s", name.c_str());
    // Mode, uid and gid are seven octal digits and a NUL each.
    snprintf(block + 100, 8, "%07o", 0644);
    snprintf(block + 108, 8, "%07o", 0);
    snprintf(block + 116, 8, "%07o", 0);
    char octal[24];
    // The size field takes eleven octal digits without a NUL; a 1047040-byte member is written as
    // 00003775000.
    snprintf(octal, sizeof octal, "%011" PRIo64, size & 077777777777u);
    memcpy(block + 124, octal, 11);
    snprintf(block + 136, 12, "%011o", 0);
    // Type flag '0' marks a regular file.
    block[156] = '0';
    memcpy(block + 257, "ustar", 6);
    memcpy(block + 263, "00", 2);
    // The checksum is summed with its own field read as eight spaces.
    memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) {
        sum += c;
    }
    // Six digits and a NUL; the eighth byte keeps its space.
    snprintf(block + 148, 8, "%06o", sum);
    return std::string(block, sizeof block);
}

// The first bytes of the extracted archive: a tar member holding the rest
// when the size allows a whole archive (header, data blocks, two zero
// blocks), otherwise a text header; zeros follow either way.
std::string archive_head(uint64_t size)
{
    // Eleven octal digits hold a member size below 8 GiB.
    if (size >= 1536 && size % 512 == 0 && size - 1536 <= 077777777777u) {
        // The member holds what is left after its 512-byte header and the two 512-byte end blocks:
        // a 1 MiB archive gives a 1047040-byte member.
        return tar_header("hda1.img", size - 1536);
    }
    std::string text = "VEXA-SIM-HDA1 " + std::to_string(size) + "\n";
    // Cut to `size`, so a size of 0 gives an empty head.
    return text.substr(0, static_cast<size_t>(std::min<uint64_t>(size, text.size())));
}

// Runs xz on `size` bytes (`head` then zeros) and appends its output to
// `out_fd`.
bool xz_stream(int out_fd, const std::string& head, uint64_t size, const Failure& fail)
{
    int pipe_fds[2];
    // O_CLOEXEC keeps stray copies of the pipe out of xz; dup2's copies on stdin and stdout have
    // the flag cleared and survive the exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return fail.errno_failure("pipe");
    }
    unique_fd read_end(pipe_fds[0]);
    unique_fd write_end(pipe_fds[1]);
    pid_t child = fork();
    if (child < 0) {
        return fail.errno_failure("fork");
    }
    if (child == 0) {
        // In the child, xz reads the pipe and writes straight into the caller's descriptor, at its
        // current position.
        if (dup2(read_end.get(), STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0) {
            _exit(127);
        }
        // Fastest preset, one thread, quiet, output to stdout; exit status 127 marks a failed dup2
        // or exec.
        execl(kXz, "xz", "-0", "-T1", "-q", "-c", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops its read end so that xz holds the pipe's only reader.
    read_end.reset();
    bool written = applsim::write_all(write_end.get(), head);
    static const std::string zeros(65536, '\0');
    // Requires head.size() <= size; write_archive guarantees it by widening the first stream.
    for (uint64_t left = size - head.size(); written && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        written = applsim::write_all(write_end.get(), std::string_view(zeros.data(), n));
        left -= n;
    }
    // Closing the write end gives xz its end of input; without it, waiting for the child would
    // never return.
    write_end.reset();
    int status = 0;
    (void)proc_waitpid(child, &status);
    // Fails when either the writing or xz failed.
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(std::string(kXz) + " failed to compress the archive");
    }
    return true;
}

// The compressed stream of one chunk of zeros, made once.
bool zero_chunk_stream(std::string& stream, const std::string& scratch, const Failure& fail)
{
    // Kept for the whole process; it does not depend on any argument, since every zero chunk is
    // kArchiveChunk bytes.
    static std::string cached;
    if (cached.empty()) {
        // xz writes into a scratch file, which is read back whole and then removed.
        unique_fd fd(open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) {
            return fail.errno_failure("cannot write " + scratch);
        }
        std::optional<std::string> compressed;
        if (xz_stream(fd.get(), "", kArchiveChunk, fail)) {
            compressed = applsim::read_file(scratch);
        }
        // Removed whether or not compression worked.
        unlink(scratch.c_str());
        if (!compressed) {
            return fail("cannot compress zeros");
        }
        cached = std::move(*compressed);
    }
    stream = cached;
    return true;
}

// Replaces whatever was at `path`, then writes the head stream followed by copies of the
// compressed zero chunk.
bool write_archive(const std::string& path, uint64_t size, const Failure& fail)
{
    if (!applsim::remove_tree(path)) {
        return fail.errno_failure("cannot make room for " + path);
    }
    std::string head = archive_head(size);
    // The first stream takes the head and whatever is not a whole chunk; the
    // rest are copies of the zero chunk.
    uint64_t first = size == 0 ? 0 : (size - 1) % kArchiveChunk + 1;
    // Examples: 40 MiB gives an 8 MiB first stream and two chunks; exactly 32 MiB gives 16 MiB and
    // one chunk; 16 MiB + 10 bytes gets a 23-byte text head, longer than 10, so the first stream
    // grows to the whole size and no chunk follows.
    if (first < head.size()) {
        first += kArchiveChunk;
    }
    uint64_t chunks = (size - first) / kArchiveChunk;
    std::string zero_stream;
    // The zero stream is only made when a chunk is needed; its scratch file lies beside the
    // archive.
    if (chunks > 0 && !zero_chunk_stream(zero_stream, path + ".zero", fail)) {
        return false;
    }
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // fchmod sets 0644 exactly, which the umask may have narrowed at open.
    if (!fd || fchmod(fd.get(), 0644) != 0) {
        return fail.errno_failure("cannot write " + path);
    }
    if (!xz_stream(fd.get(), head, first, fail)) {
        return false;
    }
    // xz decompresses the concatenated streams as one, so the reader sees the head followed by
    // zeros.
    for (uint64_t i = 0; i < chunks; ++i) {
        if (!applsim::write_all(fd.get(), zero_stream)) {
            return fail.errno_failure("cannot write " + path);
        }
    }
    return true;
}

// A missing path counts 0; a link counts its own size, not its target's; a directory counts the
// sum of everything below it.
uint64_t tree_bytes(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return static_cast<uint64_t>(st.st_size);
    }
    uint64_t total = 0;
    for (const std::string& name : applsim::directory_names(path)) {
        total += tree_bytes(path + "/" + name);
    }
    return total;
}

// 1025 bytes give "2", 1024 give "1", 0 gives "0".
std::string kib_rounded_up(uint64_t bytes)
{
    return std::to_string((bytes + 1023) / 1024);
}

// The driver objects only reach the insmod stand-in, which takes the module
// name from inside the file as the kernel does: the Insyde drivers load as
// "isfl_drv" and "lfdd_drv" whatever their file names.
std::string driver_content(const std::string& file)
{
    // rfind(prefix, 0) == 0 tests for the prefix; any other name loads as "amifldrv_mod".
    std::string module = file.rfind("isfl_drv", 0) == 0   ? "isfl_drv"
                         : file.rfind("lfdd_drv", 0) == 0 ? "lfdd_drv"
                                                          : "amifldrv_mod";
    // The module image first, then 2048 filler bytes seeded by the file name, so each driver file
    // differs.
    return standin::module_image(module) + filler(file, 2048);
}

// A builder's default file: literal content, a host file, or made by a step
// of its own (the archive, the package folder, VERSION, the list).
struct Entry {
    // What to write: present or absent, and literal bytes, a host path, or neither.
    PackageFile file;
    // True: write_package makes the file by its own step, as long as the entry is still present.
    bool generated = false;
};

using Plan = std::map<std::string, Entry>;

// Only `file` is replaced; the `generated` flag of an existing entry is kept.
void add(Plan& plan, const std::string& name, std::string content, int mode = -1)
{
    plan[name].file = PackageFile::with(std::move(content), mode);
}

void add_copy(Plan& plan, const std::string& name, const std::string& host_path)
{
    plan[name].file = PackageFile::copy_of(host_path, 0755);
}

void add_generated(Plan& plan, const std::string& name)
{
    // Replaces the whole entry, so an earlier file of the same name is dropped.
    plan[name] = Entry{PackageFile{}, true};
}

void add_absent(Plan& plan, const std::string& name)
{
    // An absent generated entry is removed by write_plain instead of being made.
    plan[name].file = PackageFile::absent();
}

// Markers and scripts that are absent unless asked for; asked for without
// content, they get these.
const std::map<std::string, std::pair<std::string, int>> kOptionalDefaults = {
    {"vender", {filler("vender", 4 * 1024, "VEXA-SIM-VENDOR\n"), -1}},
    {"noflashupdate", {"", -1}},
    {"createvolume", {"102400\n", -1}},
    {"uboot_do_upd.sh", {"#!/bin/sh\nexit 0\n", 0755}},
    {".update_vexaboot1", {"", -1}},
};

Plan default_plan(const PackageSpec& pkg)
{
    Plan plan;
    add(plan, "zImage", filler("zImage", 48 * 1024, "VEXA-SIM-KERNEL\n"));
    add(plan, "rd.gz", filler("rd.gz", 32 * 1024, "VEXA-SIM-RAMDISK\n"));
    add(plan, "grub_cksum.vexa", "VEXA-SIM grub checksum data\n");
    add_generated(plan, "hda1.tgz");
    add_generated(plan, "packages");
    add(plan, "indexdb.tgz", filler("indexdb.tgz", 8 * 1024));
    add(plan, "vexahdpack_img.tgz", filler("vexahdpack_img.tgz", 8 * 1024));
    // Each optional name starts absent; it appears only when `files` names it.
    for (const auto& [name, content] : kOptionalDefaults) {
        add_absent(plan, name);
    }

    bool grub = pkg.loader == PackageLoader::grub || pkg.loader == PackageLoader::both;
    bool efi = pkg.loader == PackageLoader::efi || pkg.loader == PackageLoader::both;
    if (grub) {
        add(plan, "stage2", filler("stage2", 8 * 1024, "VEXA-SIM-GRUB-STAGE2\n"));
        add(plan, "grub.conf", "default 0\ntimeout 0\ntitle VXM\n\tkernel /zImage\n\tinitrd /rd.gz\n");
    }
    if (efi) {
        add(plan, "VexaBootLoader.efi", filler("VexaBootLoader.efi", 8 * 1024, "MZ"));
        add(plan, "VexaBootLoader.conf", "kernel=/zImage\ninitrd=/rd.gz\n");
    }
    // GRUB_VER is written once for either loader kind.
    if (grub || efi) {
        add(plan, "GRUB_VER", "GRUB_VERSION=" + std::to_string(pkg.grub_version) + "\n");
    }

    bool insyde = pkg.bios == PackageBios::insyde || pkg.bios == PackageBios::both;
    bool ami = pkg.bios == PackageBios::ami || pkg.bios == PackageBios::both;
    if (insyde || ami) {
        add(plan, "bios.ROM", standin::bios_rom_content(pkg.bios_rom_id));
        // bios100.ROM is only written together with a bios.ROM, that is, when some vendor is
        // chosen.
        if (pkg.bios100_rom_id) {
            add(plan, "bios100.ROM", standin::bios_rom_content(*pkg.bios100_rom_id));
        }
    }
    if (insyde) {
        add(plan, "platform.ini", "[Platform]\nName=Tavrenk\n");
        // add_copy sets 0755, since the tools are run.
        add_copy(plan, "H2OFFT-Lx64", standin_package_tool("H2OFFT-Lx64"));
        for (const char* driver : {"isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"}) {
            add(plan, driver, driver_content(driver));
        }
    }
    if (ami) {
        add_copy(plan, "afulnx_26_64", standin_package_tool("afulnx_26_64"));
        add_copy(plan, "afulnx_26_32", standin_package_tool("afulnx_26_32"));
        for (const char* driver : {"amifldrv_mod64_2_6_32.o", "amifldrv_mod64_3_2_11.o", "amifldrv_mod64_3_10_35.o",
                                   "amifldrv_mod64.o", "amifldrv_mod32.o"}) {
            add(plan, driver, driver_content(driver));
        }
    }
    add_copy(plan, "updater", pkg.updater_binary);
    add_generated(plan, "VERSION");
    add_generated(plan, "checksum.vexa");

    // The spec's files come last, so they override every default above.
    for (const auto& [name, file] : pkg.files) {
        Entry& entry = plan[name];
        // Absent, or given bytes or a host file: the entry is replaced whole and no longer
        // generated, so files["hda1.tgz"] = copy_of(...) is copied rather than built.
        if (!file.present || file.content || file.source) {
            entry = Entry{file, false};
            continue;
        }
        // Asked for without bytes: the builder's own bytes (an optional
        // file's usual content), with the given mode when there is one.
        auto optional = kOptionalDefaults.find(name);
        // An optional name asked for with no bytes gets its usual content; another name keeps the
        // builder's entry, generated included.
        if (!entry.file.present && optional != kOptionalDefaults.end()) {
            entry.file = PackageFile::with(optional->second.first, optional->second.second);
        }
        // A name unknown to the plan and given no bytes is present with neither content nor
        // source, so write_plain writes it empty.
        entry.file.present = true;
        if (file.mode >= 0) {
            entry.file.mode = file.mode;
        }
    }
    return plan;
}

}  // namespace

namespace {

// "vender" and the loader files are absent in many packages; write_checksum_list skips names
// missing on disk.
const std::vector<std::string> kListedByDefault = {
    "zImage", "rd.gz", "vender", "grub_cksum.vexa", "hda1.tgz", "stage2", "VexaBootLoader.efi",
};

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The value of a size key: "auto" becomes the KiB of what was written.
std::string size_value(const std::string& value, uint64_t bytes)
{
    return value == kAutoSize ? kib_rounded_up(bytes) : value;
}

bool write_version(const std::string& dir, const PackageSpec& pkg, const Entry& entry, const Failure& fail)
{
    PackageVersion version = pkg.version;
    // The decompressed size from the spec, not the compressed file's size; 0 when no hda1.tgz was
    // written.
    uint64_t archive = exists(dir + "/hda1.tgz") ? pkg.hda1_extracted_size : 0;
    auto resolve = [](std::optional<std::string>& key, uint64_t bytes) {
        if (key) {
            key = size_value(*key, bytes);
        }
    };
    resolve(version.extractsize, archive);
    // Sums the folder's files, or a single file's size when `files` replaced the folder.
    resolve(version.packageextractsize, tree_bytes(dir + "/packages"));
    resolve(version.indexdbextractsize, tree_bytes(dir + "/indexdb.tgz"));
    resolve(version.vexahdpackimgextractsize, tree_bytes(dir + "/vexahdpack_img.tgz"));
    return write_file(dir + "/VERSION", package_version_text(version), entry.file.mode >= 0 ? entry.file.mode : 0644,
                      fail);
}

bool write_package_folder(const std::string& path, int mode, const Failure& fail)
{
    // mkdir's mode is narrowed by the umask, so chmod sets the exact one afterwards.
    if (!applsim::remove_tree(path) || mkdir(path.c_str(), 0755) != 0 ||
        chmod(path.c_str(), mode >= 0 ? mode : 0755) != 0) {
        return fail.errno_failure("cannot make the folder " + path);
    }
    for (const char* name : {"vexa-base.spk", "vexa-web.spk"}) {
        if (!write_file(path + "/" + name, filler(name, 16 * 1024, "VEXA-SIM-PACKAGE\n"), 0644, fail)) {
            return false;
        }
    }
    return true;
}

bool write_checksum_list(const std::string& dir, const PackageSpec& pkg, const Entry& entry, const Failure& fail)
{
    // An empty list in the spec means the default names.
    const std::vector<std::string>& names = pkg.checksum_names.empty() ? kListedByDefault : pkg.checksum_names;
    std::string list;
    long long sizes = 0;
    long long positions = 0;
    long long values = 0;
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        // Each file is sampled at half its size, rounded down.
        std::string line = package_checksum_line(path, name, st.st_size / 2);
        if (line.empty()) {
            return fail.errno_failure("cannot read " + path);
        }
        long long checksum = 0, size = 0, position = 0, value = 0;
        char listed[256];
        // The written line is parsed back to add up the totals; a path holding whitespace fails
        // the parse and is listed but not summed.
        if (sscanf(line.c_str(), "%lld %lld %255s %lld %lld", &checksum, &size, listed, &position, &value) == 5) {
            sizes += size;
            positions += position;
            values += value;
        }
        list += line;
    }
    if (pkg.checksum_totals) {
        list += "# Vexacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
                std::to_string(values) + "\n";
    }
    return write_file(dir + "/checksum.vexa", list, entry.file.mode >= 0 ? entry.file.mode : 0644, fail);
}

bool write_plain(const std::string& path, const PackageFile& file, const Failure& fail)
{
    if (!file.present) {
        // Removing is the whole job; a failure to remove fails the build.
        return applsim::remove_tree(path) || fail.errno_failure("cannot remove " + path);
    }
    if (file.content) {
        return write_file(path, *file.content, file.mode >= 0 ? file.mode : 0644, fail);
    }
    if (file.source) {
        std::optional<std::string> content = applsim::read_file(*file.source);
        if (!content) {
            return fail.errno_failure("cannot read " + *file.source);
        }
        return write_file(path, *content, file.mode >= 0 ? file.mode : 0755, fail);
    }
    // Neither bytes nor source: an empty file.
    return write_file(path, "", file.mode >= 0 ? file.mode : 0644, fail);
}

}  // namespace

bool write_program_files_archive(const std::string& path, uint64_t bytes)
{
    // Only the first `bytes` bytes of /usr's tar stream reach xz; tar's errors are discarded.
    std::string command = "tar -cf - -C / usr 2>/dev/null | head -c " + std::to_string(bytes) +
                          " | /usr/bin/xz -T2 -1 > '" + path + "'";
    struct stat st {};
    // The pipeline's status is that of its last command, xz; an empty result also counts as
    // failure.
    return system(command.c_str()) == 0 && stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool write_package(const std::string& dir, const PackageSpec& pkg, std::string* error)
{
    Failure fail{error};
    // An empty directory path fails before anything is written.
    if (dir.empty() || !applsim::make_dirs(dir)) {
        return fail.errno_failure("cannot make the package directory " + dir);
    }
    Plan plan = default_plan(pkg);
    // VERSION's sizes and the list's lines describe the other files, so
    // those two come last, the list after VERSION (a list may name VERSION).
    for (const auto& [name, entry] : plan) {
        std::string path = dir + "/" + name;
        // An absent generated entry falls through to write_plain, which removes the file.
        bool made_here = entry.generated && entry.file.present;
        bool written = true;
        if (made_here && (name == "VERSION" || name == "checksum.vexa")) {
            continue;
        }
        if (made_here && name == "hda1.tgz") {
            // The chmod is only done when the spec gave a mode; write_archive has already set
            // 0644.
            written = write_archive(path, pkg.hda1_extracted_size, fail) &&
                      (entry.file.mode < 0 || chmod(path.c_str(), static_cast<mode_t>(entry.file.mode)) == 0);
        } else if (made_here && name == "packages") {
            written = write_package_folder(path, entry.file.mode, fail);
        } else {
            written = write_plain(path, entry.file, fail);
        }
        if (!written) {
            return false;
        }
    }
    // at() cannot throw here: default_plan always adds VERSION and checksum.vexa, and `files` can
    // only change them.
    const Entry& version = plan.at("VERSION");
    if (version.generated && version.file.present && !write_version(dir, pkg, version, fail)) {
        return false;
    }
    const Entry& list = plan.at("checksum.vexa");
    // Written after VERSION, so a list that names VERSION sums its final bytes.
    return !list.generated || !list.file.present || write_checksum_list(dir, pkg, list, fail);
}

std::string package_version_text(const PackageVersion& version)
{
    std::string text;
    auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (!value) {
            return;
        }
        // An "auto" that was never resolved is written as 0.
        std::string shown = *value == kAutoSize ? "0" : *value;
        text += std::string(key) + "=" + (version.quoted ? "\"" + shown + "\"" : shown) + "\n";
    };
    add("unique", version.unique);
    add("majorversion", version.majorversion);
    add("minorversion", version.minorversion);
    add("buildphase", version.buildphase);
    add("buildnumber", version.buildnumber);
    add("extractsize", version.extractsize);
    add("packageextractsize", version.packageextractsize);
    add("indexdbextractsize", version.indexdbextractsize);
    add("vexahdpackimgextractsize", version.vexahdpackimgextractsize);
    // Extra keys follow the standard ones, even when they repeat one of them.
    for (const auto& [key, value] : version.extra) {
        add(key.c_str(), value);
    }
    return text;
}

namespace {

// What "cksum -o 3" prints first and second for a regular file.
bool file_crc(const std::string& path, uint32_t& crc, uint64_t& size)
{
    // CRC-32 is run over the file in chunks from a start value of 0, and its length is counted
    // alongside.
    crc = 0;
    size = 0;
    return applsim::read_chunks(path, [&crc, &size](std::string_view chunk) {
        crc = standin::crc32_update(crc, chunk.data(), chunk.size());
        size += chunk.size();
    });
}

// The sample the checksum check takes: four bytes (fewer in a short file)
// at the offset, moved back when it lies in the file's last three bytes.
bool sample_value(const std::string& path, long long size, long long offset, long long& value)
{
    // A sample that would run past the end moves back: size 5 and offset 2 read bytes 1 to 4; size
    // 2 and offset 1 read both bytes from offset 0.
    if (offset + 3 >= size) {
        offset = offset > 3 ? offset - 4 : (size < 4 ? 0 : size - 4);
    }
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char bytes[4] = {};
    size_t wanted = static_cast<size_t>(std::min(4LL, size));
    if (!fd || pread(fd.get(), bytes, wanted, offset) != static_cast<ssize_t>(wanted)) {
        return false;
    }
    // Bytes beyond a short file stay zero, so a 2-byte file sums only those two.
    value = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return true;
}

// The line's fields: checksum, size, listed path, sample position, sample value.
std::string line(unsigned long long checksum, unsigned long long size, const std::string& listed, long long position,
                 long long value)
{
    return std::to_string(checksum) + " " + std::to_string(size) + " " + listed + " " + std::to_string(position) +
           " " + std::to_string(value) + "\n";
}

}  // namespace

std::string package_checksum_line(const std::string& file_path, const std::string& listed_path, long long sample_offset)
{
    struct stat st;
    if (lstat(file_path.c_str(), &st) != 0) {
        return "";
    }
    // Devices and FIFOs have fixed values; a link is not opened: its sample
    // value is its offset.
    if (S_ISBLK(st.st_mode)) {
        return line(0, 0, listed_path, sample_offset, 2552);
    }
    if (S_ISCHR(st.st_mode)) {
        return line(0, 0, listed_path, sample_offset, 1814);
    }
    if (S_ISFIFO(st.st_mode)) {
        return line(0, 0, listed_path, sample_offset, 1824);
    }
    // The size is cut to 32 bits before it is used in the line.
    long long size = static_cast<uint32_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
        // A link is never followed: its size is the length of its target text, and its sample
        // value is the offset itself.
        return line(0, static_cast<unsigned long long>(size), listed_path, size + sample_offset, sample_offset);
    }
    uint32_t crc = 0;
    uint64_t bytes = 0;
    if (!file_crc(file_path, crc, bytes)) {
        return "";
    }
    if (bytes == 0) {
        // An empty file has no bytes to sample; its position is 0 and its value is fixed.
        return line(crc, 0, listed_path, 0, 2767);
    }
    long long value = 0;
    if (!sample_value(file_path, static_cast<long long>(bytes), sample_offset, value)) {
        return "";
    }
    // For a 100-byte file listed by write_checksum_list, the offset is 50, the position 150, and
    // the value the sum of bytes 50 to 53.
    return line(crc, bytes, listed_path, static_cast<long long>(bytes) + sample_offset, value);
}

std::string standin_package_tool(const std::string& name)
{
    if (name == "H2OFFT-Lx64") {
        return applsim::standin_build_path("H2OFFT-Lx64");
    }
    // One AMI program serves both word sizes; it knows itself by its name.
    if (name == "afulnx_26_64" || name == "afulnx_26_32") {
        // Both names map to one build, which reads the name it was run under.
        return applsim::standin_build_path("afulnx");
    }
    return "";
}
