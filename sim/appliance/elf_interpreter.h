#pragma once
// Whether a program file is dynamically linked: its ELF header names a
// program interpreter (the C library's loader). The shipped programs are
// static; the sanitizer build's are not.
#include <string>

namespace applsim {

bool elf_has_interpreter(const std::string& path);

}  // namespace applsim
