/*
 * Attaches image files to kernel loop devices, and later lists and detaches them. loop_attach asks
 * /dev/loop-control for a free number, then opens that device node. If /dev lacks the node, it
 * uses a temporary one made beside the image. It binds the already opened image with a single
 * LOOP_CONFIGURE call. loop_list and loop_backing_file read the bindings back from sysfs, and
 * loop_detach clears one by number.
 */
#include "sim/appliance/loop_device.h"

#include "sim/host/host_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace applsim {

namespace {

// /dev/loopN normally appears at once (devtmpfs). Where it does not, a node
// of our own beside the image reaches the same device.
unique_fd open_loop_node(int number, const std::string& spare_dir)
{
    std::string path = "/dev/loop" + std::to_string(number);
    unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    // Only a missing node is worked around; any other open failure, or an empty spare_dir, returns
    // the failed descriptor.
    if (fd || errno != ENOENT || spare_dir.empty()) {
        return fd;
    }
    std::string node = path_join(spare_dir, ".loopnode." + std::to_string(number));
    unlink(node.c_str());
    // Loop devices are block major 7 with the minor equal to their number, so this node reaches
    // the same device as /dev/loopN.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number))) != 0) {
        return unique_fd();
    }
    fd.reset(open(node.c_str(), O_RDWR | O_CLOEXEC));
    // The node is unlinked right after opening; the descriptor keeps working and nothing is left
    // beside the image.
    unlink(node.c_str());
    return fd;
}

}  // namespace

bool loop_attach(const std::string& image, bool read_only, AttachedLoop* out, std::string* error)
{
    unique_fd backing(open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!backing) {
        *error = errno_text("open " + image);
        return false;
    }
    unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        *error = errno_text("open /dev/loop-control");
        return false;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            *error = errno_text("LOOP_CTL_GET_FREE");
            return false;
        }
        unique_fd device = open_loop_node(number, parent_dir(image));
        if (!device) {
            *error = errno_text("open loop device " + std::to_string(number));
            return false;
        }
        struct loop_config config;
        memset(&config, 0, sizeof config);
        config.fd = static_cast<__u32>(backing.get());
        // With autoclear the kernel unbinds the device once its last user closes it, so releasing
        // the returned descriptor, after any mount is gone, ends the binding.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        // lo_file_name is a fixed LO_NAME_SIZE array: the path is cut to fit, and the earlier
        // memset keeps it terminated.
        strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                continue;  // another process took it between the two calls
            }
            *error = errno_text("LOOP_CONFIGURE " + image);
            return false;
        }
        struct stat st;
        fstat(device.get(), &st);
        out->fd = std::move(device);
        out->number = number;
        out->rdev = st.st_rdev;
        return true;
    }
    *error = "no free loop device after 50 attempts";
    return false;
}

std::string loop_backing_file(int number)
{
    std::string path = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
    std::optional<std::string> text = read_file(path);
    if (!text) {
        return "";
    }
    while (!text->empty() && text->back() == '\n') {
        text->pop_back();
    }
    return *text;
}

std::vector<LoopBacking> loop_list()
{
    std::vector<LoopBacking> result;
    for (const std::string& name : directory_names("/sys/block")) {
        // Skips entries that are not loop devices and the bare name "loop"; the number follows the
        // four-letter prefix.
        if (name.rfind("loop", 0) != 0 || name.size() == 4) {
            continue;
        }
        int number = atoi(name.c_str() + 4);
        std::string backing = loop_backing_file(number);
        // A device without a backing file is unbound and is left out.
        if (!backing.empty()) {
            result.push_back({number, backing});
        }
    }
    return result;
}

bool loop_detach(int number)
{
    unique_fd device = open_loop_node(number, "");
    return device && ioctl(device.get(), LOOP_CLR_FD, 0) == 0;
}

}  // namespace applsim
