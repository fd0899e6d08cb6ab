// Event log speed: records per second of KEDOLogSet1 against a bare write
// and fsync of the same bytes, and full dumps of logs of growing size.
//
// Runs against a private root under $KEDO_TEST_TMP (default /tmp).
#include "kedolog.h"
#include "kedoseam.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string g_root;

void write(const std::string& logical, const std::string& text)
{
    fs::path p = g_root + logical;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void conf(long size)
{
    write("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"" +
                                   std::to_string(size) + "\"\n");
}

void set_up_root()
{
    const char* tmp = std::getenv("KEDO_TEST_TMP");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    g_root = base;
    setenv("KEDO_ROOT", g_root.c_str(), 1);
    setenv("USERNAME", "admin", 1);
    // The clock is then read as on the appliance, without a file lookup.
    kedo::start_clock_note(g_root + "/.clock-note");
    fs::create_directories(g_root + "/var/log");
    write("/usr/kedo/kedosdk/texts/enu/events",
          "[11000000]\n11000001=Info\n11000003=Error\n[12100000]\n12100001=User [@1] created the shared folder [@2].\n");
}

const char* const kArg1 = "alice";
const char* const kArg2 = "share-for-the-benchmark";

// One record per iteration.  Argument 0: a log of 64 MiB that only fills
// (one sync per record, the file grows); argument 1: a log of 128 KiB that
// is full, so that every record takes the place of the oldest (one sync per
// record as well: the room for a record was dropped and made durable with
// the record before it; a pass of the ring adds a few).
void BM_LogSet1(benchmark::State& state)
{
    conf(state.range(0) ? 131072 : 64L * 1024 * 1024);
    fs::remove(g_root + "/var/log/kedosys.log");
    if (state.range(0)) {
        for (int i = 0; i < 3000; ++i)
            KEDOLogSet1(1, 1, 0x12100001, kArg1, kArg2, nullptr, nullptr);
    }
    for (auto _ : state) {
        if (KEDOLogSet1(1, 1, 0x12100001, kArg1, kArg2, nullptr, nullptr) != 0)
            state.SkipWithError("KEDOLogSet1 failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSet1)->Arg(0)->Arg(1);

// Both in turn in every iteration, so that the file system's drift over a
// run hits both alike: one record by KEDOLogSet1, and the format's own
// floor for it on a file of the same size (the record's pwrite, the end
// pointer's pwrite and one fdatasync).  Reports their mean times, their
// ratio and the writer's own work (the difference).  Argument as for
// BM_LogSet1.  $KEDO_TEST_TMP decides the file system (a disk, or tmpfs
// such as /dev/shm).
void BM_LogSet1AgainstFloor(benchmark::State& state)
{
    const uint32_t limit = state.range(0) ? 131072 : 64u * 1024 * 1024;
    conf(limit);
    fs::remove(g_root + "/var/log/kedosys.log");
    if (state.range(0)) {
        for (int i = 0; i < 3000; ++i)
            KEDOLogSet1(1, 1, 0x12100001, kArg1, kArg2, nullptr, nullptr);
    }
    std::string path = g_root + "/var/log/floor.log";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string rec(24 + std::strlen("bench_eventlog") + 5 + std::strlen(kArg1) + std::strlen(kArg2), 'r');
    unsigned char end[4] = {};
    off_t pos = 16;
    using Clock = std::chrono::steady_clock;
    Clock::duration set{}, floor{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (KEDOLogSet1(1, 1, 0x12100001, kArg1, kArg2, nullptr, nullptr) != 0)
            state.SkipWithError("KEDOLogSet1 failed");
        auto t1 = Clock::now();
        if (pos + static_cast<off_t>(rec.size()) + 2 > static_cast<off_t>(limit))
            pos = 16;
        if (::pwrite(fd, rec.data(), rec.size(), pos) != static_cast<ssize_t>(rec.size()) ||
            ::pwrite(fd, end, sizeof end, 12) != static_cast<ssize_t>(sizeof end) || ::fdatasync(fd) != 0)
            state.SkipWithError("write failed");
        auto t2 = Clock::now();
        pos += static_cast<off_t>(rec.size());
        set += t1 - t0;
        floor += t2 - t1;
    }
    ::close(fd);
    double n = static_cast<double>(state.iterations());
    double s_us = std::chrono::duration<double, std::micro>(set).count() / n;
    double f_us = std::chrono::duration<double, std::micro>(floor).count() / n;
    state.counters["set_us"] = s_us;
    state.counters["floor_us"] = f_us;
    state.counters["set_per_floor"] = s_us / f_us;
    state.counters["own_us"] = s_us - f_us;
}
BENCHMARK(BM_LogSet1AgainstFloor)->Arg(0)->Arg(1);

// The floor: the same number of bytes written and synced with one pwrite
// and one fsync per record, wrapping at the same size.
void BM_BareWriteFsync(benchmark::State& state)
{
    std::string path = g_root + "/var/log/bare.log";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::string rec(24 + 5 + 5 + std::strlen(kArg1) + std::strlen(kArg2), 'r');
    off_t pos = 16;
    for (auto _ : state) {
        if (pos + static_cast<off_t>(rec.size()) + 2 > 131072)
            pos = 16;
        if (::pwrite(fd, rec.data(), rec.size(), pos) != static_cast<ssize_t>(rec.size()) || ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        pos += static_cast<off_t>(rec.size());
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteFsync);

void put16(std::string* s, uint32_t v)
{
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}
void put32(std::string* s, uint32_t v)
{
    put16(s, v >> 16);
    put16(s, v);
}

// A log of n records, laid out as the writer lays them out.
void make_log(long n)
{
    std::string body;
    for (long i = 0; i < n; ++i) {
        std::string a1 = std::string(kArg1) + std::to_string(i);
        std::string texts = std::string("bench") + "admin" + a1 + kArg2;
        put16(&body, static_cast<uint32_t>(24 + texts.size()));
        put16(&body, 1);
        put32(&body, 1700000000 + static_cast<uint32_t>(i));
        put16(&body, 5);
        put16(&body, 5);
        put32(&body, 0x12100001);
        put16(&body, static_cast<uint32_t>(a1.size()));
        put16(&body, static_cast<uint32_t>(std::strlen(kArg2)));
        put16(&body, 0);
        put16(&body, 0);
        body += texts;
    }
    std::string head = "KEDO";
    put32(&head, 0);
    put32(&head, 16);
    put32(&head, static_cast<uint32_t>(16 + body.size()));
    write("/var/log/kedosys.log", head + body);
}

// A full dump of a log holding state.range(0) records.
void BM_Dump(benchmark::State& state)
{
    const long n = state.range(0);
    conf(64L * 1024 * 1024);
    make_log(n);
    for (auto _ : state) {
        if (KEDOLogDump(1, "/dump.txt", "enu") != 0)
            state.SkipWithError("KEDOLogDump failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_Dump)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    set_up_root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return 0;
}
