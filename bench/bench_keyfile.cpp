// Key-file getter against a plain line scan of the same file, and the
// key-file setter against a bare write + fsync + rename + directory fsync of
// a file of the same size, for files of 50, 500 and 5000 lines.
#include "kedofile.h"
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

const char kFile[] = "/etc/bench.conf";

std::string key_name(long i) { return "key_" + std::to_string(i); }

// A settings file of n lines; the key looked up is the last one.
std::string make_file(long n)
{
    std::string text;
    for (long i = 0; i < n; ++i)
        text += key_name(i) + "=\"value of the setting number " + std::to_string(i) + "\"\n";
    std::ofstream(kedo::host_path(kFile), std::ios::binary | std::ios::trunc) << text;
    return text;
}

void BM_GetKeyValue(benchmark::State& state)
{
    long n = state.range(0);
    make_file(n);
    std::string key = key_name(n - 1);
    char buf[128];
    for (auto _ : state) {
        int r = KLIBFileGetKeyValue(kFile, key.c_str(), buf, sizeof buf, 0);
        if (r <= 0)
            state.SkipWithError("get failed");
        benchmark::DoNotOptimize(buf);
    }
}

// What a hand-written reader does: getline and compare the key prefix.
void BM_PlainScan(benchmark::State& state)
{
    long n = state.range(0);
    make_file(n);
    std::string prefix = key_name(n - 1) + "=";
    std::string host = kedo::host_path(kFile);
    char buf[128];
    for (auto _ : state) {
        FILE* f = std::fopen(host.c_str(), "r");
        char* line = nullptr;
        size_t cap = 0;
        ssize_t len;
        bool found = false;
        while ((len = ::getline(&line, &cap, f)) > 0) {
            if (std::strncmp(line, prefix.c_str(), prefix.size()) == 0) {
                std::snprintf(buf, sizeof buf, "%s", line + prefix.size());
                found = true;
                break;
            }
        }
        std::free(line);
        std::fclose(f);
        if (!found)
            state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(buf);
    }
}

void BM_SetKeyValue(benchmark::State& state)
{
    long n = state.range(0);
    make_file(n);
    std::string key = key_name(n / 2);
    long i = 0;
    for (auto _ : state) {
        // Values of one length keep the file the same size.
        if (KLIBFileSetKeyValue(kFile, key.c_str(), (i++ % 2) ? "value A" : "value B", "%s=\"%s\"\n") != 1)
            state.SkipWithError("set failed");
    }
}

// Syncs the directory of a machine path, as a rewrite does after its rename.
bool sync_dir(const std::string& host)
{
    int fd = ::open(host.substr(0, host.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The least a safe rewrite costs: write the same bytes, fsync, rename, and
// fsync the directory.
void BM_BareRewrite(benchmark::State& state)
{
    std::string text = make_file(state.range(0));
    std::string host = kedo::host_path(kFile), tmp = host + ".tmp";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(tmp.c_str(), host.c_str()) != 0 ||
            !sync_dir(host))
            state.SkipWithError("rewrite failed");
    }
}

// Both rewrites in turn in every iteration, so that the file system's
// drift over a run hits both alike; reports their mean times and ratio.
void BM_SetAgainstBare(benchmark::State& state)
{
    std::string text = make_file(state.range(0));
    std::string key = key_name(state.range(0) / 2);
    std::string host = kedo::host_path(kFile), tmp = host + ".tmp";
    using Clock = std::chrono::steady_clock;
    Clock::duration set{}, bare{};
    long i = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (KLIBFileSetKeyValue(kFile, key.c_str(), (i++ % 2) ? "value A" : "value B", "%s=\"%s\"\n") != 1)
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
    double n = static_cast<double>(state.iterations());
    double s_us = std::chrono::duration<double, std::micro>(set).count() / n;
    double b_us = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["set_us"] = s_us;
    state.counters["bare_us"] = b_us;
    state.counters["set_per_bare"] = s_us / b_us;
}

BENCHMARK(BM_GetKeyValue)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_PlainScan)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_SetKeyValue)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_BareRewrite)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_SetAgainstBare)->Arg(50)->Arg(500)->Arg(5000);

}  // namespace

int main(int argc, char** argv)
{
    // A private root of its own; the directory named by KEDO_BENCH_DIR (or
    // /tmp) decides which file system the rewrites hit.
    const char* where = std::getenv("KEDO_BENCH_DIR");
    std::string base = std::string(where && *where ? where : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data()))
        return 2;
    ::setenv("KEDO_ROOT", base.c_str(), 1);
    kedo::reload_root();
    std::filesystem::create_directories(base + "/etc");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(base);
    return 0;
}
