// The network settings' name-taking calls over the hostile-input corpus:
// host name, interface, PPPoE user and password, SMB session pid list and
// smbstatus name.  Each entry is refused, or taken as one value: no extra
// argument, line or signal.
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedonet.h"
#include "kedoseam.h"
#include "kedosvcconf.h"
#include "kedotest.h"

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

using Lines = std::vector<std::string>;

bool host_name_like(const std::string& s)
{
    if (s.empty() || s.size() > 63 || s[0] == '-')
        return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

bool if_name_like(const std::string& s)
{
    if (s.empty() || s.size() > 15)
        return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

void expect_refused(int rc, int failure, const RootSnapshot& before)
{
    EXPECT_EQ(rc, failure);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(before.changed_files(), Lines{});
    EXPECT_EQ(before.new_trace("commands"), Lines{});
    EXPECT_EQ(before.new_trace("calls"), Lines{});
}

class NetHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/tmp/lock");
        make_dir("/proc/1");
        write_file("/proc/net/dev", "Inter-|\n face |\n  eth0: 0 0\n");
        write_file("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 1000 1\n");
        write_file("/proc/net/route", "Iface\tDestination\n");
        write_file("/etc/sysconfig/network-scripts/ifcfg-eth0",
                   "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
        write_file("/etc/sysconfig/network", "HOSTNAME=NAS1\n");
        write_file("/etc/hosts", "127.0.0.1\tlocalhost\n");
        write_file("/etc/kedoinfo.conf", "");
        write_file("/usr/kedo/etc/afpd.conf", "NAS1 -tcp -noddp -uamlist uams_dhx.so -nouservol\n");
        write_file("/etc/ppp/pppoe.conf", "USER=old\n");
        write_file("/etc/ppp/pap-secrets", "old\t*\tpw\n", 0600);
        for (const char* p : {"/sbin/ifconfig", "/sbin/route", "/sbin/dhcpcd", "/bin/ping"})
            install_program(p, "exit 0\n");
        // Records how many arguments it got and prints no session.
        install_program("/usr/kedo/bin/smbstatus", "echo $# >> \"$KEDO_ROOT/argc\"\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

TEST_F(NetHostile, HostName)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        int rc = KEDOLnxSetHostname(h.value.c_str());
        if (!host_name_like(h.value)) {
            expect_refused(rc, -1, before);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n192.168.1.10\t" + h.value + "\n");
        EXPECT_EQ(before.new_trace("calls"), Lines{"sethostname " + h.value});
        EXPECT_EQ(before.new_trace("commands"), Lines{});
    }
}

TEST_F(NetHostile, InterfaceNames)
{
    char out[20];
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        if (if_name_like(h.value))
            continue;
        const char* name = h.value.c_str();
        RootSnapshot before;
        KLIBErrSet(0);
        expect_refused(KEDOILnxSetDHCP(name), -1, before);
        expect_refused(KEDOILnxSetIPNetmask(name, "192.168.1.11", "255.255.255.0"), -1, before);
        expect_refused(KEDOIIpConflict(name, "192.168.1.11"), -1, before);
        expect_refused(KEDOILnxGetIP(name, out, sizeof out), -1, before);
        expect_refused(BlKEDOLnxIsDHCP(name), 0, before);
        NETINFO n = {};
        n.blManual = 1;
        std::strncpy(n.szInterface, name, sizeof n.szInterface - 1);
        std::strcpy(n.szIp, "192.168.1.11");
        std::strcpy(n.szMask, "255.255.255.0");
        if (!if_name_like(n.szInterface))
            expect_refused(KEDONetSetCard1(&n, nullptr), -1, before);
    }
}

TEST_F(NetHostile, PppoeAccount)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        if (h.value.size() >= sizeof(PPPOECONFIG::szUser))
            continue;
        bool user_ok = h.value.find_first_of(" \"'$`\\;*") == std::string::npos;
        for (unsigned char c : h.value)
            user_ok = user_ok && c >= 0x20 && c != 0x7f;
        PPPOECONFIG conf = {};
        std::strcpy(conf.szUser, h.value.c_str());
        std::strcpy(conf.szPassword, "pw");
        RootSnapshot before;
        int rc = KEDOPPPoEConfSet(conf);
        if (!user_ok) {
            expect_refused(rc, -1, before);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(read_file("/etc/ppp/pppoe.conf"), "USER=" + h.value + "\n");
            EXPECT_EQ(read_file("/etc/ppp/pap-secrets"), h.value + "\t*\tpw\n");
        }
        if (h.value.size() >= sizeof(PPPOECONFIG::szPassword))
            continue;
        std::strcpy(conf.szUser, "user");
        std::strcpy(conf.szPassword, h.value.c_str());
        RootSnapshot before_pw;
        rc = KEDOPPPoEConfSet(conf);
        if (h.value.find_first_of("\r\n") != std::string::npos) {
            expect_refused(rc, -1, before_pw);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(read_file("/etc/ppp/pap-secrets"), "user\t*\t" + h.value + "\n");
            EXPECT_EQ(file_mode("/etc/ppp/pap-secrets"), 0600u);
        }
    }
}

TEST_F(NetHostile, SmbSessionNamesAndPidLists)
{
    size_t runs = 0;
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        char out[64];
        // The name reaches smbstatus as one argument, whatever it holds.
        EXPECT_EQ(KEDOGetUserConnOfSmb(h.value.c_str(), 0, out, sizeof out), 0);
        EXPECT_STREQ(out, "");
        ++runs;
        std::string list = h.value;
        EXPECT_GE(KEDOKillUserConnOfSmb(list.data()), 1);
        EXPECT_EQ(before.new_trace("calls"), Lines{});
    }
    EXPECT_EQ(read_file("/argc"), [&] {
        std::string s;
        for (size_t i = 0; i < runs; ++i)
            s += "2\n";
        return s;
    }());
}

}  // namespace
