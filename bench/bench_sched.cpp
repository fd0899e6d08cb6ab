// The schedule setter replacing one line of /etc/crontab against a bare
// write + fsync + rename + directory fsync of a file of the same size, for
// tables of 10, 100 and 1,000 lines, both in every iteration.
#include "kedosched.h"
#include "kedoseam.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char kCrontab[] = "/etc/crontab";

// A table of n job lines; the schedule replaced is the middle one.
std::string make_table(long n)
{
    std::string text;
    for (long i = 0; i < n; ++i)
        text += std::to_string(i % 60) + "\t3\t*\t*\t*\troot\t/usr/bin/kedonetbkp -a \"folder " + std::to_string(i) +
                "\"\n";
    std::ofstream(kedo::host_path(kCrontab), std::ios::binary | std::ios::trunc) << text;
    return text;
}

bool sync_dir(const std::string& host)
{
    int fd = ::open(host.substr(0, host.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void BM_ScheduleSetAgainstBare(benchmark::State& state)
{
    long n = state.range(0);
    std::string text = make_table(n);
    KEDOSCHEDULE s;
    std::memset(&s, 0, sizeof s);
    s.iWDays = 127;
    s.iHourStart = s.iHourLast = 3;
    std::snprintf(s.szCommand, sizeof s.szCommand, "/usr/bin/kedonetbkp -a \"folder %ld\"", n / 2);
    std::string host = kedo::host_path(kCrontab), tmp = host + ".bare.tmp";
    using Clock = std::chrono::steady_clock;
    Clock::duration set{}, bare{};
    long i = 0;
    for (auto _ : state) {
        s.iMinStart = static_cast<int>(10 + i++ % 2);  // the same length each time
        auto t0 = Clock::now();
        if (KEDOScheduleSet(&s) != 0)
            state.SkipWithError("set failed");
        auto t1 = Clock::now();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(tmp.c_str(), (host + ".bare").c_str()) != 0 ||
            !sync_dir(host))
            state.SkipWithError("rewrite failed");
        auto t2 = Clock::now();
        set += t1 - t0;
        bare += t2 - t1;
    }
    double iters = static_cast<double>(state.iterations());
    double s_us = std::chrono::duration<double, std::micro>(set).count() / iters;
    double b_us = std::chrono::duration<double, std::micro>(bare).count() / iters;
    state.counters["set_us"] = s_us;
    state.counters["bare_us"] = b_us;
    state.counters["set_per_bare"] = s_us / b_us;
}

BENCHMARK(BM_ScheduleSetAgainstBare)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv)
{
    // A private root of its own; KEDO_BENCH_DIR (or /tmp) decides the file
    // system the rewrites hit.
    const char* where = std::getenv("KEDO_BENCH_DIR");
    std::string base = std::string(where && *where ? where : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data()))
        return 2;
    ::setenv("KEDO_ROOT", base.c_str(), 1);
    kedo::reload_root();
    std::filesystem::create_directories(base + "/etc");
    std::filesystem::create_directories(base + "/tmp/lock");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(base);
    return 0;
}
