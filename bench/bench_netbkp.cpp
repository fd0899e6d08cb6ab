// Deleting 1, 10 and 100 network-backup records from a record file of 500
// sections against a bare write + fsync + rename + directory fsync of the
// same file, both in every iteration.  The file is put back, untimed,
// before each deletion; /etc/crontab holds no line of these folders, so
// its edits change nothing.
#include "kedonetbkp.h"
#include "kedoseam.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const char kConf[] = "/etc/kedonetbkp.conf";
constexpr int kSections = 500;

std::string folder(int i) { return "folder" + std::to_string(i); }

std::string make_records()
{
    std::string text;
    for (int i = 0; i < kSections; ++i)
        text += "[" + folder(i) +
                "]\n\tlast_bkp_time=\"2026/12/01 03:00\"\n\tlast_bkp_status=\"0\"\n\tssh=\"0\"\n"
                "\tserver_pass=\"secret\"\n\tbkp_ip=\"10.0.0.2\"\n\tbkp_server=\"nas2\"\n";
    return text;
}

bool put_back(const std::string& text)
{
    std::ofstream out(kedo::host_path(kConf), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

void BM_DeleteAgainstBare(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string text = make_records();
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back(folder(i * (kSections / n)));
    std::vector<char*> list;
    for (auto& s : names)
        list.push_back(s.data());
    std::ofstream(kedo::host_path("/etc/crontab")) << "SHELL=/bin/sh\n";
    kedobench::set_against_bare(
        state, kedo::host_path(kConf), text, [&] { return KEDONetBackupDelete(list.data(), n) == n; },
        [&] { return put_back(text); });
}

BENCHMARK(BM_DeleteAgainstBare)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"etc", "tmp/lock", "var/run"}); }
