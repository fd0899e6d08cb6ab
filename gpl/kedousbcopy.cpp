// The USB backup program's file copy: plain files go through cp, AppleDouble
// files (the Macintosh metadata files "._name") are converted on the way
// from the five-entry (version 1) or thirteen-entry (version 2) layout into
// the two-entry layout, or kept in the five-entry layout.  The entries are
// found by id in the source's entry table and checked against the file's
// size before the destination is touched; the data is copied in pieces, and
// the cancel flag, which the backup program sets from a signal handler, is
// looked at before each piece.
#include "kedousbcopy.h"

#include "kedousbcopyint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
volatile sig_atomic_t blUSBBkpCopyCancel = 0;
}

namespace {

// Results of the copy.
constexpr int kDone = 0;
constexpr int kBad = -1;          // arguments, a failed cp, an unknown layout
constexpr int kNotOpened = -2;    // a file could not be opened
constexpr int kIoError = -5;      // a read or write error, a short source
constexpr int kNoSpace = -9;      // ENOSPC
constexpr int kCancelled = -12;   // the cancel flag was set
constexpr int kEio = -13;         // EIO
constexpr int kModeFailed = -14;  // the final chmod
constexpr int kFinderLength = -30;
constexpr int kIconName = -32;
constexpr int kBadCharacter = -33;

constexpr uint32_t kVersion1 = 0x00010000;
constexpr uint32_t kVersion2 = 0x00020000;
constexpr size_t kHeaderSize = 26;  // magic, version, 16 filler bytes, entry count
constexpr size_t kEntrySize = 12;   // id, offset, length
constexpr uint16_t kFiveEntries = 5;
constexpr uint16_t kTwoEntries = 2;
constexpr uint16_t kThirteenEntries = 13;
constexpr uint32_t kIdResourceFork = 2;
constexpr uint32_t kIdName = 3;
constexpr uint32_t kIdComment = 4;
constexpr uint32_t kIdFileInfo = 7;
constexpr uint32_t kIdFinderInfo = 9;
constexpr uint32_t kFinderSize = 32;
constexpr size_t kPiece = 16384;
// Where the five-entry layout keeps its parts.
constexpr uint32_t kFiveName = 86, kFiveComment = 341, kFiveFileInfo = 541, kFiveFinder = 557, kFiveResource = 589;
// And the two-entry layout.
constexpr uint32_t kTwoFinder = 50, kTwoResource = 82;

kedo::usbcopy::IoHook g_hook;

bool cancelled() { return blUSBBkpCopyCancel != 0; }

uint32_t be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(std::vector<unsigned char>* out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<unsigned char>(v >> shift));
}
void put16(std::vector<unsigned char>* out, uint16_t v)
{
    out->push_back(static_cast<unsigned char>(v >> 8));
    out->push_back(static_cast<unsigned char>(v));
}

int read_result(int err) { return err == EIO ? kEio : kIoError; }
int write_result(int err) { return err == EIO ? kEio : err == ENOSPC ? kNoSpace : kIoError; }

// Reads exactly n bytes at the descriptor's offset: 0, or the result code
// (a short read is an error).
int read_exact(int fd, void* buf, size_t n)
{
    if (int injected = g_hook ? g_hook(false) : 0)
        return read_result(injected);
    ssize_t got = kedo::read_full(fd, buf, n);
    if (got < 0)
        return read_result(errno);
    return static_cast<size_t>(got) == n ? 0 : kIoError;
}

int write_all(int fd, const void* buf, size_t n)
{
    if (int injected = g_hook ? g_hook(true) : 0)
        return write_result(injected);
    return kedo::write_full(fd, buf, n) ? 0 : write_result(errno);
}

int seek_to(int fd, off_t offset) { return kedo::sys_lseek(fd, offset, SEEK_SET) == offset ? 0 : read_result(errno); }

struct Entry {
    uint32_t id = 0, offset = 0, length = 0;
};

// What the conversion needs of a source: its header and the two entries it
// carries over.
struct Source {
    unsigned char header[kHeaderSize];
    uint32_t version = 0;
    uint16_t count = 0;
    Entry finder, resource;
};

