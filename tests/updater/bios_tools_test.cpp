// The choice of the BIOS tool and driver by the running kernel.
#include "updater/bios_update.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AmiCase {
    const char* machine;
    const char* release;
    const char* driver;
    const char* tool;
    bool fallback;
    bool kernel_64bit;
};

TEST(BiosTools, AmiDriverAndToolFollowTheKernel)
{
    const AmiCase cases[] = {
        {"x86_64", "2.6.32.12", "amifldrv_mod64_2_6_32.o", "afulnx_26_64", false, true},
        {"x86_64", "3.2.11-vxm", "amifldrv_mod64_3_2_11.o", "afulnx_26_64", false, true},
        {"x86_64", "3.10.35", "amifldrv_mod64_3_10_35.o", "afulnx_26_64", false, true},
        // Matched anywhere in the release, the first row found wins.
        {"x86_64", "#3.10.35-2.6.32", "amifldrv_mod64_2_6_32.o", "afulnx_26_64", false, true},
        // Near misses of a row take the generic driver.
        {"x86_64", "3.10.105", "amifldrv_mod64.o", "afulnx_26_64", true, true},
        {"x86_64", "3.2.1", "amifldrv_mod64.o", "afulnx_26_64", true, true},
        {"x86_64", "", "amifldrv_mod64.o", "afulnx_26_64", true, true},
        // Anything but an x86_64 machine is a 32-bit kernel, whatever its release.
        {"i686", "3.10.35", "amifldrv_mod32.o", "afulnx_26_32", false, false},
        {"i386", "4.4.59", "amifldrv_mod32.o", "afulnx_26_32", false, false},
        {"x86", "2.6.32", "amifldrv_mod32.o", "afulnx_26_32", false, false},
    };
    for (const AmiCase& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.release);
        AmiBiosTools tools = UPDTAmiBiosToolsSelect(c.machine, c.release);
        EXPECT_STREQ(tools.driver, c.driver);
        EXPECT_STREQ(tools.tool, c.tool);
        EXPECT_EQ(tools.system_driver_fallback, c.fallback);
        EXPECT_EQ(tools.kernel_64bit, c.kernel_64bit);
    }
}

TEST(BiosTools, InsydeDriversForKernel3_2_40OrTheGenericOnes)
{
    InsydeDriverSources own = UPDTInsydeDriverSourcesSelect("3.2.40-vxm");
    EXPECT_STREQ(own.isfl, "isfl_drv_x64_3_2_40.ko");
    EXPECT_STREQ(own.lfdd, "lfdd_drv_3_2_40.ko");
    EXPECT_TRUE(own.kernel_specific);

    for (const char* release : {"3.2.4", "3.10.105", "6.1.0"}) {
        SCOPED_TRACE(release);
        InsydeDriverSources generic = UPDTInsydeDriverSourcesSelect(release);
        EXPECT_STREQ(generic.isfl, "isfl_drv_x64.ko");
        EXPECT_STREQ(generic.lfdd, "lfdd_drv.ko");
        EXPECT_FALSE(generic.kernel_specific);
    }
}

}  // namespace
