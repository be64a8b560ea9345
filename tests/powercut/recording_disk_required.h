// These tests are built only where the recording disk is built (libfuse3);
// elsewhere one test of their label fails in their place
// (recording_disk_not_built.cmake). A machine that then cannot run it (no
// usable /dev/fuse) fails them: a skip would let every power-cut check pass
// unseen.
#pragma once
#include "sim/measure/recording_disk.h"

#include <gtest/gtest.h>

#define REQUIRE_RECORDING_DISK()                                                                          \
    ASSERT_TRUE(::applsim::recording_disk_available())                                                    \
        << "the recording disk was built but cannot run here: /dev/fuse must be readable and writable, " \
        << "and " << ::applsim::recording_disk_binary() << " executable"