// Reads the entry table of a source whose header has been read: 0, or -1
// when entry 9 or 2 is missing, -30 for Finder information that is not 32
// bytes, -5 (-13) when the table or an entry reaches past the file's end.
int read_entries(int fd, Source* src)
{
    std::vector<unsigned char> table(static_cast<size_t>(src->count) * kEntrySize);
    if (int rc = read_exact(fd, table.data(), table.size()))
        return rc;
    off_t size = kedo::sys_lseek(fd, 0, SEEK_END);
    if (size < 0)
        return read_result(errno);
    bool finder = false, resource = false;
    for (size_t i = 0; i < src->count; ++i) {
        const unsigned char* p = table.data() + i * kEntrySize;
        Entry e{be32(p), be32(p + 4), be32(p + 8)};
        if (e.id == kIdFinderInfo && !finder) {
            src->finder = e;
            finder = true;
        } else if (e.id == kIdResourceFork && !resource) {
            src->resource = e;
            resource = true;
        }
    }
    if (!finder || !resource)
        return kBad;
    if (src->finder.length != kFinderSize)
        return kFinderLength;
    // Every entry lies inside the file: nothing is read past its end.
    for (size_t i = 0; i < src->count; ++i) {
        const unsigned char* p = table.data() + i * kEntrySize;
        if (static_cast<uint64_t>(be32(p + 4)) + be32(p + 8) > static_cast<uint64_t>(size))
            return kIoError;
    }
    return 0;
}

// The header and entry table of the converted file, up to where the Finder
// information goes.
std::vector<unsigned char> layout(const Source& src, bool five)
{
    std::vector<unsigned char> out(src.header, src.header + 4);  // the magic
    put32(&out, five ? kVersion1 : kVersion2);
    out.insert(out.end(), src.header + 8, src.header + 24);  // the filler
    put16(&out, five ? kFiveEntries : kTwoEntries);
    auto entry = [&](uint32_t id, uint32_t offset, uint32_t length) {
        put32(&out, id);
        put32(&out, offset);
        put32(&out, length);
    };
    if (five) {
        entry(kIdName, kFiveName, 0);
        entry(kIdComment, kFiveComment, 0);
        entry(kIdFileInfo, kFiveFileInfo, 0);
        entry(src.finder.id, kFiveFinder, kFinderSize);
        entry(src.resource.id, kFiveResource, src.resource.length);
        out.resize(kFiveFinder, 0);
    } else {
        entry(src.finder.id, kTwoFinder, kFinderSize);
        entry(src.resource.id, kTwoResource, src.resource.length);
    }
    return out;
}

// Copies `length` bytes from `offset` of the source to the destination's
// current end, in pieces of at most the buffer's size, looking at the
// cancel flag before each.
int copy_span(int in, int out, uint32_t offset, uint32_t length, std::vector<unsigned char>* buf)
{
    if (int rc = seek_to(in, offset))
        return rc;
    uint32_t left = length;
    do {
        if (cancelled())
            return kCancelled;
        size_t n = left < buf->size() ? left : buf->size();
        if (int rc = read_exact(in, buf->data(), n))
            return rc;
        if (int rc = write_all(out, buf->data(), n))
            return rc;
        left -= static_cast<uint32_t>(n);
    } while (left > 0);
    return 0;
}

