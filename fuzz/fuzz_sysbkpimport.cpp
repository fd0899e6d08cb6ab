// Fuzzes the settings import itself on a small system: settings, account
// files, zones, service scripts.  The input is either a whole file or, more
// often, a recipe of blocks drawn from well-formed and hostile values (an
// installed zone and one that is not, system accounts, too many new users
// or groups, folders without a volume, bad host names) so that the import
// reaches every handler.  A file that the import refuses changes no byte
// of the system and runs no program; a file it accepts is applied whole
// (the import succeeds).  The system is put back after every import that
// changed it.  The first input byte holds the overwrite flag (bits 0-1),
// whether an accepted file is imported (bit 6; such an import runs every
// service script) and whether the rest is a whole file (bit 7) or a recipe.
#include "kedofuzzroot.h"
#include "kedoseam.h"
#include "kedosysbkp.h"
#include "kedosysbkpint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kFile[] = "/volume1/fuzz.kvb";

void put(const char* path, const std::string& text, mode_t mode = 0644)
{
    const std::string p(path);
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
        kedo::sys_mkdir(p.substr(0, slash).c_str(), 0755);
    kedo::Fd fd(kedo::sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    FUZZ_CHECK(fd.get() >= 0);
    FUZZ_CHECK(text.empty() || kedo::write_full(fd.get(), text.data(), text.size()));
    FUZZ_CHECK(kedo::sys_chmod(path, mode) == 0);
}

void lay_out_system()
{
    kedo::sys_mkdir("/tmp", 0755);
    kedo::sys_mkdir("/tmp/lock", 0755);
    kedo::sys_mkdir("/volume1", 0755);
    kedo::sys_mkdir("/var", 0755);
    kedo::sys_mkdir("/var/log", 0755);
    put("/etc/kedoinfo.conf",
        "run_ntpdate=\"yes\"\nntpdate_period=\"daily\"\nntpdate_server=\"time.example\"\n"
        "ntpdate_server_backup=\"\"\ntimezone=\"Tokyo\"\ncodepage=\"437\"\neventsmtp=\"\"\neventmail1=\"\"\n"
        "eventmail2=\"\"\neventtest=\"off\"\nrunftpd=\"no\"\nmaxshares=\"4\"\nusbbkpshares=\"\"\n"
        "runmysql=\"no\"\n");
    put("/etc.defaults/kedoinfo.conf", "supportmysql=\"yes\"\nmaxaccounts=\"4\"\nmaxgroups=\"3\"\n");
    put("/etc/sysconfig/clock", "ZONE=Timezone/Tokyo\nUTC=false\nARC=false\n");
    put("/usr/share/zoneinfo/Timezone/Tokyo", "TZif-tokyo");
    put("/usr/share/zoneinfo/Timezone/Berlin", "TZif-berlin");
    put("/usr/share/zoneinfo/Timezone/tzlist", "Tokyo=\"JST-9\"\nBerlin=\"CET-1\"\n");
    put("/etc/crontab", "");
    put("/proc/sys/kernel/hostname", "NAS1\n");
    put("/etc/sysconfig/network", "HOSTNAME=NAS1\n");
    put("/etc/hosts", "127.0.0.1\tlocalhost\n192.168.1.10\tNAS1\n");
    put("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 1000 1\n");
    put("/proc/net/dev", "Inter-|\n face |\n  eth0: 0 0\n");
    put("/etc/sysconfig/network-scripts/ifcfg-eth0",
        "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    put("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    put("/usr/kedo/etc/afpd.conf", "\"NAS1\" -tcp -noddp -uamlist x -nouservol\n");
    put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbin:x:1:1:bin:/bin:/bin/sh\n"
                       "admin:x:1024:100:Admin:/:/bin/csh\nguest:x:1025:100:Guest:/:/bin/csh\n");
    put("/etc/shadow", "root:*:10933:0:99999:7:::\nbin:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                       "guest:$1$gu$X:10933:0:99999:7:::\n", 0600);
    const std::string a(32, 'A'), b(32, 'B');
    put("/usr/kedo/etc/private/smbpasswd",
        "admin:1024:" + a + ":" + b + ":[U          ]:LCT-00000001:\nguest:1025:" + a + ":" + b +
            ":[U          ]:LCT-00000001:\n", 0600);
    put("/etc/group", "users:x:100:nobody,nobody\n");
    put("/etc/mail", "");
    put("/etc/curUID.conf", "UID=1025\n");
    put("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"65536\"\n");
    put("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n\tsecurity=user\n");
    put("/usr/kedo/etc/rsyncd.secrets", "admin:secret\n", 0600);
    for (const char* s : {"S04crond.sh", "S21mysql.sh", "S25download.sh", "S81atalk.sh", "S97apache-user.sh",
                          "S99ftpd.sh", "S66kedoindexd.sh", "S77kedomkthumbd.sh", "S86kedodms.sh", "S99iTunes.sh"})
        put((std::string("/usr/kedo/etc/rc.d/") + s).c_str(), "#!/bin/sh\nexit 0\n", 0755);
    for (const char* p : {"/usr/sbin/ntpdate", "/usr/bin/killall", "/usr/kedo/bin/smbstatus"})
        put(p, "#!/bin/sh\nexit 0\n", 0755);
}

// Contents and mode of every file and link of the root, outside the
// traces and the lock queue.
std::map<std::string, std::string> state()
{
    std::map<std::string, std::string> out;
    const fs::path top(kedo::host_path("/"));
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = "/" + fs::relative(it->path(), top).string();
        if (rel == "/.trace" || rel == "/tmp/lock") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            struct stat st;
            FUZZ_CHECK(kedo::sys_lstat(rel.c_str(), &st) == 0);
            out[rel] = std::to_string(st.st_mode) + ":" + fuzz_read(rel.c_str());
        } else if (it->is_directory()) {
            out[rel] = "dir";
        }
    }
    return out;
}

