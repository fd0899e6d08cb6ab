// The USB backup status shared by every process that follows the backup
// disk: a 64-byte record in System V shared memory, read and written only
// while the semaphore of its set is held.
//
// The semaphore is taken and released with SEM_UNDO, so the kernel gives
// back the hold of a process that dies in it, and a busy semaphore is
// asked for again a few times, giving the CPU away in between, and then
// waited for in the kernel.  The set is created exclusively and made ready
// by one +1 without undo, which stamps sem_otime; a process that finds the
// set waits for that stamp before using it.  The set and segment ids and
// the attachment are kept for the life of the process: a set found removed
// (the take fails with EIDRM or EINVAL) is looked up again by key, and so
// is a segment found removed (marked for destruction), so removed objects
// are found again or made anew.
#include "kedousbbkp.h"

#include "kedoipcseam.h"
#include "kedoseam.h"
#include "kedousbbkpint.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <syslog.h>

static_assert(sizeof(uint32_t) == 4, "status words are 32 bits");
static_assert(sizeof(USBBKP_INFO) == 64, "the shared record is 64 bytes");
static_assert(offsetof(USBBKP_INFO, ulStatus) == 0, "ulStatus at 0");
static_assert(offsetof(USBBKP_INFO, ulTotalSize) == 4, "ulTotalSize at 4");
static_assert(offsetof(USBBKP_INFO, ulProcessedSize) == 8, "ulProcessedSize at 8");
static_assert(offsetof(USBBKP_INFO, ulEstimatedTime) == 12, "ulEstimatedTime at 12");
static_assert(offsetof(USBBKP_INFO, szDevice) == 16, "szDevice at 16");
static_assert(offsetof(USBBKP_INFO, ulElapsedTime) == 24, "ulElapsedTime at 24");
static_assert(offsetof(USBBKP_INFO, szReserved) == 28, "szReserved at 28");
static_assert(sizeof(USBBKP_DISK_INFO) == 512, "the identity sector is 512 bytes");
static_assert(offsetof(USBBKP_DISK_INFO, szMagic) == 0, "szMagic at 0");
static_assert(offsetof(USBBKP_DISK_INFO, szBkpID) == 16, "szBkpID at 16");
static_assert(offsetof(USBBKP_DISK_INFO, szReserved) == 44, "szReserved at 44");