// A symbolic link at the destination is removed, never written through:
// a link on a backup disk must not make this program write elsewhere.
// False when it is there and cannot be removed.
bool drop_link(const char* dst)
{
    struct stat st;
    if (kedo::sys_lstat(dst, &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    if (kedo::sys_unlink(dst) == 0 || errno == ENOENT)
        return true;
    kedo::syslogf(LOG_ERR, "%s(%d): cannot remove the link %s (errno %d)", KEDO_SRC, __LINE__, dst, errno);
    return false;
}

// Writes the converted file; the destination is removed on any failure.
int convert(int in, const Source& src, const char* dst, bool five)
{
    // Memory is taken before the destination exists.
    std::vector<unsigned char> head = layout(src, five);
    std::vector<unsigned char> buf(kPiece);
    if (!drop_link(dst))
        return kNotOpened;
    // A link made again in between is refused, not followed.
    kedo::Fd out(kedo::sys_open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    if (out.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot open %s (errno %d)", KEDO_SRC, __LINE__, dst, errno);
        return kNotOpened;
    }
    int rc = write_all(out.get(), head.data(), head.size());
    if (rc == 0)
        rc = copy_span(in, out.get(), src.finder.offset, kFinderSize, &buf);
    if (rc == 0 && src.resource.length > 0)
        rc = copy_span(in, out.get(), src.resource.offset, src.resource.length, &buf);
    if (rc == 0 && kedo::sys_close(out.release()) != 0)
        rc = write_result(errno);
    if (rc == 0 && kedo::sys_chmod(dst, 0777) != 0)
        rc = errno == EIO ? kEio : kModeFailed;
    if (rc < 0) {
        out.reset();
        kedo::sys_unlink(dst);
    }
    return rc;
}

// True when cp left the destination other than it found it: made anew,
// replaced, or written to.
bool touched(bool had, const struct stat& before, const struct stat& after)
{
    return !had || before.st_dev != after.st_dev || before.st_ino != after.st_ino ||
           before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
           before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
           before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

// "cp -f source destination", no shell, output on /dev/null: 0; -1.  A cp
// that fails after writing the destination (a full disk, say) leaves no
// half-written file; one that failed before touching it (a missing source,
// one file as both ends) leaves the file there as it was.
int plain_copy(const char* src, const char* dst)
{
    if (!drop_link(dst))
        return kBad;
    struct stat before;
    bool had = kedo::sys_stat(dst, &before) == 0;
    // A name that begins with '-' stays a name, not an option of cp.
    auto operand = [](const char* p) { return p[0] == '-' ? std::string("./") + p : std::string(p); };
    int rc = kedo::run({"/bin/cp", "-f", operand(src), operand(dst)});
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): cp %s to %s failed (%d)", KEDO_SRC, __LINE__, src, dst, rc);
        struct stat after;
        if (kedo::sys_lstat(dst, &after) == 0 && S_ISREG(after.st_mode) && touched(had, before, after))
            kedo::sys_unlink(dst);
        return kBad;
    }
    return kDone;
}

// Modes 0 and 3 refuse destination names a Macintosh volume cannot hold.
int check_name(const char* dst)
{
    const char* slash = std::strrchr(dst, '/');
    const char* base = slash ? slash + 1 : dst;
    if (std::strlen(base) >= 2 && strcasecmp(base + 2, "Icon\r") == 0)
        return kIconName;
    if (std::strpbrk(base, "\\/:*?\"><|\r\n"))
        return kBadCharacter;
    return 0;
}

// True when both paths name one file: truncating the destination would
// take the source with it.
bool same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    return kedo::sys_stat(a, &sa) == 0 && kedo::sys_stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int copy_apple_double(const char* src, const char* dst, int mode)
{
    kedo::Fd in(kedo::sys_open(src, O_RDONLY));
    if (in.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot open %s (errno %d)", KEDO_SRC, __LINE__, src, errno);
        return kNotOpened;
    }
    Source s;
    if (int rc = read_exact(in.get(), s.header, kHeaderSize))
        return rc;
    s.version = be32(s.header + 4);
    s.count = be16(s.header + 24);
    if (s.version == kVersion2 && s.count == kTwoEntries)
        return plain_copy(src, dst);
    if (s.version == kVersion2 && s.count == kThirteenEntries && mode == 1)
        return plain_copy(src, dst);
    bool known = (s.version == kVersion1 && s.count == kFiveEntries) ||
                 (s.version == kVersion2 && s.count == kThirteenEntries);
    if (!known) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: version 0x%X with %u entries is not converted", KEDO_SRC, __LINE__, src,
                      static_cast<unsigned>(s.version), static_cast<unsigned>(s.count));
        return kBad;
    }
    if (int rc = read_entries(in.get(), &s))
        return rc;
    if (same_file(src, dst))
        return kBad;
    return convert(in.get(), s, dst, s.version == kVersion1 && mode == 1);
}

}  // namespace

namespace kedo::usbcopy {

void set_io_hook(IoHook hook) { g_hook = std::move(hook); }

}  // namespace kedo::usbcopy

extern "C" int USBBKPCopyAppleDouble(const char* szSrc, const char* szDst, int mode)
{
    if (!szSrc || !szDst || !*szSrc || !*szDst || mode < 0 || mode > 3) {
        kedo::syslogf(LOG_ERR, "%s(%d): bad parameters", KEDO_SRC, __LINE__);
        return kBad;
    }
    if (cancelled())
        return kCancelled;
    int rc;
    try {
        if ((mode == 0 || mode == 3) && (rc = check_name(szDst)) != 0)
            return rc;
        rc = mode >= 2 ? plain_copy(szSrc, szDst) : copy_apple_double(szSrc, szDst, mode);
    } catch (const std::bad_alloc&) {
        rc = kIoError;
    }
    // A copy that failed while being cancelled reports the cancel.
    if (rc < 0 && cancelled())
        return kCancelled;
    return rc;
}
