// The share enumeration by volume and the path check (a path under the
// last share) against one pass of the section reader over the same
// smb.conf, for 16, 64, 256 and 1,024 shares, all in every iteration: both
// read smb.conf once per call, so their ratio to the one pass stays flat
// as the file grows.
#include "kedosection.h"
#include "kedoseam.h"
#include "kedoshare.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";

void write(const std::string& logical, const std::string& text)
{
    std::ofstream(kedo::host_path(logical.c_str()), std::ios::binary | std::ios::trunc) << text;
}

// n shares s0..s<n-1>, alternately on volumes 1 and 2; the last one's
// directory exists.
std::string make_shares(long n)
{
    std::string text = "[global]\n\tworkgroup=WG\n";
    for (long i = 0; i < n; ++i)
        text += "[s" + std::to_string(i) + "]\n\tinvalid users=nobody,nobody\n\tvalid users=nobody,admin,nobody\n" +
                "\tcomment=\"share " + std::to_string(i) + "\"\n\tpath=/volume" + std::to_string(1 + i % 2) + "/s" +
                std::to_string(i) + "\n\tguest ok=no\n\tbrowseable=yes\n\tread list=nobody,nobody\n" +
                "\twrite list=nobody,admin,nobody\n\twriteable=no\n";
    write(kSmb, text);
    std::string last = "/volume" + std::to_string(1 + (n - 1) % 2) + "/s" + std::to_string(n - 1);
    std::filesystem::create_directories(kedo::host_path(last.c_str()) + "/x");
    return last + "/x";
}

using Clock = std::chrono::steady_clock;

// One pass of the section reader: the last section, read from the top.
bool one_pass(long n)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    bool ok = KLIBFileGetSection(kSmb, ("s" + std::to_string(n - 1)).c_str(), &h) > 0;
    KLIBSzHashFree(h);
    return ok;
}

template <class Call>
void against_one_pass(benchmark::State& state, Call call)
{
    long n = state.range(0);
    std::string path = make_shares(n);
    Clock::duration mine{}, pass{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!call(n, path))
            state.SkipWithError("call failed");
        auto t1 = Clock::now();
        if (!one_pass(n))
            state.SkipWithError("section reader failed");
        auto t2 = Clock::now();
        mine += t1 - t0;
        pass += t2 - t1;
    }
    double iters = static_cast<double>(state.iterations());
    double m = std::chrono::duration<double, std::micro>(mine).count() / iters;
    double p = std::chrono::duration<double, std::micro>(pass).count() / iters;
    state.counters["call_us"] = m;
    state.counters["pass_us"] = p;
    state.counters["call_per_pass"] = m / p;
}

void BM_EnumByVolAgainstOnePass(benchmark::State& state)
{
    against_one_pass(state, [](long n, const std::string&) {
        int needed = 0;
        int count = KEDOShareEnumByVol(1, nullptr, 0, &needed);
        std::vector<char> buf(static_cast<size_t>(needed) + 1);
        return count == (n + 1) / 2 && KEDOShareEnumByVol(1, reinterpret_cast<char**>(buf.data()),
                                                          static_cast<int>(buf.size()), &needed) == count;
    });
}

void BM_PathCheckAgainstOnePass(benchmark::State& state)
{
    against_one_pass(state,
                     [](long, const std::string& path) { return KEDOShareIsUnderValidPath("admin", path.c_str()) == 1; });
}

BENCHMARK(BM_EnumByVolAgainstOnePass)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_PathCheckAgainstOnePass)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

int main(int argc, char** argv)
{
    const char* where = std::getenv("KEDO_BENCH_DIR");
    std::string base = std::string(where && *where ? where : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data()))
        return 2;
    ::setenv("KEDO_ROOT", base.c_str(), 1);
    kedo::reload_root();
    for (const char* d : {"/etc", "/tmp/lock", "/usr/kedo/etc/private", "/volume1", "/volume2"})
        std::filesystem::create_directories(base + d);
    write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n");
    write("/etc/shadow", "root:*:0:0:99999:7:::\nadmin:*:0:0:99999:7:::\n");
    write("/etc/group", "users:x:100:\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(base);
    return 0;
}
