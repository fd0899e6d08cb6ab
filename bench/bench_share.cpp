// The share enumeration by volume and the path check (a path under the
// last share) against one pass of the section reader over the same
// smb.conf, for 16, 64, 256 and 1,024 shares, all in every iteration: both
// read smb.conf once per call, so their ratio to the one pass stays flat
// as the file grows.
//
// The creation of a share among 100, 1,000 and 4,000 others against the
// bare rewrite of an smb.conf of the same size (write, fsync, rename,
// directory fsync), and the enumeration of all shares against a plain read
// and section split of the same file, each pair in every iteration.  Run
// with KEDO_BENCH_DIR on a memory file system (/dev/shm) to see the SDK's
// own work.  The aims there: the create within 3x of its rewrite and the
// enumeration within 3x of its split, with a flat cost per share.  Among
// few shares the system calls a create makes besides its rewrite (lock,
// account files, mount table, folder, copy checks) set its cost.
#include "kedobench.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedoshare.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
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
    write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n");
    write("/etc/shadow", "root:*:0:0:99999:7:::\nadmin:*:0:0:99999:7:::\n");
    write("/etc/group", "users:x:100:\n");
    std::string text = "[global]\n\tworkgroup=WG\n\tsecurity=user\n";
    for (long i = 0; i < n; ++i)
        text += "[s" + std::to_string(i) + "]\n\tinvalid users=nobody,nobody\n\tvalid users=nobody,admin,nobody\n" +
                "\tcomment=\"share " + std::to_string(i) + "\"\n\tpath=/volume" + std::to_string(1 + i % 2) + "/s" +
                std::to_string(i) + "\n\tguest ok=no\n\tbrowseable=yes\n\tread list=nobody,nobody\n" +
                "\twrite list=nobody,admin,nobody\n\twriteable=no\n";
    write(kSmb, text);
    // An appliance whose accounts were changed by earlier software keeps an
    // empty records directory; the first request's settling removes it.
    std::filesystem::create_directories(kedo::host_path("/usr/kedo/etc/.change"));
    std::string last = "/volume" + std::to_string(1 + (n - 1) % 2) + "/s" + std::to_string(n - 1);
    std::filesystem::create_directories(kedo::host_path(last.c_str()) + "/x");
    return last + "/x";
}

using Clock = std::chrono::steady_clock;

std::string read_host(const std::string& host)
{
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// A share created among n others (the directory made, the section
// appended), with smb.conf and the directory put back untimed before each.
void BM_CreateAgainstRewrite(benchmark::State& state)
{
    const long n = state.range(0);
    make_shares(n);
    write("/proc/mounts", "/dev/md0 /volume1 ext3 rw 0 0\n/dev/md1 /volume2 ext3 rw 0 0\n");
    const std::string host = kedo::host_path(kSmb);
    const std::string before = read_host(host);
    const std::string dir = kedo::host_path("/volume1/new share");
    KEDOSHARE1 rec = {};
    rec.szName = const_cast<char*>("new share");
    rec.szComment = const_cast<char*>("a new share");
    rec.szPath = const_cast<char*>("/volume1/new share");
    rec.szRW = const_cast<char*>("admin,@users");
    rec.szRO = const_cast<char*>("");
    rec.szDeny = const_cast<char*>("");
    rec.fType = SHARE_RW;
    rec.fBrowseable = 1;
    auto reset = [&] {
        std::filesystem::remove(dir);
        write(kSmb, before);
        return true;
    };
    // The yardstick rewrites a file of the size the create writes.
    reset();
    if (KEDOShareSet(1, nullptr, &rec) != 1) {
        state.SkipWithError("create failed");
        return;
    }
    const std::string after = read_host(host);
    kedobench::set_against_bare(state, host, after, [&] { return KEDOShareSet(1, nullptr, &rec) == 1; }, reset);
    state.counters["set_us_per_share"] = state.counters["set_us"] / static_cast<double>(n);
}

// A plain read of smb.conf and its split into sections: the names of the
// header lines.
bool read_and_split(const std::string& host, long n)
{
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[65536];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    ::close(fd);
    std::vector<std::string_view> names;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        const size_t close = line.find(']');
        if (!line.empty() && line[0] == '[' && close != std::string_view::npos)
            names.push_back(line.substr(1, close - 1));
    }
    benchmark::DoNotOptimize(names.data());
    return static_cast<long>(names.size()) == n + 1;
}

// All share names (size query, then the list) against the read and split.
void BM_EnumAgainstSplit(benchmark::State& state)
{
    const long n = state.range(0);
    make_shares(n);
    const std::string host = kedo::host_path(kSmb);
    Clock::duration mine{}, split{};
    std::vector<char> buf;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int needed = 0;
        if (KEDOShareEnum(nullptr, 0, &needed) != 0)
            state.SkipWithError("size query failed");
        buf.resize(static_cast<size_t>(needed));
        if (KEDOShareEnum(reinterpret_cast<char**>(buf.data()), needed, &needed) != n)
            state.SkipWithError("enumeration failed");
        auto t1 = Clock::now();
        if (!read_and_split(host, n))
            state.SkipWithError("split failed");
        auto t2 = Clock::now();
        mine += t1 - t0;
        split += t2 - t1;
    }
    const double iters = static_cast<double>(state.iterations());
    const double m = std::chrono::duration<double, std::micro>(mine).count() / iters;
    const double p = std::chrono::duration<double, std::micro>(split).count() / iters;
    state.counters["enum_us"] = m;
    state.counters["split_us"] = p;
    state.counters["enum_per_split"] = m / p;
    state.counters["enum_us_per_share"] = m / static_cast<double>(n);
}

BENCHMARK(BM_CreateAgainstRewrite)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(BM_EnumAgainstSplit)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(BM_EnumByVolAgainstOnePass)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_PathCheckAgainstOnePass)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

int main(int argc, char** argv)
{
    // glibc serves large blocks from fresh mappings until the first one is
    // freed, then from its heap: fix that steady state from the start, so
    // that a benchmark's figures do not hang on which ones ran before it
    // (page faults on fresh mappings cost much more than the copies).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // Directory syncs and volume statistics as the appliance makes them,
    // without the test root's lookups of answers.
    kedo::set_fixture_lookups(false);
    return kedobench::run_in_root(argc, argv, {"/etc", "/tmp/lock", "/usr/kedo/etc/private", "/volume1", "/volume2", "/proc"});
}
