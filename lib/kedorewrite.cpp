// The copy-and-rename rewrite of a file, used by every module that changes
// a file other than by appending to it.
#include "kedorewrite.h"

#include "kedochange.h"
#include "kedoerr.h"
#include "kedokeyline.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kedo {

namespace {

// The twin name is formed in a buffer of this size, terminator included.
constexpr size_t kTwinNameMax = 8192;
// The copy is written in pieces of this size.
constexpr size_t kWriteChunk = 64 * 1024;
// A copy that another live writer is filling is waited for in steps of
// this length, at most this many: five seconds, the budget of the
// settings lock.
constexpr unsigned long kTwinWaitUs = 2000;
constexpr int kTwinWaits = 2500;
// Creating and clearing the copy's name without waiting is given up after
// this many rounds (other writers keep taking it away).
constexpr int kTwinTries = 4 * kTwinWaits;

// The files that hold passwords or password hashes, and the directory
// whose every file does (Samba's private directory: its password file, the
// domain join account, its key databases).
constexpr const char* kPrivateFiles[] = {
    "/etc/shadow",          "/etc/gshadow",          "/usr/kedo/etc/.htpasswd", "/etc/ppp/pap-secrets",
    "/etc/ppp/chap-secrets", "/etc/rsyncd.secrets", "/etc/kedonetbkp.conf",
};
constexpr char kPrivateDir[] = "/usr/kedo/etc/private/";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What stands under the twin's name when a writer wants to create it.
enum class Twin { Gone, Removed, Live, Failed };

// Looks at an existing twin.  A regular file whose lock is free belongs to
// no live writer (its writer died or gave up): it is removed under that
// lock, once it is certain the name still holds that very file.  Anything
// else but a regular file or a directory is removed without being
// followed or opened.
Twin clear_stale_twin(const char* twin)
{
    struct stat named;
    if (sys_lstat(twin, &named) != 0)
        return errno == ENOENT ? Twin::Gone : Twin::Failed;
    if (!S_ISREG(named.st_mode)) {
        if (S_ISDIR(named.st_mode))
            return Twin::Failed;
        return sys_unlink(twin) == 0 || errno == ENOENT ? Twin::Removed : Twin::Failed;
    }
    int fd = sys_open(twin, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? Twin::Gone : Twin::Failed;
    Fd held(fd);
    struct stat mine;
    if (::fstat(fd, &mine) != 0)
        return Twin::Failed;
    if (!S_ISREG(mine.st_mode))
        return Twin::Gone;  // replaced meanwhile: look again
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Twin::Live : Twin::Failed;
    // Under its lock the name cannot change: only the holder renames a twin
    // and only the holder of a stale one removes it.
    if (sys_lstat(twin, &named) != 0)
        return errno == ENOENT ? Twin::Gone : Twin::Failed;
    if (!same_file(mine, named))
        return Twin::Gone;
    return sys_unlink(twin) == 0 ? Twin::Removed : Twin::Failed;
}

}  // namespace

bool rewrite_twin_name(const char* path, std::string* twin)
{
    size_t len = std::strlen(path);
    if (len + sizeof ".tmp" > kTwinNameMax)
        return false;
    twin->assign(path).append(".tmp");
    return true;
}

int rewrite_twin_state(const char* path)
{
    std::string twin;
    if (!rewrite_twin_name(path, &twin))
        return 0;
    struct stat named;
    if (sys_lstat(twin.c_str(), &named) != 0) {
        if (errno == ENOENT)
            return 0;
        KLIBErrSet(kErrOpen);
        return -1;
    }
    if (!S_ISREG(named.st_mode))
        return 1;
    int fd = sys_open(twin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        KLIBErrSet(kErrOpen);
        return -1;
    }
    Fd held(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 1;
    if (errno == EWOULDBLOCK)
        return 2;
    KLIBErrSet(kErrOpen);
    return -1;
}

int remove_stale_twin(const char* path, const char* suffix)
{
    if (std::strlen(path) + std::strlen(suffix) + 1 > kTwinNameMax)
        return 0;
    const std::string twin = std::string(path) + suffix;
    for (int tries = 0; tries < kTwinTries; ++tries) {
        switch (clear_stale_twin(twin.c_str())) {
        case Twin::Removed: continue;  // look again: a new one may stand there
        case Twin::Gone: return 0;
        case Twin::Live: return 1;
        case Twin::Failed: break;
        }
        break;
    }
    KLIBErrSet(kErrOpen);
    return -1;
}

int open_original_fd(const char* path, bool update, int* fd_out, struct stat* st)
{
    std::string twin;
    if (!rewrite_twin_name(path, &twin)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    // What is read for a rewrite already holds a change of several files
    // that a killed writer left.
    if (change_settle() < 0)
        return -1;
    // Opened without blocking, so that a FIFO in the place of a file cannot
    // hang the caller; it is refused like a directory.
    int fd = sys_open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        KLIBErrSet(errno == EISDIR ? kErrParam : kErrOpen);
        return -1;
    }
    if (::fstat(fd, st) != 0 || S_ISDIR(st->st_mode) || S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode)) {
        sys_close(fd);
        KLIBErrSet(kErrParam);
        return -1;
    }
    // Back to blocking reads: none of the other status flags was set.  A
    // regular file's reads and writes never block, so only other kinds (a
    // character device) need it.
    if (!S_ISREG(st->st_mode) && ::fcntl(fd, F_SETFL, 0) != 0) {
        sys_close(fd);
        KLIBErrSet(kErrOpen);
        return -1;
    }
    *fd_out = fd;
    return 1;
}

int open_original(const char* path, FILE** in, const char* mode)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    int fd = -1;
    struct stat st;
    const int opened = open_original_fd(path, update, &fd, &st);
    if (opened <= 0)
        return opened;
    FILE* f = ::fdopen(fd, update ? "r+" : "r");
    if (!f) {
        sys_close(fd);
        KLIBErrSet(kErrOpen);
        return -1;
    }
    *in = f;
    return 1;
}

