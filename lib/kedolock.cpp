// The file lock service: named advisory flock locks on fixed files under
// /tmp/lock, taken by bit mask, counted per process, waited for up to a
// time-out.
#include "kedofile.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using kedo::kErrLock;
using kedo::kErrUnlock;
using kedo::kErrOpen;
using kedo::kErrCreate;
using kedo::kErrParam;

constexpr int kModeMask = 0xf;
constexpr int kShared = LOCK_SH | LOCK_NB;
constexpr int kExclusive = LOCK_EX | LOCK_NB;
constexpr unsigned long kRetryUs = 50000;

const char kTmpDir[] = "/tmp";
const char kLockDir[] = "/tmp/lock";
// The waiters' queue of every lock, one slot per table entry.
const char kQueueFile[] = "/tmp/lock/lock_queue";

// The table, in the order in which a request takes its bits.
KLIBLOCK KLIBLockTable[] = {
    {nullptr, "/tmp/lock/lock_kedoinfo", KLIB_LOCK_KEDOINFO, 0, 0},
    {nullptr, "/tmp/lock/lock_pw", KLIB_LOCK_PW, 0, 0},
    {nullptr, "/tmp/lock/lock_gr", KLIB_LOCK_GR, 0, 0},
    {nullptr, "/tmp/lock/lock_rc", KLIB_LOCK_RC, 0, 0},
    {nullptr, "/tmp/lock/lock_host", KLIB_LOCK_HOST, 0, 0},
    {nullptr, "/tmp/lock/lock_smb", KLIB_LOCK_SMB, 0, 0},
    {nullptr, "/tmp/lock/lock_exports", KLIB_LOCK_EXPORTS, 0, 0},
    {nullptr, "/tmp/lock/lock_nw", KLIB_LOCK_NW, 0, 0},
    {nullptr, "/tmp/lock/lock_apple", KLIB_LOCK_APPLE, 0, 0},
    {nullptr, "/tmp/lock/lock_snmp", KLIB_LOCK_SNMP, 0, 0},
    {nullptr, "/tmp/lock/lock_win", KLIB_LOCK_WIN, 0, 0},
    {nullptr, "/tmp/lock/lock_tapebkp", KLIB_LOCK_TAPEBKP, 0, 0},
    {nullptr, "/tmp/lock/lock_connect", KLIB_LOCK_CONNECT, 0, 0},
    {nullptr, "/tmp/lock/lock_usbidmap", KLIB_LOCK_USBIDMAP, 0, 0},
    {nullptr, "/tmp/lock/lock_duseruid", KLIB_LOCK_DUSERUID, 0, 0},
    {nullptr, "/tmp/lock/lock_dusergid", KLIB_LOCK_DUSERGID, 0, 0},
    {nullptr, "/tmp/lock/lock_fstab", KLIB_LOCK_FSTAB, 0, 0},
    {nullptr, "/tmp/lock/lock_hotswap", KLIB_LOCK_HOTSWAP, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// The turn in the waiters' queue that an exclusive hold taken from the line
// keeps until its release, one per table entry.
kedo::LockTurn g_turns[sizeof KLIBLockTable / sizeof KLIBLockTable[0]];

int slot_of(const KLIBLOCK* e) { return static_cast<int>(e - KLIBLockTable); }

bool is_regular(const char* path)
{
    struct stat st;
    return kedo::sys_lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the lock directory and every lock file.  A symbolic link, FIFO or
// other non-regular entry in the place of a lock file is replaced by an
// empty regular file; nothing is ever followed or opened blocking.
int prepare_files()
{
    struct stat st;
    if (kedo::sys_lstat(kLockDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        bool made = kedo::sys_mkdir(kLockDir, 0700) == 0;
        if (!made && errno == ENOENT) {
            // A fresh system (or test root) without its /tmp yet.
            if (kedo::sys_mkdir(kTmpDir, 01777) == 0)
                kedo::sys_chmod(kTmpDir, 01777);
            made = kedo::sys_mkdir(kLockDir, 0700) == 0;
        }
        if (!made && errno == EEXIST)
            made = kedo::sys_lstat(kLockDir, &st) == 0 && S_ISDIR(st.st_mode);
        else if (made)
            made = kedo::sys_chmod(kLockDir, 0755) == 0;
        if (!made) {
            KLIBErrSet(kErrCreate);
            return -1;
        }
    }
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e) {
        // One look decides: a regular file, even one another process has
        // just created and locked, is never removed; only a missing entry
        // is created and only an entry seen to be something else (a link,
        // a FIFO) is replaced.
        if (kedo::sys_lstat(e->szFile, &st) == 0) {
            if (S_ISREG(st.st_mode))
                continue;
            if (!S_ISDIR(st.st_mode))
                kedo::sys_unlink(e->szFile);
        }
        int fd = kedo::sys_open(e->szFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0) {
            kedo::sys_close(fd);
        } else if (!(errno == EEXIST && is_regular(e->szFile))) {
            KLIBErrSet(kErrOpen);
            return -1;
        }
    }
    return 0;
}

// Whether prepare_files has made the files under the current root in this
// process: the full check runs once, and again only when a lock file cannot
// be opened (removed, or replaced by something else, since).
bool g_prepared = false;

int prepare_once()
{
    if (g_prepared)
        return 0;
    if (prepare_files() < 0)
        return -1;
    g_prepared = true;
    return 0;
}

// Opens a lock file without following a link, without blocking on a FIFO
// and without letting a started program inherit it.  It is opened for
// writing when this process may (nothing is ever written).  *st receives
// its attributes.
FILE* open_lock_file(const char* path, struct stat* st)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = kedo::sys_open(path, O_RDWR | flags);
    bool update = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = kedo::sys_open(path, O_RDONLY | flags);
    if (fd < 0)
        return nullptr;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        kedo::sys_close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, update ? "r+e" : "re");
    if (!f)
        kedo::sys_close(fd);
    return f;
}

// The lock file of each table entry stays open, unlocked, after its last
// hold ends, for the next hold: taken again while its name still holds that
// very file, it costs one lstat instead of an open and a close.  A child
// made by fork closes the ones it inherited at once (they share their open
// file with the parent's, and so would share its locks).
struct Kept {
    FILE* file = nullptr;  // open and unlocked, or nullptr
    dev_t dev = 0;         // identity of the file the entry has open
    ino_t ino = 0;
};
Kept g_kept[sizeof KLIBLockTable / sizeof KLIBLockTable[0]];

void drop_kept(Kept* k)
{
    if (k->file)
        std::fclose(k->file);
    k->file = nullptr;
}

// The lock file of an entry: the kept one when the name still holds it,
// else a fresh open; nullptr when it cannot be opened.
FILE* lock_file_of(KLIBLOCK* e)
{
    Kept& k = g_kept[slot_of(e)];
    if (k.file) {
        struct stat st;
        FILE* f = k.file;
        k.file = nullptr;
        if (kedo::sys_lstat(e->szFile, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == k.dev && st.st_ino == k.ino)
            return f;
        std::fclose(f);
    }
    struct stat st;
    FILE* f = open_lock_file(e->szFile, &st);
    if (f) {
        k.dev = st.st_dev;
        k.ino = st.st_ino;
    }
    return f;
}

// Drops one hold of an entry: 0, or -1 with 0x500 when the unlock or the
// close failed (the entry is cleared all the same).
int release_one(KLIBLOCK* e)
{
    if (!e->pfFile)
        return 0;
    if (e->cLock > 1) {
        --e->cLock;
        return 0;
    }
    int rc = 0;
    if (::flock(fileno(e->pfFile), LOCK_UN) != 0)
        rc = -1;
    // Only now, the lock dropped, may the next in line take it: it is woken
    // before the file is closed or kept, so that neither is in its way.
    kedo::lock_queue_leave(&g_turns[slot_of(e)]);
    Kept& k = g_kept[slot_of(e)];
    if (rc == 0 && !k.file)
        k.file = e->pfFile;
    else if (std::fclose(e->pfFile) != 0)
        rc = -1;
    e->pfFile = nullptr;
    e->cLock = 0;
    e->type = 0;
    if (rc != 0)
        KLIBErrSet(kErrUnlock);
    return rc;
}

// Closes an entry's file without unlocking (the lock stays with any other
// descriptor of the same open file, e.g. the parent's after a fork).
int close_entry(KLIBLOCK* e)
{
    int rc = 0;
    drop_kept(&g_kept[slot_of(e)]);
    if (e->pfFile && std::fclose(e->pfFile) != 0)
        rc = -1;
    e->pfFile = nullptr;
    e->cLock = 0;
    e->type = 0;
    kedo::lock_queue_drop(&g_turns[slot_of(e)]);
    return rc;
}

// The process whose holds the table records, and this process (noted at
// the first call and again in every child that fork makes).
pid_t g_owner = 0;
pid_t g_self = 0;

// In a child made by fork: the kept lock files are the parent's open
// files; they are closed before the child can do anything with them.
void forked_child()
{
    g_self = 0;
    for (Kept& k : g_kept)
        drop_kept(&k);
}

struct RegisterFork {
    RegisterFork() { ::pthread_atfork(nullptr, nullptr, forked_child); }
} g_register_fork;

// A child made by fork shares its parent's lock files, and with them the
// parent's locks: it must neither count itself a holder (both would be
// inside the guarded change at once) nor unlock them (the parent would
// lose its lock in the middle of its change).  The child's first call
// closes the inherited files without unlocking, as closing before running
// another program does, and the child starts with no holds of its own
// (unless it keeps some with KLIBFileLockCloseOthers).
void forget_inherited_holds()
{
    if (g_self == 0)
        g_self = ::getpid();
    const pid_t me = g_self;
    if (g_owner == me)
        return;
    if (g_owner != 0)
        for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e)
            close_entry(e);
    g_owner = me;
}

void release_taken(const std::vector<KLIBLOCK*>& taken)
{
    for (KLIBLOCK* e : taken)
        release_one(e);
}

enum class Pass { Obtained, Missed, Refused, Failed };

// One walk over the table.  Whatever a missed pass took is given back;
// *busy names the entry whose lock another process held, if any, and
// *busy_file its lock file, opened and not locked, for the wait.  A request
// that waits (in_line) takes a free lock only when nobody waits for it.
// Failed: a lock file could not be made again (the error is set).
Pass one_pass(int bits, int mode, bool in_line, KLIBLOCK** busy, FILE** busy_file)
{
    *busy = nullptr;
    *busy_file = nullptr;
    std::vector<KLIBLOCK*> taken;
    bool all = true;
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e) {
        if (!(bits & e->idFile))
            continue;
        if (e->pfFile) {
            ++e->cLock;
            taken.push_back(e);
            if (e->type == kShared && mode == kExclusive) {
                // A shared hold is never upgraded: another holder may be
                // waiting for it to end, and both would wait forever.
                release_taken(taken);
                return Pass::Refused;
            }
            continue;
        }
        FILE* f = lock_file_of(e);
        if (!f) {
            // Made once per process: a file removed or replaced since is
            // made again (a failure to do so ends the request).
            g_prepared = false;
            if (prepare_once() < 0) {
                release_taken(taken);
                return Pass::Failed;
            }
            f = lock_file_of(e);
        }
        if (!f) {
            all = false;
            continue;
        }
        e->pfFile = f;
        e->cLock = 1;
        taken.push_back(e);
        // A request that waits queues behind those already in line; one
        // that does not wait only tries the lock itself.
        bool got = (!in_line || kedo::lock_queue_idle(kQueueFile, slot_of(e))) && ::flock(fileno(f), mode) == 0;
        if (!got) {
            taken.pop_back();
            e->pfFile = nullptr;
            e->cLock = 0;
            release_taken(taken);
            *busy = e;
            *busy_file = f;
            return Pass::Missed;
        }
        e->type = mode;
    }
    if (all)
        return Pass::Obtained;
    release_taken(taken);
    return Pass::Missed;
}

