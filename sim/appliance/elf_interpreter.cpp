/*
 * Decides whether a program file is dynamically linked by reading its ELF header and program
 * headers with pread, without loading it. elf_has_interpreter checks the magic bytes and picks the
 * 32- or 64-bit layout from the class byte, and has_interp_header then scans the program header
 * table for a PT_INTERP entry. A failed open, a short read or a layout mismatch all yield false.
 */
#include "sim/appliance/elf_interpreter.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace applsim {

namespace {

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* buffer, size_t size, off_t offset)
{
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

template <typename Ehdr, typename Phdr>
bool has_interp_header(int fd)
{
    Ehdr header;
    // A header whose program header entry size differs from this class's Phdr counts as not
    // dynamic, so the fixed-size reads below always line up with the table.
    if (!read_at(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Phdr)) {
        return false;
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr program_header;
        if (!read_at(fd, &program_header, sizeof program_header,
                     static_cast<off_t>(header.e_phoff + i * sizeof(Phdr)))) {
            return false;
        }
        if (program_header.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool elf_has_interpreter(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char ident[EI_NIDENT] = {};
    bool dynamic = false;
    if (read_at(fd, ident, sizeof ident, 0) && memcmp(ident, ELFMAG, SELFMAG) == 0) {
        // Any class byte other than ELFCLASS64 is read with the 32-bit layout.
        dynamic = ident[EI_CLASS] == ELFCLASS64 ? has_interp_header<Elf64_Ehdr, Elf64_Phdr>(fd)
                                                : has_interp_header<Elf32_Ehdr, Elf32_Phdr>(fd);
    }
    close(fd);
    return dynamic;
}

}  // namespace applsim
