// Stand-in of the platform's partition tool, as the partition query runs it:
//   sfdisk -l -uS -N<n> DISK
// prints the line of partition n in the word layout the query reads (device,
// start, end, sectors, type in hex, type name). Without -N it prints every
// partition it knows.
// Controls: "part<n>=LINE" gives partition n's line verbatim (a test may give
// a malformed one); without it partitions 1 to 3 have a default layout of a
// system disk, and other numbers are unknown (exit status 1). A configured
// output replaces everything.
#include "sim/in_appliance/standins/standin_protocol.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

struct DefaultPartition {
    unsigned long long start;
    unsigned long long sectors;
};

// System partition, swap, data: what the appliance's installer lays out.
constexpr DefaultPartition kDefaults[] = {
    {2048, 4980480},
    {4982528, 4194304},
    {9437184, 1932735104},
};

std::string device_of(const std::string& disk, int number)
{
    // Disks whose name ends in a digit (md0, nvme0n1) put "p" before the number.
    bool digit_end = !disk.empty() && isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit_end ? "p" : "") + std::to_string(number);
}

// The line of partition `number`, or empty when the partition is unknown.
std::string line_of(const standin::Call& call, const std::string& disk, int number)
{
    std::string key = "part" + std::to_string(number);
    if (call.has_extra(key)) {
        return call.extra(key);
    }
    if (number < 1 || number > static_cast<int>(std::size(kDefaults))) {
        return "";
    }
    const DefaultPartition& part = kDefaults[number - 1];
    return standin::sfdisk_line(device_of(disk, number), part.start, part.sectors, 0xfd, "Linux raid autodetect");
}

void print_line(const std::string& line)
{
    fputs(line.c_str(), stdout);
    if (line.empty() || line.back() != '\n') {
        fputc('\n', stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    standin::Call call("sfdisk", argc, argv);
    if (call.print_configured_output()) {
        return call.normal_status();
    }

    int number = 0;
    std::string disk = "/dev/sda";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-N", 0) == 0) {
            std::string value = arg.size() > 2 ? arg.substr(2) : (i + 1 < argc ? argv[++i] : "");
            number = static_cast<int>(standin::to_number(value, -1));
        } else if (!arg.empty() && arg[0] != '-') {
            disk = arg;
        }
    }

    if (number != 0) {
        std::string line = line_of(call, disk, number);
        if (line.empty()) {
            fprintf(stderr, "sfdisk: %s: partition %d: no such partition\n", disk.c_str(), number);
            return 1;
        }
        print_line(line);
        return call.normal_status();
    }
    for (int n = 1; n <= 16; ++n) {
        std::string line = line_of(call, disk, n);
        if (!line.empty()) {
            print_line(line);
        }
    }
    return call.normal_status();
}
