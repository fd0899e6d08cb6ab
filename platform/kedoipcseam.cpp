// System V shared memory and semaphores, with the keys of the test root.
#include "kedoipcseam.h"

#include "kedoseam.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace kedo {

key_t ipc_key(int logical)
{
    if (!under_root())
        return static_cast<key_t>(logical);
    // FNV-1a of the root and the logical key, never negative and never
    // IPC_PRIVATE (0).
    uint32_t h = 2166136261u;
    const std::string text = root() + "#" + std::to_string(logical);
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    h &= 0x7fffffffu;
    if (h == 0)
        h = 1;
    return static_cast<key_t>(h);
}

int sys_semget(key_t key, int nsems, int flags) { return ::semget(key, nsems, flags); }

int sys_semop(int id, struct sembuf* ops, size_t n) { return ::semop(id, ops, n); }

int sys_semtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* timeout)
{
    return ::semtimedop(id, ops, n, timeout);
}

int sys_semctl(int id, int num, int cmd, int val) { return ::semctl(id, num, cmd, val); }

int sys_semstat(int id, struct semid_ds* ds) { return ::semctl(id, 0, IPC_STAT, ds); }

int sys_shmget(key_t key, size_t size, int flags) { return ::shmget(key, size, flags); }

void* sys_shmat(int id) { return ::shmat(id, nullptr, 0); }

int sys_shmdt(const void* addr) { return ::shmdt(addr); }

int sys_shmrm(int id) { return ::shmctl(id, IPC_RMID, nullptr); }

int sys_shmstat(int id, struct shmid_ds* ds) { return ::shmctl(id, IPC_STAT, ds); }

void ipc_pause_us(unsigned long usec)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(usec / 1000000);
    ts.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ipc_yield() { ::sched_yield(); }

}  // namespace kedo
