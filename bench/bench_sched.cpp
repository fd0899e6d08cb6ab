// The schedule setter replacing one line of /etc/crontab against a bare
// write + fsync + rename + directory fsync of a file of the same size, for
// tables of 10, 100 and 1,000 lines, both in every iteration.
#include "kedosched.h"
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

void BM_ScheduleSetAgainstBare(benchmark::State& state)
{
    long n = state.range(0);
    std::string text = make_table(n);
    KEDOSCHEDULE s;
    std::memset(&s, 0, sizeof s);
    s.iWDays = 127;
    s.iHourStart = s.iHourLast = 3;
    std::snprintf(s.szCommand, sizeof s.szCommand, "/usr/bin/kedonetbkp -a \"folder %ld\"", n / 2);
    long i = 0;
    kedobench::set_against_bare(state, kedo::host_path(kCrontab), text, [&] {
        s.iMinStart = static_cast<int>(10 + i++ % 2);  // the same length each time
        return KEDOScheduleSet(&s) == 0;
    });
}

BENCHMARK(BM_ScheduleSetAgainstBare)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"etc", "tmp/lock"}); }
