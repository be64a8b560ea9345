/*
 * Prefixes paths with the build directory fixed at compile time by APPLSIM_BUILD_DIR.
 */
#include "sim/host/build_tree.h"

namespace applsim {

std::string build_tree_path(const std::string& relative)
{
    return std::string(APPLSIM_BUILD_DIR) + "/" + relative;
}

std::string standin_build_path(const std::string& program)
{
    return build_tree_path("sim/standins/" + program);
}

}  // namespace applsim