namespace kedo::usbbkp {

namespace {

constexpr int kShmKey = 9998;
constexpr int kSemKey = 19998;
// A busy semaphore is asked for again this many times, giving the CPU
// away in between, before the process queues in the kernel: a queued
// waiter is handed the semaphore and must then be scheduled before anyone
// can go on, which on a busy machine costs far more than the hold itself.
constexpr int kTakeSpins = 64;
// Seven waits of 150 ms: about one second for a busy semaphore.
constexpr int kTakeAttempts = 7;
constexpr long kTakeWaitNs = 150L * 1000 * 1000;
// Up to about one second for a set found existing to be made ready.
constexpr int kReadyPolls = 200;
constexpr unsigned long kReadyPollUs = 5000;

void (*g_hold_hook)() = nullptr;
void (*g_dead_holder_hook)() = nullptr;

// The set and segment this process uses; guarded by g_mutex, which also
// keeps the threads of one process from sharing a hold.
struct Cache {
    key_t sem_key = -1;
    int sem_id = -1;
    key_t shm_key = -1;
    int shm_id = -1;
    void* addr = nullptr;
    // The set id at the time the segment was last looked up by key.
    int shm_sem_id = -1;
};
std::mutex g_mutex;
Cache g_cache;

// Waits for a set found existing to be made ready by its creator: its
// sem_otime set, or (a creator that set the value instead) the value 1.
int wait_ready(int id)
{
    for (int poll = 0;; ++poll) {
        struct semid_ds ds;
        if (sys_semstat(id, &ds) != 0) {
            syslogf(LOG_ERR, "Failed to get the semaphore [%d].\n", errno);
            return -1;
        }
        if (ds.sem_otime != 0)
            return id;
        if (poll >= kReadyPolls)
            break;
        ipc_pause_us(kReadyPollUs);
    }
    if (sys_semctl(id, 0, GETVAL) == 1)
        return id;
    syslogf(LOG_ERR, "Failed to get the semaphore [%d].\n", ETIMEDOUT);
    return -1;
}

// The set of the key, created and made ready when missing.
int open_sem(key_t key)
{
    int id = sys_semget(key, 1, 0);
    if (id >= 0)
        return wait_ready(id);
    if (errno != ENOENT) {
        syslogf(LOG_ERR, "Failed to get the semaphore [%d].\n", errno);
        return -1;
    }
    syslogf(LOG_INFO, "First time create the semaphore.\n");
    id = sys_semget(key, 1, IPC_CREAT | IPC_EXCL);
    if (id < 0) {
        if (errno == EEXIST) {
            // Another process created it in between: wait for it to be ready.
            id = sys_semget(key, 1, 0);
            if (id >= 0)
                return wait_ready(id);
            syslogf(LOG_ERR, "Failed to get the semaphore [%d].\n", errno);
            return -1;
        }
        syslogf(LOG_ERR, "Failed to create the semaphore [%d].\n", errno);
        return -1;
    }
    // Ready: value 1, sem_otime stamped.  No undo, or the value would go
    // back to 0 when this process ends.
    struct sembuf ready = {0, 1, 0};
    if (sys_semop(id, &ready, 1) != 0) {
        syslogf(LOG_ERR, "Failed to create the semaphore [%d].\n", errno);
        sys_semctl(id, 0, IPC_RMID);
        return -1;
    }
    return id;
}

// A peer that takes without undo and died in its hold leaves the value at
// 0: it is set back to 1, only while it reads 0 and its last operator is
// known (pid above 0) and gone.  The raise is one semop that waits for
// zero without waiting and adds 1, so two processes that both found the
// holder dead raise it once; the last operator is read again just before,
// so one that took the semaphore meanwhile keeps its hold.
void release_dead_holder(int id)
{
    int value = sys_semctl(id, 0, GETVAL);
    if (value < 0) {
        syslogf(LOG_ERR, "Failed to get semaphore value.(%d).", errno);
        return;
    }
    int pid = sys_semctl(id, 0, GETPID);
    if (pid < 0) {
        syslogf(LOG_ERR, "Failed to get last process id which called semctl.(%d).", errno);
        return;
    }
    if (value != 0 || pid <= 0)
        return;
    if (sys_kill(pid, 0) == 0 || errno != ESRCH)
        return;
    if (g_dead_holder_hook)
        g_dead_holder_hook();
    if (sys_semctl(id, 0, GETPID) != pid)
        return;
    struct sembuf raise[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
    if (sys_semop(id, raise, 2) != 0 && errno != EAGAIN)
        syslogf(LOG_ERR, "Failed to release semaphore(%d)", errno);
}

enum class Take { kHeld, kFailed, kGone };

Take take(int id)
{
    for (int spin = 0; spin < kTakeSpins; ++spin) {
        struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
        if (sys_semop(id, &op, 1) == 0)
            return Take::kHeld;
        int err = errno;
        if (err == EIDRM || err == EINVAL)
            return Take::kGone;
        if (err != EAGAIN && err != EINTR)
            break;
        ipc_yield();
    }
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        struct sembuf op = {0, -1, SEM_UNDO};
        struct timespec wait = {0, kTakeWaitNs};
        if (sys_semtimedop(id, &op, 1, &wait) == 0)
            return Take::kHeld;
        int err = errno;
        if (err == EIDRM || err == EINVAL)
            return Take::kGone;
        syslogf(LOG_ERR, "Failed to lock semaphore[%d/%d]\n", err, attempt);
        release_dead_holder(id);
    }
    syslogf(LOG_ERR, "Exceeded semop error limit.\n");
    return Take::kFailed;
}

void release(int id)
{
    struct sembuf op = {0, 1, SEM_UNDO};
    if (sys_semop(id, &op, 1) != 0)
        syslogf(LOG_ERR, "Failed to release semaphore(errno = %d)\n", errno);
}

// Takes the semaphore of the set, opening it (again) as needed: its id, or
// -1.
int hold()
{
    const key_t key = ipc_key(kSemKey);
    for (int round = 0; round < 2; ++round) {
        if (g_cache.sem_key != key || g_cache.sem_id < 0) {
            g_cache.sem_id = open_sem(key);
            g_cache.sem_key = key;
            if (g_cache.sem_id < 0)
                return -1;
        }
        switch (take(g_cache.sem_id)) {
        case Take::kHeld:
            return g_cache.sem_id;
        case Take::kFailed:
            return -1;
        case Take::kGone:
            g_cache.sem_id = -1;  // removed under us: open it anew
            break;
        }
    }
    syslogf(LOG_ERR, "Failed to get the semaphore [%d].\n", EIDRM);
    return -1;
}

// The record, attached (created when missing); nullptr (logged).
USBBKP_INFO* attach()
{
    const key_t key = ipc_key(kShmKey);
    // The attachment is kept only while its segment stands: one removed
    // (alone, say, and made anew by another process) is marked for
    // destruction, and this process must not go on writing into it.
    struct shmid_ds ds;
    if (g_cache.addr && g_cache.shm_key == key && sys_shmstat(g_cache.shm_id, &ds) == 0 &&
        !(ds.shm_perm.mode & SHM_DEST)) {
        // Checked against the set opened now: the next changes check once.
        g_cache.shm_sem_id = g_cache.sem_id;
        return static_cast<USBBKP_INFO*>(g_cache.addr);
    }
    int id = sys_shmget(key, sizeof(USBBKP_INFO), 0600);
    if (id < 0 && errno == ENOENT) {
        syslogf(LOG_INFO, "First time create the shared memory.\n");
        id = sys_shmget(key, sizeof(USBBKP_INFO), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 && errno == EEXIST)
            id = sys_shmget(key, sizeof(USBBKP_INFO), 0600);
        else if (id < 0)
            syslogf(LOG_ERR, "Failed to get the shared memory.[%d]*\n", errno);
    }
    if (id < 0) {
        syslogf(LOG_ERR, "Failed to get the shared memory.[%d]\n", errno);
        return nullptr;
    }
    if (!g_cache.addr || g_cache.shm_key != key || g_cache.shm_id != id) {
        if (g_cache.addr)
            sys_shmdt(g_cache.addr);
        g_cache.addr = nullptr;
        void* addr = sys_shmat(id);
        if (addr == reinterpret_cast<void*>(-1)) {
            syslogf(LOG_ERR, "Failed to attach the shared memory %d.\n", errno);
            return nullptr;
        }
        g_cache.addr = addr;
        g_cache.shm_key = key;
        g_cache.shm_id = id;
    }
    g_cache.shm_sem_id = g_cache.sem_id;
    // A segment the kernel creates is zeroed already; it is never cleared
    // here, as it is found before the hold is taken.
    return static_cast<USBBKP_INFO*>(g_cache.addr);
}

// Runs `body` on the attached record inside one hold.  The hook stops a
// test's process inside the hold.
template <class Body>
int with_record(Body body)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    // The segment is found (or made) before the hold, so the hold covers
    // only the record's change.
    USBBKP_INFO* rec = attach();
    if (!rec)
        return -1;
    int id = hold();
    if (id < 0)
        return -1;
    if (g_cache.shm_sem_id != id) {
        // The set was opened (again): the segment is looked up by its key
        // once more, as it may have been removed and made anew with it.
        rec = attach();
        if (!rec) {
            release(id);
            return -1;
        }
    }
    if (g_hold_hook)
        g_hold_hook();
    int rc = body(*rec);
    release(id);
    return rc;
}

}  // namespace

