// Starting a 32-bit x86 program inside a simulated appliance.
//
// Such a program stands for the updater of an older appliance, whose kernel
// is 32-bit: it starts with the 32-bit personality, so that uname's machine
// reads "i686" there, for it and for the tools it runs.
//
// A 64-bit kernel built without 32-bit support, or booted with it off (the
// kernels of our virtual machines turn it off), refuses such a program with
// ENOEXEC. The appliance then runs it under QEMU's user-mode emulator, taken
// from the host's /usr, which every appliance sees through its overlay. The
// program is still the 32-bit program: its own instructions, its own C
// library, 32-bit types and system call structures; only the translation
// into the kernel's calls is the emulator's instead of the kernel's. The
// emulator answers uname with "i686" by itself.
//
// Header-only: the simulator's process starter and the launcher that stands
// in for a 32-bit program (i386_launcher.cpp) share it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace applsim {

inline constexpr const char* kI386Emulators[] = {"/usr/bin/qemu-i386-static", "/usr/bin/qemu-i386"};
// Links to the emulator, one per program name: the kernel names a process
// after the file it executes, so an emulated "updater" is still "updater" to
// whoever looks for it by name (the companion, ps).
inline constexpr const char* kI386LinkDir = "/.sim/i386";
// Where a 32-bit program installed by the simulator really lives; the
// launcher takes its place.
inline constexpr const char* kI386ProgramDir = "/.sim/i386-programs";

// Whether `path` is a 32-bit x86 ELF program.
inline bool is_i386_elf(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char header[20] = {};
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    const bool elf = n == static_cast<ssize_t>(sizeof header) && header[0] == 0x7f && header[1] == 'E' &&
                     header[2] == 'L' && header[3] == 'F';
    const unsigned machine = header[18] | (header[19] << 8);  // e_machine, little-endian
    return elf && header[4] == 1 /* ELFCLASS32 */ && machine == 3 /* EM_386 */;
}

inline const char* i386_emulator()
{
    for (const char* candidate : kI386Emulators) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

inline std::string i386_base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// execve; a 32-bit x86 program (`i386`: is_i386_elf, asked while a
// descriptor could still be opened) starts with the 32-bit personality, and
// when the kernel refuses it, under the emulator. Returns only when the
// program could not be started, with errno set.
inline void exec_program(const char* path, char* const argv[], char* const envp[], bool i386)
{
    if (i386 && personality(PER_LINUX32) < 0) {
        return;
    }
    execve(path, argv, envp);
    const int refused = errno;
    const char* emulator = i386 && refused == ENOEXEC ? i386_emulator() : nullptr;
    if (emulator == nullptr) {
        errno = refused;
        return;
    }
    const std::string link = std::string(kI386LinkDir) + "/" + i386_base_name(path);
    mkdir(kI386LinkDir, 0755);
    if (symlink(emulator, link.c_str()) != 0 && errno != EEXIST) {
        return;
    }
    // The emulator's "-0" hands the program the argv[0] it was started with.
    std::vector<char*> args = {const_cast<char*>(link.c_str()), const_cast<char*>("-0"),
                               argv[0] != nullptr ? argv[0] : const_cast<char*>(path), const_cast<char*>(path)};
    for (size_t i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execve(link.c_str(), args.data(), envp);
}

inline void exec_program(const char* path, char* const argv[], char* const envp[])
{
    exec_program(path, argv, envp, is_i386_elf(path));
}

}  // namespace applsim
