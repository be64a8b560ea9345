// The package builder: a default package is complete and its checksum list
// agrees with the cksum stand-in and the sampling rule; the archive
// decompresses to the size asked for; every file can be left out or changed.
#include "sim/package/package_builder.h"
#include "sim/appliance/standin_control.h"
#include "sim/in_appliance/standins/crc32.h"
#include "standin_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace standin_test;
using namespace test_support;

namespace {

// Permission bits of the path itself (lstat, so a link is not followed), including the set-id and
// sticky bits kept by the 07777 mask; -1 when the path cannot be stat'ed, so a missing file never
// equals an expected mode such as 0644.
int mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Output of a host command line (the test's own use of xz and tar).
std::string command_output(const std::string& command, int* status = nullptr)
{
    // Collects only the command's standard output; if popen fails the result is empty and *status
    // stays as the caller set it, which is why callers start it at -1.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    // Reads in 4096-byte chunks until fread returns 0, at the end of the output or on a read
    // error.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    // pclose waits for the shell and returns its wait status: a normal exit gives the exit code,
    // death by a signal gives -1.
    int raw = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

std::string version_value(const std::string& version, const std::string& key)
{
    for (const std::string& line : lines(version)) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "<none>";
}

TEST(PackageBuilder, DefaultPackageIsComplete)
{
    ScratchDir dir;
    std::string error;
    // The package goes into a subdirectory the test has not created, and the error text is
    // streamed so a failing write says why.
    ASSERT_TRUE(write_package(dir / "upd@te", PackageSpec{}, &error)) << error;
    auto at = [&](const std::string& name) { return dir / ("upd@te/" + name); };

    // Programs must be executable (0755) and the data files below plain 0644; because mode_of
    // gives -1 for a missing file, each check also proves the file exists.
    const char* programs[] = {"updater", "H2OFFT-Lx64", "afulnx_26_64", "afulnx_26_32"};
    for (const char* name : programs) {
        EXPECT_EQ(mode_of(at(name)), 0755) << name;
    }
    const char* files[] = {
        "VERSION", "zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa", "hda1.tgz", "indexdb.tgz",
        "vexahdpack_img.tgz", "GRUB_VER", "stage2", "grub.conf", "VexaBootLoader.efi", "VexaBootLoader.conf",
        "bios.ROM", "platform.ini", "isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko",
        "amifldrv_mod64_2_6_32.o", "amifldrv_mod64_3_2_11.o", "amifldrv_mod64_3_10_35.o", "amifldrv_mod64.o",
        "amifldrv_mod32.o", "packages/vexa-base.spk",
    };
    for (const char* name : files) {
        EXPECT_EQ(mode_of(at(name)), 0644) << name;
    }
    // Files written only when a spec asks for them, as the later tests do, are absent by default.
    for (const char* name : {"vender", "noflashupdate", "createvolume", "uboot_do_upd.sh", ".update_vexaboot1",
                             "bios100.ROM"}) {
        EXPECT_FALSE(exists(at(name))) << name;
    }
    EXPECT_EQ(read_file(at("updater")), read_file(applsim::updater_binary()));
    EXPECT_EQ(read_file(at("afulnx_26_32")), read_file(standin_package_tool("afulnx_26_32")));
    EXPECT_EQ(read_file(at("GRUB_VER")), "GRUB_VERSION=2\n");

    // Every key, sizes in KiB of what was written.
    std::string version = read_file(at("VERSION"));
    // Keys come in this fixed order, each value in double quotes; sizes are KiB rounded up, so the
    // default 1 MiB archive gives extractsize 1048576 / 1024 = 1024.
    EXPECT_EQ(version,
              std::string("unique=\"") + kPackageDefaultUnique +
                  "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"25556\"\n"
                  "extractsize=\"1024\"\npackageextractsize=\"32\"\nindexdbextractsize=\"8\"\n"
                  "vexahdpackimgextractsize=\"8\"\n");
}

TEST(PackageBuilder, ChecksumListAgreesWithTheCksumStandin)
{
    ScratchDir dir;
    PackageSpec pkg;
    // An extra file that the list picks up: it appears third, after rd.gz, in the expected order
    // below.
    pkg.files["vender"] = PackageFile{};
    ASSERT_TRUE(write_package(dir.path(), pkg));

    std::vector<std::string> listed;
    // Each line has five words: checksum, size, name, sample position and sample value.
    for (const std::string& line : lines(read_file(dir / "checksum.vexa"))) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 5u) << line;
        listed.push_back(w[2]);
        RunResult cksum = run(standin_program("cksum"), {"-o", "3", w[2]}, dir.path(), dir.path());
        ASSERT_EQ(cksum.status, 0);
        std::vector<std::string> printed = words(cksum.out);
        EXPECT_EQ(printed[0], w[0]) << w[2];
        EXPECT_EQ(printed[1], w[1]) << w[2];
        // The sample lies inside the file: position = size + an offset below the size.
        long long size = std::stoll(w[1]);
        long long offset = std::stoll(w[3]) - size;
        EXPECT_TRUE(offset >= 0 && offset < size) << line;
    }
    // The generated list keeps this order for the files the package holds.
    EXPECT_EQ(listed, (std::vector<std::string>{"zImage", "rd.gz", "vender", "grub_cksum.vexa", "hda1.tgz", "stage2",
                                                "VexaBootLoader.efi"}));
}

TEST(PackageBuilder, ChecksumLineFollowsTheSamplingRule)
{
    ScratchDir dir;
    // Files of 10, 2, 5 and 0 bytes, a symlink whose target text is 9 bytes and a FIFO give the
    // cases below.
    write_file(dir / "ten", "0123456789");
    write_file(dir / "two", "AB");
    write_file(dir / "five", "abcde");
    write_file(dir / "empty", "");
    ASSERT_EQ(symlink("target123", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // The expected checksum word is the decimal CRC-32 of the whole content, computed from a start
    // value of 0.
    std::string ten_crc = std::to_string(standin::crc32_update(0, "0123456789", 10));
    std::string two_crc = std::to_string(standin::crc32_update(0, "AB", 2));
    std::string five_crc = std::to_string(standin::crc32_update(0, "abcde", 5));

    struct Case {
        std::string file;
        long long offset;
        std::string expected;
    };
    // Each line reads checksum, size, name, position = size + offset, then the sample value, which
    // for the regular files is the sum of four bytes: ten at offset 3 gives '3'+'4'+'5'+'6' =
    // 51+52+53+54 = 210, offset 9 reads bytes 5..8 for 53+54+55+56 = 218, five's bytes 1..4 give
    // 98+99+100+101 = 398, and two has only 65+66 = 131.
    const Case cases[] = {
        {"ten", 3, ten_crc + " 10 ten 13 210\n"},   // bytes 3..6
        {"ten", 7, ten_crc + " 10 ten 17 210\n"},   // in the last three bytes: moved back by 4
        {"ten", 9, ten_crc + " 10 ten 19 218\n"},   // bytes 5..8
        {"two", 1, two_crc + " 2 two 3 131\n"},     // a short file: its two bytes
        {"five", 2, five_crc + " 5 five 7 398\n"},  // offset becomes size - 4
        {"empty", 0, "0 0 empty 0 2767\n"},
        {"link", 4, "0 9 link 13 4\n"},             // a link is not opened
        {"fifo", 5, "0 0 fifo 5 1824\n"},
    };
    for (const Case& c : cases) {
        // The name argument, not the path, becomes the line's third word.
        EXPECT_EQ(package_checksum_line(dir / c.file, c.file, c.offset), c.expected) << c.file << " " << c.offset;
    }
    // A file that does not exist yields no line at all, unlike the empty file, which still gets a
    // line of its own.
    EXPECT_EQ(package_checksum_line(dir / "missing", "missing", 0), "");
}

TEST(PackageBuilder, ArchiveDecompressesToTheRequestedSize)
{
    ScratchDir dir;
    // Zero, a size that is not a multiple of 1024, exactly 1 MiB, 16 MiB + 512 and 256 MiB are
    // written in turn into the same directory, each write replacing hda1.tgz and VERSION.
    const uint64_t sizes[] = {0, 1000, 1u << 20, (16u << 20) + 512, 256u << 20};
    for (uint64_t size : sizes) {
        PackageSpec pkg;
        pkg.hda1_extracted_size = size;
        ASSERT_TRUE(write_package(dir.path(), pkg)) << size;
        std::string archive = dir / "hda1.tgz";
        int status = -1;
        // In xz's --robot listing the fifth word of the totals line is the uncompressed size in
        // bytes, which must equal the requested size.
        std::string listing = command_output("/usr/bin/xz --robot -l '" + archive + "'", &status);
        ASSERT_EQ(status, 0) << size;
        std::string totals = listing.substr(listing.find("totals"));
        EXPECT_EQ(words(totals.substr(0, totals.find('\n')))[4], std::to_string(size)) << listing;
        // extractsize is the size in KiB rounded up: 1000 bytes give 1, and 16 MiB + 512 gives
        // 16384 + 1 = 16385.
        EXPECT_EQ(version_value(read_file(dir / "VERSION"), "extractsize"),
                  "\"" + std::to_string((size + 1023) / 1024) + "\"");
        // Only sizes up to 16 MiB + 512 are fully decompressed by xz -t; the 256 MiB archive is
        // only listed.
        if (size <= (16u << 20) + 512) {
            command_output("/usr/bin/xz -t '" + archive + "'", &status);
            EXPECT_EQ(status, 0) << size;
        }
    }
    // A size that makes a whole tar archive holds one member with the rest.
    PackageSpec pkg;
    ASSERT_TRUE(write_package(dir.path(), pkg));
    int status = -1;
    // The status is that of tar, the last command of the pipeline.
    std::string members = command_output("/usr/bin/xz -cd '" + dir / "hda1.tgz" + "' | tar -tvf -", &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> member = words(members);
    ASSERT_GE(member.size(), 6u) << members;
    // With tar's 512-byte header and 1024-byte end blocks, the default 1 MiB archive leaves its
    // single member 1048576 - 1536 = 1047040 bytes; the third word of a tar -tv line is the member
    // size.
    EXPECT_EQ(member[2], std::to_string((1 << 20) - 1536));
    // The last word still carries the listing's final newline, so the name is compared with it.
    EXPECT_EQ(member.back(), "hda1.img\n");
}

TEST(PackageBuilder, FilesCanBeLeftOutChangedOrAdded)
{
    ScratchDir dir;
    // A default package is written first, so the second write must remove zImage and turn the
    // existing packages directory into a file.
    ASSERT_TRUE(write_package(dir.path(), PackageSpec{}));

    PackageSpec pkg;
    pkg.files["zImage"] = PackageFile::absent();
    pkg.files["packages"] = PackageFile::with("a file this time");
    // An empty PackageFile keeps a name's default content: empty for noflashupdate, 102400 and a
    // newline for createvolume, mode 0755 for uboot_do_upd.sh.
    pkg.files["noflashupdate"] = PackageFile{};
    pkg.files["createvolume"] = PackageFile{};
    pkg.files["uboot_do_upd.sh"] = PackageFile{};
    // with_mode changes only the mode; the file keeps its generated content, as checked below.
    pkg.files["rd.gz"] = PackageFile::with_mode(0600);
    // Intermediate directories of a nested name are created.
    pkg.files["extra/dir/note"] = PackageFile::with("added\n");
    pkg.files["updater"] = PackageFile::copy_of(standin_program("cksum"));
    // reset drops the key from VERSION, quoted = false writes values bare, and extra keys follow
    // the standard ones.
    pkg.version.vexahdpackimgextractsize.reset();
    pkg.version.buildnumber = "123456789";
    pkg.version.quoted = false;
    pkg.version.extra = {{"smallfixnumber", "3"}};
    // Adds a last line, # Vexacksum, with the sums of the sizes, positions and sample values of
    // the lines above it.
    pkg.checksum_totals = true;
    ASSERT_TRUE(write_package(dir.path(), pkg));

    EXPECT_FALSE(exists(dir / "zImage"));
    EXPECT_EQ(read_file(dir / "packages"), "a file this time");
    EXPECT_EQ(read_file(dir / "noflashupdate"), "");
    EXPECT_EQ(read_file(dir / "createvolume"), "102400\n");
    EXPECT_EQ(mode_of(dir / "uboot_do_upd.sh"), 0755);
    EXPECT_EQ(mode_of(dir / "rd.gz"), 0600);
    EXPECT_EQ(read_file(dir / "rd.gz").substr(0, 17), "VEXA-SIM-RAMDISK\n");  // own content kept
    EXPECT_EQ(read_file(dir / "extra/dir/note"), "added\n");
    EXPECT_EQ(read_file(dir / "updater"), read_file(standin_program("cksum")));

    std::string version = read_file(dir / "VERSION");
    EXPECT_EQ(version_value(version, "buildnumber"), "123456789");
    // packageextractsize follows the packages entry: its 16 bytes round up to 1 KiB, and with
    // quoting off the value has no quotes.
    EXPECT_EQ(version_value(version, "packageextractsize"), "1");  // the file's 16 bytes, rounded up
    EXPECT_EQ(version_value(version, "vexahdpackimgextractsize"), "<none>");
    EXPECT_EQ(lines(version).back(), "smallfixnumber=3");

    // The list names only what is there and ends with the right totals.
    std::vector<std::string> list = lines(read_file(dir / "checksum.vexa"));
    ASSERT_GE(list.size(), 2u);
    long long sums[3] = {0, 0, 0};
    // Every line but the last is a file line; the three sums must equal the totals line word by
    // word.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        std::vector<std::string> w = words(list[i]);
        EXPECT_NE(w[2], "zImage");
        sums[0] += std::stoll(w[1]);
        sums[1] += std::stoll(w[3]);
        sums[2] += std::stoll(w[4]);
    }
    // With zImage absent, rd.gz moves up to the first line.
    EXPECT_EQ(words(list[0])[2], "rd.gz");
    EXPECT_EQ(list.back(), "# Vexacksum " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " +
                               std::to_string(sums[2]));
}

TEST(PackageBuilder, VersionAndListCanBeGivenWhole)
{
    ScratchDir dir;
    PackageSpec pkg;
    // A given VERSION is written as is: 5000 bytes of x, a newline and the 21-byte majorversion
    // line make 5022 bytes, with the given mode 0200.
    pkg.files["VERSION"] = PackageFile::with(std::string(5000, 'x') + "\nmajorversion=\"12345\"\n", 0200);
    // A given list is kept verbatim even though checksum_names is also set.
    pkg.files["checksum.vexa"] = PackageFile::with("\n");
    pkg.checksum_names = {"VERSION"};
    ASSERT_TRUE(write_package(dir.path(), pkg));
    EXPECT_EQ(read_file(dir / "VERSION").size(), 5022u);
    EXPECT_EQ(mode_of(dir / "VERSION"), 0200);
    EXPECT_EQ(read_file(dir / "checksum.vexa"), "\n");

    // Named in the list, a given VERSION is listed like any file.
    pkg.files.erase("checksum.vexa");
    ASSERT_TRUE(write_package(dir.path(), pkg));
    std::vector<std::string> list = lines(read_file(dir / "checksum.vexa"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(words(list[0])[2], "VERSION");
}

TEST(PackageBuilder, BiosAndLoaderFilesFollowTheChosenKinds)
{
    struct Case {
        PackageBios bios;
        PackageLoader loader;
        bool insyde, ami, grub, efi;
    };
    // With no BIOS kind and no loader every such file is left out; each BIOS kind brings bios.ROM
    // with its own tool and drivers, each loader its own pair of files, and GRUB_VER comes with
    // either loader.
    const Case cases[] = {
        {PackageBios::none, PackageLoader::none, false, false, false, false},
        {PackageBios::insyde, PackageLoader::efi, true, false, false, true},
        {PackageBios::ami, PackageLoader::grub, false, true, true, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        PackageSpec pkg;
        pkg.bios = c.bios;
        pkg.loader = c.loader;
        ASSERT_TRUE(write_package(dir.path(), pkg));
        EXPECT_EQ(exists(dir / "bios.ROM"), c.insyde || c.ami);
        for (const char* name : {"H2OFFT-Lx64", "platform.ini", "isfl_drv_x64.ko", "lfdd_drv_3_2_40.ko"}) {
            EXPECT_EQ(exists(dir / name), c.insyde) << name;
        }
        for (const char* name : {"afulnx_26_64", "afulnx_26_32", "amifldrv_mod64.o", "amifldrv_mod32.o"}) {
            EXPECT_EQ(exists(dir / name), c.ami) << name;
        }
        EXPECT_EQ(exists(dir / "stage2") && exists(dir / "grub.conf"), c.grub);
        EXPECT_EQ(exists(dir / "VexaBootLoader.efi") && exists(dir / "VexaBootLoader.conf"), c.efi);
        EXPECT_EQ(exists(dir / "GRUB_VER"), c.grub || c.efi);
    }
}

TEST(PackageBuilder, BiosFilesWorkWithTheStandins)
{
    ScratchDir dir;
    PackageSpec pkg;
    pkg.bios_rom_id = 207;
    pkg.bios100_rom_id = 150;
    ASSERT_TRUE(write_package(dir.path(), pkg));
    auto ami = [&](const std::vector<std::string>& args) {
        // The tool runs from the package directory under the name ./afulnx_26_64.
        return run(dir / "afulnx_26_64", args, dir.path(), dir.path(), "./afulnx_26_64").out;
    };
    EXPECT_NE(ami({"bios.ROM", "/u"}).find("\nROM File ROM ID : 207\n"), std::string::npos);
    EXPECT_NE(ami({"bios100.ROM", "/u"}).find("\nROM File ROM ID : 150\n"), std::string::npos);
    // With the driver link the updater makes, the tool reads the installed BIOS.
    ASSERT_EQ(symlink("amifldrv_mod64.o", (dir / "amifldrv_mod.o").c_str()), 0);
    // With the link in place, /s reports the installed BIOS's ID, 206, not the package's 207.
    EXPECT_NE(ami({"/s"}).find("\nSystem ROM ID : 206\n"), std::string::npos);

    // The Insyde drivers load under their module names, which the flash tool needs.
    for (const char* driver : {"isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"}) {
        EXPECT_EQ(run(standin_program("insmod"), {dir / driver}, dir.path(), dir.path()).status, 0);
    }
    EXPECT_EQ(standin_loaded_modules(dir.path()), (std::vector<std::string>{"isfl_drv", "lfdd_drv"}));
    // With both modules loaded, the flash tool accepts bios.ROM and exits 0.
    EXPECT_EQ(run(dir / "H2OFFT-Lx64", {"bios.ROM", "-BIOS", "-ALL", "-N"}, dir.path(), dir.path()).status, 0);
}

// Two builds of the default spec in different directories must match byte for byte, compressed
// archive included, so the output cannot depend on the directory or on when it was written.
TEST(PackageBuilder, SameSpecGivesTheSameBytes)
{
    ScratchDir first;
    ScratchDir second;
    ASSERT_TRUE(write_package(first.path(), PackageSpec{}));
    ASSERT_TRUE(write_package(second.path(), PackageSpec{}));
    for (const char* name : {"checksum.vexa", "VERSION", "hda1.tgz", "zImage", "bios.ROM"}) {
        EXPECT_EQ(read_file(first / name), read_file(second / name)) << name;
    }
}

TEST(PackageBuilder, ReportsWhatItCannotWrite)
{
    ScratchDir dir;
    // A plain file where a directory is needed makes the write fail, and the error names the path
    // asked for.
    write_file(dir / "plain", "not a directory");
    std::string error;
    EXPECT_FALSE(write_package(dir / "plain/upd@te", PackageSpec{}, &error));
    EXPECT_NE(error.find("plain/upd@te"), std::string::npos) << error;

    PackageSpec pkg;
    // A copy_of source that does not exist also fails the write, and the error names that source.
    pkg.files["updater"] = PackageFile::copy_of(dir / "no-such-binary");
    EXPECT_FALSE(write_package(dir / "pkg", pkg, &error));
    EXPECT_NE(error.find("no-such-binary"), std::string::npos) << error;
}

}  // namespace
