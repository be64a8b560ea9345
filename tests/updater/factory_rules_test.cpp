// The factory partition's loader rules on plain inputs: which models are
// exempt, how GRUB versions are read, and when the loader is replaced.
#include "updater/factory_update.h"

#include <gtest/gtest.h>

namespace {

// A model matches case-sensitively. It may be followed by the end of the text, a newline or a "-"
// suffix, but not by other characters. Empty text is not exempt.
TEST(FactoryRules, ExemptModels)
{
    struct {
        const char* line;
        bool exempt;
    } const cases[] = {
        {"QA200+", true},          {"QA200+\n", true},  {"QA200+-j1\n", true}, {"QB9000pe+\n", true},
        {"QA200+x\n", false},      {"qa200+\n", false}, {"VS2000\n", false},   {"", false},
        {"QA200+\nQB9000pe+", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTFactoryModelExempt(c.line), c.exempt) << c.line;
    }
}

// Values from 1 to 99 are taken, with leading blanks allowed and trailing text ignored ("7x" gives
// 7). Zero and 100 give -1 here. Unparsable or overflowing text gives the caller's fallback.
TEST(FactoryRules, GrubVersionValues)
{
    struct {
        const char* value;
        int when_invalid;
        int version;
    } const cases[] = {
        {"1", -1, 1},     {"99", -1, 99},  {" 4", -1, 4},      {"0", -1, -1},
        {"100", -1, -1},  {"abc", 9999, 9999}, {"7x", 9999, 7}, {"99999999999", 9999, 9999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTFactoryGrubVersion(c.value, c.when_invalid), c.version) << c.value;
    }
}

// At equal GRUB versions, the loader is replaced only below build 5599 for GRUB and 5566 for EFI.
// Past those builds it is replaced only when the new version is greater. Either marker constant on
// its side prevents replacement.
TEST(FactoryRules, LoaderWanted)
{
    const FactoryLayout& grub = UPDTFactoryLayoutFor(false);
    const FactoryLayout& efi = UPDTFactoryLayoutFor(true);
    EXPECT_STREQ(grub.loader_file, "stage2");
    EXPECT_STREQ(efi.loader_file, "VexaBootLoader.efi");
    struct {
        const FactoryLayout& layout;
        int build;
        int old_version;
        int new_version;
        bool wanted;
    } const cases[] = {
        {grub, 5598, 2, 2, true},  {grub, 5599, 2, 2, false}, {efi, 5565, 2, 2, true},
        {efi, 5566, 2, 2, false},  {grub, 9000, 3, 4, true},  {grub, 9000, 4, 3, false},
        {grub, 9000, FACTORY_GRUB_VERSION_NEVER, 99, false},  {grub, 9000, 1, FACTORY_GRUB_VERSION_NONE, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTFactoryLoaderWanted(c.layout, c.build, c.old_version, c.new_version), c.wanted)
            << c.layout.loader_file << " " << c.build << " " << c.old_version << " " << c.new_version;
    }
}

}  // namespace
