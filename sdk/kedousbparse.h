// What the USB device code decodes: the lines of the kernel's USB device
// list, the vendor and product name map, the "used" list of share numbers
// and the USB path of a table row.
#ifndef KEDOUSBPARSE_H
#define KEDOUSBPARSE_H

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kedo::usb {

// Values gathered from the lines of /proc/bus/usb/devices.
struct ProcFields {
    long bus = 0, level = 0, port = 0, devnum = 0, speed = 0;
    long cls = 0, sub = 0;
    long vendor = 0, product = 0;
    std::string driver, manufacturer, name;
    // The string the last S: line set: 1 manufacturer, 2 product, 0 none.
    int last_string = 0;
};

enum class Line { Other, Topology, Product, Interface, String, Bad };

// Takes one line's values into *f: a T: line its bus, level, port, device
// number and speed, a P: line the vendor and product ids, an I: line the
// class, subclass and driver, an S: line the manufacturer or product
// string.  Keys a line lacks leave their values alone.  Bad: an S: line
// that cannot be split.
Line proc_line(std::string_view line, ProcFields* f);

// Names from the vendor and product name map (the layout of the public USB
// ID list), for several devices in one pass over its lines: a vendor's
// first line whose four characters equal "%04lx" of its id (case ignored)
// gives its name; the tab-led lines after it, up to the next line without
// a tab, are searched for "\t%04lx" of the product.
struct NameQuery {
    long vendor = 0, product = 0;
    std::string vendor_name, product_name;
    bool vendor_found = false, product_found = false;
};
class NameScan {
public:
    explicit NameScan(std::vector<NameQuery>* queries);
    // One line of the map, without its newline; false once nothing more can
    // be found.
    bool feed(std::string_view line);

private:
    struct VendorLess {
        const std::vector<NameQuery>* queries;
        bool operator()(size_t a, long vendor) const { return (*queries)[a].vendor < vendor; }
        bool operator()(long vendor, size_t a) const { return vendor < (*queries)[a].vendor; }
    };
    // The queries of a vendor, as a range of indexes.
    std::pair<const size_t*, const size_t*> of_vendor(long vendor) const;

    std::vector<NameQuery>* queries_;
    std::vector<std::string> product_keys_;
    std::vector<size_t> by_vendor_;  // query indexes ordered by vendor
    long current_ = -1;   // the vendor whose product lines follow, -1 none
    size_t current_from_ = 0, current_to_ = 0;  // its queries in by_vendor_
    size_t open_ = 0;     // queries whose vendor section has not ended
};
// Scans the map's text line by line into the queries, up to the line
// after which nothing more can be found.
void scan_names(std::string_view map, std::vector<NameQuery>* queries);
// The same over the map file, read line by line only as far as needed:
// false (errno set) when it cannot be read.
bool scan_name_map(const char* path, std::vector<NameQuery>* queries);
// The block reader under it: read(buf, size) reads as read(2) does (-1
// with errno EINTR is tried again), asked for `block_size` bytes at most
// (1 to 65536) each time.  False when a read fails.
bool scan_name_stream(const std::function<long(char*, size_t)>& read, size_t block_size,
                      std::vector<NameQuery>* queries);

// The same over a map held in memory.
class NameMap {
public:
    // False (errno set) when the file cannot be read.
    bool load(const char* path);
    void assign(std::string text);
    // Each name changes only when its line is found.
    void lookup(long vendor, long product, std::string* vendor_name, std::string* product_name) const;

private:
    std::string text_;
};

// The "used" value with the number added (remove false) or removed, in the
// string hash's slot order without duplicates.  Items are kept as they
// stand; an empty result is an empty value.
std::string used_modify(std::string_view used, int num, bool remove);
// Marks the numbers 1..15 of the "used" value in marks[1..15]; items that
// are no such number go to *bad (when given).
void used_marks(std::string_view used, bool marks[16], std::vector<std::string>* bad);

// Bus and device number of a USB path ".../bus/dev" (both decimal): false
// when the text has not two slashes or the numbers do not read.
bool usb_path_numbers(std::string_view path, int* bus, int* devnum);

// 1 when a 512-byte sector 0 holds a FAT file system in place of a
// partition table: the 0x55 0xAA signature, a first partition type that is
// no FAT or NTFS type, and a FAT16 or FAT32 boot sector.
bool sector_whole_fat(const unsigned char* sector);
// The reiserfs super block text at byte 52 of its sector ("KeDoRs2Fs" or
// the stock "ReIsEr2Fs"), the ext2/ext3 magic at bytes 56 and 57.
bool sector_reiserfs(const unsigned char* sector);
bool sector_extfs(const unsigned char* sector);

// One partition line of sfdisk's listing (at most 63 characters read):
// fields 2 to 4 are start, size (decimal) and type (hex); false for fewer
// than five fields.
struct PartitionEntry {
    long long start = 0, size = 0;
    int type = 0;
};
bool sfdisk_entry(std::string_view line, PartitionEntry* out);

// The disks that /proc/mdstat names as members ("sda3[0]" gives sda).
std::vector<std::string> mdstat_member_disks(std::string_view mdstat);
// The disk of a device name: "sdb1" gives "sdb", "hdc3" "hdc".
std::string disk_of(std::string_view dev);

// One /tmp/usbinfoall value of a disk, "<USB path>,<GUID>".
bool usbinfo_split(std::string_view value, std::string* path, std::string* guid);

}  // namespace kedo::usb

#endif  // KEDOUSBPARSE_H
