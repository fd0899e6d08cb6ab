// The copy-and-rename rewrite of a file, used by every module that changes
// a file other than by appending to it.
#include "kedorewrite.h"

#include "kedoerr.h"
#include "kedokeyline.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kedo {

namespace {

// The twin name is formed in a buffer of this size, terminator included.
constexpr size_t kTwinNameMax = 8192;
// The copy is written in pieces of this size.
constexpr size_t kWriteChunk = 64 * 1024;

}  // namespace

bool rewrite_twin_name(const char* path, std::string* twin)
{
    size_t len = std::strlen(path);
    if (len + sizeof ".tmp" > kTwinNameMax)
        return false;
    twin->assign(path).append(".tmp");
    return true;
}

int open_original(const char* path, FILE** in, const char* mode)
{
    std::string twin;
    if (!rewrite_twin_name(path, &twin)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    // Opened without blocking, so that a FIFO in the place of a file cannot
    // hang the caller; it is refused like a directory.
    bool update = std::strchr(mode, '+') != nullptr;
    int fd = sys_open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        KLIBErrSet(errno == EISDIR ? kErrParam : kErrOpen);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        sys_close(fd);
        KLIBErrSet(kErrParam);
        return -1;
    }
    FILE* f = nullptr;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
        f = ::fdopen(fd, update ? "r+" : "r");
    if (!f) {
        sys_close(fd);
        KLIBErrSet(kErrOpen);
        return -1;
    }
    *in = f;
    return 1;
}

Rewrite::~Rewrite() { abort(); }

int Rewrite::begin(const char* path, FILE* original)
{
    struct stat st;
    if (!original)
        return begin(path, static_cast<const struct stat*>(nullptr));
    if (::fstat(fileno(original), &st) != 0) {
        KLIBErrSet(kErrRead);
        return -1;
    }
    return begin(path, &st);
}

int Rewrite::begin(const char* path, const struct stat* original)
{
    abort();
    if (!rewrite_twin_name(path, &twin_)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    path_ = path;
    // A copy left by an earlier failed run is replaced, never followed: the
    // exclusive create refuses any name that exists, even a symbolic link,
    // and only then is the name removed and the create tried once more.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const mode_t mode = original ? 0600 : 0666;
    fd_ = sys_open(twin_.c_str(), flags, mode);
    if (fd_ < 0 && errno == EEXIST) {
        sys_unlink(twin_.c_str());
        fd_ = sys_open(twin_.c_str(), flags, mode);
    }
    if (fd_ < 0) {
        KLIBErrSet(kErrOpen);
        return -1;
    }
    created_ = true;
    failed_ = false;
    buf_.clear();
    struct stat mine;
    if (::fstat(fd_, &mine) != 0) {
        abort();
        KLIBErrSet(kErrOpen);
        return -1;
    }
    dev_ = mine.st_dev;
    ino_ = mine.st_ino;
    if (original) {
        // The copy is private (0600) until it carries the original's owner
        // and mode; a world-readable moment would leak /etc/shadow.
        bool ok = true;
        if (mine.st_uid != original->st_uid || mine.st_gid != original->st_gid)
            ok = ::fchown(fd_, original->st_uid, original->st_gid) == 0;
        if (ok && (mine.st_mode & 07777) != (original->st_mode & 07777))
            ok = ::fchmod(fd_, original->st_mode & 07777) == 0;
        if (!ok) {
            abort();
            KLIBErrSet(kErrWrite);
            return -1;
        }
    }
    return 0;
}

void Rewrite::write(const char* data, size_t len)
{
    if (fd_ < 0 || failed_)
        return;
    if (buf_.size() + len < kWriteChunk) {
        buf_.append(data, len);
        return;
    }
    // Large pieces go out directly, after what was gathered before them.
    failed_ = !kedo::write_full(fd_, buf_.data(), buf_.size()) || !kedo::write_full(fd_, data, len);
    buf_.clear();
}

int Rewrite::commit(FILE* source)
{
    if (prepare(source) < 0)
        return -1;
    if (install() < 0) {
        abort();
        return -1;
    }
    return 0;
}

int Rewrite::prepare(FILE* source)
{
    if (fd_ < 0) {
        KLIBErrSet(kErrWrite);
        return -1;
    }
    if (source && (std::ferror(source) || fgetln_out_of_memory())) {
        // fgetln ends at a read error, or when memory runs out, as at the
        // end of the file: the copy may be truncated and must never replace
        // the original.
        bool memory = !std::ferror(source);
        abort();
        KLIBErrSet(memory ? kErrNoMemory : kErrRead);
        return -1;
    }
    bool ok = !failed_ && kedo::write_full(fd_, buf_.data(), buf_.size()) && sys_fsync(fd_) == 0;
    buf_.clear();
    int fd = fd_;
    fd_ = -1;
    if (kedo::sys_close(fd) != 0)
        ok = false;
    if (!ok) {
        abort();
        KLIBErrSet(kErrWrite);
        return -1;
    }
    return 0;
}

int Rewrite::install()
{
    // The name must still be our copy: a writer that ignored the lock may
    // have put its own unfinished copy there.
    if (fd_ >= 0 || !created_ || !twin_is_ours() || sys_rename(twin_.c_str(), path_.c_str()) != 0) {
        KLIBErrSet(kErrWrite);
        return -1;
    }
    created_ = false;
    return 0;
}

bool Rewrite::twin_is_ours() const
{
    struct stat st;
    return sys_lstat(twin_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void Rewrite::abort()
{
    if (fd_ >= 0) {
        kedo::sys_close(fd_);
        fd_ = -1;
    }
    if (created_) {
        if (twin_is_ours())
            sys_unlink(twin_.c_str());
        created_ = false;
    }
    buf_.clear();
    failed_ = false;
}

}  // namespace kedo
