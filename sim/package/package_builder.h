// sim/package: update packages without a running appliance: the builder of
// valid (and deliberately broken) packages, and the check that judges a
// package directory as the updater would (package_check.h,
// package_list_check.h). The check reads an appliance's description
// (appliance_profile.h) but never starts one.
//
// Writes a complete update package into a directory (normally
// ROOT/volume1/upd@te of a simulated appliance, or a staging directory that
// becomes a volume image).
//
// PackageSpec's defaults give a valid package for either board kind: VERSION
// with every key, the boot images, "checksum.vexa" computed with the cksum
// stand-in's CRC and the checksum check's sampling rule, an xz-compressed
// "hda1.tgz", the package archives, "GRUB_VER" with both boot loader layouts,
// the BIOS image with both vendors' tools (the stand-ins) and drivers, and the
// `updater` binary as the package's program file. Anything else is a change
// of the PackageSpec: a VERSION key, the archive's size, or any file by name through
// `files` (absent, other content, copied from the host, mode).
//
//     PackageSpec pkg;
//     pkg.version.buildnumber = "25600";
//     pkg.files["noflashupdate"] = PackageFile::with("");
//     pkg.files["zImage"] = PackageFile::absent();
//     std::string error;
//     if (!write_package(root + "/volume1/upd@te", pkg, &error)) ...
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace applsim {
std::string updater_binary();  // sim/appliance.h
}

// The model identifier of the default package; an appliance profile that
// should accept the package uses the same "unique".
inline constexpr const char* kPackageDefaultUnique = "vexacorp_x86_vs2000";

// One file of the package. Present with the builder's own content unless a
// content or a host file to copy is given.
struct PackageFile {
    bool present = true;
    std::optional<std::string> content;  // the file's bytes
    std::optional<std::string> source;   // host file to copy (when no content)
    int mode = -1;                       // permission bits; -1: 0755 for programs, else 0644

    static PackageFile absent();
    static PackageFile with(std::string content, int mode = -1);
    static PackageFile copy_of(std::string host_path, int mode = -1);
    static PackageFile with_mode(int mode);  // default content, other mode
};

// "auto" as a size value: computed from the files written (KiB, rounded up).
inline constexpr const char* kAutoSize = "auto";

// The keys of the package's VERSION file, in the order written; nullopt
// leaves a key out. For a VERSION that is not made of keys (malformed,
// oversized, empty), give its bytes in files["VERSION"].
struct PackageVersion {
    std::optional<std::string> unique = kPackageDefaultUnique;
    std::optional<std::string> majorversion = "6";
    std::optional<std::string> minorversion = "2";
    std::optional<std::string> buildphase = "0";
    std::optional<std::string> buildnumber = "25556";
    std::optional<std::string> extractsize = kAutoSize;               // hda1.tgz extracted
    std::optional<std::string> packageextractsize = kAutoSize;        // "packages"
    std::optional<std::string> indexdbextractsize = kAutoSize;        // "indexdb.tgz"
    std::optional<std::string> vexahdpackimgextractsize = kAutoSize;  // "vexahdpack_img.tgz"
    std::vector<std::pair<std::string, std::string>> extra;           // further keys, written last
    bool quoted = true;                                               // key="value" or key=value
};

enum class PackageBios { none, insyde, ami, both };
enum class PackageLoader { none, grub, efi, both };

struct PackageSpec {
    PackageVersion version;
    // Bytes of "hda1.tgz" once decompressed: a tar header and zeros, so that
    // even hundreds of MiB build in a moment.
    uint64_t hda1_extracted_size = 1u << 20;
    // BIOS image and flash tools: Insyde ("H2OFFT-Lx64", "platform.ini", the
    // isfl/lfdd drivers) and/or AMI ("afulnx_26_64", "afulnx_26_32", the
    // amifldrv drivers); "bios.ROM" with either.
    PackageBios bios = PackageBios::both;
    long long bios_rom_id = 206;                // ROM ID inside "bios.ROM"
    std::optional<long long> bios100_rom_id;    // writes "bios100.ROM" with this ID
    // Boot loader files: GRUB ("stage2", "grub.conf") and/or EFI
    // ("VexaBootLoader.efi", "VexaBootLoader.conf"); "GRUB_VER" with either.
    PackageLoader loader = PackageLoader::both;
    int grub_version = 2;
    // Files listed in "checksum.vexa"; empty: every present boot image, the
    // loader files and "hda1.tgz". A listed name that is absent gets no line.
    std::vector<std::string> checksum_names;
    bool checksum_totals = false;  // end the list with a "# Vexacksum" line
    std::string updater_binary = applsim::updater_binary();
    // Per name (a path below the package directory): replaces the builder's
    // file or adds one. Applied last.
    std::map<std::string, PackageFile> files;
};

// Writes an xz archive of real program files: the first `bytes` bytes of a
// tar stream of this machine's /usr. It decompresses at the speed of a root
// file system, where the builder's own archive of zeros is several times
// faster. Use it through PackageFile::copy_of for "hda1.tgz", with the
// package's "extractsize" set to `bytes` / 1024.
bool write_program_files_archive(const std::string& path, uint64_t bytes);

// Writes the package; removes files of the package that the PackageSpec makes
// absent. False (with the reason in *error) when something cannot be written.
bool write_package(const std::string& dir, const PackageSpec& pkg, std::string* error = nullptr);

// The built stand-in of a tool that a package carries rather than the system
// ("H2OFFT-Lx64", "afulnx_26_64", "afulnx_26_32"); empty for other names.
std::string standin_package_tool(const std::string& name);

// The VERSION text of the keys, for sizes given as numbers (an "auto"
// size is written as 0).
std::string package_version_text(const PackageVersion& version);

// A checksum list line for the file at `file_path`, listed as `listed_path`:
// "cksum -o 3"'s checksum and size, the path, the sample position (size plus
// `sample_offset`) and the sample value the checksum check computes there.
// Empty when the file cannot be read.
std::string package_checksum_line(const std::string& file_path, const std::string& listed_path,
                                  long long sample_offset);
