/*
 * Helpers for KeyValues, an ordered list of key/value pairs, and the sample file contents and
 * profile that appliances are built from. kv_set replaces a key's value in place or appends it,
 * kv_erase removes a key, kv_get returns its first value, and kv_format writes each pair as a
 * key="value" line in list order. The sample files are filled with labelled text of a given size,
 * so that files of different origin have different contents.
 */
#include "sim/appliance_profile.h"

namespace applsim {

// The first entry with the key keeps its place and gets the new value; a new key goes at the end,
// so the list stays in the order keys were first set.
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
    // Every entry with the key goes, duplicates included.
    std::erase_if(*kv, [&](const auto& entry) { return entry.first == key; });
}

std::optional<std::string> kv_get(const KeyValues& kv, const std::string& key)
{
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

namespace {

// Recognisable, distinct file contents of a given size.
std::string filler_content(const std::string& label, size_t size)
{
    // Repeats "label:offset\n", the offset being the text's length so far, then cuts to exactly
    // `size` bytes: label "x" and size 8 give "x:0\nx:4\n".
    std::string text;
    while (text.size() < size) {
        text += label + ":" + std::to_string(text.size()) + "\n";
    }
    text.resize(size);
    return text;
}

}  // namespace

std::vector<FileSpec> sample_boot_files()
{
    return {
        {"/zImage", filler_content("installed zImage", 48 * 1024), 0644},
        {"/rd.gz", filler_content("installed rd.gz", 96 * 1024), 0644},
        {"/vendor", filler_content("installed vendor", 2 * 1024), 0644},
        {"/grub_cksum.vexa", "installed grub checksums\n", 0644},
    };
}

std::vector<FileSpec> sample_factory_files(FactoryLayout layout, const std::string& grub_version)
{
    std::vector<FileSpec> files;
    // The GRUB layout puts its loader files under /boot/grub, the other layout its EFI loader
    // under /EFI/boot; both get the same zImage and rd.gz.
    if (layout == FactoryLayout::Grub) {
        files.push_back({"/boot/grub/stage2", filler_content("factory stage2", 8 * 1024), 0644});
        files.push_back({"/boot/grub/grub.conf", "default 0\ntimeout 0\n", 0644});
    } else {
        files.push_back({"/EFI/boot/VexaBootLoader.efi", filler_content("factory efi loader", 8 * 1024), 0644});
        files.push_back({"/EFI/boot/VexaBootLoader.conf", "default 0\n", 0644});
    }
    files.push_back({"/zImage", filler_content("factory zImage", 16 * 1024), 0644});
    files.push_back({"/rd.gz", filler_content("factory rd.gz", 16 * 1024), 0644});
    // An empty grub_version leaves /GRUB_VER out altogether.
    if (!grub_version.empty()) {
        files.push_back({"/GRUB_VER", "GRUB_VERSION=\"" + grub_version + "\"\n", 0644});
    }
    return files;
}

ApplianceProfile sample_profile()
{
    ApplianceProfile profile;
    profile.boot.files = sample_boot_files();
    // The sample factory partition is in the GRUB layout with GRUB_VER "3" and 8192 KiB.
    profile.factory.files = sample_factory_files(FactoryLayout::Grub, "3");
    profile.factory.size_kib = 8192;
    return profile;
}

}  // namespace applsim
