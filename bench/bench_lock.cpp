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
// The third argument chooses the change made while holding the lock: 0 the
// counter file, 1 a key of the settings file set through the SDK (its own
// lock request nested in the contender's hold, its synced rewrite), the
// realistic hold.
//
// Besides the ratio it reports where the waiting goes: a hand-off is the
// time from a holder's release to the return of the next holder's request
// (mean, median, 99th percentile, longest, how many took over 100 us and
// over 1 ms), a re-take is a
// process taking the lock twice in a row while others wait, a preempted
// hold one during which the holder was switched out involuntarily.  The
// longest wait is split into the holds of the others it lasted through and
// the hand-offs between them.
//
// Runs against a private root under $KEDO_BENCH_DIR, else $KEDO_TEST_TMP
// (default /tmp): its file system is the one the lock files and the
// settings file live on.
#include "kedofile.h"
#include "kedoseam.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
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
    long retakes = 0;
};

// One grant of the lock, as the contender that had it saw it.
struct Grant {
    long long asked_ns;
    long long granted_ns;
    long long released_ns;
    bool preempted;
};

// What the holders leave for the next one, in memory every contender
// shares: who held the lock last, how many requests are under way, and
// every grant of the round.
constexpr int kMaxGrants = 64 * 100;
struct Baton {
    pid_t last;
    int asking;
    int grants;
    Grant grant[kMaxGrants];
};
Baton* g_baton = nullptr;

long involuntary_switches()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nivcsw;
}

long long ns_since_epoch(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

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
int contend(int rounds, int kind, int out, int ready, int go, int end)
{
    Figures f;
    const pid_t me = ::getpid();
    const std::string value = std::to_string(me);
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
        __atomic_add_fetch(&g_baton->asking, 1, __ATOMIC_SEQ_CST);
        if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 10) != 0) {
            __atomic_sub_fetch(&g_baton->asking, 1, __ATOMIC_SEQ_CST);
            ++f.failures;
            continue;
        }
        auto t1 = Clock::now();
        long switches = involuntary_switches();
        // Others waited while this process took the lock again.
        int others = __atomic_sub_fetch(&g_baton->asking, 1, __ATOMIC_SEQ_CST);
        if (g_baton->last == me && others > 0)
            ++f.retakes;
        g_baton->last = me;
        long n = 0;
        std::ifstream(counter) >> n;
        std::ofstream(counter) << n + 1;
        if (kind == 1 && KEDOINFOSetKeyValue("benchkey", value.c_str()) != 0)
            ++f.failures;
        auto t2 = Clock::now();
        bool preempted = involuntary_switches() != switches;
        int at = __atomic_fetch_add(&g_baton->grants, 1, __ATOMIC_SEQ_CST);
        if (at < kMaxGrants)
            g_baton->grant[at] = Grant{ns_since_epoch(t0), ns_since_epoch(t1), ns_since_epoch(Clock::now()), preempted};
        KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
        f.longest_wait_us = std::max(f.longest_wait_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
        f.hold_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++f.holds;
    }
    bool sent = ::write(out, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    wait_for_close(end);
    return sent ? 0 : 1;
}

// Where the waiting of one round went, from its grants.
struct Breakdown {
    std::vector<double> each;
    double handoff_us = 0;
    double longest_handoff_us = 0;
    long handoffs = 0;
    long over_100us = 0;
    long over_1ms = 0;
    long preempted = 0;
    // The longest wait of all rounds, split.
    double longest_wait_us = 0;
    double in_holds_us = 0;
    double in_handoffs_us = 0;
    long handoffs_in_it = 0;
    double worst_handoff_in_it_us = 0;

