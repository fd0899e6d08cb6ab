// Feeds arbitrary bytes to the decoders of the USB and eSATA disk code: the
// kernel's USB device list, the vendor and product name map, the "used"
// list (read and written back), USB paths, the sfdisk listing, sector 0 and
// the super blocks, /proc/mdstat members and the /tmp/usbinfoall values.
// The first byte picks the decoder, the rest is its input.
#include "../sdk/kedousbparse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const unsigned arg = data[1];
    switch (data[0] % 7) {
    case 0: {
        kedo::usb::ProcFields f;
        for (const auto& line : split_lines(text))
            kedo::usb::proc_line(line, &f);
        break;
    }
    case 1: {
        kedo::usb::NameMap map;
        map.assign(text);
        std::string v = "v", p = "p";
        map.lookup(static_cast<long>(arg * 257), static_cast<long>(arg), &v, &p);
        map.lookup(-1, 0x7fffffffL, &v, &p);
        // Several devices in one pass, two of them with one vendor: each
        // finds what a lookup of its own finds.
        std::vector<kedo::usb::NameQuery> queries(3);
        queries[0].vendor = queries[1].vendor = static_cast<long>(arg * 257);
        queries[1].product = static_cast<long>(arg) + 1;
        queries[2].vendor = static_cast<long>(arg);
        kedo::usb::NameScan scan(&queries);
        for (const auto& line : split_lines(text))
            if (!scan.feed(line))
                break;
        for (const auto& q : queries) {
            std::string qv, qp;
            map.lookup(q.vendor, q.product, &qv, &qp);
            if (qv != q.vendor_name || qp != q.product_name)
                __builtin_trap();
        }
        break;
    }
    case 2: {
        // Written back, the list holds each number once and reads the same.
        int num = static_cast<int>(arg % 17);
        std::string added = kedo::usb::used_modify(text, num, false);
        std::string removed = kedo::usb::used_modify(added, num, true);
        bool a[16], b[16];
        kedo::usb::used_marks(added, a, nullptr);
        kedo::usb::used_marks(removed, b, nullptr);
        if (num >= 1 && num <= 15 && (!a[num] || b[num]))
            __builtin_trap();
        std::set<std::string> seen;
        size_t pos = 0;
        while (pos < added.size()) {
            size_t end = added.find(',', pos);
            if (end == std::string::npos)
                end = added.size();
            if (!seen.insert(added.substr(pos, end - pos)).second)
                __builtin_trap();
            pos = end + 1;
        }
        break;
    }
    case 3: {
        int bus = 0, dev = 0;
        kedo::usb::usb_path_numbers(text, &bus, &dev);
        std::string path, guid;
        kedo::usb::usbinfo_split(text, &path, &guid);
        kedo::usb::disk_of(text);
        break;
    }
    case 4: {
        kedo::usb::PartitionEntry e;
        kedo::usb::sfdisk_entry(text, &e);
        break;
    }
    case 5: {
        std::vector<unsigned char> sector(512, 0);
        std::memcpy(sector.data(), text.data(), text.size() < 512 ? text.size() : 512);
        kedo::usb::sector_whole_fat(sector.data());
        kedo::usb::sector_reiserfs(sector.data());
        kedo::usb::sector_extfs(sector.data());
        break;
    }
    case 6:
        kedo::usb::mdstat_member_disks(text);
        break;
    }
    return 0;
}
