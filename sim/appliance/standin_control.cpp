#include "sim/appliance/standin_control.h"

#include "sim/host/build_tree.h"
#include "sim/host/host_files.h"

#include "sim/in_appliance/standins/modules.h"
#include "sim/in_appliance/standins/standin_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Computed once at static initialisation; the install paths below append a tool's file name
// directly to it.
const std::string kStandinDir = applsim::standin_build_path("");

std::string sim_dir(const std::string& root, const std::string& area)
{
    return root + "/.sim/" + area;
}

void make_sim_dirs(const std::string& root)
{
    // Results are ignored: EEXIST is expected on every call after the first, and any other failure
    // shows up when the temporary file below cannot be written.
    mkdir((root + "/.sim").c_str(), 0755);
    for (const char* area : {"ctl", "calls", "state", "times"}) {
        mkdir(sim_dir(root, area).c_str(), 0755);
    }
}

std::string slurp(const std::string& path)
{
    // A missing or unreadable file yields an empty string, so a tool that was never called reads
    // as having no records rather than as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string base_name(const std::string& path)
{
    // "/usr/bin/cp" gives "cp"; a path with no '/' is returned unchanged.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<StandinInstall> standin_installs()
{
    return {
        {kStandinDir + "cksum", "/usr/bin/cksum", ""},
        {kStandinDir + "sfdisk", "/sbin/sfdisk", ""},
        {kStandinDir + "insmod", "/sbin/insmod", ""},
        {kStandinDir + "rmmod", "/sbin/rmmod", ""},
        {kStandinDir + "J30DisableNCQ.sh", "/usr/vexa/etc/rc.d/J30DisableNCQ.sh", ""},
    };
}

StandinInstall standin_wrapper_for(const std::string& appliance_path)
{
    // For "/bin/mv" the wrapper is installed at /bin/mv and the real program is kept at
    // /.sim/real/mv.
    return {kStandinDir + "standin-wrap", appliance_path, "/.sim/real/" + base_name(appliance_path)};
}

bool standin_configure(const std::string& root, const std::string& tool, const StandinBehaviour& behaviour)
{
    make_sim_dirs(root);
    std::string path = sim_dir(root, "ctl") + "/" + tool;
    // The temporary file sits in the same directory as the target, so the rename below stays
    // within one filesystem.
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << standin::control_text(behaviour);
        // Closing before the check makes a failed flush of buffered output show up in the stream
        // state.
        out.close();
        if (!out) {
            fprintf(stderr, "standin_configure: cannot write %s\n", temporary.c_str());
            return false;
        }
    }
    // A stand-in running right now reads either the old or the new file.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "standin_configure: cannot rename %s: %s\n", temporary.c_str(), strerror(errno));
        // Removed so that a failed rename does not leave a stray ".new" file behind.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<StandinCall> standin_calls(const std::string& root, const std::string& tool)
{
    std::vector<StandinCall> calls = standin::parse_calls(slurp(sim_dir(root, "calls") + "/" + tool));
    standin::apply_times(slurp(sim_dir(root, "times") + "/" + tool), &calls);
    return calls;
}

std::vector<StandinOrderedCall> standin_call_order(const std::string& root)
{
    std::vector<StandinOrderedCall> order = standin::parse_order(slurp(root + "/.sim/order"));
    // A tool writes its line in the order under the lock of its own records,
    // so its n-th call in the order is its n-th record, whose times these are.
    std::map<std::string, std::vector<StandinCall>> calls;
    // The counter for each tool is the index into that tool's records. For the order cksum,
    // sfdisk, cksum, the cksum entries take records 0 and 1, and sfdisk takes record 0.
    std::map<std::string, size_t> seen;
    for (StandinOrderedCall& entry : order) {
        auto found = calls.find(entry.tool);
        if (found == calls.end()) {
            found = calls.emplace(entry.tool, standin_calls(root, entry.tool)).first;
        }
        size_t index = seen[entry.tool]++;
        // An entry whose record is missing or has a different argv keeps the times it already had.
        if (index < found->second.size() && found->second[index].argv == entry.call.argv) {
            entry.call.start_ns = found->second[index].start_ns;
            entry.call.end_ns = found->second[index].end_ns;
        }
    }
    return order;
}

void standin_reset(const std::string& root, const std::string& tool)
{
    unlink((sim_dir(root, "calls") + "/" + tool).c_str());
    unlink((sim_dir(root, "times") + "/" + tool).c_str());
    std::string state = sim_dir(root, "state");
    for (const std::string& name : applsim::directory_names(state)) {
        // rfind(x, 0) == 0 tests for a prefix. For "sfdisk" this removes "sfdisk" and
        // "sfdisk.<anything>" but not "sfdisk2".
        if (name == tool || name.rfind(tool + ".", 0) == 0) {
            unlink((state + "/" + name).c_str());
        }
    }
}

std::vector<std::string> standin_loaded_modules(const std::string& root)
{
    std::vector<std::string> modules;
    std::istringstream text(slurp(sim_dir(root, "state") + "/modules"));
    // Each non-empty line names one module; blank lines are skipped.
    for (std::string line; std::getline(text, line);) {
        if (!line.empty()) {
            modules.push_back(line);
        }
    }
    return modules;
}

std::string standin_module_file(const std::string& module_name)
{
    return standin::module_image(module_name);
}

std::string standin_sfdisk_line(const std::string& device, unsigned long long start, unsigned long long sectors,
                                unsigned type, const std::string& type_name)
{
    return standin::sfdisk_line(device, start, sectors, type, type_name);
}
