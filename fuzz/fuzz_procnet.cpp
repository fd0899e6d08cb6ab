// Feeds arbitrary text to the readers of /proc/net/dev (the interface name
// list) and of the domain controller's address file.  The first byte picks
// the file, the rest is its content.
#include "kedoseam.h"
#include "kedosys.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Drops the interface names cached from the previous input.
    kedo::reload_root();
    const std::string& root = kedo::root();
    if (root.empty())
        return 0;
    std::error_code ec;
    std::filesystem::remove(root + "/.trace/syslog", ec);
    std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        std::filesystem::create_directories(root + "/usr/kedo/etc/private", ec);
        std::ofstream(root + "/usr/kedo/etc/private/pdc_ip", std::ios::binary | std::ios::trunc) << content;
        char ip[16];
        KLIBGetPdcIp(ip);
    } else {
        std::filesystem::create_directories(root + "/proc/net", ec);
        std::ofstream(root + "/proc/net/dev", std::ios::binary | std::ios::trunc) << content;
        KLIBNETIF recs[4];
        KLIBNetEnumIf(recs, 4);
        KLIBNetEnumIf(nullptr, 1000);
    }
    return 0;
}
