/*
 * Runs the post-action stage against a scratch package directory and volume and checks the marker
 * files it leaves on the volume. Every run goes through run_post_action, which captures syslog and
 * checks both the finish line and a 100 percent progress record under stage C. The createvolume
 * request in the package directory decides whether the three markers appear and what the size
 * marker holds.
 */
#include "updater/post_action.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "tests/support/files.h"
#include "tests/support/syslog_capture.h"
#include "tests/updater/package_and_volume.h"
#include "updater/progress.h"
#include "updater/run_context.h"

using namespace test_support;

namespace {

class PostAction : public PackageAndVolume {
protected:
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
        // Only the first six bytes are compared because the progress record is padded with
        // trailing spaces.
        EXPECT_EQ(record.substr(0, 6), "C:100:");
        return text;
    }
};

TEST_F(PostAction, CreateVolumeRequestLeavesTheMarkers)
{
    struct Case {
        const char* name;
        std::optional<std::string> create_volume;  // none: the package has no "createvolume"
        const char* size_file;                     // null: no markers at all
    };
    // The size marker is expected to hold "size=", then the request's first line with its own line
    // end if it has one, then one more line end: "2048\nsecond line\n" gives "size=2048\n\n". The
    // case without a request runs first, before any createvolume file exists in the package
    // directory, because later cases leave theirs behind.
    const Case cases[] = {
        {"no request", std::nullopt, nullptr},
        {"size with its line end", "102400\n", "size=102400\n\n"},
        {"only the first line", "2048\nsecond line\n", "size=2048\n\n"},
        {"size without line end", "5000", "size=5000\n"},
        {"empty request", "", "size=\n"},
    };
    // A fixed umask makes the marker modes checked below independent of the environment that
    // started the test; the old mask is restored after the loop.
    const mode_t mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create_volume) {
            write_file(pkg("createvolume"), *c.create_volume);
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
        // The markers are removed so the next case starts without them; a marker that already
        // exists would be left as it is, as the next test shows.
        for (const char* name : {".manutil_install_package", ".assistant_install_create_vol", ".manutil_volume_size"}) {
            unlink(vol(name).c_str());
        }
    }
    umask(mask);
}

// The markers are signals: one that exists keeps what it holds, and the
// others are written as without it.
TEST_F(PostAction, ExistingMarkerIsNotTruncated)
{
    write_file(pkg("createvolume"), "100\n");
    write_file(vol(".manutil_install_package"), "kept");
    run_post_action();
    EXPECT_EQ(read_file(vol(".manutil_install_package")), "kept");
    EXPECT_EQ(read_file(vol(".assistant_install_create_vol")), "");
    EXPECT_EQ(read_file(vol(".manutil_volume_size")), "size=100\n\n");
}

}  // namespace
