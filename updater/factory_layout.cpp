// The board layouts of the factory partition, and its lock-and-mount owner.
#include "boot/boot_lock.h"
#include "updater/factory_update.h"
#include "updater/version.h"

namespace {

constexpr FactoryLayout kEfiLayout = {"EFI/boot/", "VexaBootLoader.efi", "VexaBootLoader.conf", 5566};
constexpr FactoryLayout kGrubLayout = {"boot/grub/", "stage2", "grub.conf", 5599};

}  // namespace

const FactoryLayout& UPDTFactoryLayoutGet()
{
    return UPDTIsTavrenkBoard() ? kEfiLayout : kGrubLayout;
}

FactoryPartitionMount::FactoryPartitionMount() : mounted_(VEXAFactoryPartitionMount() == 0) {}

FactoryPartitionMount::~FactoryPartitionMount()
{
    if (mounted_) {
        VEXAFactoryPartitionUmount();
    }
}