void drop_all_on_reload()
{
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e)
        close_entry(e);
    kedo::lock_queue_forget();
    g_prepared = false;
}

struct RegisterReload {
    RegisterReload() { kedo::on_root_reload(drop_all_on_reload); }
} g_register_reload;

}  // namespace

extern "C" int ErrKLIBFileLock(int request, int timeout)
{
    forget_inherited_holds();
    int mode = request & kModeMask;
    if (request < 0 || (mode != kShared && mode != kExclusive)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    if (timeout < 0) {
        KLIBErrSet(kErrLock);
        return -1;
    }
    if (prepare_once() < 0)
        return -1;
    int bits = request & ~kModeMask;
    // The first pass is made at once.  Between passes the request waits,
    // holding none of its bits, until the lock that was busy is released
    // (the kernel wakes the waiter at once) or the time runs out; it then
    // holds that lock while the next pass takes the others without waiting.
    long long budget = 1000000LL * timeout;
    KLIBLOCK* waited = nullptr;
    for (;;) {
        KLIBLOCK* busy = nullptr;
        FILE* f = nullptr;
        Pass r = one_pass(bits, mode, timeout > 0, &busy, &f);
        if (waited) {
            // The pass counted the hold the wait made: one more to drop.
            release_one(waited);
            waited = nullptr;
        }
        if (r == Pass::Obtained)
            return 0;
        if (r == Pass::Failed)
            return -1;
        if (r == Pass::Refused || budget <= 0) {
            if (f)
                std::fclose(f);
            break;
        }
        if (!f) {
            // A lock file that cannot be opened: look again later.
            unsigned long step = static_cast<unsigned long>(std::min<long long>(budget, kRetryUs));
            kedo::sleep_us(step);
            budget -= static_cast<long long>(step);
            continue;
        }
        // In turn, first come first served.
        kedo::LockTurn turn;
        if (kedo::lock_queue_wait(kQueueFile, slot_of(busy), fileno(f), mode, &budget, &turn) != 0) {
            std::fclose(f);
            continue;
        }
        busy->pfFile = f;
        busy->cLock = 1;
        busy->type = mode;
        g_turns[slot_of(busy)] = turn;
        waited = busy;
    }
    KLIBErrSet(kErrLock);
    return -1;
}

extern "C" int KLIBErrKLIBFileUnlock(int mask)
{
    forget_inherited_holds();
    int rc = 0;
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e)
        if ((mask & e->idFile) && release_one(e) != 0)
            rc = -1;
    return rc;
}

extern "C" int KLIBFileLockCloseAll(void)
{
    int rc = 0;
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e)
        if (close_entry(e) != 0)
            rc = -1;
    return rc;
}

extern "C" int KLIBFileLockCloseOthers(int mask)
{
    // A child that inherited its parent's holds keeps those of the mask as
    // its own.
    g_self = ::getpid();
    g_owner = g_self;
    int rc = 0;
    for (KLIBLOCK* e = KLIBLockTable; e->idFile; ++e) {
        if (!e->pfFile)
            continue;
        if (mask & e->idFile)
            e->cLock = 1;
        else if (close_entry(e) != 0)
            rc = -1;
    }
    return rc;
}