size_t trace_lines(const char* name)
{
    return fuzz_lines(fuzz_read((std::string("/.trace/") + name).c_str())).size();
}

// ------------------------------------------------------------ the recipe

std::string word(int32_t v)
{
    uint32_t be = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&be), 4);
}
std::string srec(const std::string& s) { return word(1) + word(static_cast<int32_t>(s.size() + 1)) + s + '\0'; }
std::string lrec(int32_t v) { return word(2) + word(4) + word(v); }
std::string block(int32_t id, const std::string& body)
{
    return word(id) + word(1) + word(static_cast<int32_t>(body.size())) + body;
}

// Takes the input a byte at a time (0 once it is used up).
struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t next()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    template <size_t N>
    const char* pick(const char* const (&list)[N])
    {
        return list[next() % N];
    }
};

const char* const kZones[] = {"Tokyo", "Berlin", "Tkkyo", "", "../Tokyo"};
const char* const kServers[] = {"ntp.example", "", "a b", "time.example"};
const char* const kHosts[] = {"NAS2", "", "NAS1", "bad name", "-x"};
const char* const kUsers[] = {"carol", "dave", "erin", "root", "bin", "admin", "guest", "Carol", "x:y", "nobody"};
const char* const kGroups[] = {"staff", "users", "office", "root", "Staff", "a,b"};
const char* const kShares[] = {"docs", "public", "Docs"};
const char* const kPaths[] = {"/volume1/docs", "/volume3/x", "/etc", ""};
const long kIds[] = {0x1, 0x2, 0x8, 0x10, 0x40, 0x80, 0x100, 0x200, 0x20, 0x400, 0x800, 0x1000, 0x2000,
                     0x4000, 0x8000, 0x100000, 0x20000, 0x40000, 0x80000, 0x10000, 0x200000, 0x400000,
                     0x800000, 0x1000000, 0x2000000, 0x4};

std::string user_block(Bytes* in)
{
    const int count = 1 + in->next() % 3;
    std::string body = lrec(count);
    for (int i = 0; i < count; ++i)
        body += srec(in->pick(kUsers)) + srec("$1$salt$abcdefghijklmnopqrstuv") + srec("Full") +
                srec(std::string(32, 'C')) + srec(std::string(32, 'D')) + lrec(0) + srec("");
    return block(0x100, body);
}

