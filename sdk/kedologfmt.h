// The event log file format and the pieces shared by its writer, its
// shrink and its reader.
//
// A log file is a 16-byte header followed by a circular record area that ends
// at the class's size limit M; every integer is big-endian:
//   0  "KEDO"   4  unused (zero)   8  start: oldest record   12  end: next record
// A record is a u16 total length, u16 level, u32 time, u16 source length, u16
// user length, u32 event number, four u16 argument lengths, then the source,
// user and argument bytes without terminators.  When end < start the log has
// wrapped: records run from start up to a u16 0 (the wrap marker) and go on
// from 16 up to end.
#ifndef KEDO_SDK_KEDOLOGFMT_H
#define KEDO_SDK_KEDOLOGFMT_H

#include <kedolog.h>

#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::evlog {

// The shared error codes and failure report, also for the exported
// functions outside this namespace.
using kedo::fail;
using kedo::kErrLock;
using kedo::kErrNoMemory;
using kedo::kErrOpen;
using kedo::kErrParam;
using kedo::kErrRead;
using kedo::kErrWrite;

constexpr const char* kConfPath = "/etc/kedolog.conf";
constexpr char kMagic[4] = {'K', 'E', 'D', 'O'};
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kRecordFixed = 24;
constexpr uint32_t kMarkerSize = 2;
// A length field below this where a record is expected is damage (0 is the
// wrap marker); records shorter than their fixed fields are passed over.
constexpr uint32_t kMinRecord = 2;
constexpr uint32_t kMaxRecord = 65535;

struct ClassInfo {
    int cls;
    const char* file_key;
    const char* default_path;
    const char* size_key;
    uint32_t default_size;
};

// The class's keys and defaults; nullptr for class 4 and unknown classes.
const ClassInfo* class_info(int cls);
// The class's log path: the configured file key when it is usable (an
// absolute path of at most 31 characters), else the default.
std::string log_path(const ClassInfo& info);
// The class's configured size limit, or 0 when the configuration holds no
// usable value (at most 10 digits, positive).
uint32_t configured_size(const ClassInfo& info);
// The class's log path and configured size (0: none) as the configuration
// says now, copied into the caller's *path and *size: 0, or -1 when there
// is no configuration.  The configuration stays open between calls and is
// read again only when it changed (a rewrite puts a new file in its place,
// an edit changes its size or times), so that a record costs one fstat.
// Safe from several threads at once.
int conf_lookup(const ClassInfo& info, std::string* path, uint32_t* size);
// The class's log path as log_path() gives it, through conf_lookup().
std::string current_log_path(const ClassInfo& info);
// Creates the configuration with the sizes of a new appliance when it is
// missing.  True when it exists afterwards.
bool ensure_conf();

// ------------------------------------------------------------ byte order

inline uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_u32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_u16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put_u32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// ------------------------------------------------------------ records

// One decoded record; the views point into the caller's bytes.
struct Record {
    uint16_t level = 0;
    uint32_t time = 0;
    uint32_t event = 0;
    std::string_view source;
    std::string_view user;
    std::string_view args[4];
};

// Decodes a whole record (length field included); nullopt when it is shorter
// than its fixed fields or than the lengths it announces.
std::optional<Record> parse_record(const unsigned char* p, size_t n);

// Where a walk over the records of a log ended.
struct WalkEnd {
    bool wrapped = false;
    // The old part of a wrapped log did not end at the wrap marker.
    bool old_damaged = false;
    // A length field below kMinRecord (other than the marker) was met.
    bool format_error = false;
    // The position after the last record read of the final part.
    uint64_t stop = 0;
};

// Walks the records of a log image (its whole file) from start to end,
// oldest first, through the wrap, calling fn(offset, length) for each.  A
// part ends at the wrap marker, at damage (a length below kMinRecord, a
// record that crosses its part's bound or the file's end) or at its bound.
// Pointers that point into the header yield no records.
template <typename Fn>
WalkEnd walk_log(const unsigned char* img, uint64_t size, uint64_t start, uint64_t end, Fn&& fn)
{
    WalkEnd w;
    auto part = [&](uint64_t pos, uint64_t bound, bool* marker) {
        bound = bound < size ? bound : size;
        while (pos + 2 <= bound) {
            uint32_t l = get_u16(img + pos);
            if (l == 0) {
                *marker = true;
                break;
            }
            if (l < kMinRecord) {
                w.format_error = true;
                break;
            }
            if (pos + l > bound)
                break;
            fn(pos, l);
            pos += l;
        }
        return pos;
    };
    bool marker = false;
    if (start < kHeaderSize || end < kHeaderSize) {
        // Pointers into the header: nothing can be read (the next writer
        // restarts the log).
        w.stop = end;
    } else if (end >= start) {
        w.stop = part(start, end, &marker);
    } else {
        w.wrapped = true;
        part(start, size, &marker);
        w.old_damaged = !marker;
        w.stop = part(kHeaderSize, end, &marker);
    }
    return w;
}

// ------------------------------------------------------------ file access

// Full positioned read and write; a short transfer is a failure.
bool read_at(int fd, uint64_t off, void* buf, size_t n);
bool write_at(int fd, uint64_t off, const void* buf, size_t n);
// The whole file as it is now, and its attributes in *st when given: 0, or
// the error code (0xa00, 0x200).
int read_image(int fd, std::vector<unsigned char>* img, struct stat* st = nullptr);
// fdatasync; true on success.
bool sync_data(int fd);
// When set, sees every write_at (data non-null) and sync_data (data null)
// in the order made: a test's model of what a power cut may leave on the
// disk.  Null in use.
using IoWatch = void (*)(int fd, uint64_t off, const void* data, size_t n);
extern IoWatch g_io_watch;

// A log file held open under its exclusive flock.  open() retries the open
// and the lock; once locked it checks that the file still has a name (a
// concurrent shrink replaces the file by rename) and starts again on the
// new file when not.  The destructor closes it, which releases the lock.
class LockedLog {
public:
    enum Result { kOk, kOpenFailed, kBusy };
    LockedLog() = default;
    ~LockedLog();
    LockedLog(const LockedLog&) = delete;
    LockedLog& operator=(const LockedLog&) = delete;
    // flags: O_RDONLY or O_RDWR, optionally O_CREAT (mode 0600); *created
    // (when given) is set when the file was missing and has been created.
    Result open(const std::string& path, int flags, bool* created = nullptr);
    int fd() const { return fd_; }
    // Hands the descriptor (still locked) to the caller.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The file's attributes when the lock was taken.
    const struct stat& attributes() const { return st_; }
    void close();

private:
    int fd_ = -1;
    struct stat st_ {};
};

}  // namespace kedo::evlog

#endif  // KEDO_SDK_KEDOLOGFMT_H
