// The scratch area of one appliance on the host: /var/tmp/applsim.<pid>.<n>.
// Its owner holds an flock on the area's lock file for as long as the area is
// in use (the run's supervisor and namespace init inherit it), so a sweep can
// tell the area of a crashed run from a live one.
#pragma once
#include "lib/raii.h"

#include <string>

namespace applsim {

inline constexpr const char* kScratchParent = "/var/tmp";
inline constexpr const char* kScratchPrefix = "applsim.";
inline constexpr const char* kScratchLockName = ".lock";

class ScratchArea {
public:
    ScratchArea() = default;
    ~ScratchArea();
    ScratchArea(const ScratchArea&) = delete;
    ScratchArea& operator=(const ScratchArea&) = delete;

    bool create(std::string* error);
    const std::string& path() const { return path_; }
    // Leaves the directory behind when the owner goes (for looking into a
    // failed run); the next sweep removes it.
    void keep(bool on) { keep_ = on; }

private:
    std::string path_;
    unique_fd lock_;
    bool keep_ = false;
};

}  // namespace applsim
