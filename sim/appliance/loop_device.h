// Loop devices over image files. Every device is attached with autoclear, so
// the kernel detaches it as soon as the last holder (the run's supervisor and
// any mount on it) is gone, whatever way the run ends.
#pragma once
#include "lib/raii.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace applsim {

struct AttachedLoop {
    unique_fd fd;  // holding this keeps the device attached
    int number = -1;
    dev_t rdev = 0;
};

// Attaches `image` to a free loop device. Retries when another process takes
// the free device first.
bool loop_attach(const std::string& image, bool read_only, AttachedLoop* out, std::string* error);

struct LoopBacking {
    int number;
    std::string backing_file;  // as the kernel reports it, "(deleted)" included
};
// Every attached loop device of the machine with its backing file.
std::vector<LoopBacking> loop_list();
// The backing file of loop device `number`, empty when it is not attached.
std::string loop_backing_file(int number);
// Detaches loop device `number`; false when it is busy or already free.
bool loop_detach(int number);

}  // namespace applsim