bool read_to_end(int fd, const struct stat* st, std::string* text)
{
    const bool sized = st && S_ISREG(st->st_mode) && st->st_size > 0;
    text->resize(sized ? static_cast<size_t>(st->st_size) + 1 : 16384);
    size_t have = 0;
    for (;;) {
        const size_t want = text->size() - have;
        const ssize_t n = ::read(fd, text->data() + have, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text->clear();
            return false;
        }
        have += static_cast<size_t>(n);
        if (n == 0 || (sized && have >= static_cast<size_t>(st->st_size) && static_cast<size_t>(n) < want))
            break;
        if (have == text->size())
            text->resize(2 * have);
    }
    text->resize(have);
    return true;
}

mode_t new_file_mode(const char* path)
{
    // Matched on the path as the file system reads it, so that a caller's
    // spelling ("/etc/ppp//pap-secrets", "/etc/./shadow") never makes a
    // private file public.  A relative path is taken as given.
    const std::string normal = path && path[0] == '/' ? lexical_path(path) : std::string(path ? path : "");
    const std::string_view p(normal);
    if (p.rfind(kPrivateDir, 0) == 0)
        return kPrivateFileMode;
    for (const char* f : kPrivateFiles)
        if (p == f)
            return kPrivateFileMode;
    return kNewFileMode;
}

Rewrite::~Rewrite() { abort(); }

int Rewrite::begin(const char* path, FILE* original, mode_t new_mode)
{
    struct stat st;
    if (!original)
        return begin(path, static_cast<const struct stat*>(nullptr), new_mode);
    if (::fstat(fileno(original), &st) != 0) {
        KLIBErrSet(kErrRead);
        return -1;
    }
    return begin(path, &st, new_mode);
}

