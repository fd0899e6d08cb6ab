// The user enumeration (flags 1) and the group of every user against a
// plain fgetpwent walk of the same passwd file, for 100, 500 and 1000 users.
// The walk is the yardstick: both getters read passwd (and, for the group,
// shadow) once per call.
#include "kedoaccount.h"
#include "kedoseam.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// n ordinary users, all listed as members of "staff" (mixed case, as
// names typed by hand come), the usual system lines first.
void make_accounts(long n)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:admin:/:/bin/csh\n"
                         "guest:x:1025:100:guest:/:/bin/csh\n";
    std::string shadow = "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\nguest:*:10933:0:99999:7:::\n";
    std::string members = "nobody";
    for (long i = 0; i < n; ++i) {
        const std::string name = "user" + std::to_string(i);
        passwd += name + ":x:" + std::to_string(1026 + i) + ":100:User " + std::to_string(i) + ":/:/bin/csh\n";
        shadow += name + ":$1$ab$0123456789abcdefghijkl:18000:0:99999:7:::\n";
        members += "," + (i % 2 ? name : "USER" + std::to_string(i));
    }
    members += ",nobody";
    std::ofstream(kedo::host_path("/etc/passwd"), std::ios::trunc) << passwd;
    std::ofstream(kedo::host_path("/etc/shadow"), std::ios::trunc) << shadow;
    std::ofstream(kedo::host_path("/etc/group"), std::ios::trunc)
        << "root:x:0:\nusers:x:100:nobody,nobody\nstaff:x:1030:" << members << "\n";
    std::ofstream(kedo::host_path("/etc.defaults/kedoinfo.conf"), std::ios::trunc) << "guestsupport=\"yes\"\n";
}

void BM_PasswdWalk(benchmark::State& state)
{
    make_accounts(state.range(0));
    const std::string host = kedo::host_path("/etc/passwd");
    for (auto _ : state) {
        FILE* f = std::fopen(host.c_str(), "r");
        long count = 0;
        while (struct passwd* pw = fgetpwent(f))
            count += pw->pw_uid >= 1024;
        std::fclose(f);
        benchmark::DoNotOptimize(count);
    }
}

void BM_UserEnum(benchmark::State& state)
{
    make_accounts(state.range(0));
    std::vector<char> block;
    for (auto _ : state) {
        int needed = 0;
        if (KEDOUserEnum(1, nullptr, 0, &needed) < 0)
            state.SkipWithError("size query failed");
        block.resize(static_cast<size_t>(needed));
        int n = KEDOUserEnum(1, reinterpret_cast<char**>(block.data()), needed, &needed);
        if (n != state.range(0) + 2)
            state.SkipWithError("enumeration failed");
    }
}

void BM_GroupGet(benchmark::State& state)
{
    make_accounts(state.range(0));
    std::vector<char> block;
    for (auto _ : state) {
        int needed = 0;
        if (KEDOGroupGet(1, 1, "staff", nullptr, 0, &needed) < 0)
            state.SkipWithError("size query failed");
        block.resize(static_cast<size_t>(needed));
        if (KEDOGroupGet(1, 1, "staff", reinterpret_cast<KEDOGROUP1*>(block.data()), needed, &needed) != 1)
            state.SkipWithError("group failed");
    }
}

BENCHMARK(BM_PasswdWalk)->Arg(100)->Arg(500)->Arg(1000);
BENCHMARK(BM_UserEnum)->Arg(100)->Arg(500)->Arg(1000);
BENCHMARK(BM_GroupGet)->Arg(100)->Arg(500)->Arg(1000);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"etc", "etc.defaults"}); }
