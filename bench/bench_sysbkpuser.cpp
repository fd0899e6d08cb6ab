// The user and shared-folder blocks of the settings file for 10, 100 and
// 1,000 users with 10 and 100 folders: their export against the yardstick
// (the account files and smb.conf read once, a file of the export's size
// written), both timed in every iteration in CPU and wall time, and their
// import into a system with admin and guest only and no folder (wall time
// and syncs per user of the user block and per folder of the folder
// block, and the seam operations of both per user).
#include "kedoaccount.h"
#include "kedoseam.h"
#include "kedosysbkp.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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

// admin, guest and n users with hashes and addresses, and `shares`
// folders on volume 1 (mounted writable), each listing up to eight users.
void make_system(long n, long shares)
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
    std::string conf = "[global]\n\tworkgroup=W\n\tsecurity=user\n";
    for (long s = 0; s < shares; ++s) {
        std::string list = "nobody";
        for (long k = 0; k < 8 && k < n; ++k)
            list += ",user" + std::to_string((s * 8 + k) % n);
        list += ",nobody";
        const std::string name = "share" + std::to_string(s);
        conf += "[" + name + "]\n\tcomment=\"folder " + std::to_string(s) + "\"\n\tpath=/volume1/" + name +
                "\n\tbrowseable=yes\n\tinvalid users=nobody,nobody\n\twrite list=" + list +
                "\n\tread list=nobody,nobody\n\tvalid users=" + list + "\n\tguest ok=yes\n\twriteable=yes\n";
        std::filesystem::create_directories(kedo::host_path(("/volume1/" + name).c_str()));
    }
    put("/etc/passwd", passwd);
    put("/etc/shadow", shadow);
    put("/usr/kedo/etc/private/smbpasswd", smb);
    put("/etc/mail", mail);
    put("/etc/group", "users:x:100:nobody,nobody\n");
    put("/usr/kedo/etc/smb.conf", conf);
    put("/etc/curUID.conf", "UID=1025\n");
    put("/etc.defaults/kedoinfo.conf", "maxaccounts=\"2048\"\nmaxshares=\"256\"\n");
    put("/etc/kedoinfo.conf", "");
    put("/proc/mounts", "/dev/md2 /volume1 ext3 rw 0 0\n");
}

// The user block, then the folder block, into one file: true when both
// were written.
bool export_blocks()
{
    kedo::Fd fd(kedo::sys_open("/tmp/set.kvb", O_RDWR | O_CREAT | O_TRUNC, 0600));
    return KEDOSysbkpUserExport(fd.get()) == 0 && KEDOSysbkpShareExport(fd.get()) == 0;
}

// The exported file's bytes, "" when the export failed.
std::string exported() { return export_blocks() ? slurp("/tmp/set.kvb") : ""; }

// The yardstick: the account files and smb.conf read once, and a file of
// the export's size written.
void yardstick(const std::string& bytes)
{
    size_t total = 0;
    for (const char* f : kFiles)
        total += slurp(f).size();
    benchmark::DoNotOptimize(total);
    kedo::Fd fd(kedo::sys_open("/tmp/yard.kvb", O_RDWR | O_CREAT | O_TRUNC, 0600));
    kedo::write_full(fd.get(), bytes.data(), bytes.size());
}

double cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double wall_us()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The export and the yardstick in turn in every iteration: their mean CPU
// and wall times and the ratios export/yardstick.
void BM_Export(benchmark::State& state)
{
    make_system(state.range(0), state.range(1));
    const std::string bytes(exported().size(), 'x');
    if (bytes.empty())
        state.SkipWithError("export failed");
    double cpu[2] = {}, wall[2] = {};
    for (auto _ : state) {
        double c0 = cpu_us(), w0 = wall_us();
        if (!export_blocks())
            state.SkipWithError("export failed");
        double c1 = cpu_us(), w1 = wall_us();
        yardstick(bytes);
        double c2 = cpu_us(), w2 = wall_us();
        cpu[0] += c1 - c0;
        wall[0] += w1 - w0;
        cpu[1] += c2 - c1;
        wall[1] += w2 - w1;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["export_cpu_us"] = cpu[0] / it;
    state.counters["yard_cpu_us"] = cpu[1] / it;
    state.counters["cpu_ratio"] = cpu[0] / cpu[1];
    state.counters["wall_ratio"] = wall[0] / wall[1];
}

// Imports the users and folders of a system that has them into one with
// admin and guest only and no folder.
void BM_Import(benchmark::State& state)
{
    const long n = state.range(0), shares = state.range(1);
    make_system(n, shares);
    const std::string file = exported();
    const uint32_t user_size = static_cast<uint32_t>(static_cast<unsigned char>(file[8])) << 24 |
                               static_cast<uint32_t>(static_cast<unsigned char>(file[9])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(file[10])) << 8 |
                               static_cast<uint32_t>(static_cast<unsigned char>(file[11]));
    put("/tmp/users.body", file.substr(12, user_size));
    put("/tmp/shares.body", file.substr(12 + user_size + 12));
    unsigned long ops = 0, syncs[2] = {};
    double wall[2] = {};
    for (auto _ : state) {
        state.PauseTiming();
        make_system(0, 0);
        std::filesystem::remove_all(kedo::host_path("/volume1"));
        std::filesystem::create_directories(kedo::host_path("/volume1"));
        kedo::Fd users(kedo::sys_open("/tmp/users.body", O_RDONLY));
        kedo::Fd folders(kedo::sys_open("/tmp/shares.body", O_RDONLY));
        kedo::fault_arm(0);
        state.ResumeTiming();
        const unsigned long s0 = kedo::sync_count();
        const double w0 = wall_us();
        if (KEDOSysbkpUserImport(users.get(), 1, 1) != 0)
            state.SkipWithError("user import failed");
        const unsigned long s1 = kedo::sync_count();
        const double w1 = wall_us();
        if (KEDOSysbkpShareImport(folders.get(), 1, 1) != 0)
            state.SkipWithError("folder import failed");
        const double w2 = wall_us();
        state.PauseTiming();
        syncs[0] += s1 - s0;
        syncs[1] += kedo::sync_count() - s1;
        wall[0] += w1 - w0;
        wall[1] += w2 - w1;
        ops += kedo::fault_count();
        state.ResumeTiming();
    }
    const double it = static_cast<double>(state.iterations());
    const double per_user = it * static_cast<double>(n), per_share = it * static_cast<double>(shares);
    state.counters["seam_ops_per_user"] = static_cast<double>(ops) / per_user;
    state.counters["user_syncs_per_user"] = static_cast<double>(syncs[0]) / per_user;
    state.counters["user_us_per_user"] = wall[0] / per_user;
    state.counters["share_syncs_per_share"] = static_cast<double>(syncs[1]) / per_share;
    state.counters["share_us_per_share"] = wall[1] / per_share;
}

}  // namespace

BENCHMARK(BM_Export)->ArgsProduct({{10, 100, 1000}, {10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->ArgsProduct({{10, 100, 1000}, {10, 100}})->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"tmp", "tmp/lock", "volume1"}); }
