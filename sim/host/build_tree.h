// Where this build of the simulator finds the programs it puts into
// appliances and packages: the updater and get_key_value under test, the
// stand-ins, the companion, the probe and the i386 launcher, all in the
// build tree (APPLSIM_BUILD_DIR).
#pragma once
#include <string>

namespace applsim {

// `relative` inside the build tree: "sim/standins/cksum".
std::string build_tree_path(const std::string& relative);
// A built stand-in program: "cksum" -> ".../sim/standins/cksum".
std::string standin_build_path(const std::string& program);

}  // namespace applsim
