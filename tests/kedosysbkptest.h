// Settings backup files built by hand in the tests: big-endian words,
// string and long records, blocks and the file header, one importer run
// on a body of records, and what an import changed; the account files of a
// system with only admin, guest and the group "users", groups made through
// the SDK, and the quota fixture following the limits an import set.
#ifndef KEDOSYSBKPTEST_H
#define KEDOSYSBKPTEST_H

#include "kedoaccount.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kedotest {

inline std::string word(int32_t v)
{
    uint32_t be = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

inline std::string srec(const std::string& s) { return word(1) + word(static_cast<int32_t>(s.size() + 1)) + s + '\0'; }
inline std::string lrec(int32_t v) { return word(2) + word(4) + word(v); }
inline std::string block(int32_t id, const std::string& body)
{
    return word(id) + word(1) + word(static_cast<int32_t>(body.size())) + body;
}
inline std::string header(int32_t mask) { return "KEDO" + word(1) + word(mask); }

// Runs one importer on a body of records.
inline int import_body(int (*importer)(int, long, int), const std::string& body, int overwrite)
{
    write_file("/tmp/body", body);
    int fd = kedo::sys_open("/tmp/body", O_RDONLY);
    int r = importer(fd, 1, overwrite);
    kedo::sys_close(fd);
    return r;
}

// Files changed since the snapshot, the lock files aside.
inline std::vector<std::string> changed(const RootSnapshot& snap)
{
    std::vector<std::string> out;
    for (const auto& f : snap.changed_files())
        if (f.compare(0, 10, "/tmp/lock/") != 0)
            out.push_back(f);
    return out;
}

// The big-endian word at a position of a file (0 past its end).
inline int32_t word_at(const std::string& s, size_t pos)
{
    uint32_t v = 0;
    if (pos + 4 <= s.size())
        std::memcpy(&v, s.data() + pos, 4);
    return static_cast<int32_t>(ntohl(v));
}

// A groups block body with every group's gid set to 0 (a target allocates
// its own).
inline std::string group_body_without_gids(std::string body)
{
    size_t r = 0;
    auto skip_string = [&] { r += 8 + static_cast<size_t>(word_at(body, r + 4)); };
    const int32_t count = word_at(body, r + 8);
    r += 12;
    for (int32_t g = 0; g < count && r < body.size(); ++g) {
        r += 12;  // type
        skip_string();
        if (r + 12 <= body.size())
            body.replace(r + 8, 4, word(0));
        r += 12;  // gid
        skip_string();
        const int32_t members = word_at(body, r + 8);
        r += 12;
        for (int32_t m = 0; m < members && r < body.size(); ++m)
            skip_string();
    }
    return body;
}

// The account files of a system that holds only root, admin, guest and the
// group "users", an smb.conf with just [global], and the files a user
// change reads (afpd.conf, rsyncd.secrets, the event log settings).
inline void account_base()
{
    const std::string hashes(32, 'A'), nt(32, 'B');
    write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/csh\n"
                              "guest:x:1025:100:Guest:/:/bin/csh\n");
    write_file("/etc/shadow", "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                              "guest:$1$gu$X:10933:0:99999:7:::\n", 0600);
    write_file("/usr/kedo/etc/private/smbpasswd",
               "admin:1024:" + hashes + ":" + nt + ":[U          ]:LCT-00000001:\nguest:1025:" + hashes + ":" + nt +
                   ":[U          ]:LCT-00000001:\n", 0600);
    write_file("/etc/group", "users:x:100:nobody,nobody\n");
    write_file("/etc/mail", "");
    write_file("/etc/curUID.conf", "UID=1025\n");
    write_file("/etc/kedoinfo.conf", "runftpd=\"no\"\n");
    write_file("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"65536\"\n");
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n\tsecurity=user\n");
    write_file("/usr/kedo/etc/afpd.conf", "\"NAS1\" -tcp -noddp -uamlist uams_dhx.so,uams_noguest.so -nouservol\n");
    write_file("/usr/kedo/etc/rsyncd.secrets", "admin:secret\n", 0600);
}

// The service scripts a whole-file import stops and starts again.
inline void install_rc_scripts()
{
    for (const char* s : {"S04crond.sh", "S21mysql.sh", "S25download.sh", "S81atalk.sh", "S97apache-user.sh",
                          "S99ftpd.sh", "S66kedoindexd.sh", "S77kedomkthumbd.sh", "S86kedodms.sh", "S99iTunes.sh"})
        install_program(std::string("/usr/kedo/etc/rc.d/") + s, "exit 0\n");
}

// The settings of the small appliance below.
inline constexpr char kBaseInfo[] =
    "run_ntpdate=\"yes\"\nntpdate_period=\"daily\"\nntpdate_server=\"time_1.example\"\n"
    "ntpdate_server_backup=\"\"\ntimezone=\"Tokyo\"\ncodepage=\"437\"\n"
    "eventsmtp=\"\"\neventmail1=\"\"\neventmail2=\"\"\neventtest=\"off\"\neventauth=\"yes\"\n"
    "runftpd=\"yes\"\nftpport=\"21\"\nftpflowcontrol=\"no\"\nftpmaxuploadrate=\"0\"\nftpmaxdownloadrate=\"0\"\n"
    "ftpanonymouslogin=\"no\"\nftpipautodeny=\"yes\"\nftplowport=\"55536\"\nftphighport=\"55663\"\n"
    "maxshares=\"4\"\nusbbkpshares=\"\"\nrunphoto=\"no\"\nalbumdefpublic=\"yes\"\naddport=\"no\"\n"
    "httpport=\"80\"\nMTUValue=\"1500\"\nenableRCPower=\"no\"\nusbcopyfolder=\"\"\nrunweb=\"no\"\n"
    "runmysql=\"no\"\ndownload_enabled=\"no\"\ndownload_when=\"00:00-00:00\"\n";

// A small appliance: settings, capabilities, the network interface,
// the zone table and service scripts that do nothing.
inline void settings_system()
{
    make_dir("/tmp/lock");
    make_dir("/proc");
    make_dir("/volume1");
    make_dir("/var/log");
    write_file("/proc/sys/kernel/hostname", "NAS1\n");
    write_file("/etc/kedoinfo.conf", kBaseInfo);
    write_file("/etc.defaults/kedoinfo.conf",
               "supportphoto=\"YES\"\nsupportMTU=\"yes\"\nsupportrcpower=\"yes\"\nusbcopy=\"no\"\n"
               "supportweb=\"yes\"\nsupportdcacheui=\"no\"\nsupportmysql=\"yes\"\n");
    write_file("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 1000 1\n");
    write_file("/etc/sysconfig/clock", "ZONE=Timezone/Tokyo\nUTC=false\nARC=false\n");
    write_file("/usr/share/zoneinfo/Timezone/Tokyo", "TZif-tokyo");
    write_file("/usr/share/zoneinfo/Timezone/Berlin", "TZif-berlin");
    write_file("/usr/share/zoneinfo/Timezone/tzlist", "Tokyo=\"JST-9\"\nBerlin=\"CET-1\"\n");
    write_file("/etc/crontab", "");
    write_file("/.fixture/time", "1700000000\n");
    write_file("/proc/net/dev", "Inter-|\n face |\n  eth0: 0 0\n");
    write_file("/etc/sysconfig/network", "HOSTNAME=NAS1\n");
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0",
               "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    write_file("/etc/hosts", "127.0.0.1\tlocalhost\n192.168.1.10\tNAS1\n");
    write_file("/proc/net/route",
               "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
               "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    write_file("/usr/kedo/etc/afpd.conf", "\"NAS1\" -tcp -noddp -uamlist x -nouservol\n");
    write_file("/etc/ppp/pppoe.conf", "USER=\n");
    write_file("/etc/ppp/pap-secrets", "");
    install_rc_scripts();
    for (const char* p : {"/usr/sbin/adsl-start", "/usr/sbin/adsl-stop", "/usr/sbin/ntpdate", "/usr/bin/killall",
                          "/sbin/ifconfig", "/usr/kedo/bin/kedodlsched"})
        install_program(p, "exit 0\n");
}

// A group with its members and description, through the SDK.
inline void make_group(const std::string& name, const std::vector<std::string>& members, const std::string& desc)
{
    std::vector<char*> mem;
    for (const auto& m : members)
        mem.push_back(const_cast<char*>(m.c_str()));
    mem.push_back(nullptr);
    std::vector<char> block(sizeof(KEDOGROUP1) + mem.size() * sizeof(char*));
    auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
    g->szName = const_cast<char*>(name.c_str());
    std::memcpy(g->pszMem, mem.data(), mem.size() * sizeof(char*));
    ASSERT_EQ(KEDOGroupSet(1, 1, nullptr, g), 1) << name;
    ASSERT_EQ(KEDOGroupSetDesc(name.c_str(), desc.c_str()), 0) << name;
}

// The lines of the quota fixture ("<device> <uid> <kilobytes> <used>").
inline std::vector<std::string> fixture_quotas()
{
    std::vector<std::string> out;
    const std::string text = read_file("/.fixture/quota");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Writes the limits set by quota calls traced since the trace was cleared
// into the quota fixture, as the file system would keep them.
inline void record_quota_sets()
{
    std::map<std::string, std::string> limits;  // "<device> <uid>" -> line
    for (const std::string& l : fixture_quotas())
        limits[l.substr(0, l.find(' ', l.find(' ') + 1))] = l;
    for (const std::string& l : trace("calls")) {
        if (l.compare(0, 18, "quotactl 80000800 ") != 0)
            continue;
        // "<device> <uid> <hard> <soft>"
        const std::string rest = l.substr(18);
        const size_t uid_end = rest.find(' ', rest.find(' ') + 1);
        const size_t hard_end = rest.find(' ', uid_end + 1);
        limits[rest.substr(0, uid_end)] = rest.substr(0, hard_end) + " 0";
    }
    std::string text;
    for (const auto& [key, line] : limits)
        text += line + "\n";
    write_file("/.fixture/quota", text);
}

}  // namespace kedotest

#endif  // KEDOSYSBKPTEST_H