int change_record(const std::function<bool(USBBKP_INFO&)>& change)
{
    return with_record([&](USBBKP_INFO& shared) {
        USBBKP_INFO copy;
        std::memcpy(&copy, &shared, sizeof copy);
        if (change(copy))
            std::memcpy(&shared, &copy, sizeof copy);
        return 0;
    });
}

void set_hold_hook(void (*hook)()) { g_hold_hook = hook; }

void set_dead_holder_hook(void (*hook)()) { g_dead_holder_hook = hook; }

}  // namespace kedo::usbbkp

using namespace kedo;
using namespace kedo::usbbkp;

extern "C" {

int KEDOUSBIProcessSharedInfo(PUSBBKP_INFO pInfo, int op, USBBKP_INFO_FIELD mask)
{
    if ((op == USBBKP_SHM_READ || op == USBBKP_SHM_WRITE) && !pInfo) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (op != USBBKP_SHM_READ && op != USBBKP_SHM_WRITE && op != USBBKP_SHM_CLEAR) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    // A caller's device name may lack its NUL: taken at most 7 characters.
    char device[sizeof(USBBKP_INFO::szDevice)] = {};
    if (op == USBBKP_SHM_WRITE && (mask & USBBKP_INFO_DEVICE))
        std::memcpy(device, pInfo->szDevice, sizeof device - 1);
    return with_record([&](USBBKP_INFO& rec) {
        switch (op) {
        case USBBKP_SHM_READ:
            std::memcpy(pInfo, &rec, sizeof rec);
            break;
        case USBBKP_SHM_WRITE:
            if (mask & USBBKP_INFO_STATUS)
                rec.ulStatus = pInfo->ulStatus;
            if (mask & USBBKP_INFO_TOTALSIZE)
                rec.ulTotalSize = pInfo->ulTotalSize;
            if (mask & USBBKP_INFO_PROCESSEDSIZE)
                rec.ulProcessedSize = pInfo->ulProcessedSize;
            if (mask & USBBKP_INFO_ESTIMATEDTIME)
                rec.ulEstimatedTime = pInfo->ulEstimatedTime;
            if (mask & USBBKP_INFO_DEVICE)
                put_device(rec.szDevice, device);
            if (mask & USBBKP_INFO_ELAPSEDTIME)
                rec.ulElapsedTime = pInfo->ulElapsedTime;
            break;
        default:
            rec.ulTotalSize = 0;
            rec.ulProcessedSize = 0;
            rec.ulEstimatedTime = 0;
            rec.ulElapsedTime = 0;
            std::memset(rec.szReserved, 0, sizeof rec.szReserved);
            break;
        }
        return 0;
    });
}

int KEDOUSBGetBackupInfo(PUSBBKP_INFO pInfo) { return KEDOUSBIProcessSharedInfo(pInfo, USBBKP_SHM_READ, USBBKP_INFO_ALL); }

int KEDOUSBSetBackupInfo(const USBBKP_INFO* pInfo) { return KEDOUSBSetBackupInfoEx(pInfo, USBBKP_INFO_ALL); }

int KEDOUSBSetBackupInfoEx(const USBBKP_INFO* pInfo, USBBKP_INFO_FIELD mask)
{
    // The write only reads the caller's record.
    return KEDOUSBIProcessSharedInfo(const_cast<PUSBBKP_INFO>(pInfo), USBBKP_SHM_WRITE, mask);
}

int KEDOUSBSetBackupInfoStatus(uint32_t bits, int mode)
{
    if (mode < 0 || mode > 2) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    return with_record([&](USBBKP_INFO& rec) {
        if (mode == 0)
            rec.ulStatus |= bits;
        else if (mode == 1)
            rec.ulStatus &= ~bits;
        else
            rec.ulStatus = bits;
        return 0;
    });
}

int KEDOUSBClearBackupInfo(void) { return KEDOUSBIProcessSharedInfo(nullptr, USBBKP_SHM_CLEAR, USBBKP_INFO_ALL); }

}  // extern "C"
