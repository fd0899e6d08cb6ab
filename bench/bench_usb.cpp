// The USB device list (KEDOUSBDevListGetInfo) over synthetic kernel text of
// 2, 8 and 32 devices with two interfaces each, 1, 4 and 15 attached disks
// and a name map of 100 and 25,000 lines, against a plain read of the same
// kernel text and map in the same iteration: the list parses the text once
// and looks each device up once in the map read once, so its ratio to the
// plain read stays flat as the text and the map grow.
#include "kedoseam.h"
#include "kedousb.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void write(const std::string& logical, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(kedo::host_path(logical.c_str())).parent_path());
    std::ofstream(kedo::host_path(logical.c_str()), std::ios::binary | std::ios::trunc) << text;
}

void setup(long devices, long attached, long map_lines)
{
    std::string proc;
    char line[512];
    for (long d = 0; d < devices; ++d) {
        std::snprintf(line, sizeof line,
                      "T:  Bus=01 Lev=01 Prnt=01 Port=%02ld Cnt=01 Dev#=%3ld Spd=480 MxCh= 0\n"
                      "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                      "P:  Vendor=%04lx ProdID=%04lx Rev= 1.00\n"
                      "S:  Manufacturer=Maker %ld\nS:  Product=Disk %ld\n"
                      "C:* #Ifs= 2 Cfg#= 1 Atr=80 MxPwr=200mA\n",
                      d % 100, d + 2, (d * 7919) % 0x10000, d, d, d);
        proc += line;
        for (int i = 0; i < 2; ++i) {
            std::snprintf(line, sizeof line,
                          "I:* If#= %d Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
                          "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n",
                          i);
            proc += line;
        }
    }
    write("/proc/bus/usb/devices", proc);
    // Vendors with ten products each; the devices' vendors spread over it.
    std::string map = "# USB ids\n";
    for (long l = 0, v = 0; l < map_lines; ++v) {
        std::snprintf(line, sizeof line, "%04lx  Vendor %ld\n", (v * 7919) % 0x10000, v);
        map += line;
        ++l;
        for (long p = 0; p < 9 && l < map_lines; ++p, ++l) {
            std::snprintf(line, sizeof line, "\t%04lx  Product %ld\n", p, p);
            map += line;
        }
    }
    write("/usr/kedo/etc/usb.map", map);
    std::string tab;
    for (long a = 0; a < attached; ++a) {
        std::string dev = std::string("sd") + static_cast<char>('b' + a);
        tab += dev + "=\"/usb/1/" + std::to_string(a + 2) + "\"\n";
        write("/dev/" + dev, "");
    }
    write("/tmp/usbtab", tab);
}

size_t plain_read(const char* logical)
{
    FILE* f = kedo::sys_fopen(logical, "r");
    if (!f)
        return 0;
    char buf[65536];
    size_t total = 0, n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        total += n;
    std::fclose(f);
    return total;
}

using Clock = std::chrono::steady_clock;

void BM_DevListAgainstPlainRead(benchmark::State& state)
{
    long devices = state.range(0);
    setup(devices, state.range(1), state.range(2));
    Clock::duration mine{}, pass{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        PKEDOUSB1 list = nullptr;
        int n = KEDOUSBDevListGetInfo(&list);
        std::free(list);
        if (n != devices * 2)
            state.SkipWithError("list failed");
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(plain_read("/proc/bus/usb/devices") + plain_read("/usr/kedo/etc/usb.map"));
        auto t2 = Clock::now();
        mine += t1 - t0;
        pass += t2 - t1;
    }
    double iters = static_cast<double>(state.iterations());
    double m = std::chrono::duration<double, std::micro>(mine).count() / iters;
    double p = std::chrono::duration<double, std::micro>(pass).count() / iters;
    state.counters["list_us"] = m;
    state.counters["read_us"] = p;
    state.counters["list_per_read"] = m / p;
}

BENCHMARK(BM_DevListAgainstPlainRead)->ArgsProduct({{2, 8, 32}, {1, 4, 15}, {100, 25000}});

}  // namespace

int main(int argc, char** argv)
{
    const char* where = std::getenv("KEDO_BENCH_DIR");
    std::string base = std::string(where && *where ? where : "/tmp") + "/kedobench.XXXXXX";
    if (!::mkdtemp(base.data()))
        return 2;
    ::setenv("KEDO_ROOT", base.c_str(), 1);
    kedo::reload_root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(base);
    return 0;
}
