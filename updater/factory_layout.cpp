// The board layouts of the factory partition, and its lock-and-mount owner.
#include "boot/boot_lock.h"
#include "updater/factory_update.h"
#include "updater/version.h"

namespace {

constexpr FactoryLayout kEfiLayout = {"EFI/boot/", "VexaBootLoader.efi", "VexaBootLoader.conf", 5566};
constexpr FactoryLayout kGrubLayout = {"boot/grub/", "stage2", "grub.conf", 5599};

}  // namespace

const FactoryLayout& UPDTFactoryLayoutFor(bool maker_board)
{
    return maker_board ? kEfiLayout : kGrubLayout;
}

const FactoryLayout& UPDTFactoryLayoutGet()
{
    // Any nonzero result of the board check counts as a maker board.
    return UPDTFactoryLayoutFor(UPDTIsTavrenkBoard() != 0);
}

// A successful open is the only case in which mounted_ is true, so the destructor closes only what
// this object opened.
FactoryPartitionMount::FactoryPartitionMount() : mounted_(VEXAFactoryPartitionMount() == 0) {}

FactoryPartitionMount::~FactoryPartitionMount()
{
    // Skipping the close after a failed open keeps another program's mount in place.
    if (mounted_) {
        VEXAFactoryPartitionUmount();
    }
}
