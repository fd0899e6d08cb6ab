// Feeds arbitrary text to the storage parsers: mount table lines (and the
// whole table through the mounted-volume list), /proc/mdstat resync lines,
// the sysfs level and member-count readers, the sfdisk listing, done/total
// progress lines and percentages, the IDENTIFY model decoder and the volume
// number of a path.  The first byte picks the parser, the rest is its input.
#include "../raid/kedoraidparse.h"
#include "kedomounts.h"
#include "kedoseam.h"
#include "kedovol.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
    case 0: {
        kedo::MountEntry e;
        if (kedo::parse_mount_line(text, &e)) {
            kedo::volume_of_mount_point(e.dir);
            kedo::has_option(e.options, "ro");
        }
        break;
    }
    case 1:
        for (int i = 0; i < 6; ++i) {
            kedo::raid::mdstat_sync(text, i);
            kedo::raid::mdstat_mentions(text, i);
        }
        break;
    case 2:
        kedo::raid::sysfs_level(text);
        kedo::raid::sysfs_count(text);
        break;
    case 3:
        kedo::raid::sfdisk_entry(text);
        break;
    case 4: {
        long done, total;
        if (kedo::raid::last_done_total(text, &done, &total))
            kedo::raid::done_total_percent(done, total);
        float pct;
        kedo::raid::parse_percent(text, &pct);
        break;
    }
    case 5: {
        std::string block = text;
        block.resize(512, '\0');
        kedo::raid::identify_model(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        break;
    }
    case 6:
        KEDOVolIdGetByPath(text.c_str());
        break;
    case 7: {
        kedo::reload_root();
        const std::string& root = kedo::root();
        if (root.empty())
            break;
        std::error_code ec;
        std::filesystem::create_directories(root + "/proc", ec);
        std::ofstream(root + "/proc/mounts", std::ios::binary | std::ios::trunc) << text;
        KEDOMountVolInfoFree(KEDOMountVolInfoGet(data[0] & 8));
        std::filesystem::remove(root + "/.trace/syslog", ec);
        break;
    }
    }
    return 0;
}
