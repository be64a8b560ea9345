// The mount table readers on any table text: the listing by prefix and mode
// and the description of requested mount points. The requests are
// directories of a private /tmp, so that the file system queries they lead
// to never reach this machine's own mounts.
#include "fuzz/fuzz_support.h"
#include "fuzz/private_tmp.h"
#include "lib/fs_info.h"
#include "lib/str_list.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// Requests as the mount table may name them; "c d" is written "c\040d" in
// the table, "none" does not exist, so querying it fails.
const char* const kRequests[] = {"/tmp", "/tmp/mnt/a", "/tmp/mnt/b", "/tmp/mnt/c d", "/tmp/mnt/none", "/tmp/mnt/a"};

struct Filter {
    const char* prefix;
    int mode;
};
const Filter kFilters[] = {
    {nullptr, 0},       {"/volume", FS_PATH_RW}, {"/tmp/mnt", FS_PATH_RO},
    {"", FS_PATH_RW | FS_PATH_RO}, {nullptr, FS_PATH_RW}, {"/volumeUSB", 0},
};

void check_enum(const std::string& table, const Filter& f)
{
    fuzz::MemoryStream mounts(table);
    STR_LIST* list = list_alloc(0);
    FUZZ_CHECK(list != nullptr);
    const FS_PATH_FILTER filter{f.prefix, f.mode};
    FUZZ_CHECK(fs_path_enum_stream(mounts.get(), &filter, &list) == 0);
    for (int i = 0; i < list->count; ++i) {
        const char* path = list_get(list, i);
        FUZZ_CHECK(path != nullptr);
        if (f.prefix != nullptr) {
            FUZZ_CHECK(strncmp(path, f.prefix, strlen(f.prefix)) == 0);
        }
    }
    list_free(list);
}

void check_info(const std::string& table)
{
    STR_LIST* requests = list_alloc(0);
    FUZZ_CHECK(requests != nullptr);
    for (const char* request : kRequests) {
        FUZZ_CHECK(list_append(&requests, request) >= 0);
    }
    fuzz::MemoryStream mounts(table);
    FS_INFO** records = nullptr;
    const int filled = fs_info_get_all_stream(mounts.get(), requests, &records);
    FUZZ_CHECK(filled >= 0 && records != nullptr);
    int seen = 0;
    for (int i = 0; i < requests->count; ++i) {
        FS_INFO* info = records[i];
        if (info == nullptr) {
            continue;
        }
        ++seen;
        FUZZ_CHECK(strcmp(info->path, list_get(requests, i)) == 0);
        FUZZ_CHECK(strnlen(info->device, sizeof info->device) < sizeof info->device);
        FUZZ_CHECK(info->mount_state == FS_MOUNT_RW || info->mount_state == FS_MOUNT_RO);
        // Only the private tmpfs can be queried: its magic reads as ext3,
        // unless the table calls it ext4 or glusterfs.
        FUZZ_CHECK(info->fs_type == FS_TYPE_EXT3 || info->fs_type == FS_TYPE_EXT4 ||
                   info->fs_type == FS_TYPE_GLUSTERFS);
        fs_info_free(info);
    }
    // A mount point mounted twice is counted for each entry but keeps one
    // record, the later one.
    FUZZ_CHECK(seen <= filled);
    free(records);
    list_free(requests);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_enter_private_tmp();
    for (const char* directory : {"/tmp/mnt", "/tmp/mnt/a", "/tmp/mnt/b", "/tmp/mnt/c d"}) {
        if (mkdir(directory, 0755) != 0 && errno != EEXIST) {
            perror(directory);
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string table = fuzz::bytes(data, size);
    for (const Filter& f : kFilters) {
        check_enum(table, f);
    }
    check_info(table);
    return 0;
}
