// Lock waits under contention: contender processes each take the settings
// lock many times, hold it for a short change (a counter file read and
// written) and release it.  Reports the longest single wait against the
// contenders times the mean hold: a fair lock keeps the ratio
// longest / (contenders x mean hold) near 1, a starving one lets it grow.
// The second argument starts that many processes that only spin, for a
// busy machine.  The contenders start together once each has taken the
// lock once untimed, and all stay until the last has finished: the cost of
// starting a process (the first touches of its memory and files) and of
// ending one is not the lock's.
//
// Runs against a private root under $KEDO_TEST_TMP (default /tmp).
#include "kedofile.h"
#include "kedoseam.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_root;

struct Figures {
    double longest_wait_us = 0;
    double hold_us = 0;
    long holds = 0;
    long failures = 0;
};

// Waits until every writer of the pipe has closed it.
void wait_for_close(int fd)
{
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
}

// One contender: `rounds` locked increments; its figures go to `out`.  It
// says on `ready` that it has made its untimed round, starts when `go` is
// closed and ends when `end` is.
int contend(int rounds, int out, int ready, int go, int end)
{
    Figures f;
    std::string counter = g_root + "/counter";
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 10) == 0) {
        long n = 0;
        std::ifstream(counter) >> n;
        KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
    }
    if (::write(ready, "r", 1) != 1)
        return 1;
    wait_for_close(go);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 10) != 0) {
            ++f.failures;
            continue;
        }
        auto t1 = Clock::now();
        long n = 0;
        std::ifstream(counter) >> n;
        std::ofstream(counter) << n + 1;
        auto t2 = Clock::now();
        KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
        f.longest_wait_us = std::max(f.longest_wait_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
        f.hold_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++f.holds;
    }
    bool sent = ::write(out, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    wait_for_close(end);
    return sent ? 0 : 1;
}

void BM_LockContention(benchmark::State& state)
{
    const int contenders = static_cast<int>(state.range(0));
    const int spinners = static_cast<int>(state.range(1));
    const int rounds = 100;
    Figures all;
    long total = 0;
    for (auto _ : state) {
        std::ofstream(g_root + "/counter") << 0;
        std::vector<pid_t> busy;
        for (int i = 0; i < spinners; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (unsigned long x = 0;; ++x)
                    benchmark::DoNotOptimize(x);
            }
            busy.push_back(pid);
        }
        int fds[2], ready[2], go[2], end[2];
        if (::pipe(fds) != 0 || ::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(end) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        std::vector<pid_t> kids;
        for (int c = 0; c < contenders; ++c) {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (int fd : {fds[0], ready[0], go[1], end[1]})
                    ::close(fd);
                ::_exit(contend(rounds, fds[1], ready[1], go[0], end[0]));
            }
            kids.push_back(pid);
        }
        for (int fd : {fds[1], ready[1], go[0], end[0]})
            ::close(fd);
        char r;
        for (int c = 0; c < contenders; ++c)
            if (::read(ready[0], &r, 1) != 1)
                state.SkipWithError("a contender did not start");
        ::close(ready[0]);
        ::close(go[1]);
        for (int c = 0; c < contenders; ++c) {
            Figures f;
            if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
                state.SkipWithError("a contender gave no figures");
                break;
            }
            all.longest_wait_us = std::max(all.longest_wait_us, f.longest_wait_us);
            all.hold_us += f.hold_us;
            all.holds += f.holds;
            all.failures += f.failures;
        }
        ::close(fds[0]);
        ::close(end[1]);
        for (pid_t pid : kids)
            ::waitpid(pid, nullptr, 0);
        for (pid_t pid : busy) {
            kedo::sys_kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        long n = 0;
        std::ifstream(g_root + "/counter") >> n;
        total += n;
    }
    double mean_hold = all.holds ? all.hold_us / static_cast<double>(all.holds) : 0;
    state.counters["longest_wait_us"] = all.longest_wait_us;
    state.counters["mean_hold_us"] = mean_hold;
    state.counters["wait_per_round"] = mean_hold > 0 ? all.longest_wait_us / (contenders * mean_hold) : 0;
    state.counters["timeouts"] = static_cast<double>(all.failures);
    state.counters["lost"] = static_cast<double>(all.holds - total);
}
BENCHMARK(BM_LockContention)->Args({16, 0})->Args({16, 8})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("KEDO_TEST_TMP");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    g_root = base;
    setenv("KEDO_ROOT", g_root.c_str(), 1);
    kedo::reload_root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return 0;
}
