// The scratch files of "/tmp": whatever another user left at the name is
// replaced by a file of our own and never followed; a directory of theirs
// is moved aside whole, never emptied.
#include "lib/scratch_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

namespace {

// The entries of `dir` named "cksum.tmp." and six more characters.
std::vector<std::string> moved_aside(const std::string& dir)
{
    // Lists the directory and keeps names that start with the 10-character prefix and are 16
    // characters long in all; a directory that cannot be opened gives an empty list.
    std::vector<std::string> found;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind("cksum.tmp.", 0) == 0 && name.size() == 16) {
            found.push_back(dir + "/" + name);
        }
    }
    closedir(listing);
    return found;
}

// The mode a file created with `mode` gets under this process's umask.
mode_t created_mode(mode_t mode)
{
    // umask can only be read by setting it, so it is set to 0 and put straight back; with a mask
    // of 077, 0644 becomes 0600.
    const mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

// For each kind of entry planted at the name, creation must leave a new, empty regular file with
// mode 0644 under the umask. The link target must be untouched and never created, and a planted
// directory must end up under a name of the moved_aside form with its contents intact.
TEST(ScratchFile, WhateverStandsAtTheNameMakesWayForAFileOfOurOwn)
{
    struct Case {
        const char* what;
        // Plants the entry at name; target is the file a link points to.
        void (*put)(const std::string& name, const std::string& target);
        const char* kept_aside;  // the file a directory held, found again beside the name
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, nullptr},
        {"an old file", [](const std::string& name, const std::string&) { write_file(name, "old\n", 0666); }, nullptr},
        {"a link to a file",
         [](const std::string& name, const std::string& target) { ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0); },
         nullptr},
        {"a link to a missing file",
         [](const std::string& name, const std::string& target) {
             ASSERT_EQ(symlink((target + ".new").c_str(), name.c_str()), 0);
         },
         nullptr},
        {"an empty directory",
         [](const std::string& name, const std::string&) { ASSERT_EQ(mkdir(name.c_str(), 0777), 0); }, ""},
        {"a directory with a file in it",
         [](const std::string& name, const std::string&) {
             ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
             ASSERT_TRUE(write_file(name + "/theirs", "x"));
         },
         "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string name = dir / "cksum.tmp";
        const std::string target = dir / "passwd";
        ASSERT_TRUE(write_file(target, "root:x:0:0::/root:/bin/sh\n"));
        c.put(name, target);

        ASSERT_EQ(scratch_file_create(name.c_str()), 0) << strerror(errno);

        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, created_mode(0644));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(read_file(target), "root:x:0:0::/root:/bin/sh\n");
        // A dangling link must not have been followed to create the file it names.
        EXPECT_NE(access((target + ".new").c_str(), F_OK), 0);
        std::vector<std::string> aside = moved_aside(dir.path());
        // A null kept_aside means nothing may be moved aside; "" means one directory is moved but
        // holds nothing to check; any other name must still be readable inside it.
        if (c.kept_aside == nullptr) {
            EXPECT_TRUE(aside.empty());
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(lstat(aside[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            if (*c.kept_aside != '\0') {
                EXPECT_EQ(read_file(aside[0] + "/" + c.kept_aside), "x");
            }
        }
    }
}

// Opening for reading fails with ELOOP when the name is a link, instead of returning the file it
// points to.
TEST(ScratchFile, LinksAreNotReadThrough)
{
    ScratchDir dir;
    const std::string link = dir / "cksum.tmp";
    ASSERT_TRUE(write_file(dir / "passwd", "root\n"));
    ASSERT_EQ(symlink((dir / "passwd").c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(scratch_file_open_read(link.c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
