// What the internal-disk and SMART code decodes: the standby rule, the
// lines of /proc/partitions and the whole-disk rule, device numbers, the
// SMART values block and the IDENTIFY write-cache bit.
#ifndef KEDODISKPARSE_H
#define KEDODISKPARSE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kedo::disk {

// The set-idle count of a standby time in minutes; false when the time is
// refused.  The settings import checks stored times with it too.
bool standby_value(int minutes, int* value);

// One line of /proc/partitions split at blanks and tabs.
struct PartitionLine {
    int major = 0;
    int minor = 0;
    int fields = 0;    // fields on the line
    std::string name;  // fourth field, empty when missing
};
// False for lines with fewer than two fields or whose first two are not
// decimal numbers (the header line).
bool parse_partition_line(std::string_view line, PartitionLine* out);

bool is_ide_whole_disk(int major, int minor);
bool is_scsi_whole_disk(int major, int minor);
// A major of the IDE or SCSI disk drivers.
bool is_disk_major(int major);
int device_number(int major, int minor);

inline constexpr size_t kSmartBlock = 512;
inline constexpr size_t kIdentifyBlock = 512;
// The temperature of a SMART values block as the drive sends it: the low
// 16 bits of the raw value of the first attribute 194; -1 when none.
int smart_temperature(const unsigned char* block);
// Word 85 bit 5 of an IDENTIFY block as the drive sends it.
bool identify_write_cache(const unsigned char* block);

}  // namespace kedo::disk

#endif  // KEDODISKPARSE_H
