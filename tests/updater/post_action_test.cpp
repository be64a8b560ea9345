#include "updater/post_action.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "file_fixture.h"
#include "updater/progress.h"
#include "updater/run_context.h"

using test_files::ScratchDir;
using test_files::SyslogCapture;
using test_files::exists;
using test_files::read_file;
using test_files::write_file;

namespace {

class PostAction : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTRunContextReset();
        scratch_.make_dirs("pkg");
        scratch_.make_dirs("vol");
        copy_into(g_run.package_dir, scratch_ / "pkg");
        copy_into(g_run.volume_path, scratch_ / "vol");
    }
    void TearDown() override { UPDTRunContextReset(); }

    template <size_t N>
    static void copy_into(char (&field)[N], const std::string& value)
    {
        ASSERT_LT(value.size(), N);
        memcpy(field, value.c_str(), value.size() + 1);
    }

    std::string vol(const std::string& name) const { return scratch_ / ("vol/" + name); }

    // Runs the post-action, checks what every run ends with, and returns
    // its syslog lines.
    std::string run_post_action()
    {
        SyslogCapture log;
        UPDTPostAction();
        std::string text = log.text();
        EXPECT_NE(text.find("==== Finish updater post-action ===="), std::string::npos);
        std::string record;
        read_file(UPDATE_PROGRESS_PATH, record);
        EXPECT_EQ(record.substr(0, 6), "C:100:");
        return text;
    }

    ScratchDir scratch_;
};

TEST_F(PostAction, CreateVolumeRequestLeavesTheMarkers)
{
    struct Case {
        const char* name;
        std::optional<std::string> create_volume;  // none: the package has no "createvolume"
        const char* size_file;                     // null: no markers at all
    };
    const Case cases[] = {
        {"no request", std::nullopt, nullptr},
        {"size with its line end", "102400\n", "size=102400\n\n"},
        {"only the first line", "2048\nsecond line\n", "size=2048\n\n"},
        {"size without line end", "5000", "size=5000\n"},
        {"empty request", "", "size=\n"},
    };
    const mode_t mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create_volume) {
            write_file(scratch_ / "pkg/createvolume", *c.create_volume);
        }

        run_post_action();

        if (c.size_file == nullptr) {
            EXPECT_FALSE(exists(vol(".manutil_install_package")));
            EXPECT_FALSE(exists(vol(".assistant_install_create_vol")));
            EXPECT_FALSE(exists(vol(".manutil_volume_size")));
            continue;
        }
        for (const char* marker : {".manutil_install_package", ".assistant_install_create_vol"}) {
            struct stat st {};
            ASSERT_EQ(stat(vol(marker).c_str(), &st), 0) << marker;
            EXPECT_EQ(st.st_size, 0) << marker;
            EXPECT_EQ(st.st_mode & 07777, 0750u) << marker;  // 0770 under the umask
        }
        EXPECT_EQ(read_file(vol(".manutil_volume_size")), c.size_file);
        for (const char* name : {".manutil_install_package", ".assistant_install_create_vol", ".manutil_volume_size"}) {
            unlink(vol(name).c_str());
        }
    }
    umask(mask);
}

// The markers are signals: one that exists keeps what it holds.
TEST_F(PostAction, ExistingMarkerIsNotTruncated)
{
    write_file(scratch_ / "pkg/createvolume", "100\n");
    write_file(vol(".manutil_install_package"), "kept");
    run_post_action();
    EXPECT_EQ(read_file(vol(".manutil_install_package")), "kept");
    EXPECT_TRUE(exists(vol(".assistant_install_create_vol")));
}

TEST_F(PostAction, FirstMarkerThatCannotBeCreatedStopsTheOthers)
{
    write_file(scratch_ / "pkg/createvolume", "100\n");
    scratch_.make_dirs("vol/.manutil_install_package");  // a directory cannot be opened for writing
    std::string log = run_post_action();
    EXPECT_NE(log.find("create manutil_install_package failed"), std::string::npos);
    EXPECT_FALSE(exists(vol(".assistant_install_create_vol")));
    EXPECT_FALSE(exists(vol(".manutil_volume_size")));
}

}  // namespace
