// Service control: a stop of every service with fake scripts that exit at
// once, against a direct spawn and wait of the same scripts; and the stop of
// 1, 10 and 100 real processes named smbd: how often /proc is listed and how
// each process ends.
#include "kedonetserv.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kRc = "/usr/kedo/etc/rc.d/";
// The scripts a stop of everything runs, in its order.
const char* const kStopScripts[] = {"S81atalk.sh",  "S99iTunes.sh",      "S86kedodms.sh", "S66kedoindexd.sh",
                                    "S25download.sh", "S20pgsql.sh",     "S21mysql.sh",   "S97apache-user.sh",
                                    "S55lpd.sh",     "S04crond.sh",      "S77kedomkthumbd.sh"};

void install(const std::string& logical, const std::string& body)
{
    std::string path = kedo::host_path(logical);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

void prepare()
{
    for (const char* s : kStopScripts)
        install(kRc + s, "exit 0\n");
    fs::create_directories(kedo::root() + "/proc");
    fs::create_directories(kedo::root() + "/tmp/lock");
    fs::remove(kedo::root() + "/.trace/commands");
}

// Forks, executes and waits for a program directly: no runner, no trace.
void spawn_wait(const std::string& path, const char* arg)
{
    std::string p = kedo::host_path(path);
    char* argv[] = {p.data(), const_cast<char*>(arg), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(p.c_str(), argv);
        ::_exit(127);
    }
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
}

void direct_stop()
{
    for (const char* s : kStopScripts)
        spawn_wait(kRc + s, "stop");
}

void BM_StopAll(benchmark::State& state)
{
    prepare();
    for (auto _ : state)
        benchmark::DoNotOptimize(KEDONetService(-1, ACTION_STOP));
}

void BM_DirectSpawn(benchmark::State& state)
{
    prepare();
    for (auto _ : state)
        direct_stop();
}

// Both in one run, alternately: the ratio is the figure to watch.
void BM_StopAgainstDirect(benchmark::State& state)
{
    prepare();
    double ours = 0, direct = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        KEDONetService(-1, ACTION_STOP);
        auto t1 = std::chrono::steady_clock::now();
        direct_stop();
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        direct += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}

// n real processes named smbd (children of the benchmark, so signalled for
// real) are stopped by the SMB stop.
void BM_StopSmbd(benchmark::State& state)
{
    prepare();
    fs::remove(kedo::root() + "/proc");
    fs::create_symlink("/proc", kedo::root() + "/proc");
    std::string smbd = kedo::root() + "/.bench/smbd";
    fs::create_directories(fs::path(smbd).parent_path());
    if (!fs::exists(smbd))
        fs::create_symlink("/bin/sleep", smbd);
    const long n = state.range(0);
    double listings = 0, by_term = 0, other = 0, runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<pid_t> pids;
        for (long i = 0; i < n; ++i) {
            char* argv[] = {smbd.data(), const_cast<char*>("1000"), nullptr};
            pid_t pid;
            if (::posix_spawn(&pid, smbd.c_str(), nullptr, nullptr, argv, environ) == 0)
                pids.push_back(pid);
        }
        // Until each has exec'd, its name is the benchmark's own.
        for (pid_t pid : pids)
            for (int i = 0; i < 1000 && !kedo::process_named(pid, "smbd"); ++i)
                ::usleep(1000);
        fs::remove(kedo::root() + "/.trace/commands");
        unsigned long before = kedo::proc_listing_count();
        state.ResumeTiming();
        KEDONetService(NETSERV_SMB, ACTION_STOP);
        state.PauseTiming();
        listings += static_cast<double>(kedo::proc_listing_count() - before);
        runs += fs::exists(kedo::root() + "/.trace/commands") ? 1 : 0;
        for (pid_t pid : pids) {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? by_term : other) += 1;
        }
        state.ResumeTiming();
    }
    double iterations = static_cast<double>(state.iterations());
    state.counters["listings_per_stop"] = listings / iterations;
    state.counters["ended_by_sigterm"] = by_term / (iterations * static_cast<double>(n));
    state.counters["ended_otherwise"] = other;
    state.counters["programs_run"] = runs;
}

}  // namespace

BENCHMARK(BM_StopAll);
BENCHMARK(BM_DirectSpawn);
BENCHMARK(BM_StopAgainstDirect);
BENCHMARK(BM_StopSmbd)->Arg(1)->Arg(10)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv); }
