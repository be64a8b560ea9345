// Fixture of the stages that work in the run's package directory and on its
// volume: both are fresh directories in a scratch directory, set in the run
// context, which is reset before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "tests/support/scratch_dir.h"
#include "updater/run_context.h"

class PackageAndVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTRunContextReset();
        set_package_dir("pkg");
        set_volume("vol");
    }
    void TearDown() override { UPDTRunContextReset(); }

    // Scratch directory `name` becomes the run's package directory.
    void set_package_dir(const std::string& name) { set_run_dir(name, package_, g_run.package_dir); }
    // Scratch directory `name` becomes the run's volume.
    void set_volume(const std::string& name) { set_run_dir(name, volume_, g_run.volume_path); }

    std::string pkg(const std::string& name) const { return package_ + "/" + name; }
    std::string vol(const std::string& name) const { return volume_ + "/" + name; }

    test_support::ScratchDir scratch_;
    std::string package_;
    std::string volume_;

private:
    template <size_t N>
    void set_run_dir(const std::string& name, std::string& path, char (&field)[N])
    {
        path = scratch_ / name;
        mkdir(path.c_str(), 0755);
        ASSERT_LT(path.size(), N) << path;
        memcpy(field, path.c_str(), path.size() + 1);
    }
};
