#include "sim/in_appliance/standins/modules.h"

#include "sim/in_appliance/standins/standin_runtime.h"

namespace standin {

namespace {
constexpr std::string_view kNameEntry = "name=";
}

std::string module_name(std::string_view path_or_name)
{
    std::string name = base_name(path_or_name);
    for (std::string_view suffix : {".ko", ".o"}) {
        // Only one suffix is removed, and a bare ".ko" keeps it; dashes then become underscores,
        // so "isfl-drv.ko" gives "isfl_drv".
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

std::string module_name_of_file(const std::string& path)
{
    std::string content = read_file(path);
    for (size_t at = content.find(kNameEntry); at != std::string::npos; at = content.find(kNameEntry, at + 1)) {
        // An entry counts only at the start or right after a NUL, so "name=" inside another value
        // is skipped.
        if (at == 0 || content[at - 1] == '\0') {
            size_t begin = at + kNameEntry.size();
            size_t end = content.find_first_of(std::string_view("\0\n", 2), begin);
            std::string name = content.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            if (!name.empty()) {
                return module_name(name);
            }
        }
    }
    return module_name(path);
}

std::string module_image(std::string_view module)
{
    std::string image("\x7f" "ELF", 4);
    image.append(12, '\0');
    image.append(kNameEntry).append(module);
    image += '\0';
    image += "description=appliance simulator stand-in module";
    image += '\0';
    return image;
}

}  // namespace standin