std::string group_block(Bytes* in)
{
    const int count = 1 + in->next() % 3;
    std::string body = lrec(count);
    for (int i = 0; i < count; ++i) {
        const int members = in->next() % 3;
        body += lrec(1) + srec(in->pick(kGroups)) + lrec(in->next() % 2 ? 100 : 0) + srec("desc") + lrec(members);
        for (int m = 0; m < members; ++m)
            body += srec(in->pick(kUsers));
    }
    return block(0x200, body);
}

std::string recipe(Bytes* in)
{
    std::string f = "KEDO" + word(1) + word(0);
    const int blocks = 1 + in->next() % 6;
    for (int i = 0; i < blocks && in->n; ++i) {
        switch (in->next() % 9) {
        case 0:
            f += block(0x1, srec("2020/01/01 00:00:00") + lrec(in->next() % 2) + srec("weekly") +
                                srec(in->pick(kServers)) + srec("") + srec(in->pick(kZones)) + lrec(in->next() % 2));
            break;
        case 1:
            f += block(0x2, srec(in->pick(kHosts)));
            break;
        case 2:
            f += user_block(in);
            break;
        case 3:
            f += group_block(in);
            break;
        case 4:
            f += block(0x20, lrec(1) + srec(in->pick(kShares)) + srec(in->pick(kPaths)) + srec("") + srec("") +
                                 srec("") + srec("") + lrec(1) + lrec(1));
            break;
        case 5:
            f += block(0x800000, lrec(in->next() % 2));
            break;
        case 6:
            f += block(0x10, srec(in->next() % 2 ? "smtp.example" : "bad smtp\n") + srec("a@example.com") +
                                 srec("") + lrec(1));
            break;
        case 7:
            f += block(0x2000000, "");
            break;
        default: {
            // A block of any id with a few raw bytes as its body.
            const long id = kIds[in->next() % (sizeof kIds / sizeof kIds[0])];
            std::string body;
            for (int k = in->next() % 16; k > 0 && in->n; --k)
                body += static_cast<char>(in->next());
            f += block(static_cast<int32_t>(id), body);
        }
        }
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string base;
    if (fuzz_root_once("fuzz_sysbkpimport")) {
        kedo::set_fake_sync(true);
        kedo::set_fake_sleep(true);
        lay_out_system();
        base = kedo::host_path("/");
        if (!base.empty() && base.back() == '/')
            base.pop_back();
        base += ".base";
        fs::remove_all(base);
        fs::copy(kedo::host_path("/"), base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    if (size == 0)
        return 0;
    Bytes in{data + 1, size - 1};
    const int overwrite = data[0] & 3;
    const std::string file =
        (data[0] & 0x80) ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : recipe(&in);
    put(kFile, file, 0600);

    // What the import's own checks say, read-only.
    bool accepted;
    {
        kedo::Fd fd(kedo::sys_open(kFile, O_RDONLY));
        FUZZ_CHECK(fd.get() >= 0);
        std::vector<kedo::sysbkp::Block> blocks;
        kedo::sysbkp::Refusal refusal;
        accepted = kedo::sysbkp::check_file(fd.get(), KEDO_SYSBKP_ALL_SETTINGS, &blocks, &refusal) &&
                   kedo::sysbkp::fits_here(fd.get(), blocks, overwrite, &refusal);
    }
    // An accepted import stops and starts every service (dozens of
    // programs): only inputs that ask for it run one, so that the refused
    // files, whose import runs nothing, are explored quickly.
    if (accepted && !(data[0] & 0x40))
        return 0;
    const auto before = state();
    const size_t commands = trace_lines("commands"), calls = trace_lines("calls");
    const int r = KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, overwrite);
    if (!accepted) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(state() == before);
        FUZZ_CHECK(trace_lines("commands") == commands);
        FUZZ_CHECK(trace_lines("calls") == calls);
        return 0;
    }
    FUZZ_CHECK(r == 0);
    // Back to the system laid out at the start.
    const fs::path top(kedo::host_path("/"));
    for (const auto& e : fs::directory_iterator(top))
        if (e.path().filename() != ".trace")
            fs::remove_all(e.path());
    fs::copy(base, top, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                            fs::copy_options::skip_existing);
    return 0;
}
