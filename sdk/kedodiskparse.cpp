// Decoders of the internal-disk and SMART code.
#include "kedodiskparse.h"

#include <climits>

namespace kedo::disk {

bool standby_value(int minutes, int* value)
{
    int v = -1;
    if (minutes >= 0 && minutes <= 20)
        v = minutes * 12;  // units of 5 s
    else if (minutes == 21)
        v = 0xFC;
    else if (minutes >= 30 && minutes <= 330 && minutes % 30 == 0)
        v = 240 + minutes / 30;
    else if (minutes == 480)
        v = 0xFD;
    if (v < 0)
        return false;
    *value = v;
    return true;
}

namespace {

bool decimal(std::string_view field, int* out)
{
    if (field.empty())
        return false;
    long long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool parse_partition_line(std::string_view line, PartitionLine* out)
{
    std::string_view fields[4];
    int n = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n'))
            ++i;
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
            ++i;
        if (n < 4)
            fields[n] = line.substr(start, i - start);
        ++n;
    }
    if (n < 2)
        return false;
    PartitionLine p;
    if (!decimal(fields[0], &p.major) || !decimal(fields[1], &p.minor))
        return false;
    p.fields = n;
    if (n >= 4)
        p.name = std::string(fields[3]);
    *out = p;
    return true;
}

bool is_ide_whole_disk(int major, int minor)
{
    switch (major) {
    case 3: case 22: case 33: case 34: case 56: case 57: case 88: case 89: case 90: case 91:
        return minor == 0 || minor == 64;
    default:
        return false;
    }
}

namespace {

bool scsi_major(int major) { return major == 8 || (major >= 65 && major <= 71); }

bool ide_major(int major)
{
    return is_ide_whole_disk(major, 0);
}

}  // namespace

bool is_scsi_whole_disk(int major, int minor) { return scsi_major(major) && (minor & 0xF) == 0; }

bool is_disk_major(int major) { return ide_major(major) || scsi_major(major); }

int device_number(int major, int minor)
{
    unsigned v = (static_cast<unsigned>(major) << 8) | (static_cast<unsigned>(minor) & 0xFF) |
                 ((static_cast<unsigned>(minor) >> 8) << 20);
    return static_cast<int>(v);
}

int smart_temperature(const unsigned char* block)
{
    constexpr size_t kFirst = 2, kEntry = 12, kCount = 30, kRaw = 5;
    constexpr unsigned char kTemperatureId = 194;
    for (size_t i = 0; i < kCount; ++i) {
        const unsigned char* a = block + kFirst + i * kEntry;
        if (a[0] == kTemperatureId)
            return a[kRaw] | a[kRaw + 1] << 8;
    }
    return -1;
}

bool identify_write_cache(const unsigned char* block)
{
    // Word 85 arrives low byte first; bit 5 lies in that byte.
    return (block[85 * 2] & 0x20) != 0;
}

}  // namespace kedo::disk
