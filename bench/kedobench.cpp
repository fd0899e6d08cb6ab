#include "kedobench.h"

#include "kedoseam.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kedobench {

namespace {

std::string g_root;

bool sync_dir_of(const std::string& path)
{
    int fd = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace

int run_in_root(int argc, char** argv, std::initializer_list<const char*> dirs)
{
    const char* where = std::getenv("KEDO_BENCH_DIR");
    std::string base = std::string(where && *where ? where : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    g_root = base;
    ::setenv("KEDO_ROOT", base.c_str(), 1);
    // The clock is then read as on the appliance, without a file lookup.
    kedo::start_clock_note(base + "/.clock-note");
    for (const char* dir : dirs)
        std::filesystem::create_directories(base + "/" + dir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(base);
    return 0;
}

const std::string& root() { return g_root; }

bool bare_rewrite(const std::string& twin, const std::string& target, const std::string& text)
{
    int fd = ::open(twin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && std::rename(twin.c_str(), target.c_str()) == 0 && sync_dir_of(target);
}

void set_against_bare(benchmark::State& state, const std::string& host, const std::string& text,
                      const std::function<bool()>& set)
{
    set_against_bare(state, host, text, set, [] { return true; });
}

void set_against_bare(benchmark::State& state, const std::string& host, const std::string& text,
                      const std::function<bool()>& set, const std::function<bool()>& reset)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration set_time{}, bare_time{};
    std::string twin = host + ".bare.tmp", target = host + ".bare";
    for (auto _ : state) {
        if (!reset())
            state.SkipWithError("reset failed");
        auto t0 = Clock::now();
        if (!set())
            state.SkipWithError("set failed");
        auto t1 = Clock::now();
        if (!bare_rewrite(twin, target, text))
            state.SkipWithError("rewrite failed");
        auto t2 = Clock::now();
        set_time += t1 - t0;
        bare_time += t2 - t1;
    }
    double n = static_cast<double>(state.iterations());
    double s_us = std::chrono::duration<double, std::micro>(set_time).count() / n;
    double b_us = std::chrono::duration<double, std::micro>(bare_time).count() / n;
    state.counters["set_us"] = s_us;
    state.counters["bare_us"] = b_us;
    state.counters["set_per_bare"] = s_us / b_us;
}

}  // namespace kedobench
