// The BIOS flash tool stand-ins and the module tools they depend on: version
// answers readable as "KEY : VALUE", exit codes per call, a flash that
// changes the installed version, and drivers that must be loaded.
#include "sim/appliance/standin_control.h"
#include "sim/package/package_builder.h"
#include "sim/in_appliance/standins/bios_rom.h"
#include "sim/in_appliance/standins/modules.h"
#include "standin_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace standin_test;
using namespace test_support;

namespace {

// The value the updater gets for `key` from the tool's output: it saves the
// output in a file and asks our get_key_value for the key.
std::string value_of(const std::string& output, const std::string& key)
{
    ScratchDir scratch;
    write_file(scratch / "bios_ver", output);
    RunResult found = run(std::string(BUILD_DIR) + "/tools/get_key_value", {"bios_ver", key}, scratch.path(),
                          scratch.path());
    return found.out.empty() ? "<none>" : found.out.substr(0, found.out.find('\n'));
}

class AmiTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(package / "bios.ROM", standin::bios_rom_content(207));
        write_file(package / "afulnx_26_64", read_file(standin_package_tool("afulnx_26_64")), 0755);
        // What the updater prepares: the driver under the name the tool loads.
        write_file(package / "amifldrv_mod64.o", standin_module_file("amifldrv_mod"));
        ASSERT_EQ(symlink("amifldrv_mod64.o", (package / "amifldrv_mod.o").c_str()), 0);
    }
    RunResult ami(const std::vector<std::string>& args)
    {
        return run(package / "afulnx_26_64", args, package.path(), package.path(), "./afulnx_26_64");
    }
    void configure(std::vector<std::pair<std::string, std::string>> extra, int exit_code = 0)
    {
        StandinBehaviour behaviour;
        behaviour.exit_code = exit_code;
        behaviour.extra = std::move(extra);
        ASSERT_TRUE(standin_configure(package.path(), "afulnx_26_64", behaviour));
    }
    ScratchDir package;  // package directory and control root at once
};

TEST_F(AmiTool, VersionQueriesAnswerWithKeyValueLines)
{
    RunResult old_version = ami({"/s"});
    EXPECT_EQ(old_version.status, 0);
    EXPECT_EQ(value_of(old_version.out, "System ROM ID"), "206");

    RunResult new_version = ami({"bios.ROM", "/u"});
    EXPECT_EQ(new_version.status, 0);
    EXPECT_EQ(value_of(new_version.out, "ROM File ROM ID"), "207");

    configure({{"old_version", "150"}, {"new_version", ""}});
    EXPECT_EQ(value_of(ami({"/s"}).out, "System ROM ID"), "150");
    // An empty setting leaves the key out: the query answers nothing.
    EXPECT_EQ(value_of(ami({"bios.ROM", "/u"}).out, "ROM File ROM ID"), "<none>");

    // Every call is recorded under the name the tool was started by.
    std::vector<StandinCall> calls = standin_calls(package.path(), "afulnx_26_64");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"./afulnx_26_64", "bios.ROM", "/u"}));
    EXPECT_EQ(calls[1].cwd, package.path());
}

TEST_F(AmiTool, QueryStatusesMissingImageAndMissingDriver)
{
    configure({{"system_query_exit", "2"}, {"file_query_exit", "3"}});
    EXPECT_EQ(ami({"/s"}).status, 2);
    EXPECT_EQ(ami({"bios.ROM", "/u"}).status, 3);
    EXPECT_EQ(ami({"missing.ROM", "/u"}).status, 1);
    EXPECT_EQ(ami({"/bogus"}).status, 1);

    // A dangling driver link: the system query and the flash fail, the image
    // query does not need the driver.
    ASSERT_EQ(unlink((package / "amifldrv_mod64.o").c_str()), 0);
    configure({});
    EXPECT_EQ(ami({"/s"}).status, 1);
    EXPECT_EQ(ami({"bios.ROM", "/p", "/b", "/n", "/x"}).status, 1);
    EXPECT_EQ(ami({"bios.ROM", "/u"}).status, 0);
    configure({{"require_driver", "0"}});
    EXPECT_EQ(ami({"/s"}).status, 0);
}

