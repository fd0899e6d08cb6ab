// The user block of the settings file for N = 10, 100 and 1000 users:
// its export against reading the account files once and writing a file of
// the export's size, and its import of N new users into a system with
// admin and guest only (time per user, and the opens, writes, syncs,
// closes, links and renames per user, counted by the seams).
#include "kedoaccount.h"
#include "kedoseam.h"
#include "kedosysbkp.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char* const kFiles[] = {"/etc/passwd", "/etc/shadow", "/usr/kedo/etc/private/smbpasswd", "/etc/mail",
                              "/usr/kedo/etc/smb.conf"};

void put(const std::string& logical, const std::string& text)
{
    const std::string host = kedo::host_path(logical.c_str());
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::trunc) << text;
}

std::string slurp(const char* logical)
{
    std::ifstream in(kedo::host_path(logical));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// admin, guest and n users with hashes and addresses.
void make_system(long n)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:admin:/:/bin/csh\n"
                         "guest:x:1025:100:guest:/:/bin/csh\n";
    std::string shadow = "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                         "guest:$1$gu$X:10933:0:99999:7:::\n";
    const std::string hashes = ":" + std::string(32, 'A') + ":" + std::string(32, 'B') + ":[U          ]:LCT-0:\n";
    std::string smb = "admin:1024" + hashes + "guest:1025" + hashes, mail;
    for (long i = 0; i < n; ++i) {
        const std::string name = "user" + std::to_string(i), uid = std::to_string(1026 + i);
        passwd += name + ":x:" + uid + ":100:User " + uid + ":/:/bin/csh\n";
        shadow += name + ":$1$ab$0123456789abcdefghijkl:18000:0:99999:7:::\n";
        smb += name + ":" + uid + hashes;
        mail += name + "=\"" + name + "@example.com\"\n";
    }
    put("/etc/passwd", passwd);
    put("/etc/shadow", shadow);
    put("/usr/kedo/etc/private/smbpasswd", smb);
    put("/etc/mail", mail);
    put("/etc/group", "users:x:100:nobody,nobody\n");
    put("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=W\n\tsecurity=user\n");
    put("/etc/curUID.conf", "UID=1025\n");
    put("/etc.defaults/kedoinfo.conf", "maxaccounts=\"2048\"\n");
}

std::string export_users()
{
    kedo::Fd fd(kedo::sys_open("/tmp/users.kvb", O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (KEDOSysbkpUserExport(fd.get()) != 0)
        return "";
    return slurp("/tmp/users.kvb");
}

void BM_UserExport(benchmark::State& state)
{
    make_system(state.range(0));
    for (auto _ : state)
        if (export_users().empty())
            state.SkipWithError("export failed");
}

// The yardstick: the account files and smb.conf read once, and a file of
// the export's size written.
void BM_UserExportYardstick(benchmark::State& state)
{
    make_system(state.range(0));
    const size_t size = export_users().size();
    const std::string bytes(size, 'x');
    for (auto _ : state) {
        size_t total = 0;
        for (const char* f : kFiles)
            total += slurp(f).size();
        benchmark::DoNotOptimize(total);
        kedo::Fd fd(kedo::sys_open("/tmp/yard.kvb", O_RDWR | O_CREAT | O_TRUNC, 0600));
        kedo::write_full(fd.get(), bytes.data(), bytes.size());
    }
}

// Imports n new users (exported from a system that has them) into a
// system with admin and guest only.
void BM_UserImport(benchmark::State& state)
{
    const long n = state.range(0);
    make_system(n);
    const std::string body = export_users().substr(12);
    put("/tmp/users.body", body);
    unsigned long ops = 0;
    for (auto _ : state) {
        state.PauseTiming();
        make_system(0);
        kedo::Fd fd(kedo::sys_open("/tmp/users.body", O_RDONLY));
        kedo::fault_arm(0);
        state.ResumeTiming();
        if (KEDOSysbkpUserImport(fd.get(), 1, 1) != 0)
            state.SkipWithError("import failed");
        state.PauseTiming();
        ops += kedo::fault_count();
        state.ResumeTiming();
    }
    state.counters["seam_ops_per_user"] =
        static_cast<double>(ops) / static_cast<double>(state.iterations()) / static_cast<double>(n);
    state.counters["us_per_user"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_UserExport)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserExportYardstick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserImport)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"tmp", "tmp/lock"}); }
