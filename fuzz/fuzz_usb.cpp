// Feeds arbitrary bytes to the decoders of the USB and eSATA disk code: the
// kernel's USB device list, the vendor and product name map (whole and in
// blocks), the "used" list (read and written back), USB paths, the sfdisk
// listing, sector 0 and the super blocks, /proc/mdstat members and the
// /tmp/usbinfoall values.
// The first byte picks the decoder, the rest is its input.
#include "../sdk/kedousbparse.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

bool hex4(const std::string& s, size_t at)
{
    if (s.size() < at + 4)
        return false;
    for (size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// A query for each vendor line of the map with the product of the first
// tab line after it (at most 16).
std::vector<kedo::usb::NameQuery> ids_of(const std::string& map)
{
    std::vector<kedo::usb::NameQuery> out;
    long vendor = -1;
    for (const auto& line : split_lines(map)) {
        if (out.size() == 16)
            break;
        if (hex4(line, 0)) {
            vendor = std::strtol(line.substr(0, 4).c_str(), nullptr, 16);
            out.emplace_back();
            out.back().vendor = vendor;
        } else if (vendor >= 0 && hex4(line, 1) && line[0] == '\t') {
            out.back().product = std::strtol(line.substr(1, 4).c_str(), nullptr, 16);
            vendor = -1;
        }
    }
    return out;
}

// The block reader, `block` bytes a read, against the scan of the whole
// text, and that against a lookup of each query alone.
void same_by_blocks(const std::string& map, std::vector<kedo::usb::NameQuery> queries, size_t block)
{
    std::vector<kedo::usb::NameQuery> whole = queries;
    kedo::usb::scan_names(map, &whole);
    kedo::usb::NameMap alone;
    alone.assign(map);
    for (const auto& q : whole) {
        std::string v, p;
        alone.lookup(q.vendor, q.product, &v, &p);
        if (v != q.vendor_name || p != q.product_name)
            __builtin_trap();
    }
    size_t at = 0;
    kedo::usb::scan_name_stream(
        [&](char* buf, size_t n) {
            n = std::min(n, map.size() - at);
            std::memcpy(buf, map.data() + at, n);
            at += n;
            return static_cast<long>(n);
        },
        block, &queries);
    for (size_t i = 0; i < whole.size(); ++i)
        if (whole[i].vendor_found != queries[i].vendor_found || whole[i].product_found != queries[i].product_found ||
            whole[i].vendor_name != queries[i].vendor_name || whole[i].product_name != queries[i].product_name)
            __builtin_trap();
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
        // A value reads as strtol reads its token (up to a separator or a
        // NUL): leading zeros, signs, overflow and long digit runs alike.
        const std::string tok = text.substr(0, text.find_first_of(std::string(" \t\n()=\0", 7)));
        if (!tok.empty()) {
            kedo::usb::ProcFields g;
            kedo::usb::proc_line("T: Bus=" + tok, &g);
            kedo::usb::proc_line("P: Vendor=" + tok, &g);
            if (g.bus != std::strtol(tok.c_str(), nullptr, 10) || g.vendor != std::strtol(tok.c_str(), nullptr, 16))
                __builtin_trap();
        }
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
        // The map read in small blocks (lines cut at any place, longer than
        // a block, the last one without its newline) finds what its whole
        // text gives: for the queries above, and over the text spelt in the
        // map's own characters for the ids that text holds, so that lines of
        // sought vendors and products are cut too.
        auto fresh = [&] {
            std::vector<kedo::usb::NameQuery> q(queries.size());
            for (size_t i = 0; i < q.size(); ++i)
                q[i].vendor = queries[i].vendor, q[i].product = queries[i].product;
            return q;
        };
        const size_t block = arg % 64 + 1;
        same_by_blocks(text, fresh(), block);
        static const char kMapChars[] = "0123456789abcdefABCDEF\t\t\n\n\r x";
        std::string spelt;
        for (char c : text)
            spelt += kMapChars[static_cast<unsigned char>(c) % (sizeof kMapChars - 1)];
        same_by_blocks(spelt, ids_of(spelt), block);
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