TEST_F(AmiTool, FlashRetriesFollowTheirOwnCountAndInstallTheImage)
{
    configure({{"flash_exit_codes", "1,1,0"}});
    // The queries do not use up entries of the flash list.
    EXPECT_EQ(ami({"/s"}).status, 0);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(ami({"bios.ROM", "/p", "/b", "/n", "/x"}).status);
        if (i == 0) {
            EXPECT_EQ(value_of(ami({"/s"}).out, "System ROM ID"), "206");  // a failed flash installs nothing
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(value_of(ami({"/s"}).out, "System ROM ID"), "207");
}

TEST(InsydeTool, NeedsItsDriverAndReportsTheConfiguredStatus)
{
    ScratchDir root;
    write_file(root / "bios.ROM", standin::bios_rom_content(301));
    write_file(root / "isfl_drv_x64.ko", standin::module_image("isfl_drv"));
    const std::vector<std::string> flash = {"bios.ROM", "-BIOS", "-ALL", "-N"};

    EXPECT_EQ(run(standin_program("H2OFFT-Lx64"), flash, root.path(), root.path()).status, 1);
    ASSERT_EQ(run(standin_program("insmod"), {root / "isfl_drv_x64.ko"}, root.path(), root.path()).status, 0);
    EXPECT_EQ(run(standin_program("H2OFFT-Lx64"), flash, root.path(), root.path()).status, 0);
    EXPECT_EQ(read_file(root / ".sim/state/bios.installed"), "301\n");

    for (int status : {5, 7, 1}) {
        StandinBehaviour behaviour;
        behaviour.exit_code = status;
        ASSERT_TRUE(standin_configure(root.path(), "H2OFFT-Lx64", behaviour));
        EXPECT_EQ(run(standin_program("H2OFFT-Lx64"), flash, root.path(), root.path()).status, status);
    }
    EXPECT_EQ(standin_calls(root.path(), "H2OFFT-Lx64").size(), 5u);
}

TEST(ModuleTools, LoadAndUnloadByTheNameInsideTheModule)
{
    ScratchDir root;
    write_file(root / "isfl_drv_x64.ko", standin::module_image("isfl_drv"));
    write_file(root / "lfdd_drv_3_2_40.ko", standin::module_image("lfdd_drv"));
    write_file(root / "plain.ko", "\x7f" "ELF");  // no name inside: named after the file
    auto insmod = [&](const std::string& path) { return run(standin_program("insmod"), {path}, root.path(), root.path()); };
    auto rmmod = [&](const std::string& name) { return run(standin_program("rmmod"), {name}, root.path(), root.path()); };

    EXPECT_EQ(insmod(root / "isfl_drv_x64.ko").status, 0);
    EXPECT_EQ(insmod(root / "lfdd_drv_3_2_40.ko").status, 0);
    EXPECT_EQ(insmod(root / "plain.ko").status, 0);
    EXPECT_EQ(standin_loaded_modules(root.path()), (std::vector<std::string>{"isfl_drv", "lfdd_drv", "plain"}));
    EXPECT_EQ(insmod(root / "isfl_drv_x64.ko").status, 1);  // already loaded
    EXPECT_EQ(insmod(root / "missing.ko").status, 1);

    EXPECT_EQ(rmmod("isfl_drv_x64").status, 1);  // the file's name is not the module's
    EXPECT_EQ(rmmod("isfl_drv").status, 0);
    EXPECT_EQ(rmmod("lfdd-drv").status, 0);
    EXPECT_EQ(standin_loaded_modules(root.path()), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(rmmod("isfl_drv").status, 1);  // not loaded any more

    // A configured failure loads nothing.
    StandinBehaviour behaviour;
    behaviour.exit_code = 1;
    ASSERT_TRUE(standin_configure(root.path(), "insmod", behaviour));
    EXPECT_EQ(insmod(root / "lfdd_drv_3_2_40.ko").status, 1);
    EXPECT_EQ(standin_loaded_modules(root.path()), (std::vector<std::string>{"plain"}));
}

}  // namespace
