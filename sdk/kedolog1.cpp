// Event log writer: the configuration of the log classes, the circular file
// format, appending one record (dropping the oldest when the log is full)
// and shrinking a log to a new size limit.
#include "kedologfmt.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedorewrite.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifndef KEDO_SRC
#define KEDO_SRC "sdk/kedolog1"
#endif

namespace kedo::evlog {

namespace {

const ClassInfo kClasses[] = {
    {1, "syslogfile", "/var/log/kedosys.log", "syslogfilesize_MAX", 131072},
    {2, "manlogfile", "/var/log/kedoman1.log", "manlogfilesize_MAX", 131072},
    {3, "connlogfile", "/var/log/kedoconn.log", "connlogfilesize_MAX", 65536},
    {5, "bkplogfile", "/var/log/kedobackup.log", "bkplogfilesize_MAX", 65536},
    {6, "copylogfile", "/var/log/kedocopy.log", "copylogfilesize_MAX", 65536},
    {7, "netbkplogfile", "/var/log/kedonetbkp.log", "netbkplogfilesize_MAX", 65536},
};

// Every size key of a configuration created here says this.
constexpr uint32_t kCreatedSize = 65536;
// A configured file value must fit this many characters.
constexpr int kMaxPathValue = 31;
// A configured size value must fit this many digits.
constexpr int kMaxSizeDigits = 10;
// The smallest limit a caller may set.
constexpr int kMinSetSize = 1024;
// A wrapped log whose area holds this many times the room of a record is
// given room for the next record ahead of time.
constexpr uint64_t kRoomsAhead = 16;
// Such a log drops records ahead until its gap holds this many records of
// the size of the one just written, read in one piece of at most this many
// bytes.
constexpr uint64_t kRecordsAhead = 4;
constexpr size_t kAheadChunk = 1024;

// Opening is retried once a second, ten times.  The lock is waited for up
// to the same ten seconds, woken by its release rather than by polling.
constexpr int kOpenTries = 10;
constexpr unsigned long kOpenRetryUs = 1000000;
constexpr long long kLockBudgetUs = 10000000;
// A file replaced by a shrink while waiting is opened again, this often.
constexpr int kLockRounds = 500;

bool file_exists(const char* path)
{
    struct stat st;
    return sys_stat(path, &st) == 0;
}

}  // namespace

// ------------------------------------------------------------ configuration

const ClassInfo* class_info(int cls)
{
    for (const auto& c : kClasses)
        if (c.cls == cls)
            return &c;
    return nullptr;
}

std::string log_path(const ClassInfo& info)
{
    char buf[kMaxPathValue + 1];
    int n = KLIBFileGetKeyValue(kConfPath, info.file_key, buf, sizeof buf, 0);
    if (n > 1 && buf[0] == '/')
        return buf;
    return info.default_path;
}

uint32_t configured_size(const ClassInfo& info)
{
    char buf[kMaxSizeDigits + 1];
    int n = KLIBFileGetKeyValue(kConfPath, info.size_key, buf, sizeof buf, 0);
    if (n <= 1)
        return 0;
    uint64_t v = 0;
    for (const char* p = buf; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}

namespace {

// What the configuration said for each class, kept while the file is the
// same file with the same size and times (a rewrite puts a new file in its
// place), so that a record reads it only when it changed.  Every thread of
// the process shares it under its mutex.
constexpr size_t kClassCount = sizeof kClasses / sizeof kClasses[0];
struct ConfCache {
    std::mutex mutex;
    // The configuration file as last opened.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool known[kClassCount] = {};
    std::string paths[kClassCount];
    uint32_t sizes[kClassCount] = {};

    void forget()
    {
        for (bool& k : known)
            k = false;
    }
    void drop()
    {
        forget();
        if (fd >= 0)
            kedo::sys_close(fd);
        fd = -1;
    }
    // The attributes of the configuration: 0, or -1 when it does not exist.
    int attributes(struct stat* st);
};
ConfCache g_conf;

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct RegisterReload {
    RegisterReload()
    {
        on_root_reload([] {
            std::lock_guard<std::mutex> hold(g_conf.mutex);
            g_conf.drop();
        });
        // A child after fork finds the mutex free, whatever the parent's
        // other threads were doing.
        pthread_atfork([] { g_conf.mutex.lock(); }, [] { g_conf.mutex.unlock(); }, [] { g_conf.mutex.unlock(); });
    }
} g_register_reload;

int ConfCache::attributes(struct stat* st)
{
    // A file that lost its name was replaced (or removed): look again.
    if (fd >= 0 && ::fstat(fd, st) == 0 && st->st_nlink > 0)
        return 0;
    if (fd >= 0)
        kedo::sys_close(fd);
    fd = sys_open(kConfPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, st) == 0)
        return 0;
    if (fd >= 0)
        kedo::sys_close(fd);
    fd = -1;
    // Not a file that can be opened (no read permission, say): its name.
    return sys_stat(kConfPath, st);
}

}  // namespace

int conf_lookup(const ClassInfo& info, std::string* path, uint32_t* size)
{
    std::lock_guard<std::mutex> hold(g_conf.mutex);
    ConfCache& c = g_conf;
    struct stat conf;
    if (c.attributes(&conf) != 0)
        return -1;
    if (c.dev != conf.st_dev || c.ino != conf.st_ino || c.size != conf.st_size || !same_time(c.mtime, conf.st_mtim) ||
        !same_time(c.ctime, conf.st_ctim)) {
        c.forget();
        c.dev = conf.st_dev;
        c.ino = conf.st_ino;
        c.size = conf.st_size;
        c.mtime = conf.st_mtim;
        c.ctime = conf.st_ctim;
    }
    size_t i = static_cast<size_t>(&info - kClasses);
    if (!c.known[i]) {
        c.paths[i] = log_path(info);
        c.sizes[i] = configured_size(info);
        c.known[i] = true;
    }
    // A copy: another thread may read the configuration anew meanwhile.
    path->assign(c.paths[i]);
    *size = c.sizes[i];
    return 0;
}

std::string current_log_path(const ClassInfo& info)
{
    std::string path;
    uint32_t size = 0;
    if (conf_lookup(info, &path, &size) != 0)
        return info.default_path;
    return path;
}

bool ensure_conf()
{
    if (file_exists(kConfPath))
        return true;
    std::string text;
    for (const auto& c : kClasses) {
        text += std::string(c.file_key) + "\t=\t\"" + c.default_path + "\"\n";
        text += std::string(c.size_key) + "\t=\t\"" + std::to_string(kCreatedSize) + "\"\n";
    }
    Rewrite rw;
    if (rw.begin(kConfPath, static_cast<const struct stat*>(nullptr)) == 0) {
        rw.write(text);
        if (rw.commit() == 0)
            return true;
    }
    // Another process may have created it meanwhile.
    return file_exists(kConfPath);
}

// ------------------------------------------------------------ file access

bool read_at(int fd, uint64_t off, void* buf, size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        off += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

IoWatch g_io_watch = nullptr;

int read_image(int fd, std::vector<unsigned char>* img, struct stat* st)
{
    struct stat own;
    if (!st)
        st = &own;
    if (::fstat(fd, st) != 0)
        return kErrRead;
    try {
        img->resize(static_cast<size_t>(st->st_size));
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    return read_at(fd, 0, img->data(), img->size()) ? 0 : kErrRead;
}

bool write_at(int fd, uint64_t off, const void* buf, size_t n)
{
    if (g_io_watch)
        g_io_watch(fd, off, buf, n);
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        off += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool sync_data(int fd)
{
    if (g_io_watch)
        g_io_watch(fd, 0, nullptr, 0);
    return sys_fdatasync(fd) == 0;
}

LockedLog::~LockedLog() { close(); }

void LockedLog::close()
{
    if (fd_ >= 0) {
        // Closing the only descriptor of the open file releases its lock.
        kedo::sys_close(fd_);
        fd_ = -1;
    }
}

LockedLog::Result LockedLog::open(const std::string& path, int flags, bool* created)
{
    close();
    // Each round that finds the file replaced under it (a shrink renamed a
    // new file over the path while this process waited for the lock) starts
    // again on the new file.
    long long budget = kLockBudgetUs;
    for (int round = 0; round < kLockRounds; ++round) {
        int fd = -1;
        for (int i = 0;; ++i) {
            // The first look tells a missing file from one that exists.
            fd = sys_open(path.c_str(), (i == 0 ? flags & ~O_CREAT : flags) | O_CLOEXEC, 0600);
            if (fd < 0 && i == 0 && errno == ENOENT && (flags & O_CREAT)) {
                fd = sys_open(path.c_str(), flags | O_CLOEXEC, 0600);
                if (fd >= 0 && created)
                    *created = true;
            }
            // A reader that may not write still reads.
            if (fd < 0 && (errno == EACCES || errno == EROFS) && (flags & O_ACCMODE) == O_RDWR && !(flags & O_CREAT))
                fd = sys_open(path.c_str(), (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                break;
            if (i + 1 >= kOpenTries)
                return kOpenFailed;
            sleep_us(kOpenRetryUs);
        }
        // Waits on the lock itself: a writer that releases it wakes this one
        // at once.
        if (flock_wait(fd, LOCK_EX, &budget) != 0) {
            kedo::sys_close(fd);
            return kBusy;
        }
        // A file that a shrink replaced has lost its name: no link is left.
        if (::fstat(fd, &st_) == 0 && st_.st_nlink > 0) {
            fd_ = fd;
            return kOk;
        }
        kedo::sys_close(fd);
    }
    return kBusy;
}

// ------------------------------------------------------------ records

std::optional<Record> parse_record(const unsigned char* p, size_t n)
{
    if (n < kRecordFixed || get_u16(p) != n)
        return std::nullopt;
    Record r;
    r.level = get_u16(p + 2);
    r.time = get_u32(p + 4);
    r.event = get_u32(p + 12);
    size_t lens[6] = {get_u16(p + 8), get_u16(p + 10), get_u16(p + 16), get_u16(p + 18), get_u16(p + 20),
                      get_u16(p + 22)};
    size_t total = kRecordFixed;
    for (size_t l : lens)
        total += l;
    if (total > n)
        return std::nullopt;
    const char* s = reinterpret_cast<const char*>(p + kRecordFixed);
    std::string_view* fields[6] = {&r.source, &r.user, &r.args[0], &r.args[1], &r.args[2], &r.args[3]};
    for (int i = 0; i < 6; ++i) {
        *fields[i] = std::string_view(s, lens[i]);
        s += lens[i];
    }
    return r;
}

namespace {

// The user recorded for this process: $USERNAME (at most 255 bytes), else
// the effective user's name in /etc/passwd; root is shown as admin.  The
// name taken from the environment is kept while the variable holds the
// same text, so that a record copies nothing.
std::string_view record_user()
{
    thread_local bool from_env = false;
    thread_local std::string env_value;
    thread_local std::string name;
    const char* env = std::getenv("USERNAME");
    if (env && from_env && env_value == env)
        return name;
    from_env = env != nullptr;
    name.clear();
    if (env) {
        env_value = env;
        std::string_view v(env);
        name.assign(kedo::utf8_cut(v, 255));
    } else if (FILE* f = sys_fopen("/etc/passwd", "re")) {
        std::string uid = std::to_string(::geteuid());
        size_t len = 0;
        char* line;
        while ((line = fgetln(f, &len)) != nullptr) {
            std::string_view l(line, len);
            size_t c1 = l.find(':');
            size_t c2 = c1 == l.npos ? l.npos : l.find(':', c1 + 1);
            size_t c3 = c2 == l.npos ? l.npos : l.find(':', c2 + 1);
            if (c3 != l.npos && l.substr(c2 + 1, c3 - c2 - 1) == uid) {
                name.assign(l.substr(0, c1));
                break;
            }
        }
        std::fclose(f);
    }
    if (name == "root")
        name = "admin";
    return name;
}

// Builds the record in *rec, cutting the longest texts (arguments first,
// then the user, then the source) on UTF-8 boundaries until it is at most
// `max` bytes long.  Empty when even the fixed fields do not fit.
void build_record(std::string* rec, uint32_t max, int level, uint32_t event, std::string_view source,
                  std::string_view user, const char* const args[4])
{
    rec->clear();
    std::string_view texts[6] = {source, user};
    for (int i = 0; i < 4; ++i) {
        // A missing argument is recorded empty, an empty one as a blank, so
        // that the reader can tell them apart.
        texts[2 + i] = !args[i] ? std::string_view() : *args[i] ? std::string_view(args[i]) : std::string_view(" ");
        if (texts[2 + i].size() > kMaxRecord)
            texts[2 + i] = kedo::utf8_cut(texts[2 + i], kMaxRecord);
    }
    if (texts[0].size() > kMaxRecord)
        texts[0] = kedo::utf8_cut(texts[0], kMaxRecord);
    max = std::min(max, kMaxRecord);
    if (max < kRecordFixed)
        return;
    size_t total = kRecordFixed;
    for (auto t : texts)
        total += t.size();
    while (total > max) {
        // The longest argument goes first; then the user; then the source.
        int pick = -1;
        for (int i = 2; i < 6; ++i)
            if (!texts[i].empty() && (pick < 0 || texts[i].size() > texts[pick].size()))
                pick = i;
        if (pick < 0)
            pick = !texts[1].empty() ? 1 : 0;
        std::string_view& t = texts[pick];
        size_t excess = total - max;
        size_t keep = kedo::utf8_cut_len(t, t.size() > excess ? t.size() - excess : 0);
        total -= t.size() - keep;
        t = t.substr(0, keep);
    }
    rec->assign(kRecordFixed, '\0');
    auto* p = reinterpret_cast<unsigned char*>(rec->data());
    put_u16(p, static_cast<uint32_t>(total));
    put_u16(p + 2, static_cast<uint32_t>(level));
    put_u32(p + 4, static_cast<uint32_t>(now()));
    put_u16(p + 8, static_cast<uint32_t>(texts[0].size()));
    put_u16(p + 10, static_cast<uint32_t>(texts[1].size()));
    put_u32(p + 12, event);
    for (int i = 0; i < 4; ++i)
        put_u16(p + 16 + 2 * i, static_cast<uint32_t>(texts[2 + i].size()));
    rec->reserve(total);
    for (auto t : texts)
        rec->append(t);
}

// The header of a log held under its lock: checks the magic and the
// pointers and gives a foreign file, or one whose pointers are unreadable
// or lie outside the file, a fresh empty header.  False when writing it
// failed.
bool load_header(int fd, const std::string& path, uint64_t* size, uint32_t* start, uint32_t* end)
{
    unsigned char h[kHeaderSize];
    bool whole = *size >= kHeaderSize && read_at(fd, 0, h, kHeaderSize);
    bool magic = whole ? std::memcmp(h, kMagic, 4) == 0
                       : *size >= sizeof kMagic && read_at(fd, 0, h, sizeof kMagic) && std::memcmp(h, kMagic, 4) == 0;
    bool fresh = !magic;
    if (magic) {
        if (!whole) {
            fresh = true;
        } else {
            *start = get_u32(h + 8);
            *end = get_u32(h + 12);
            if (*start < kHeaderSize || *end < kHeaderSize || *start > *size || *end > *size) {
                syslogf(LOG_ERR, "%s: bad pointers start=%u end=%u in %s of %llu bytes, log restarted", KEDO_SRC,
                        *start, *end, path.c_str(), static_cast<unsigned long long>(*size));
                fresh = true;
            }
        }
    }
    if (!fresh)
        return true;
    // The pointers go first and the magic last: a write cut short leaves a
    // file that the next writer again finds foreign.
    unsigned char v[4];
    put_u32(v, kHeaderSize);
    if (!write_at(fd, 8, v, 4)) {
        syslogf(LOG_ERR, "%s: line 104", KEDO_SRC);
        return false;
    }
    if (!write_at(fd, 12, v, 4)) {
        syslogf(LOG_ERR, "%s: line 110", KEDO_SRC);
        return false;
    }
    if (!magic && !write_at(fd, 0, kMagic, 4)) {
        syslogf(LOG_ERR, "%s: line 99", KEDO_SRC);
        return false;
    }
    *start = *end = kHeaderSize;
    *size = std::max<uint64_t>(*size, kHeaderSize);
    return true;
}

// Places one record of length L <= limit - 18 into the log held under its
// lock.  Every pointer store leaves a consistent log: dropped records are
// passed by the start pointer one at a time, a record is written only into
// space that no durable pointer covers, synced, and only then does the end
// pointer take it in (that store becomes durable with the next sync).  A
// record that needs records dropped first pays a second sync, so that the
// moved start pointer is durable before the record overwrites their space;
// to spare the next record that sync, a wrapped log is given room for it
// ahead of time, see put().  Syncs are fdatasync: what must be durable are
// the bytes and the file's size, not its times.
bool place_record(int fd, const std::string& path, uint32_t limit, uint64_t file_size, const std::string& rec)
{
    uint32_t start = 0, end = 0;
    if (!load_header(fd, path, &file_size, &start, &end))
        return false;
    const uint64_t size = file_size;
    const uint64_t len = rec.size();
    unsigned char v[4];
    auto store = [&](uint64_t off, uint32_t value) {
        put_u32(v, value);
        return write_at(fd, off, v, 4);
    };
    auto length_at = [&](uint64_t pos, uint64_t bound, uint32_t* out) {
        unsigned char b[2];
        if (pos + 2 > bound || !read_at(fd, pos, b, 2))
            return false;
        *out = get_u16(b);
        return true;
    };
    // Writes the record at pos, syncs and takes it in with the end pointer.
    // When the log is wrapped afterwards and the gap no longer holds one
    // and a half times this record, the oldest records are dropped before
    // the sync until it holds a few such records, which makes the drops
    // durable along with the record: the next records of about this size
    // then go into space that is already outside the log on the disk and
    // need their one sync only.  The lengths of the records to drop come
    // from one read, and the start pointer passes them in one store (each
    // store leaves a consistent log, and nothing is overwritten before the
    // sync).  These drops stop at the wrap marker, so the start pointer
    // never passes an end pointer that may still be the durable one.  Only
    // a log that holds many such records does this; in a small one the
    // early drops would cost a large share of its records.
    auto put = [&](uint64_t pos, const char* where) {
        if (!write_at(fd, pos, rec.data(), rec.size())) {
            syslogf(LOG_ERR, "%s : %s", KEDO_SRC, where);
            return false;
        }
        const uint64_t next = pos + len;
        const uint64_t room = len + len / 2;
        const uint64_t reach = std::max(room, len * kRecordsAhead);
        const bool ahead = room * kRoomsAhead <= limit - kHeaderSize;
        const uint32_t was = start;
        while (ahead && next < start && start - next <= room) {
            unsigned char chunk[kAheadChunk];
            const uint64_t n = std::min<uint64_t>(size - start, sizeof chunk);
            if (n < 2 || !read_at(fd, start, chunk, n))
                break;
            uint64_t at = 0;
            while (at + 2 <= n && start - next <= reach) {
                const uint32_t l = get_u16(chunk + at);
                if (l < kMinRecord || start + l > size)
                    break;
                start += l;
                at += l;
            }
            if (at == 0 || at + 2 <= n)
                break;  // the marker, damage or reach stopped the drops
        }
        if (start != was && !store(8, start))
            return false;
        if (!sync_data(fd)) {
            syslogf(LOG_ERR, "%s : %s", KEDO_SRC, where);
            return false;
        }
        return store(12, static_cast<uint32_t>(next));
    };
    // The start pointer was stored since the last sync.
    bool moved = false;

    if (end < start) {
        // Wrapped: the free gap lies between end and start.
        uint64_t gap = start - end;
        while (gap <= len) {
            uint32_t l = 0;
            if (!length_at(start, size, &l) || l < kMinRecord || start + l > size) {
                // The wrap marker (or damage) ends the old part: the log
                // goes on unwrapped from 16.
                if (l != 0)
                    syslogf(LOG_ERR, "%s: bad record length %u at %u in %s, old part dropped", KEDO_SRC, l, start,
                            path.c_str());
                start = kHeaderSize;
                moved = true;
                if (!store(8, start))
                    return false;
                break;
            }
            start += l;
            gap += l;
            moved = true;
            if (!store(8, start))
                return false;
        }
        // The record may overwrite what the start pointer has just passed:
        // that pointer must be durable first.
        if (moved && !sync_data(fd))
            return false;
        if (end < start)
            return put(end, "lline 432");
    }

    // Unwrapped: records lie in [start, end).
    if (static_cast<uint64_t>(limit) >= end + kMarkerSize + len)
        return put(end, "lline 432");
    const unsigned char marker[kMarkerSize] = {0, 0};
    if (!write_at(fd, end, marker, sizeof marker) || !sync_data(fd)) {
        syslogf(LOG_ERR, "%s : lline 349", KEDO_SRC);
        return false;
    }
    uint64_t gap = start - kHeaderSize;
    while (gap <= len) {
        uint32_t l = 0;
        if (start == end || !length_at(start, end, &l) || l < kMinRecord || start + l > end) {
            // Nothing (readable) is left: the log starts again empty.  The
            // end pointer goes first, so that the log reads empty at once.
            if (start != end)
                syslogf(LOG_ERR, "%s: bad record length %u at %u in %s, log restarted", KEDO_SRC, l, start,
                        path.c_str());
            if (!store(12, kHeaderSize) || !store(8, kHeaderSize))
                return false;
            start = end = kHeaderSize;
            break;
        }
        start += l;
        gap += l;
        if (!store(8, start))
            return false;
    }
    if (!sync_data(fd))
        return false;
    return put(kHeaderSize, "line 371");
}

int shrink_held(int fd, const std::string& path, uint32_t limit);

// The log this process wrote last stays open between records, so that a
// record costs no walk of its path.  It is used again, under its lock,
// only while it still has a name (a shrink renames a new file over it, a
// removal unlinks it: then the path is opened anew).  A child after fork
// drops it, as an open file shared with the parent would share its lock,
// and so does a change of root.
struct KeptLog {
    std::mutex mutex;
    std::string path;
    int fd = -1;

    void drop()
    {
        if (fd >= 0)
            kedo::sys_close(fd);
        fd = -1;
        path.clear();
    }
};

KeptLog g_kept;

struct RegisterKept {
    RegisterKept()
    {
        on_root_reload([] {
            std::lock_guard<std::mutex> hold(g_kept.mutex);
            g_kept.drop();
        });
        pthread_atfork([] { g_kept.mutex.lock(); }, [] { g_kept.mutex.unlock(); },
                       [] {
                           g_kept.drop();
                           g_kept.mutex.unlock();
                       });
    }
} g_register_kept;

// Writes the record into the kept log: 0 or -1 with the code set, or 1
// when the kept log cannot take it (none, another path, no name left, or
// a size to check) and the path must be opened.
int write_kept(const std::string& path, uint32_t limit, bool check_size, const std::string& rec)
{
    if (g_kept.fd < 0 || g_kept.path != path)
        return 1;
    long long budget = kLockBudgetUs;
    if (flock_wait(g_kept.fd, LOCK_EX, &budget) != 0) {
        syslogf(LOG_ERR, "%s: log file %s stayed locked", KEDO_SRC, path.c_str());
        return fail(kErrLock);
    }
    struct stat st;
    if (::fstat(g_kept.fd, &st) != 0 || st.st_nlink == 0 || (check_size && static_cast<uint64_t>(st.st_size) > limit)) {
        g_kept.drop();
        return 1;
    }
    bool ok = place_record(g_kept.fd, path, limit, static_cast<uint64_t>(st.st_size), rec);
    if (ok && (st.st_mode & 07777) != 0600)
        ::fchmod(g_kept.fd, 0600);
    if (!ok || ::flock(g_kept.fd, LOCK_UN) != 0)
        g_kept.drop();
    return ok ? 0 : fail(kErrWrite);
}

// Writes one record into the log at path.  With `check_size` the log is
// first shrunk to the limit when it is larger (a missing log is reported as
// the size change reports it).
int write_record(const std::string& path, uint32_t limit, bool check_size, const std::string& rec)
{
    std::lock_guard<std::mutex> hold(g_kept.mutex);
    if (int r = write_kept(path, limit, check_size, rec); r <= 0)
        return r;
    for (bool shrunk = false;;) {
        LockedLog log;
        bool created = false;
        switch (log.open(path, O_RDWR | O_CREAT, &created)) {
        case LockedLog::kOk:
            break;
        case LockedLog::kOpenFailed:
            syslogf(LOG_ERR, "logfile %s open error while writing!", path.c_str());
            return fail(kErrOpen);
        case LockedLog::kBusy:
            syslogf(LOG_ERR, "%s: log file %s stayed locked", KEDO_SRC, path.c_str());
            return fail(kErrLock);
        }
        const struct stat& st = log.attributes();
        if (check_size && created)
            syslogf(LOG_ERR, "KEDOLogChangeSize : logfile %s not existed", path.c_str());
        if (check_size && !shrunk && static_cast<uint64_t>(st.st_size) > limit) {
            // The shrink puts a new file in the place of this one, which is
            // then opened anew; its failure leaves the log as it was.
            shrunk = true;
            shrink_held(log.fd(), path, limit);
            continue;
        }
        if (!place_record(log.fd(), path, limit, static_cast<uint64_t>(st.st_size), rec))
            return fail(kErrWrite);
        if ((st.st_mode & 07777) != 0600)
            ::fchmod(log.fd(), 0600);
        if (::flock(log.fd(), LOCK_UN) == 0) {
            g_kept.drop();
            g_kept.fd = log.release();
            g_kept.path = path;
        }
        return 0;
    }
}

// Rewrites the log held under its lock without its oldest records, so that
// its records and a wrap marker fit the limit.
int shrink_held(int fd, const std::string& path, uint32_t limit)
{
    std::vector<unsigned char> img;
    struct stat st;
    if (int code = read_image(fd, &img, &st))
        return fail(code);
    // Another process may have shrunk it while this one waited.
    if (img.size() <= limit)
        return 0;
    std::vector<std::pair<uint64_t, uint32_t>> recs;
    uint64_t total = 0;
    if (img.size() >= kHeaderSize && std::memcmp(img.data(), kMagic, 4) == 0)
        walk_log(img.data(), img.size(), get_u32(img.data() + 8), get_u32(img.data() + 12),
                 [&](uint64_t pos, uint32_t l) {
                     recs.emplace_back(pos, l);
                     total += l;
                 });
    uint64_t room = limit > kHeaderSize + kMarkerSize ? limit - kHeaderSize - kMarkerSize : 0;
    size_t first = 0;
    while (total > room) {
        total -= recs[first].second;
        ++first;
    }
    unsigned char h[kHeaderSize] = {};
    std::memcpy(h, kMagic, 4);
    put_u32(h + 8, kHeaderSize);
    put_u32(h + 12, static_cast<uint32_t>(kHeaderSize + total));
    Rewrite rw;
    if (rw.begin(path.c_str(), &st) != 0) {
        syslogf(LOG_ERR, "%s : line 533", KEDO_SRC);
        return -1;
    }
    rw.write(reinterpret_cast<const char*>(h), sizeof h);
    for (size_t i = first; i < recs.size(); ++i)
        rw.write(reinterpret_cast<const char*>(img.data() + recs[i].first), recs[i].second);
    if (rw.commit() != 0) {
        syslogf(LOG_ERR, "%s : line %d", KEDO_SRC, 736);
        return -1;
    }
    sys_chmod(path.c_str(), 0600);
    return 0;
}

int shrink_log(const std::string& path, uint32_t limit)
{
    LockedLog log;
    switch (log.open(path, O_RDONLY)) {
    case LockedLog::kOk:
        break;
    case LockedLog::kOpenFailed:
        return fail(kErrOpen);
    case LockedLog::kBusy:
        return fail(kErrLock);
    }
    return shrink_held(log.fd(), path, limit);
}

// Shrinks the log at path when it is larger than size.
int change_size(const std::string& path, uint32_t size)
{
    struct stat st;
    if (sys_stat(path.c_str(), &st) != 0) {
        syslogf(LOG_ERR, "KEDOLogChangeSize : logfile %s not existed", path.c_str());
        return 0;
    }
    if (static_cast<uint64_t>(st.st_size) <= size)
        return 0;
    return shrink_log(path, size);
}

}  // namespace

}  // namespace kedo::evlog

using namespace kedo::evlog;

extern "C" int KEDOLogChangeSize(int size, int logClass)
{
    try {
        const ClassInfo* info = class_info(logClass);
        if (!info)
            return 0;
        if (size <= 0)
            return fail(kErrParam);
        // The log the writer uses: the configured path, else the default.
        return change_size(current_log_path(*info), static_cast<uint32_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KEDOLogSet1(int logClass, int level, uint32_t event, const char* arg1, const char* arg2,
                           const char* arg3, const char* arg4)
{
    try {
        const ClassInfo* info = class_info(logClass);
        if (!info) {
            if (logClass != 4)
                kedo::syslogf(LOG_ERR, "logclass error!");
            return fail(kErrParam);
        }
        uint32_t limit = info->default_size;
        // One path and one record buffer for every record of the thread:
        // no allocation per record.
        thread_local std::string path;
        uint32_t conf_size = 0;
        bool check_size = false;
        if (conf_lookup(*info, &path, &conf_size) != 0) {
            // A new appliance: the created configuration applies from the next
            // record on.
            if (!ensure_conf())
                return fail(kErrWrite);
            path = log_path(*info);
            check_size = true;
        } else {
            if (logClass == 3 || logClass >= 5)
                kedo::syslogf(LOG_INFO, "KEDO : log file %s opened", kConfPath);
            if (conf_size) {
                limit = conf_size;
                check_size = true;
            }
        }
        const char* args[4] = {arg1, arg2, arg3, arg4};
        if (limit < kHeaderSize + kMarkerSize + kRecordFixed)
            return fail(kErrParam);
        thread_local std::string rec;
        build_record(&rec, limit - kHeaderSize - kMarkerSize, level, event, program_invocation_short_name,
                     record_user(), args);
        return write_record(path, limit, check_size, rec);
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KEDOLogSetMaxSize(int size, int logClass)
{
    try {
        const ClassInfo* info = class_info(logClass);
        if (size < kMinSetSize || !info)
            return fail(kErrParam);
        struct stat st;
        if (kedo::sys_stat(kConfPath, &st) != 0) {
            if (!ensure_conf()) {
                kedo::syslogf(LOG_ERR, "logconf file created error while set size coz the logconf not exist!");
                return -1;
            }
            kedo::syslogf(LOG_INFO, "logconf file not exist! created one!");
        }
        std::string value = std::to_string(size);
        if (KLIBFileSetKeyValue(kConfPath, info->size_key, value.c_str(), "%s=\t\"%s\"\n") != 1) {
            kedo::syslogf(LOG_ERR, "error occured in setkeyvalue in %s.", kConfPath);
            return -1;
        }
        return KEDOLogChangeSize(size, logClass) == 0 ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KEDOLogWriteByte(int fd, const void* bytes, int count)
{
    if (!bytes || count < 0)
        return fail(kErrParam);
    const char* p = static_cast<const char*>(bytes);
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        ssize_t n = kedo::sys_write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kedo::syslogf(LOG_ERR, "KEDOLogWriteByte(): write() error!, input count is [%d]", count);
            return fail(kErrWrite);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return count;
}

extern "C" int KEDOLogIWasting(long number)
{
    FILE* f = kedo::sys_fopen("wasting", "ae");
    if (!f)
        return fail(kErrOpen);
    bool ok = std::fprintf(f, "%ld\n", number) > 0;
    if (std::fclose(f) != 0 || !ok)
        return fail(kErrWrite);
    return 0;
}
