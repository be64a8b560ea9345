// The BIOS update: the board vendor's Linux flash tool, shipped in the
// package beside the image, writes "bios.ROM" into the BIOS. The maker's own
// boards use the Insyde tool; all others the AMI tool, which first compares
// the installed BIOS with the image and flashes only a newer image of the
// same platform family.
#pragma once

// Results of UPDTBiosUpdate.
enum : int {
    UPDT_BIOS_FLASHED = 1,  // the AMI tool wrote a new BIOS
    UPDT_BIOS_DONE = 0,     // nothing to flash, or the Insyde tool succeeded
    UPDT_BIOS_FAILED = -1,  // failure, or a flash refused on purpose
};

// Updates the BIOS from the package in the working directory (the package
// directory). A package without a BIOS image has nothing to flash: 0 at
// once, on every board, without touching tools or drivers.
int UPDTBiosUpdate();
// The Insyde path on its own: 0 when the tool succeeded, -1 otherwise. Its
// drivers are unloaded again whatever happened.
int UPDTBiosUpdateInsyde();

// The AMI tool and the driver object it loads, chosen from uname's machine
// name and kernel release. The names are files of the package.
struct AmiBiosTools {
    const char* driver;
    const char* tool;
    // The generic 64-bit driver: kernels without a driver of their own in
    // the package use the system's "amifldrv_mod.o" when it has one.
    bool system_driver_fallback;
    bool kernel_64bit;
};
AmiBiosTools UPDTAmiBiosToolsSelect(const char* machine, const char* release);

// The package's Insyde driver files to put under /lib/modules when the
// system lacks them.
struct InsydeDriverSources {
    const char* isfl;
    const char* lfdd;
    bool kernel_specific;  // false: the generic drivers, which may not fit this kernel
};
InsydeDriverSources UPDTInsydeDriverSourcesSelect(const char* release);