int Rewrite::begin(const char* path, const struct stat* original, mode_t new_mode, const char* suffix)
{
    abort();
    const size_t len = std::strlen(path);
    if (len + std::strlen(suffix) + 1 > kTwinNameMax) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    twin_.assign(path).append(suffix);
    if (new_mode == kModeByName)
        new_mode = new_file_mode(path);
    // A change of several files that a dead writer left is completed before
    // anything of its files is written again.  When one was completed just
    // now, a caller that read the file before (its attributes given) must
    // not write over what that completed.  (Attributes may also be another
    // file's, given only for the mode and owner: with nothing completed they
    // are not compared.)
    const int settled = change_settle();
    if (settled < 0)
        return -1;
    struct stat now;
    if (settled > 0 && original && original->st_ino != 0 && sys_stat(path, &now) == 0 &&
        (now.st_dev != original->st_dev || now.st_ino != original->st_ino)) {
        syslogf(LOG_ERR, "lib/kedorewrite: %s was replaced while it was being rewritten", path);
        KLIBErrSet(kErrWrite);
        return -1;
    }
    path_ = path;
    // The copy is owned by an exclusive flock from its creation to its
    // rename.  The exclusive create refuses any name that exists, even a
    // symbolic link; what stands there is removed only when it belongs to
    // no live writer, else this writer waits for it.  A copy just created
    // may be taken for stale by another writer before its lock is set: the
    // lock is then refused or the name no longer holds it, and it is made
    // once more.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The copy is private (0600) until it carries its final owner and mode,
    // since a world-readable moment would leak /etc/shadow; a copy whose
    // final mode lets everyone read it anyway is made readable at once
    // (never writable or more), which spares the fchmod below unless the
    // umask took a bit.
    const mode_t final_mode = (original ? original->st_mode : new_mode) & 07777;
    const mode_t mode = (final_mode & 0044) == 0044 ? (final_mode & 0644) : 0600;
    struct stat mine {};
    for (int waits = 0, tries = 0;; ++tries) {
        if (tries > kTwinTries) {
            KLIBErrSet(kErrOpen);
            return -1;
        }
        int fd = sys_open(twin_.c_str(), flags, mode);
        if (fd >= 0) {
            // Only the holder of a copy renames it and only the holder of a
            // stale one removes it: a copy that still has a name under its
            // lock is still the one at the copy's name.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 && mine.st_nlink > 0) {
                fd_ = fd;
                break;
            }
            kedo::sys_close(fd);
            continue;
        }
        if (errno != EEXIST) {
            KLIBErrSet(kErrOpen);
            return -1;
        }
        Twin t = clear_stale_twin(twin_.c_str());
        if (t == Twin::Failed) {
            KLIBErrSet(kErrOpen);
            return -1;
        }
        if (t == Twin::Live) {
            if (++waits > kTwinWaits) {
                syslogf(LOG_ERR, "lib/kedorewrite: %s stays in use by another writer", twin_.c_str());
                KLIBErrSet(kErrWrite);
                return -1;
            }
            sleep_us(kTwinWaitUs);
        }
    }
    created_ = true;
    failed_ = false;
    buf_.clear();
    dev_ = mine.st_dev;
    ino_ = mine.st_ino;
    if (original) {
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
    } else if ((mine.st_mode & 07777) != (new_mode & 07777) && ::fchmod(fd_, new_mode & 07777) != 0) {
        abort();
        KLIBErrSet(kErrWrite);
        return -1;
    }
    return 0;
}

bool Rewrite::copy_stat(struct stat* st) const { return fd_ >= 0 && ::fstat(fd_, st) == 0; }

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
    return sync_parent_dir(path_.c_str());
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
    if (!ok) {
        abort();
        KLIBErrSet(kErrWrite);
        return -1;
    }
    return 0;
}

int Rewrite::install()
{
    // The copy is renamed while its lock is held, so the name is still this
    // copy (the check guards against a writer that removed it by hand).
    // Inside a change scope the rename is noted first, so that a kill puts
    // it back with the scope's other files.
    if (fd_ < 0 || !created_ || !twin_is_ours() || change_scope_note(path_, *this) < 0 ||
        sys_rename(twin_.c_str(), path_.c_str()) != 0) {
        KLIBErrSet(kErrWrite);
        return -1;
    }
    created_ = false;
    int fd = fd_;
    fd_ = -1;
    // Synced before the rename, so a failure to close loses nothing.
    kedo::sys_close(fd);
    return 0;
}

int sync_parent_dir(const char* path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else
        dir.resize(slash == 0 ? 1 : slash);
    if (sys_fsync_dir(dir.c_str()) == 0)
        return 0;
    syslogf(LOG_ERR, "lib/kedorewrite: directory %s of %s not synced: %s", dir.c_str(), path, std::strerror(errno));
    KLIBErrSet(kErrWrite);
    return -1;
}

bool Rewrite::twin_is_ours() const
{
    struct stat st;
    return sys_lstat(twin_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void Rewrite::keep()
{
    created_ = false;
    abort();
}

void Rewrite::abort()
{
    // The copy is removed while its lock is still held: afterwards the name
    // may belong to another writer.
    if (created_) {
        if (fd_ >= 0 && twin_is_ours())
            sys_unlink(twin_.c_str());
        created_ = false;
    }
    if (fd_ >= 0) {
        kedo::sys_close(fd_);
        fd_ = -1;
    }
    buf_.clear();
    failed_ = false;
}

}  // namespace kedo
