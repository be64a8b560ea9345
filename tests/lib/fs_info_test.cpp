/*
 * Tests how mount-table text becomes per-path FS_INFO records, filtered mount-point lists and
 * volume classifications. The stream variants read table text through fmemopen, so each parsing
 * case is fixed. Whenever statfs answers matter, the body runs in a child with a private mount
 * namespace and a 1 MiB tmpfs on the scratch directory. The live tests then use the kernel's own
 * table for the same calls. Records and lists the library hands back are released here with
 * fs_info_free, free and list_free.
 */
#include "lib/fs_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/error.h"
#include "lib/raii.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

using namespace test_support;

namespace {

// Matches the "size=1m" mount option, so total and available bytes can be compared exactly.
constexpr uint64_t TMPFS_BYTES = 1024 * 1024;

// Runs `body` in a child with a private mount namespace in which a 1 MiB
// tmpfs named "fsinfotest" is mounted on `dir`, so that statfs answers are
// known whatever this machine's filesystems are. The mounts vanish with the
// child. gtest failures inside the child are printed by the child and turn
// into its exit status.
int run_on_private_tmpfs(const std::string& dir, const std::function<void()>& body)
{
    return run_in_private_mounts([&] {
        // If the directory is empty or the mount fails, the body is skipped and kSetupFailed is
        // returned instead.
        if (dir.empty() || mount("fsinfotest", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return kSetupFailed;
        }
        body();
        // Pushes the child's gtest output out of its stdio buffer before the exit status is
        // reported.
        fflush(stdout);
        // HasFailure sees every failure recorded in the child, so any failed expectation turns
        // into status 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

unique_file text_stream(std::string& text)
{
    // fmemopen reads the string's own buffer, so `text` must outlive the stream. The size leaves
    // out the terminating null.
    return unique_file(fmemopen(text.data(), text.size(), "r"));
}

STR_LIST* list_of(const std::vector<std::string>& paths)
{
    // Starts at capacity 512. list_append takes the list's address because it may reallocate the
    // list.
    STR_LIST* list = list_alloc(512);
    for (const auto& p : paths) {
        list_append(&list, p.c_str());
    }
    return list;
}

void free_all(FS_INFO** records, int slots)
{
    // There is one slot per requested path, so `slots` is the request count. The array itself is
    // released with plain free.
    for (int i = 0; i < slots; ++i) {
        fs_info_free(records[i]);
    }
    free(records);
}

std::vector<std::string> items(const STR_LIST* list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) {
        out.emplace_back(list_get(list, i));
    }
    return out;
}

}  // namespace

TEST(FsInfoStream, DescribesRequestedMountPointsFromTheTable)
{
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string s = scratch.path();
    // Everything in this lambda runs in the child. A failed ASSERT only returns from the lambda,
    // and the failure still reaches the exit status.
    const int status = run_on_private_tmpfs(s, [&] {
        for (const char* d : {"/rw", "/ro", "/corrupt", "/ext4", "/with space", "/unmounted"}) {
            ASSERT_EQ(mkdir((s + d).c_str(), 0755), 0) << d;
        }
        // The table's entries are invented, but statfs queries the real directories, and they all
        // lie on the one private tmpfs.
        std::string table =
            "dev-rw " + s + "/rw tmpfs rw,relatime 0 0\n"
            "none " + s + "/rw aufs rw,br:/x 0 0\n"
            "dev-ro " + s + "/ro tmpfs ro,relatime 0 0\n"
            "dev-corrupt " + s + "/corrupt tmpfs rw,errors=continue,corrupt 0 0\n"
            "/dev/sdq1 " + s + "/ext4 ext4 rw,data=ordered 0 0\n"
            "dev-blank " + s + "/with\\040space tmpfs rw 0 0\n"
            "proc /proc proc rw 0 0\n"
            "dev-gone " + s + "/missing tmpfs rw 0 0\n";
        unique_file mounts = text_stream(table);
        STR_LIST* request = list_of({s + "/rw", s + "/ro", s + "/corrupt", s + "/ext4", s + "/with space",
                                     "/proc", s + "/missing", s + "/unmounted"});
        FS_INFO** records = nullptr;
        // The 5 counts the entries that produced a record. The aufs, proc and missing entries add
        // nothing.
        EXPECT_EQ(fs_info_get_all_stream(mounts.get(), request, &records), 5);
        ASSERT_NE(records, nullptr);

        struct Expected {
            const char* device;  // null: no record
            int32_t state;
            int32_t type;
        } expected[] = {
            {"dev-rw", FS_MOUNT_RW, FS_TYPE_EXT3},       // tmpfs counts as ext3; aufs entry ignored
            {"dev-ro", FS_MOUNT_RO, FS_TYPE_EXT3},
            {"dev-corrupt", FS_MOUNT_RO, FS_TYPE_EXT3},  // corrupt anywhere means read-only
            {"/dev/sdq1", FS_MOUNT_RW, FS_TYPE_EXT4},    // mount type wins over the magic
            {"dev-blank", FS_MOUNT_RW, FS_TYPE_EXT3},    // "\040" decoded to a blank
            {nullptr, 0, 0},                             // unknown magic: skipped
            {nullptr, 0, 0},                             // cannot be queried: skipped
            {nullptr, 0, 0},                             // not in the table
        };
        // Slots follow the request order, so slot i belongs to request item i, and unmatched
        // requests stay null.
        for (int i = 0; i < 8; ++i) {
            const auto& e = expected[i];
            if (e.device == nullptr) {
                EXPECT_EQ(records[i], nullptr) << i;
                continue;
            }
            ASSERT_NE(records[i], nullptr) << i;
            EXPECT_STREQ(records[i]->path, list_get(request, i));
            EXPECT_STREQ(records[i]->device, e.device);
            EXPECT_EQ(records[i]->mount_state, e.state) << i;
            EXPECT_EQ(records[i]->fs_type, e.type) << i;
            // Every record reports the tmpfs's 1 MiB, whatever device or type the table names,
            // because the size comes from statfs on the path.
            EXPECT_EQ(records[i]->total_bytes, TMPFS_BYTES) << i;
            EXPECT_GT(records[i]->total_inodes, 0u) << i;
        }
        free_all(records, request->count);
        list_free(request);
    });
    EXPECT_EQ(status, 0);
}

TEST(FsInfoStream, LaterMountOfTheSamePointReplacesTheEarlierRecord)
{
    ScratchDir scratch;
    const std::string s = scratch.path();
    const int status = run_on_private_tmpfs(s, [&] {
        // The same point is listed twice, first read-only and then read-write, with an unrelated
        // entry between them.
        std::string table = "first " + s + " tmpfs ro 0 0\n"
                            "other /elsewhere tmpfs rw 0 0\n"
                            "second " + s + " tmpfs rw 0 0\n";
        unique_file mounts = text_stream(table);
        STR_LIST* request = list_of({s});
        FS_INFO** records = nullptr;
        // Both entries count: callers learn how often the point is mounted.
        EXPECT_EQ(fs_info_get_all_stream(mounts.get(), request, &records), 2);
        ASSERT_NE(records, nullptr);
        ASSERT_NE(records[0], nullptr);
        // The record holds the later entry's device and mode.
        EXPECT_STREQ(records[0]->device, "second");
        EXPECT_EQ(records[0]->mount_state, FS_MOUNT_RW);
        free_all(records, 1);
        list_free(request);
    });
    EXPECT_EQ(status, 0);
}

TEST(FsInfoStream, OverlongMountPointAndDeviceAreCutToTheRecord)
{
    ScratchDir scratch;
    const std::string s = scratch.path();
    const int status = run_on_private_tmpfs(s, [&] {
        std::string deep = s;
        // Adds 60-character components until the path passes 400 characters. Each directory is
        // created so that statfs on the deep path succeeds.
        while (deep.size() < 400) {
            deep += "/" + std::string(60, 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
        }
        const std::string device(300, 'v');
        std::string table = device + " " + deep + " tmpfs rw 0 0\n";
        unique_file mounts = text_stream(table);
        STR_LIST* request = list_of({deep});
        FS_INFO** records = nullptr;
        EXPECT_EQ(fs_info_get_all_stream(mounts.get(), request, &records), 1);
        ASSERT_NE(records, nullptr);
        ASSERT_NE(records[0], nullptr);
        // Both path and device are kept to their first 255 characters, while the size still comes
        // from the real path.
        EXPECT_EQ(std::string(records[0]->path), deep.substr(0, 255));
        EXPECT_EQ(std::string(records[0]->device), device.substr(0, 255));
        EXPECT_EQ(records[0]->total_bytes, TMPFS_BYTES);
        free_all(records, 1);
        list_free(request);
    });
    EXPECT_EQ(status, 0);
}

TEST(FsInfoStream, EmptyRequestAndNullInputs)
{
    std::string table = "proc /proc proc rw 0 0\n";
    unique_file mounts = text_stream(table);
    // An empty request returns 0 and still yields a record array, which is released with free.
    STR_LIST* empty = list_alloc(0);
    FS_INFO** records = nullptr;
    EXPECT_EQ(fs_info_get_all_stream(mounts.get(), empty, &records), 0);
    EXPECT_NE(records, nullptr);
    free(records);

    // Starts the output at a non-null pointer so the test can show that a null request resets it
    // to nullptr as well as returning -1.
    FS_INFO** untouched = reinterpret_cast<FS_INFO**>(&table);
    EXPECT_EQ(fs_info_get_all_stream(mounts.get(), nullptr, &untouched), -1);
    EXPECT_EQ(untouched, nullptr);
    // A null stream, a null output, or a null output for FSInfoGetAll each give -1.
    EXPECT_EQ(fs_info_get_all_stream(nullptr, empty, &records), -1);
    EXPECT_EQ(fs_info_get_all_stream(mounts.get(), empty, nullptr), -1);
    EXPECT_EQ(FSInfoGetAll(empty, nullptr), -1);
    FS_INFO* info = nullptr;
    // fs_info_get refuses a null path and a null output alike.
    EXPECT_EQ(fs_info_get(nullptr, &info), -1);
    EXPECT_EQ(fs_info_get("/", nullptr), -1);
    list_free(empty);
}

TEST(FsPathEnumStream, FiltersByPrefixAndMode)
{
    // The aufs entry never appears in any case below. "\040" decodes to a blank, so the last entry
    // lists as "/volume 4".
    const std::string table_text =
        "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
        "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
        "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
        "none /volume3 aufs rw 0 0\n"
        "/dev/md0 / ext4 rw 0 0\n"
        "/dev/md4 /volume\\0404 ext4 rw 0 0\n";
    // Prefixes match as plain string prefixes, so "/volume" also takes "/volumeUSB1/usbshare".
    const FS_PATH_FILTER rw{"/volume", FS_PATH_RW};
    const FS_PATH_FILTER ro{"/volume", FS_PATH_RO};
    const FS_PATH_FILTER both{"/volume", FS_PATH_RW | FS_PATH_RO};
    // A mode of 0 accepts either mode.
    const FS_PATH_FILTER any_mode{"/volumeUSB", 0};
    // A null prefix accepts every mount point.
    const FS_PATH_FILTER any_prefix{nullptr, FS_PATH_RO};
    struct Case {
        const FS_PATH_FILTER* filter;
        std::vector<std::string> expected;
    } cases[] = {
        {&rw, {"/volume1", "/volumeUSB1/usbshare", "/volume 4"}},
        {&ro, {"/volume2"}},
        {&both, {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume 4"}},
        {&any_mode, {"/volumeUSB1/usbshare"}},
        {&any_prefix, {"/volume2"}},
        {nullptr, {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/", "/volume 4"}},
    };
    for (const auto& c : cases) {
        // Each case reads its own copy through a new stream, starting from the table's first line.
        std::string table = table_text;
        unique_file mounts = text_stream(table);
        STR_LIST* list = list_alloc(1024);
        EXPECT_EQ(fs_path_enum_stream(mounts.get(), c.filter, &list), 0);
        EXPECT_EQ(items(list), c.expected);
        list_free(list);
    }
}

TEST(FsPathEnumStream, ListGrowsAndCallersPointerFollows)
{
    std::string table;
    std::vector<std::string> expected;
    // Sixty mount points of about 34 characters each need more than the 512 the list starts with.
    for (int i = 1; i <= 60; ++i) {
        expected.push_back("/volume" + std::to_string(i) + "/@docker/btrfs/subvolumes");
        table += "/dev/md" + std::to_string(i) + " " + expected.back() + " btrfs rw 0 0\n";
    }
    unique_file mounts = text_stream(table);
    STR_LIST* list = list_alloc(512);
    EXPECT_EQ(fs_path_enum_stream(mounts.get(), nullptr, &list), 0);
    // The list grew, and the caller's pointer was updated through &list to the grown list.
    EXPECT_GT(list->size, 512);
    EXPECT_EQ(items(list), expected);
    list_free(list);

    // A null list, a null list address, or a null filter list target for fs_path_enum each give
    // -1.
    STR_LIST* null_list = nullptr;
    EXPECT_EQ(fs_path_enum_stream(mounts.get(), nullptr, &null_list), -1);
    EXPECT_EQ(fs_path_enum_stream(mounts.get(), nullptr, nullptr), -1);
    EXPECT_EQ(fs_path_enum(nullptr, &null_list), -1);
}

TEST(VolumePathParse, ClassifiesVolumePaths)
{
    struct Case {
        const char* path;
        int result;
        int32_t number;
        int32_t type;
    } cases[] = {
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/homes", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume/", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volumeUSB1/usbshare", 1, 1, VOLUME_TYPE_USB},
        {"/volumeUSBshare", 1, 0, VOLUME_TYPE_USB},
        {"/volumeSATA", 1, 0, VOLUME_TYPE_SATA},
        {"/volumeSATA2/satashare", 1, 2, VOLUME_TYPE_SATA},
        {"/volumeGluster3", 1, 3, VOLUME_TYPE_GLUSTER},
        {"/volumeX2", 1, 2, VOLUME_TYPE_X},
        {"/volume99999999999", 1, INT32_MAX, VOLUME_TYPE_INTERNAL},
        {"/volumeXa", 0, -7, -7},  // a letter after the X prefix: no fallback to /volume
        {"/volumeusb1", 0, -7, -7},
        {"/volume1a", 0, -7, -7},
        {"/volume 1", 0, -7, -7},
        {"/home", 0, -7, -7},
        {"", 0, -7, -7},
        {"volume1", 0, -7, -7},
    };
    for (const auto& c : cases) {
        // Both fields start at -7, so a result of 0 shows them left unwritten. Clearing the error
        // first shows that no case records an error.
        VOLUME_PATH volume{-7, -7};
        error_set(0, nullptr, 0);
        EXPECT_EQ(volume_path_parse(c.path, &volume), c.result) << c.path;
        EXPECT_EQ(volume.number, c.number) << c.path;
        EXPECT_EQ(volume.type, c.type) << c.path;
        EXPECT_EQ(error_code_get(), 0u) << c.path;
    }
    VOLUME_PATH volume{};
    // Null path and null output both return -1 and record ERROR_BAD_PARAMETER.
    EXPECT_EQ(volume_path_parse(nullptr, &volume), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    error_set(0, nullptr, 0);
    EXPECT_EQ(volume_path_parse("/volume1", nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
}

// Through the kernel's own mount table: a tmpfs mounted in a private
// namespace, one more with a blank in its name, then the first remounted
// read-only.
TEST(FsInfoLive, ReadsTheKernelMountTable)
{
    ScratchDir scratch;
    const std::string s = scratch.path();
    const int status = run_on_private_tmpfs(s, [&] {
        const std::string blank = s + "/with space";
        const std::string plain_dir = s + "/plain";
        ASSERT_EQ(mkdir(blank.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(plain_dir.c_str(), 0755), 0);
        // A second tmpfs of 2 MiB is mounted on a directory whose name holds a blank, which the
        // kernel table writes as "\040".
        ASSERT_EQ(mount("blanktest", blank.c_str(), "tmpfs", 0, "size=2m"), 0);

        FS_INFO* info = nullptr;
        // A path that is a mount point returns 1, and tmpfs is reported as the ext3 type.
        ASSERT_EQ(fs_info_get(s.c_str(), &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->path, s.c_str());
        EXPECT_STREQ(info->device, "fsinfotest");
        EXPECT_EQ(info->mount_state, FS_MOUNT_RW);
        EXPECT_EQ(info->fs_type, FS_TYPE_EXT3);
        EXPECT_EQ(info->total_bytes, TMPFS_BYTES);
        fs_info_free(info);

        // Starts from a non-null pointer to show that a plain directory, which is no mount point,
        // returns 0 and sets the output to null.
        info = reinterpret_cast<FS_INFO*>(0x1);
        EXPECT_EQ(fs_info_get(plain_dir.c_str(), &info), 0);
        EXPECT_EQ(info, nullptr);

        ASSERT_EQ(fs_info_get(blank.c_str(), &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->device, "blanktest");
        // The 2 MiB comes from the second mount's "size=2m".
        EXPECT_EQ(info->total_bytes, 2 * TMPFS_BYTES);
        fs_info_free(info);

        const FS_PATH_FILTER filter{s.c_str(), FS_PATH_RW};
        STR_LIST* list = list_alloc(512);
        EXPECT_EQ(fs_path_enum(&filter, &list), 0);
        // Both mounts are read-write and start with `s`, and they are listed in the kernel table's
        // order.
        EXPECT_EQ(items(list), (std::vector<std::string>{s, blank}));
        list_free(list);

        // Free space follows what is written.
        EXPECT_EQ(fs_get_fs_avail_size(plain_dir.c_str()), TMPFS_BYTES);
        {
            // unique_fd closes the file at the end of this block, before free space is measured.
            unique_fd fd(open((s + "/data").c_str(), O_WRONLY | O_CREAT, 0644));
            const std::string chunk(256 * 1024, 'z');
            ASSERT_EQ(write(fd.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        // Writing 256 KiB lowers available space by exactly that amount on this tmpfs.
        EXPECT_EQ(fs_get_fs_avail_size(s.c_str()), TMPFS_BYTES - 256 * 1024);

        // Remounts the first tmpfs read-only, keeping its size.
        ASSERT_EQ(mount(nullptr, s.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
        ASSERT_EQ(fs_info_get(s.c_str(), &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->mount_state, FS_MOUNT_RO);
        fs_info_free(info);
        const FS_PATH_FILTER read_only{s.c_str(), FS_PATH_RO};
        list = list_alloc(512);
        EXPECT_EQ(fs_path_enum(&read_only, &list), 0);
        // Only the remounted point is read-only now; the blank-named mount stays read-write and is
        // not listed.
        EXPECT_EQ(items(list), (std::vector<std::string>{s}));
        list_free(list);
    });
    EXPECT_EQ(status, 0);
}

TEST(FsGetFsAvailSize, ZeroWhenThePathCannotBeQueried)
{
    // A null path or a path that cannot be queried both give 0 rather than an error value.
    EXPECT_EQ(fs_get_fs_avail_size(nullptr), 0u);
    EXPECT_EQ(fs_get_fs_avail_size("/nonexistent/fsinfotest/path"), 0u);
}
