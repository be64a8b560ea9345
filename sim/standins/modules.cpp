/*
 * Makes the module name kept in the state file: the name base_name gives, less one ".ko" or ".o"
 * ending, with dashes turned to underscores.
 */
#include "sim/standins/modules.h"

#include "sim/standins/standin_runtime.h"

namespace standin {

std::string module_name(std::string_view path_or_name)
{
    std::string name = base_name(path_or_name);
    for (std::string_view suffix : {".ko", ".o"}) {
        // An ending is cut only from a longer name, so a bare ".ko" stays.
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

}  // namespace standin
