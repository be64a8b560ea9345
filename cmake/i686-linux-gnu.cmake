# The 32-bit x86 build, for the older appliances whose kernels are 32-bit.
# Debian's multilib compiler (g++-multilib) builds it with -m32 against the
# i386 C and C++ libraries, static like the 64-bit build.
#
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#
# Naming a target system makes this a cross build: only the shipped programs
# are built, the simulator and the tests run on the development machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")

# The i386 libraries live beside the host's; nothing is to be found in a
# separate system root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
