// The kernel's mount table (/proc/mounts) as the storage modules read it:
// entries split like getmntent(3) does, volume mount points recognised one
// way for every module.
#ifndef KEDOMOUNTS_H
#define KEDOMOUNTS_H

#include <string>
#include <string_view>
#include <vector>

namespace kedo {

struct MountEntry {
    std::string device;
    std::string dir;
    std::string type;
    std::string options;
};

// One line's fields as they stand in the table (escapes not decoded yet).
struct RawMount {
    std::string_view device, dir, type, options;
};
// Splits one line without copying: false for empty and comment lines.
bool split_mount_line(std::string_view line, RawMount* raw);
// Decodes the escapes \040 \011 \012 \134 of a field as getmntent does.
std::string decode_mount_field(std::string_view field);
// Reads a mount table a block at a time, one entry per call of next();
// the fields stay valid until the following call.
class MountReader {
public:
    explicit MountReader(const char* path);
    ~MountReader();
    MountReader(const MountReader&) = delete;
    MountReader& operator=(const MountReader&) = delete;
    bool opened() const { return fd_ >= 0; }
    // False at the end of the table or on a read error (failed() tells).
    bool next(RawMount* raw);
    bool failed() const { return failed_; }

private:
    int fd_ = -1;
    bool failed_ = false;
    bool eof_ = false;
    std::string buf_;
    size_t pos_ = 0;
};
// Calls visit(const RawMount&) for each entry until it returns false; false
// with errno when the table cannot be opened or read.
template <class Visit>
bool walk_mounts(const char* path, Visit visit);

// Splits one line into its fields: blanks and tabs separate them, empty
// fields are skipped, and the escapes \040 \011 \012 \134 of a field are
// decoded as getmntent does.  Empty and comment lines give false; missing
// type and options are left empty.
bool parse_mount_line(std::string_view line, MountEntry* entry);
// Reads every entry of a mount table (default /proc/mounts); false with
// errno when it cannot be opened or read.
bool read_mounts(std::vector<MountEntry>* entries, const char* path = "/proc/mounts");
// True when one comma-separated option is exactly `option`.
bool has_option(std::string_view options, std::string_view option);
// The volume number of a data volume mount point: "/volume" and one digit,
// alone or followed by '/' (/volume1 and /volume1/sub give 1); -1 for any
// other path (/volumeUSB1, /volume1x, /mnt/volume1).
int volume_of_mount_point(std::string_view dir);
// The first entry of a data volume's mount point in a mount table: 1 with
// *entry set (fields decoded), 0 when the volume is not mounted, -1 with
// errno when the table cannot be opened or read.
int find_volume_mount(int vol, MountEntry* entry, const char* path = "/proc/mounts");
// 1 when a mount's options let it be written, 0 when not: a first option of
// exactly "ro" makes it read-only.
int mount_writeable(std::string_view options);

template <class Visit>
bool walk_mounts(const char* path, Visit visit)
{
    MountReader reader(path);
    if (!reader.opened())
        return false;
    RawMount raw;
    while (reader.next(&raw))
        if (!visit(static_cast<const RawMount&>(raw)))
            return true;
    return !reader.failed();
}

}  // namespace kedo

#endif  // KEDOMOUNTS_H
