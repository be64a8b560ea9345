// The kernel modules the insmod/rmmod stand-ins hold as loaded: one name a
// line in ROOT/.sim/state/modules, in load order.
//
// As with the kernel, a module's name comes from inside its file (a
// "name=<module>" entry after a NUL, the way .modinfo keeps it), not from the
// file name: "isfl_drv_x64.ko" loads as "isfl_drv". A file without the entry
// is named after its file.
#pragma once
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::string_view kModulesState = "modules";

// "/lib/modules/lfdd_drv.ko" and "lfdd-drv" both name "lfdd_drv".
std::string module_name(std::string_view path_or_name);
// The name a module file loads as.
std::string module_name_of_file(const std::string& path);
// The content of a stand-in module file that loads as `module`.
std::string module_image(std::string_view module);

}  // namespace standin
