// Names the BIOS update works with, and the small steps both vendors' paths
// share. Bare names are files of the package directory, the working
// directory of the BIOS update.
#pragma once

#define BIOS_IMAGE "bios.ROM"
// The image for boards whose installed BIOS is of the 1xx family.
#define BIOS_IMAGE_1XX "bios100.ROM"

#define BIOS_MEM_NODE "/dev/mem"
#define BIOS_ISFL_NODE "/dev/isfl"

// AMI: the tools, the driver names, and the files of the version queries.
#define AMI_TOOL_64 "afulnx_26_64"
#define AMI_TOOL_32 "afulnx_26_32"
#define AMI_DRIVER_LOADED "amifldrv_mod.o"  // the name the tool loads its driver under
#define AMI_DRIVER_GENERIC_64 "amifldrv_mod64.o"
#define AMI_SYSTEM_DRIVER "/lib/modules/amifldrv_mod.o"
#define AMI_OLD_VERSION_FILE "old_bios_ver"
#define AMI_NEW_VERSION_FILE "new_bios_ver"

// Insyde: the tool, its platform file and its two drivers, which are loaded
// from the system's module directory.
#define INSYDE_TOOL "H2OFFT-Lx64"
#define INSYDE_PLATFORM_FILE "platform.ini"
#define INSYDE_ISFL_DRIVER "/lib/modules/isfl_drv_x64.ko"
#define INSYDE_LFDD_DRIVER "/lib/modules/lfdd_drv.ko"
#define INSYDE_ISFL_MODULE "isfl_drv"
#define INSYDE_LFDD_MODULE "lfdd_drv"
#define INSMOD_PATH "/sbin/insmod"
#define RMMOD_PATH "/sbin/rmmod"

#define GET_KEY_VALUE_PATH "/bin/get_key_value"

// True when `path` names something (a dangling link names nothing).
bool bios_file_exists(const char* path);

// Creates the character device `path` (major, minor) with mode 0640 for the
// flash tools. True when it was made or was there already; false with errno
// set otherwise.
bool bios_char_node_create(const char* path, unsigned major, unsigned minor);

// Command lines of the flash tools and their queries.
using BiosCommandLine = char[4096];
// Formats `line`; false when the text does not fit. Such a line is never
// run: cut short, it would run another command.
bool bios_command_format(BiosCommandLine& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
