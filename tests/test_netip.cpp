// IP settings against fixture network files, a fixture interface table and
// routing table, and fake ifconfig, route, dhcpcd and ping.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedonet.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char* const kIfcfg0 = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const char* const kStatic0 = "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n";
const char* const kAfpd = "/usr/kedo/etc/afpd.conf";
const char* const kAfpdText =
    "# \"NAS1\" -tcp -noddp -uamlist x -nouservol\n"
    "\"NAS1\":AFPServer -tcp -noddp -uamlist uams_dhx.so -nouservol -loginmesg \"Hi  there\"\r\n"
    "- -transall\n";

// The routing table as this machine's kernel prints it: 32-bit values in
// host order.
std::string route_table(const char* gateway_hex)
{
    return std::string("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n") +
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" + "eth0\t00000000\t" + gateway_hex +
           "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

bool has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The locks the network functions take, free again.
bool net_locks_free() { return locks_free({0x1846, 0x1006, 0x106, 0x806}); }

NETINFO static_card(const char* ip, const char* mask, const char* gw)
{
    NETINFO n = {};
    n.blManual = 1;
    std::strcpy(n.szInterface, "eth0");
    std::strcpy(n.szIp, ip);
    std::strcpy(n.szMask, mask);
    std::strcpy(n.szGateway, gw);
    std::strcpy(n.szDns[0], "192.168.1.1");
    std::strcpy(n.szDomain[0], "example.com");
    return n;
}

class NetIp : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/tmp/lock");
        make_dir("/proc/1");  // a /proc without the daemons
        write_file("/proc/net/dev", "Inter-|\n face |\n  eth0: 0 0\n  eth1: 0 0\n");
        write_file("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 1000 1\n"
                                      "eth1 0x1003 10.0.0.5 255.0.0.0 00:11:32:00:00:02\n");
        write_file("/proc/net/route", route_table("0101A8C0"));
        write_file("/proc/sys/kernel/hostname", "NAS1\n");
        write_file(kIfcfg0, kStatic0);
        write_file("/etc/sysconfig/network-scripts/ifcfg-eth1",
                   "IPADDR=10.0.0.5\nNETMASK=255.0.0.0\nBOOTPROTO=static\nONBOOT=yes\n");
        write_file("/etc/sysconfig/network", "HOSTNAME=NAS1\nGATEWAY=192.168.1.1\n");
        write_file("/etc/resolv.conf", "nameserver\t192.168.1.1\nsearch\t\texample.com\n");
        write_file("/etc/hosts", "127.0.0.1\tlocalhost\n192.168.1.10\tNAS1\n");
        write_file("/etc/kedoinfo.conf", "pppoe_enable=\"no\"\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\nwins server = 10.0.0.9,10.0.0.8\n");
        write_file(kAfpd, kAfpdText);
        for (const char* p : {"/sbin/ifconfig", "/sbin/route", "/sbin/dhcpcd", "/bin/ping",
                              "/usr/kedo/etc/rc.d/S09DDNS.sh", "/usr/kedo/etc/rc.d/S10UPnPportmap.sh"})
            install_program(p, "exit 0\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

TEST_F(NetIp, ReadsACardBySlotOrAddress)
{
    NETINFO n;
    ASSERT_EQ(KEDONetGetCard1(0, nullptr, &n), 1);
    EXPECT_STREQ(n.szInterface, "eth0");
    EXPECT_EQ(n.blManual, 1);
    EXPECT_EQ(n.blActive, 1);
    EXPECT_EQ(n.rgbMac[5], 1);
    EXPECT_STREQ(n.szIp, "192.168.1.10");
    EXPECT_STREQ(n.szMask, "255.255.255.0");
    EXPECT_STREQ(n.szGateway, "192.168.1.1");
    EXPECT_STREQ(n.szDns[0], "192.168.1.1");
    EXPECT_STREQ(n.szDomain[0], "example.com");
    EXPECT_STREQ(n.szWins, "10.0.0.9");
    ASSERT_EQ(KEDONetGetCard1(0, "10.0.0.5", &n), 1);
    EXPECT_STREQ(n.szInterface, "eth1");
    EXPECT_EQ(n.blActive, 0);
    EXPECT_EQ(KEDONetGetCard1(0, "10.0.0.6", &n), 0);
    EXPECT_EQ(KEDONetGetCard1(3, nullptr, &n), 0);
    KLIBErrSet(0);
    EXPECT_EQ(KEDONetGetCard1(8, nullptr, &n), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDONetEnumCard(), 2);

    // A DHCP card reads the client's info file; no WINS key reads as empty.
    write_file(kIfcfg0, "BOOTPROTO=dhcp\nONBOOT=yes\n");
    write_file("/etc/dhcpc/dhcpcd-eth0.info", "IPADDR=192.168.1.77\nNETMASK=255.255.255.0\nGATEWAY=192.168.1.1,192.168.1.2\n");
    write_file("/usr/kedo/etc/smb.conf", "[global]\n");
    ASSERT_EQ(KEDONetGetCard1(0, nullptr, &n), 1);
    EXPECT_EQ(n.blManual, 0);
    EXPECT_STREQ(n.szIp, "192.168.1.77");
    EXPECT_STREQ(n.szWins, "");
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, ResolverFileReadAndWritten)
{
    write_file("/etc/resolv.conf", "domain old.example\nnameserver 1.1.1.1\nnameserver\t2.2.2.2\n# x\nnameserver 3.3.3.3\n"
                                   "nameserver 4.4.4.4\nsearch a b c d e f g\n");
    NETINFO n = {};
    ASSERT_EQ(KEDONetGetDNSDomain(&n), 0);
    EXPECT_STREQ(n.szDns[2], "3.3.3.3");
    EXPECT_STREQ(n.szDomain[0], "a");
    EXPECT_STREQ(n.szDomain[5], "f");

    NETINFO w = {};
    std::strcpy(w.szDns[0], "10.01.1.1");
    std::strcpy(w.szDns[1], "bad");
    std::strcpy(w.szDns[2], "9.9.9.9");
    std::strcpy(w.szDomain[0], "one.example");
    std::strcpy(w.szDomain[2], "two.example");
    const NETINFO copy = w;
    ASSERT_EQ(KEDONetSetDNSDomain(&w), 0);
    EXPECT_EQ(std::memcmp(&copy, &w, sizeof w), 0);
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver\t10.1.1.1\nnameserver\t9.9.9.9\nsearch\t\tone.example two.example\n");
    // A domain that would break the file is refused; the old file stays.
    for (const char* bad : {"a b", "a\nnameserver 6.6.6.6", "a\tb", "#x"}) {
        std::strcpy(w.szDomain[1], bad);
        EXPECT_EQ(KEDONetSetDNSDomain(&w), -1) << bad;
    }
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver\t10.1.1.1\nnameserver\t9.9.9.9\nsearch\t\tone.example two.example\n");
    ASSERT_EQ(KEDOILnxRenewResolvConf(), 0);
    EXPECT_EQ(read_file("/etc/resolv.conf"), "");
    EXPECT_FALSE(exists("/etc/resolv.conf.tmp"));
}

TEST_F(NetIp, StaticChangeWritesEveryPlace)
{
    NETINFO old;
    ASSERT_EQ(KEDONetGetCard1(0, nullptr, &old), 1);
    clear_trace("commands");
    NETINFO n = static_card("192.168.2.20", "255.255.255.0", "192.168.2.1");
    ASSERT_EQ(KEDONetSetCard1(&n, &old), 0);
    EXPECT_EQ(read_file(kIfcfg0), "IPADDR=192.168.2.20\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    EXPECT_EQ(trace("commands"),
              (std::vector<std::string>{"/sbin/ifconfig eth0 192.168.2.20 netmask 255.255.255.0 broadcast 192.168.2.255",
                                        "/sbin/route delete default", "/sbin/route add default gw 192.168.2.1"}));
    EXPECT_EQ(read_file("/etc/sysconfig/network"), "HOSTNAME=NAS1\nGATEWAY=192.168.2.1\n");
    EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n192.168.2.20\tNAS1\n");
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver\t192.168.1.1\nsearch\t\texample.com\n");
    EXPECT_TRUE(has(trace("calls"), "sethostname NAS1"));
    // The address changed: upnpd and ddnsd do not run, so nothing is told.
    EXPECT_TRUE(has(trace("syslog"), "HUP upnpd result: no such service"));
    EXPECT_FALSE(has(trace("syslog"), "RESTART ddnsd"));

    // Same address, another name server: ddnsd restarts, upnpd hears nothing.
    NETINFO again = n;
    std::strcpy(again.szDns[0], "8.8.8.8");
    clear_trace("syslog");
    clear_trace("commands");
    ASSERT_EQ(KEDONetSetCard1(&again, &n), 0);
    EXPECT_TRUE(has(trace("commands"), "S09DDNS.sh restart"));
    EXPECT_FALSE(has(trace("syslog"), "HUP upnpd"));
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, PppoeOwnsGatewayAndResolver)
{
    write_file("/etc/kedoinfo.conf", "pppoe_enable=\"Yes\"\n");
    // Outside the subnet is fine: the gateway is not applied.
    NETINFO n = static_card("192.168.2.20", "255.255.255.0", "10.9.9.9");
    ASSERT_EQ(KEDONetSetCard1(&n, nullptr), 0);
    EXPECT_TRUE(has(trace("commands"), "/sbin/ifconfig eth0 192.168.2.20 netmask 255.255.255.0 broadcast 192.168.2.255"));
    EXPECT_FALSE(has(trace("commands"), "/sbin/route"));
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver\t192.168.1.1\nsearch\t\texample.com\n");
    EXPECT_EQ(read_file("/etc/sysconfig/network"), "HOSTNAME=NAS1\nGATEWAY=192.168.1.1\n");
}

TEST_F(NetIp, RefusedOrFailedChangesKeepTheOldSettings)
{
    const std::string network = read_file("/etc/sysconfig/network");
    // Invalid values and a gateway outside the subnet: nothing runs.
    struct {
        const char *ip, *mask, *gw;
    } refused[] = {{"192.168.2.20", "255.255.255.0", "192.168.3.1"}, {"192.168.2.256", "255.255.255.0", ""},
                   {"192.168.2.20", "255.0.255.0", ""},              {"-f", "255.255.255.0", ""},
                   {"192.168.2.20", "255.255.255.0", "x"}};
    for (const auto& r : refused) {
        NETINFO n = static_card(r.ip, r.mask, r.gw);
        EXPECT_EQ(KEDONetSetCard1(&n, nullptr), -1) << r.ip << " " << r.gw;
        EXPECT_EQ(KLIBErrGet(), 0x1000) << r.ip << " " << r.gw;
    }
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(read_file(kIfcfg0), kStatic0);

    // ifconfig fails: the old ifcfg file comes back.
    install_program("/sbin/ifconfig", "exit 1\n");
    NETINFO n = static_card("192.168.2.20", "255.255.255.0", "192.168.2.1");
    EXPECT_EQ(KEDONetSetCard1(&n, nullptr), -1);
    EXPECT_EQ(read_file(kIfcfg0), kStatic0);
    install_program("/sbin/ifconfig", "exit 0\n");

    // route add fails: the previous default route and GATEWAY key come back.
    install_program("/sbin/route", "[ \"$4\" = 192.168.2.1 ] && exit 7\nexit 0\n");
    clear_trace("commands");
    EXPECT_EQ(KEDONetSetCard1(&n, nullptr), -1);
    EXPECT_EQ(trace("commands").back(), "/sbin/route add default gw 192.168.1.1");
    EXPECT_EQ(read_file("/etc/sysconfig/network"), network);
    EXPECT_EQ(KEDOILnxSetGateway("192.168.2.1"), 7);
    EXPECT_EQ(read_file("/etc/sysconfig/network"), network);

    // A hosts file that cannot be written fails the call (the old one stays)
    // and the ifcfg file is put back.
    write_file(kIfcfg0, kStatic0);
    make_dir("/etc/hosts.tmp/x");
    write_file("/etc/hosts", "127.0.0.1\tlocalhost\n");
    install_program("/sbin/route", "exit 0\n");
    EXPECT_EQ(KEDONetSetCard1(&n, nullptr), -1);
    EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n");
    EXPECT_EQ(read_file(kIfcfg0), kStatic0);
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, DhcpSwitchPutsBackTheOldConfigurationWhenTheClientFails)
{
    install_program("/sbin/dhcpcd", "exit 1\n");
    EXPECT_EQ(KEDOILnxSetDHCP("eth0"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    EXPECT_EQ(read_file(kIfcfg0), kStatic0);
    EXPECT_EQ(trace("commands"),
              (std::vector<std::string>{"/sbin/ifconfig eth0 0.0.0.0", "/sbin/dhcpcd -n eth0 -t 30",
                                        "/sbin/ifconfig eth0 192.168.1.10 netmask 255.255.255.0 broadcast 192.168.1.255",
                                        "/sbin/route add default gw 192.168.1.1"}));

    // A DHCP interface gets its client started again.
    write_file(kIfcfg0, "BOOTPROTO=dhcp\nONBOOT=yes\n");
    clear_trace("commands");
    EXPECT_EQ(KEDOILnxSetDHCP("eth0"), -1);
    // The client is started without a wait; its run is recorded as it starts.
    ASSERT_FALSE(trace("commands").empty());
    EXPECT_EQ(trace("commands").back(), "/sbin/dhcpcd -n eth0");
    // It is this test's child: let it end before its program is replaced,
    // which an exec still under way would refuse (ETXTBSY).
    while (::waitpid(-1, nullptr, 0) > 0) {
    }

    // Success writes the two keys.
    write_file(kIfcfg0, kStatic0);
    install_program("/sbin/dhcpcd", "exit 0\n");
    NETINFO n = {};
    std::strcpy(n.szInterface, "eth0");
    EXPECT_EQ(KEDONetSetCard1(&n, nullptr), 0);
    EXPECT_EQ(read_file(kIfcfg0), "BOOTPROTO=dhcp\nONBOOT=yes\n");
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, DhcpSwitchStopsOnlyThisInterfacesClient)
{
    add_process(3999020, "dhcpcd", {"/sbin/dhcpcd", "-n", "eth0"});
    add_process(3999021, "dhcpcd", {"/sbin/dhcpcd", "-n", "eth1"});
    add_process(3999022, "dhcpcd", {"/sbin/dhcpcd", "-n", "eth10"});
    write_file("/etc/dhcpc/dhcpcd-eth0.pid", "3999021\n");  // stale: another interface's client
    EXPECT_EQ(KEDOILnxSetDHCP("eth0"), 0);
    std::vector<std::string> calls = trace("calls");
    EXPECT_TRUE(has(calls, "kill 3999020 15"));
    EXPECT_TRUE(has(calls, "kill 3999020 9"));  // the fixture process never ends
    EXPECT_FALSE(has(calls, "kill 3999022"));
    EXPECT_FALSE(exists("/etc/dhcpc/dhcpcd-eth0.pid"));
    // Waited 10 s at most.
    EXPECT_LE(kedo::fake_sleep_total_us(), 10000000ull);
}

TEST_F(NetIp, HostName)
{
    const std::string network = read_file("/etc/sysconfig/network");
    for (const char* bad : {"", "-nas", "nas box", "nas;reboot", "nas\n10.0.0.1 evil", "n\"as", "n\xc3\xa9s",
                            "0123456789012345678901234567890123456789012345678901234567890123"}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOLnxSetHostname(bad), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << bad;
    }
    EXPECT_EQ(KEDOLnxSetHostname(nullptr), -1);
    EXPECT_EQ(read_file("/etc/sysconfig/network"), network);
    EXPECT_TRUE(trace("calls").empty());

    ASSERT_EQ(KEDOLnxSetHostname("Nas_2.home"), 0);
    EXPECT_EQ(read_file("/etc/sysconfig/network"), "HOSTNAME=Nas_2.home\nGATEWAY=192.168.1.1\n");
    EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n192.168.1.10\tNas_2.home\n");
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"sethostname Nas_2.home"});
    EXPECT_EQ(read_file(kAfpd), "# \"NAS1\" -tcp -noddp -uamlist x -nouservol\n"
                                "Nas_2.home:AFPServer -tcp -noddp -uamlist uams_dhx.so -nouservol -loginmesg \"Hi  there\"\r\n"
                                "- -transall\n");
    write_file("/proc/sys/kernel/hostname", "box.example.com\n");
    char name[64];
    EXPECT_EQ(KEDOLnxGetHostname(name), 1);
    EXPECT_STREQ(name, "box");
    write_file("/proc/sys/kernel/hostname", "\n");
    EXPECT_EQ(KEDOLnxGetHostname(name), 0);
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, AfpServerLineRule)
{
    struct {
        const char* before;
        const char* after;  // nullptr: refused, file unchanged
    } cases[] = {
        {"srv -tcp -ddp -uamlist a.so -nouservol\n", "NEW -tcp -ddp -uamlist a.so -nouservol\n"},
        {"\n# c -nouservol\n  \"x\":AFPServer@zone\t-tcp -ddp -uamlist a -nouservol\nlast\n",
         "\n# c -nouservol\n  NEW:AFPServer@zone\t-tcp -ddp -uamlist a -nouservol\nlast\n"},
        {"srv -tcp -ddp -uamlist a.so -nouservol", "NEW -tcp -ddp -uamlist a.so -nouservol"},
        {"srv -tcp -ddp -nouservol -uamlist a.so\n", nullptr},
        {"srv -tcp -uamlist -nouservol\n", nullptr},
        {"# only -nouservol\n", nullptr},
    };
    for (const auto& c : cases) {
        write_file(kAfpd, c.before);
        EXPECT_EQ(APPLEISetServName("NEW"), c.after ? 0 : -1) << c.before;
        EXPECT_EQ(read_file(kAfpd), c.after ? c.after : c.before);
    }
    KLIBErrSet(0);
    EXPECT_EQ(APPLEISetServName(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xe00);
    EXPECT_EQ(APPLEISetServName("a b"), -1);
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetIp, GettersNeverWrite)
{
    ::unlink(at(kIfcfg0).c_str());
    EXPECT_EQ(BlKEDOLnxIsDHCP("eth0"), 0);
    EXPECT_FALSE(exists(kIfcfg0));
    char ip[20];
    EXPECT_EQ(KEDOILnxGetIP("eth0", ip, sizeof ip), -1);
    EXPECT_STREQ(ip, "");
    EXPECT_FALSE(exists(kIfcfg0));
}

TEST_F(NetIp, GatewayAndBroadcast)
{
    char gw[20];
    ASSERT_EQ(KEDOILnxGetGateway(gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "192.168.1.1");
    write_file("/proc/net/route", "Iface\tDestination\n");
    ASSERT_EQ(KEDOILnxGetGateway(gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "");
    write_file("/proc/net/route", "Iface\tDestination\neth0\t00000000\t0101A8C0\n");
    EXPECT_EQ(KEDOILnxGetGateway(gw, sizeof gw), -1);
    char b[20];
    ASSERT_EQ(KEDOILnxGetBCast("10.1.2.3", "255.255.0.0", b, sizeof b), 0);
    EXPECT_STREQ(b, "10.1.255.255");
    ASSERT_EQ(KEDOILnxGetBCast("10.1.2.3", "255.255.0.0", b, 5), 0);
    EXPECT_STREQ(b, "10.1");
    EXPECT_EQ(KEDOILnxGetBCast("10.1.2", "255.255.0.0", b, sizeof b), -1);
    write_file("/etc/sysconfig/network", "GATEWAY=1.2.3.4\nHOSTNAME=x\n");
    clear_trace("commands");
    EXPECT_EQ(KEDOILnxSetGateway(""), 0);
    EXPECT_EQ(read_file("/etc/sysconfig/network"), "HOSTNAME=x\n");
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/sbin/route delete default"});
}

TEST_F(NetIp, MtuRules)
{
    for (const char* bad : {"", "575", "9001", "1500x", "-1500", " 1500", "15 0", "99999"}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDONetSetMTUValue(bad), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << bad;
    }
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "pppoe_enable=\"no\"\n");
    struct {
        const char* speed;
        int result;
        bool applied;
    } cases[] = {{"1000", 0, true}, {"100", 0, false}, {"-", -1, false}, {"2500", -1, false}};
    for (const auto& c : cases) {
        write_file("/.fixture/netif", std::string("eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 ") +
                                          c.speed + " 1\n");
        write_file("/etc/kedoinfo.conf", "");
        clear_trace("commands");
        EXPECT_EQ(KEDONetSetMTUValue("9000"), c.result) << c.speed;
        EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "MTUValue=\"9000\"\n") << c.speed;
        EXPECT_EQ(has(trace("commands"), "/sbin/ifconfig eth0 mtu 9000"), c.applied) << c.speed;
    }
    KEDOETHINFO eth;
    ASSERT_EQ(KEDONetGetEthInfo(&eth), 0);
    EXPECT_EQ(eth.iSpeed, -1);
    EXPECT_EQ(eth.iDuplex, 1);
    EXPECT_EQ(eth.iMTU, 1500);
    EXPECT_EQ(KEDONetGetMTUValue(), 1500);
    // A failed ifconfig on a gigabit link: stored, -1.
    write_file("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 00:11:32:00:00:01 1500 1000 1\n");
    install_program("/sbin/ifconfig", "exit 1\n");
    EXPECT_EQ(KEDONetSetMTUValue("1500"), -1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "MTUValue=\"1500\"\n");
}

TEST_F(NetIp, ConflictTest)
{
    EXPECT_EQ(KEDOIIpConflict("eth0", "192.168.1.10"), 0);
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(KEDOIIpConflict("eth0", "192.168.1.11"), 1);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/bin/ping -c 1 -w 2 192.168.1.11"});
    install_program("/bin/ping", "exit 1\n");
    EXPECT_EQ(KEDOIIpConflict("eth0", "192.168.1.11"), 0);
    ::unlink(at("/bin/ping").c_str());
    EXPECT_EQ(KEDOIIpConflict("eth0", "192.168.1.11"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    EXPECT_EQ(KEDOIIpConflict("eth0", "-f"), -1);
}

TEST_F(NetIp, TrialLease)
{
    install_program("/sbin/dhcpcd", "printf 'IPADDR=10.2.3.4\\nNETMASK=255.255.0.0\\nDNS=10.2.0.1,10.2.0.2\\n' > "
                                     "\"$KEDO_ROOT/etc/dhcpc/dhcpcd-$2.info\"\n");
    make_dir("/etc/dhcpc");
    NETINFO n = {};
    std::strcpy(n.szInterface, "eth1");
    ASSERT_EQ(KEDOIGetDHCPTestNetInfo(&n), 0);
    EXPECT_STREQ(n.szIp, "10.2.3.4");
    EXPECT_STREQ(n.szGateway, "");
    EXPECT_STREQ(n.szDns[0], "10.2.0.1");
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/sbin/dhcpcd -T eth1 -t 30"});
}

TEST_F(NetIp, InterfaceNamesAreChecked)
{
    char out[20];
    for (const char* bad : {"", "eth0 ", "eth0;reboot", "../eth0", "eth-0", "a234567890123456", "-n"}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOILnxSetDHCP(bad), -1) << bad;
        EXPECT_EQ(KEDOILnxSetIPNetmask(bad, "1.2.3.4", "255.0.0.0"), -1) << bad;
        EXPECT_EQ(KEDOILnxGetIP(bad, out, sizeof out), -1) << bad;
        EXPECT_EQ(KEDOIIpConflict(bad, "1.2.3.4"), -1) << bad;
        EXPECT_EQ(BlKEDOLnxIsDHCP(bad), 0) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << bad;
    }
    EXPECT_TRUE(trace("commands").empty());
}

}  // namespace

namespace {

// Killed at any moment, a change leaves every file whole: the old one or
// the new one.
TEST_F(NetIp, KilledAtRandomPointsLeavesEveryFileOldOrNew)
{
    kedo::set_fake_sleep(false);
    const std::string old_hosts = read_file("/etc/hosts");
    const std::string old_resolv = read_file("/etc/resolv.conf");
    const std::string old_afpd = read_file(kAfpd);
    const std::string new_ifcfg = "IPADDR=192.168.1.20\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n";
    const std::string new_hosts_a = "127.0.0.1\tlocalhost\n192.168.1.20\tNAS1\n";
    const std::string new_hosts_b = "127.0.0.1\tlocalhost\n192.168.1.20\tNAS2\n";
    const std::string new_resolv = "nameserver\t192.168.1.1\nsearch\t\texample.com\n";
    const size_t server = old_afpd.find("\"NAS1\":AFPServer");
    const std::string new_afpd = std::string(old_afpd).replace(server, 6, "NAS2");
    const std::string same_afpd = std::string(old_afpd).replace(server, 6, "NAS1");
    unsigned seed = 12345;
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            NETINFO n = static_card("192.168.1.20", "255.255.255.0", "192.168.1.1");
            int rc = round % 2 ? KEDOLnxSetHostname("NAS2") : KEDONetSetCard1(&n, nullptr);
            ::_exit(rc == 0 ? 0 : 1);
        }
        seed = seed * 1103515245 + 12345;
        ::usleep((seed >> 8) % 40000);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string ifcfg = read_file(kIfcfg0);
        EXPECT_TRUE(ifcfg == kStatic0 || ifcfg == new_ifcfg) << round << ": " << ifcfg;
        std::string hosts = read_file("/etc/hosts");
        EXPECT_TRUE(hosts == old_hosts || hosts == new_hosts_a || hosts == new_hosts_b ||
                    hosts == "127.0.0.1\tlocalhost\n192.168.1.10\tNAS2\n")
            << round << ": " << hosts;
        std::string resolv = read_file("/etc/resolv.conf");
        EXPECT_TRUE(resolv == old_resolv || resolv == new_resolv) << round << ": " << resolv;
        std::string afpd = read_file(kAfpd);
        EXPECT_TRUE(afpd == old_afpd || afpd == new_afpd || afpd == same_afpd) << round << ": " << afpd;
    }
    EXPECT_TRUE(net_locks_free());
}

}  // namespace
