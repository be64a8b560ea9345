// The progress record bytes, the overwrite without truncation, the lock, and
// the message record. /tmp is this test program's own tmpfs.
#include "updater/progress.h"

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support;

namespace {

const std::string kProgress = UPDATE_PROGRESS_PATH;
const std::string kMessage = UPDATE_MESSAGE_PATH;

struct RecordCase {
    char stage;
    int percentage;
    const char* bytes;
};

}  // namespace

TEST(ProgressRecord, BytesOfOneRecordInAMissingFile)
{
    const RecordCase cases[] = {
        {'A', 0, "A:0:      "},
        {'P', 42, "P:42:      "},
        {'C', 100, "C:100:      "},
        {'C', 101, "C:100:      "},
        {'C', 150, "C:100:      "},
        {'C', INT_MAX, "C:100:      "},
        {'A', -21, "A:-21:      "},
        {'C', -26, "C:-26:      "},
        {'P', INT_MIN, "P:-2147483648:      "},
        {'S', 0, "S:0:      "},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.stage) + " " + std::to_string(c.percentage));
        unlink(kProgress.c_str());
        ASSERT_EQ(UPDTProgressSet(c.stage, c.percentage), 0);
        EXPECT_EQ(read_file(kProgress), c.bytes);
    }
}

// The file is overwritten from its start and never shrinks: a shorter
// record leaves the longer one's trailing spaces behind it.
TEST(ProgressRecord, ShorterRecordLeavesTrailingSpacesOfTheLongerOne)
{
    unlink(kProgress.c_str());
    ASSERT_EQ(UPDTProgressSet('C', 100), 0);
    ASSERT_EQ(UPDTProgressSet('R', 0), 0);
    EXPECT_EQ(read_file(kProgress), "R:0:" + std::string(8, ' '));
}

TEST(StatusFileWrite, OverwritesTheStartAndKeepsTheRest)
{
    ScratchDir dir;
    const std::string path = dir / "status";
    write_file(path, "0123456789", 0640);
    ASSERT_EQ(UPDTStatusFileWrite(path.c_str(), "ab", true), 0);
    EXPECT_EQ(read_file(path), "ab23456789");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(StatusFileWrite, FileThatCannotBeCreatedIsMinusOne)
{
    ScratchDir dir;
    const std::string path = dir / "no-such-dir/status";
    EXPECT_EQ(UPDTStatusFileWrite(path.c_str(), "A:0:      ", true), -1);
    EXPECT_FALSE(exists(path));
}

// The progress file's folder is open to every user: a link another user put
// at its name, to a file or to a name not yet taken, is never written
// through.
TEST(StatusFileWrite, LinkAtTheNameIsNeverFollowed)
{
    ScratchDir dir;
    const std::string target = dir / "passwd";
    write_file(target, "root:x:0:0\n", 0644);
    const std::string link = dir / "status";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(UPDTStatusFileWrite(link.c_str(), "A:0:      ", true), -1);
    EXPECT_EQ(read_file(target), "root:x:0:0\n");

    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "created").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(UPDTStatusFileWrite(dangling.c_str(), "A:0:      ", true), -1);
    EXPECT_FALSE(exists(dir / "created"));
}

namespace {

// Another process that holds an exclusive flock on a file until released.
// The child is always released and reaped, whatever the test does.
class LockHolder {
public:
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR);
            char status = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
            (void)!write(ready[1], &status, 1);
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char status = 0;
        locked_ = pid_ > 0 && read(ready[0], &status, 1) == 1 && status == 'L';
        close(ready[0]);
    }
    ~LockHolder()
    {
        if (release_fd_ >= 0) {
            close(release_fd_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

}  // namespace

TEST(StatusFileWrite, LockHeldByAnotherProcessLosesTheRecord)
{
    write_file(kProgress, "C:50:      ", 0644);
    {
        LockHolder holder(kProgress);
        ASSERT_TRUE(holder.locked());
        // Waiting: all tries are refused.
        EXPECT_EQ(UPDTProgressSet('C', 60), -2);
        EXPECT_EQ(UPDTStatusFileWrite(kProgress.c_str(), "R:0:      ", true), -2);
        // Not waiting: refused at once.
        EXPECT_EQ(UPDTStatusFileWrite(kProgress.c_str(), "R:0:      ", false), -2);
        EXPECT_EQ(read_file(kProgress), "C:50:      ");
    }
    // Once the other process is gone the next record goes through.
    EXPECT_EQ(UPDTProgressSet('C', 70), 0);
    EXPECT_EQ(read_file(kProgress), "C:70:      ");
}

TEST(MessageRecord, SettingTwiceLeavesOneLineWithTheSecondText)
{
    unlink(kMessage.c_str());
    ASSERT_EQ(UPDTMessageSet("Please upgrade to VXM 4.3 first."), 0);
    EXPECT_EQ(read_file(kMessage), "extramsg=\"Please upgrade to VXM 4.3 first.\"\n");

    // Lines of others stay as they are.
    write_file(kMessage, "# kept\nextramsg=\"old\"\nother=1", 0644);
    ASSERT_EQ(UPDTMessageSet("first"), 0);
    ASSERT_EQ(UPDTMessageSet("Please upgrade to VXM 5.0 first."), 0);
    EXPECT_EQ(read_file(kMessage), "# kept\nextramsg=\"Please upgrade to VXM 5.0 first.\"\nother=1");
}
