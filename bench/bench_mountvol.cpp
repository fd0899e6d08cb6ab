// The mounted-volume list against a plain getmntent walk of the same mount
// table, on tables of 10, 1,000 and 10,000 lines holding 4 or 500 volume
// entries (statfs answered from the fixture).  The walk is measured bare
// and with the statfs of each volume entry that the list has to make.
#include "kedomiscseam.h"
#include "kedoseam.h"
#include "kedovol.h"

#include <benchmark/benchmark.h>
#include <mntent.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fixture root with a mount table of `lines` entries, `volumes` of them
// under /volume1../volume4 (bind mounts below them), spread through the table.
class Table {
public:
    Table(long lines, long volumes)
    {
        char tmpl[] = "/tmp/kedobench.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        setenv("KEDO_ROOT", dir_.c_str(), 1);
        kedo::reload_root();
        fs::create_directories(dir_ + "/proc");
        fs::create_directories(dir_ + "/.fixture");
        std::ofstream(dir_ + "/.fixture/statfs") << "/ 4096 1000000 500000 400000\n";
        std::ofstream out(dir_ + "/proc/mounts");
        long step = volumes ? lines / volumes : lines + 1;
        long placed = 0;
        for (long i = 0; i < lines; ++i) {
            if (placed < volumes && i % step == 0) {
                long vol = 4 - placed % 4;
                if (placed < 4)
                    out << "/dev/md" << vol + 1 << " /volume" << vol << " ext3 rw,noatime,data=ordered 0 0\n";
                else
                    out << "/volume" << vol << "/s" << placed << " /volume" << vol << "/b" << placed
                        << " none rw,bind 0 0\n";
                ++placed;
            } else {
                out << "tmpfs /run/user/" << i << " tmpfs rw,nosuid,nodev,relatime,size=102400k,mode=700 0 0\n";
            }
        }
        path_ = dir_ + "/proc/mounts";
    }
    ~Table() { fs::remove_all(dir_); }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

void Args(benchmark::internal::Benchmark* b)
{
    b->Args({10, 4})->Args({1000, 4})->Args({1000, 500})->Args({10000, 4})->Args({10000, 500});
}

void BM_MountVolInfoGet(benchmark::State& state)
{
    Table table(state.range(0), state.range(1));
    for (auto _ : state) {
        PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
        benchmark::DoNotOptimize(list);
        KEDOMountVolInfoFree(list);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MountVolInfoGet)->Apply(Args);

void walk(const std::string& path, bool with_statfs)
{
    FILE* f = setmntent(path.c_str(), "r");
    long n = 0;
    while (struct mntent* m = getmntent(f)) {
        if (std::strncmp(m->mnt_dir, "/volume", 7) != 0)
            continue;
        ++n;
        if (with_statfs) {
            struct statfs st;
            kedo::fs_statfs(m->mnt_dir, &st);
        }
    }
    endmntent(f);
    benchmark::DoNotOptimize(n);
}

void BM_GetmntentWalk(benchmark::State& state)
{
    Table table(state.range(0), state.range(1));
    for (auto _ : state)
        walk(table.path(), false);
}
BENCHMARK(BM_GetmntentWalk)->Apply(Args);

void BM_GetmntentWalkWithStatfs(benchmark::State& state)
{
    Table table(state.range(0), state.range(1));
    for (auto _ : state)
        walk(table.path(), true);
}
BENCHMARK(BM_GetmntentWalkWithStatfs)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
