// The scratch files of "/tmp": whatever another user left at the name is
// replaced by a private file of our own, and never followed.
#include "lib/scratch_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

namespace {

TEST(ScratchFile, WhateverStandsAtTheNameIsReplacedByAPrivateFile)
{
    struct Case {
        const char* what;
        void (*put)(const std::string& name, const std::string& target);
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}},
        {"an old file", [](const std::string& name, const std::string&) { write_file(name, "old\n", 0666); }},
        {"a link to a file",
         [](const std::string& name, const std::string& target) { ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0); }},
        {"a link to a missing file",
         [](const std::string& name, const std::string& target) {
             ASSERT_EQ(symlink((target + ".new").c_str(), name.c_str()), 0);
         }},
        {"an empty directory", [](const std::string& name, const std::string&) { ASSERT_EQ(mkdir(name.c_str(), 0777), 0); }},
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
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(read_file(target), "root:x:0:0::/root:/bin/sh\n");
        EXPECT_NE(access((target + ".new").c_str(), F_OK), 0);
    }
}

TEST(ScratchFile, WhatCannotBeRemovedFailsAndLinksAreNotReadThrough)
{
    ScratchDir dir;
    const std::string name = dir / "checksum.vexa.boot1";
    ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(name + "/theirs", "x"));
    EXPECT_EQ(scratch_file_create(name.c_str()), -1);
    EXPECT_EQ(read_file(name + "/theirs"), "x");

    const std::string link = dir / "cksum.tmp";
    ASSERT_TRUE(write_file(dir / "passwd", "root\n"));
    ASSERT_EQ(symlink((dir / "passwd").c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(scratch_file_open_read(link.c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