    void add(std::vector<Grant> g)
    {
        std::sort(g.begin(), g.end(), [](const Grant& a, const Grant& b) { return a.granted_ns < b.granted_ns; });
        for (size_t i = 0; i < g.size(); ++i) {
            preempted += g[i].preempted;
            if (i > 0 && g[i].asked_ns < g[i - 1].released_ns) {
                // Waited for the one before it: a hand-off.
                double h = static_cast<double>(g[i].granted_ns - g[i - 1].released_ns) / 1000.0;
                handoff_us += h;
                each.push_back(h);
                longest_handoff_us = std::max(longest_handoff_us, h);
                ++handoffs;
                over_100us += h > 100;
                over_1ms += h > 1000;
            }
        }
        for (size_t i = 0; i < g.size(); ++i) {
            double wait = static_cast<double>(g[i].granted_ns - g[i].asked_ns) / 1000.0;
            if (wait <= longest_wait_us)
                continue;
            longest_wait_us = wait;
            in_holds_us = 0;
            handoffs_in_it = 0;
            worst_handoff_in_it_us = 0;
            // The grants before it that its wait overlapped.
            for (size_t j = 0; j < i; ++j) {
                long long from = std::max(g[j].granted_ns, g[i].asked_ns);
                long long to = std::min(g[j].released_ns, g[i].granted_ns);
                if (to > from)
                    in_holds_us += static_cast<double>(to - from) / 1000.0;
                if (g[j].released_ns > g[i].asked_ns) {
                    long long next = j + 1 < i ? g[j + 1].granted_ns : g[i].granted_ns;
                    ++handoffs_in_it;
                    worst_handoff_in_it_us =
                        std::max(worst_handoff_in_it_us, static_cast<double>(next - g[j].released_ns) / 1000.0);
                }
            }
            in_handoffs_us = wait - in_holds_us;
        }
    }

    // The hand-off below which the fraction `q` of them took.
    double quantile(double q)
    {
        if (each.empty())
            return 0;
        size_t at = std::min(each.size() - 1, static_cast<size_t>(q * static_cast<double>(each.size())));
        std::nth_element(each.begin(), each.begin() + static_cast<long>(at), each.end());
        return each[at];
    }
};

void BM_LockContention(benchmark::State& state)
{
    const int contenders = static_cast<int>(state.range(0));
    const int spinners = static_cast<int>(state.range(1));
    const int kind = static_cast<int>(state.range(2));
    const int rounds = 100;
    Figures all;
    Breakdown where;
    long total = 0;
    for (auto _ : state) {
        std::ofstream(g_root + "/counter") << 0;
        g_baton->grants = 0;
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
                ::_exit(contend(rounds, kind, fds[1], ready[1], go[0], end[0]));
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
            all.retakes += f.retakes;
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
        where.add(std::vector<Grant>(g_baton->grant, g_baton->grant + std::min(g_baton->grants, kMaxGrants)));
    }
    double mean_hold = all.holds ? all.hold_us / static_cast<double>(all.holds) : 0;
    state.counters["longest_wait_us"] = all.longest_wait_us;
    state.counters["mean_hold_us"] = mean_hold;
    state.counters["wait_per_round"] = mean_hold > 0 ? all.longest_wait_us / (contenders * mean_hold) : 0;
    state.counters["timeouts"] = static_cast<double>(all.failures);
    state.counters["lost"] = static_cast<double>(all.holds - total);
    state.counters["handoff_us"] = where.handoffs ? where.handoff_us / static_cast<double>(where.handoffs) : 0;
    state.counters["longest_handoff_us"] = where.longest_handoff_us;
    state.counters["handoff_p50_us"] = where.quantile(0.5);
    state.counters["handoff_p99_us"] = where.quantile(0.99);
    state.counters["handoffs_over_100us"] = static_cast<double>(where.over_100us);
    state.counters["handoffs_over_1ms"] = static_cast<double>(where.over_1ms);
    state.counters["holds_preempted"] = static_cast<double>(where.preempted);
    state.counters["longest_in_holds_us"] = where.in_holds_us;
    state.counters["longest_in_handoffs_us"] = where.in_handoffs_us;
    state.counters["longest_handoffs"] = static_cast<double>(where.handoffs_in_it);
    state.counters["longest_worst_handoff_us"] = where.worst_handoff_in_it_us;
    state.counters["retakes"] = static_cast<double>(all.retakes);
}
BENCHMARK(BM_LockContention)
    ->ArgNames({"contenders", "spinners", "keyset"})
    ->Args({16, 0, 0})
    ->Args({16, 8, 0})
    ->Args({16, 0, 1})
    ->Args({16, 8, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lock's own path, nobody else asking: one request with the settings
// budget and its release.
void BM_LockUncontended(benchmark::State& state)
{
    for (auto _ : state) {
        if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 10) != 0 || KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) != 0) {
            state.SkipWithError("lock failed");
            break;
        }
    }
}
BENCHMARK(BM_LockUncontended)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("KEDO_BENCH_DIR");
    if (!tmp || !*tmp)
        tmp = std::getenv("KEDO_TEST_TMP");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    g_root = base;
    setenv("KEDO_ROOT", g_root.c_str(), 1);
    kedo::reload_root();
    fs::create_directories(g_root + "/etc");
    void* shared = ::mmap(nullptr, sizeof(Baton), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    g_baton = static_cast<Baton*>(shared);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return 0;
}
