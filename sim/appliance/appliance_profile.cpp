/*
 * Helpers for building appliance descriptions: ordered key/value lists edited in place and
 * rendered as quoted lines, deterministic filler contents, and sample partitions and disks
 * combined into a default profile. sample_profile builds the boot and factory partitions first,
 * then renders the system partition's version files from the profile's key values as they stand at
 * that moment.
 */
#include "sim/appliance/appliance_profile.h"

namespace applsim {

// Replaces the value of the first entry with this key in place, keeping its position; a new key is
// appended, so formatted output keeps insertion order.
void kv_set(KeyValues* kv, const std::string& key, const std::string& value)
{
    for (auto& entry : *kv) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    kv->emplace_back(key, value);
}

void kv_erase(KeyValues* kv, const std::string& key)
{
    // Removes every entry with this key, not only the first; a missing key leaves the list
    // unchanged.
    std::erase_if(*kv, [&](const auto& entry) { return entry.first == key; });
}

std::optional<std::string> kv_get(const KeyValues& kv, const std::string& key)
{
    // Returns the first match only, or nullopt when no entry has the key.
    for (const auto& entry : kv) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}

std::string kv_format(const KeyValues& kv)
{
    std::string text;
    for (const auto& [key, value] : kv) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

std::string filler_content(const std::string& label, size_t size)
{
    std::string text;
    // Each line names the byte offset it starts at, so contents differ by position: for label "x"
    // and size 10 the lines "x:0", "x:4" and "x:8" make 12 bytes, which the resize cuts to 10;
    // size 0 gives an empty string.
    while (text.size() < size) {
        text += label + ":" + std::to_string(text.size()) + "\n";
    }
    text.resize(size);
    return text;
}

PartitionSpec sample_boot_partition()
{
    PartitionSpec boot;
    boot.files = {
        {"/zImage", filler_content("installed zImage", 48 * 1024), 0644},
        {"/rd.gz", filler_content("installed rd.gz", 96 * 1024), 0644},
        {"/vendor", filler_content("installed vendor", 2 * 1024), 0644},
        {"/grub_cksum.vexa", "installed grub checksums\n", 0644},
    };
    boot.checksum_dirs = {"/"};
    return boot;
}

PartitionSpec sample_factory_partition(FactoryLayout layout, const std::string& grub_version)
{
    PartitionSpec factory;
    factory.size_kib = 8192;
    std::string loader_dir = layout == FactoryLayout::Grub ? "/boot/grub" : "/EFI/boot";
    if (layout == FactoryLayout::Grub) {
        factory.files.push_back({"/boot/grub/stage2", filler_content("factory stage2", 8 * 1024), 0644});
        factory.files.push_back({"/boot/grub/grub.conf", "default 0\ntimeout 0\n", 0644});
    } else {
        factory.files.push_back(
            {"/EFI/boot/VexaBootLoader.efi", filler_content("factory efi loader", 8 * 1024), 0644});
        factory.files.push_back({"/EFI/boot/VexaBootLoader.conf", "default 0\n", 0644});
    }
    factory.files.push_back({"/zImage", filler_content("factory zImage", 16 * 1024), 0644});
    factory.files.push_back({"/rd.gz", filler_content("factory rd.gz", 16 * 1024), 0644});
    if (!grub_version.empty()) {
        factory.files.push_back({"/GRUB_VER", "GRUB_VERSION=\"" + grub_version + "\"\n", 0644});
    }
    // The loader directory gets its own checksum list beside the root's, whichever layout was
    // chosen.
    factory.checksum_dirs = {"/", loader_dir};
    return factory;
}

DiskSpec sample_system_partition(const ApplianceProfile& profile, uint64_t size_kib)
{
    DiskSpec disk;
    disk.device = "/dev/md0";
    disk.size_kib = size_kib;
    disk.files = {
        {"/etc.defaults/VERSION", kv_format(profile.system_version), 0644},
        {"/etc.defaults/vexainfo.conf", kv_format(profile.vexainfo), 0644},
    };
    return disk;
}

ApplianceProfile sample_profile()
{
    ApplianceProfile profile;
    profile.boot = sample_boot_partition();
    profile.factory = sample_factory_partition(FactoryLayout::Grub, "1");
    // The version files are rendered from the profile's values at this point, so later edits to
    // system_version or vexainfo do not reach this disk's files.
    profile.disks.push_back(sample_system_partition(profile));
    return profile;
}

}  // namespace applsim
