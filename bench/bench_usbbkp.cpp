// Status changes of the USB backup record per second through
// KEDOUSBSetBackupInfoStatus with 1, 2, 4 and 8 processes, and in the same
// run the yardstick: a bare semop take and release with SEM_UNDO around a
// 64-byte copy in one process.  Reports the aggregate rate (changes_per_s)
// and the calls that failed (failures, which must stay 0); with one
// process the rate should be within 2x of the yardstick, with 8 processes
// at least half the one-process rate.
//
// Runs against a private root (its own IPC keys) below KEDO_BENCH_DIR or /tmp.
#include "kedobench.h"
#include "kedoipcseam.h"
#include "kedousbbkp.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kChangesPerProcess = 20000;

void Yardstick(benchmark::State& state)
{
    int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    int shm = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    struct sembuf up = {0, 1, 0};
    semop(sem, &up, 1);
    void* rec = shmat(shm, nullptr, 0);
    unsigned char local[64] = {};
    for (auto _ : state) {
        struct sembuf take = {0, -1, SEM_UNDO}, give = {0, 1, SEM_UNDO};
        semop(sem, &take, 1);
        std::memcpy(local, rec, 64);
        local[0] ^= 1;
        std::memcpy(rec, local, 64);
        semop(sem, &give, 1);
        benchmark::DoNotOptimize(local);
    }
    state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    shmdt(rec);
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
}

void StatusChanges(benchmark::State& state)
{
    const int procs = static_cast<int>(state.range(0));
    KEDOUSBSetBackupInfoStatus(0, 2);  // the set and segment made up front
    long failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                int failed = 0;
                const uint32_t bit = 1u << (p + 8);
                for (int i = 0; i < kChangesPerProcess; ++i)
                    if (KEDOUSBSetBackupInfoStatus(bit, i % 2) != 0)
                        ++failed;
                _exit(failed > 0 ? 1 : 0);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids) {
            int st = 0;
            waitpid(k, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                ++failures;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double changes = static_cast<double>(state.iterations()) * procs * kChangesPerProcess;
    state.counters["changes_per_s"] = changes / seconds;
    state.counters["failures"] = static_cast<double>(failures);
    // The root's objects go with the root.
    int sem = semget(kedo::ipc_key(19998), 1, 0);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
    int shm = shmget(kedo::ipc_key(9998), 64, 0);
    if (shm >= 0)
        shmctl(shm, IPC_RMID, nullptr);
}

BENCHMARK(Yardstick)->UseRealTime();
BENCHMARK(StatusChanges)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv); }
