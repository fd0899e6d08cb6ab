// Adding one user to N = 100, 500 and 1000 users, against useradd
// (--prefix, -M) adding it to an identical copy in the same run; and a
// group of all N users written by KEDOGroupSet.  useradd's process start is
// part of what its callers pay too.  Run by hand as root (useradd needs it),
// best on tmpfs in private namespaces as scripts/run-tests makes them.
#include "kedoaccount.h"
#include "kedoseam.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Accounts {
    std::string passwd, shadow, group, smbpasswd;
};

Accounts make_accounts(long n)
{
    Accounts a;
    a.passwd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:admin:/:/bin/csh\nguest:x:1025:100:guest:/:/bin/csh\n";
    a.shadow = "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\nguest:*:10933:0:99999:7:::\n";
    for (long i = 0; i < n; ++i) {
        const std::string name = "user" + std::to_string(i);
        a.passwd += name + ":x:" + std::to_string(1026 + i) + ":100:User:/:/bin/csh\n";
        a.shadow += name + ":$1$ab$0123456789abcdefghijkl:18000:0:99999:7:::\n";
        a.smbpasswd += name + ":" + std::to_string(1026 + i) + ":" + std::string(32, 'A') + ":" +
                       std::string(32, 'B') + ":[U          ]:LCT-00000000:\n";
    }
    a.group = "root:x:0:\nusers:x:100:nobody,nobody\nstaff:x:65536:nobody,nobody\n";
    return a;
}

void put(const std::string& host, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::trunc) << text;
}

void install(const std::string& dir, const Accounts& a)
{
    put(dir + "/etc/passwd", a.passwd);
    put(dir + "/etc/shadow", a.shadow);
    put(dir + "/etc/group", a.group);
    put(dir + "/usr/kedo/etc/private/smbpasswd", a.smbpasswd);
    put(dir + "/etc/curUID.conf", "UID=" + std::to_string(1025 + a.passwd.size() % 7) + "\n");
}

void BM_UserSetAdd(benchmark::State& state)
{
    Accounts a = make_accounts(state.range(0));
    const std::string root = kedo::host_path("/");
    put(root + "/etc.defaults/kedoinfo.conf", "maxaccounts=\"2000\"\n");
    char name[] = "newuser", pass[] = "secret", empty[] = "";
    KEDOUSERSET1 set{};
    set.type = 1;
    set.kedouserData = {name, pass, empty, 0, nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        install(root, a);
        state.ResumeTiming();
        if (KEDOUserSet(1, &set, 1) != 1)
            state.SkipWithError("KEDOUserSet failed");
    }
}

void BM_UseraddAdd(benchmark::State& state)
{
    Accounts a = make_accounts(state.range(0));
    const std::string copy = kedo::host_path("/useradd-copy");
    // The real useradd, run through the runner, on a copy outside the root's files.
    std::filesystem::create_directories(kedo::host_path("/usr/sbin"));
    std::filesystem::remove(kedo::host_path("/usr/sbin/useradd"));
    std::filesystem::create_symlink("/usr/sbin/useradd", kedo::host_path("/usr/sbin/useradd"));
    for (auto _ : state) {
        state.PauseTiming();
        install(copy, a);
        state.ResumeTiming();
        if (kedo::run({"/usr/sbin/useradd", "--prefix", copy, "-M", "newuser"}) != 0)
            state.SkipWithError("useradd failed");
    }
}

void BM_GroupOfAll(benchmark::State& state)
{
    Accounts a = make_accounts(state.range(0));
    const std::string root = kedo::host_path("/");
    install(root, a);
    std::vector<std::string> names;
    for (long i = 0; i < state.range(0); ++i)
        names.push_back("user" + std::to_string(i));
    std::vector<char*> block(names.size() + 2);
    auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
    char staff[] = "staff";
    g->szName = staff;
    for (size_t i = 0; i < names.size(); ++i)
        g->pszMem[i] = names[i].data();
    g->pszMem[names.size()] = nullptr;
    for (auto _ : state) {
        if (KEDOGroupSet(1, 1, "staff", g) != 1)
            state.SkipWithError("KEDOGroupSet failed");
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_UserSetAdd)->Arg(100)->Arg(500)->Arg(1000);
BENCHMARK(BM_UseraddAdd)->Arg(100)->Arg(500)->Arg(1000);
BENCHMARK(BM_GroupOfAll)->Arg(100)->Arg(500)->Arg(1000)->Complexity(benchmark::oNLogN);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv); }
