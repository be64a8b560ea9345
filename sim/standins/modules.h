// The kernel modules the insmod/rmmod stand-ins hold as loaded: one name a
// line in ROOT/.sim/state/modules, in load order.
#pragma once
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::string_view kModulesState = "modules";

// "/lib/modules/isfl_drv_x64.ko" and "isfl-drv-x64" both name "isfl_drv_x64".
std::string module_name(std::string_view path_or_name);

}  // namespace standin
