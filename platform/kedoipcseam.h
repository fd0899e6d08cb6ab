// Seams of System V shared memory and semaphores.
//
// Modules name their objects by the appliance's logical keys (9998, say).
// On the appliance the logical key is the key; under the test root each
// logical key maps to a key of its own for that root, so that fixtures
// never meet the machine's objects or each other's.  The calls themselves
// are the kernel's, with the same results and errno.
#ifndef KEDOIPCSEAM_H
#define KEDOIPCSEAM_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <ctime>

namespace kedo {

// The machine key of a logical System V key.
key_t ipc_key(int logical);

int sys_semget(key_t key, int nsems, int flags);
int sys_semop(int id, struct sembuf* ops, size_t n);
// semop that waits for a busy semaphore at most `timeout` (nullptr: no
// limit); EAGAIN when the time ran out.
int sys_semtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* timeout);
// semctl with an int argument (SETVAL, GETVAL, GETPID, IPC_RMID).
int sys_semctl(int id, int num, int cmd, int val = 0);
// semctl IPC_STAT.
int sys_semstat(int id, struct semid_ds* ds);
int sys_shmget(key_t key, size_t size, int flags);
void* sys_shmat(int id);
int sys_shmdt(const void* addr);
int sys_shmrm(int id);
// shmctl IPC_STAT.
int sys_shmstat(int id, struct shmid_ds* ds);
// Real pauses that fake sleeping does not shorten, for waits on another
// process (a semaphore being made ready).
void ipc_pause_us(unsigned long usec);
// Gives the CPU to another runnable process, if any (sched_yield).
void ipc_yield();

}  // namespace kedo

#endif  // KEDOIPCSEAM_H
