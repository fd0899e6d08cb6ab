// Key-file getter against a plain line scan of the same file, and the
// key-file setter against a bare write + fsync + rename + directory fsync of
// a file of the same size, for files of 50, 500 and 5000 lines.
#include "kedofile.h"
#include "kedoseam.h"

#include "kedobench.h"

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

// The least a safe rewrite costs: write the same bytes, fsync, rename, and
// fsync the directory.
void BM_BareRewrite(benchmark::State& state)
{
    std::string text = make_file(state.range(0));
    std::string host = kedo::host_path(kFile), tmp = host + ".tmp";
    for (auto _ : state)
        if (!kedobench::bare_rewrite(tmp, host, text))
            state.SkipWithError("rewrite failed");
}

// Both rewrites in turn in every iteration, so that the file system's
// drift over a run hits both alike; reports their mean times and ratio.
void BM_SetAgainstBare(benchmark::State& state)
{
    std::string text = make_file(state.range(0));
    std::string key = key_name(state.range(0) / 2);
    long i = 0;
    kedobench::set_against_bare(state, kedo::host_path(kFile), text, [&] {
        return KLIBFileSetKeyValue(kFile, key.c_str(), (i++ % 2) ? "value A" : "value B", "%s=\"%s\"\n") == 1;
    });
}

BENCHMARK(BM_GetKeyValue)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_PlainScan)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_SetKeyValue)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_BareRewrite)->Arg(50)->Arg(500)->Arg(5000);
BENCHMARK(BM_SetAgainstBare)->Arg(50)->Arg(500)->Arg(5000);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"etc"}); }
