// Network interface queries against a fixture /proc/net/dev and fixture
// interfaces; set requests recorded under the root, and made for real only
// inside a network namespace that the test creates itself.
#include "kedoerr.h"
#include "kedonetifseam.h"
#include "kedoseam.h"
#include "kedosys.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

using namespace kedotest;

namespace {

const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

std::string dev_line(const std::string& name)
{
    return "  " + name + ":  1234      10    0    0    0     0          0         0     5678      12    0    0    0     0"
                          "       0          0\n";
}

void write_proc_net_dev(const std::vector<std::string>& names)
{
    std::string text = kHeader;
    for (const auto& n : names)
        text += dev_line(n);
    write_file("/proc/net/dev", text);
}

struct in_addr addr(const char* dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

std::string dotted(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

KLIBNETIF blank_record()
{
    KLIBNETIF rec;
    std::memset(&rec, 0x5a, sizeof rec);
    rec.active = 77;
    return rec;
}

}  // namespace

TEST(NetEnumIf, CountsAndFillsTheInterfacesThatAreUpAndNotLoopback)
{
    write_proc_net_dev({"lo", "eth0", "eth1", "eth2"});
    write_file("/.fixture/netif",
               "lo 0x49 127.0.0.1 255.0.0.0 -\n"
               "eth0 0x1043 192.168.1.20 255.255.255.0 00:11:32:0a:0b:0c\n"
               "eth1 0x1002 - - 00:11:32:0a:0b:0d\n"
               "eth2 0x8003 - - -\n");
    KLIBNETIF recs[4] = {blank_record(), blank_record(), blank_record(), blank_record()};
    ASSERT_EQ(KLIBNetEnumIf(recs, 4), 2);
    EXPECT_STREQ(recs[0].szName, "eth0");
    EXPECT_EQ(recs[0].flag, 0x1043);
    EXPECT_EQ(recs[0].status, 2);
    EXPECT_EQ(std::memcmp(recs[0].rgbMac, "\x00\x11\x32\x0a\x0b\x0c", 6), 0);
    EXPECT_STREQ(recs[0].szDes, "192.168.1.20");
    EXPECT_EQ(recs[0].active, 77);  // fields not named are the caller's
    // Up but not running, flags sign-extended from 16 bits, no address and
    // no hardware address: those fields stay as the caller had them.
    EXPECT_STREQ(recs[1].szName, "eth2");
    EXPECT_EQ(recs[1].flag, static_cast<int>(static_cast<short>(0x8003)));
    EXPECT_EQ(recs[1].status, 0);
    EXPECT_EQ(recs[1].rgbMac[0], 0x5a);
    EXPECT_EQ(recs[1].szDes[0], 0x5a);
    EXPECT_EQ(recs[2].active, 77);  // nothing written past the count

    const struct {
        int max;
        int expected;
    } limits[] = {{0, 0}, {1, 1}, {2, 2}, {8, 2}};
    for (const auto& c : limits) {
        KLIBNETIF few[2];
        EXPECT_EQ(KLIBNetEnumIf(c.max <= 2 ? few : recs, c.max), c.expected) << c.max;
        EXPECT_EQ(KLIBNetEnumIf(nullptr, c.max), c.expected) << c.max;
    }
    KLIBErrSet(0);
    EXPECT_EQ(KLIBNetEnumIf(recs, -1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(NetEnumIf, ListsMoreThanEightInterfaces)
{
    std::vector<std::string> names;
    std::string netif;
    for (int i = 0; i < 12; ++i) {
        names.push_back("eth" + std::to_string(i));
        netif += names.back() + " 0x43 10.0.0." + std::to_string(i + 1) + " 255.0.0.0 -\n";
    }
    write_proc_net_dev(names);
    write_file("/.fixture/netif", netif);
    KLIBNETIF recs[16];
    ASSERT_EQ(KLIBNetEnumIf(recs, 16), 12);
    EXPECT_STREQ(recs[11].szName, "eth11");
    EXPECT_STREQ(recs[11].szDes, "10.0.0.12");
}

TEST(NetEnumIf, MalformedProcNetDevFailsWithoutEndingTheProcess)
{
    write_file("/.fixture/netif", "eth0 0x43 - - -\n");
    const char* bad[] = {
        "  eth0  1234 10 0 0\n",                 // no ':'
        "   : 1234 10 0 0\n",                    // no name
        "  averyveryverylongname0: 1 2 3\n",     // longer than an interface name
    };
    for (const char* line : bad) {
        write_file("/proc/net/dev", std::string(kHeader) + dev_line("lo") + line + dev_line("eth0"));
        clear_trace("syslog");
        KLIBErrSet(0);
        EXPECT_EQ(KLIBNetEnumIf(nullptr, 4), -1) << line;
        EXPECT_EQ(KLIBErrGet(), 0xa00) << line;
        auto log = trace("syslog");
        ASSERT_EQ(log.size(), 1u) << line;
        EXPECT_NE(log[0].find("lib/kedonetif("), std::string::npos) << log[0];
    }
    // Nothing was cached from the bad file: a good one is read on the next call.
    write_proc_net_dev({"lo", "eth0"});
    EXPECT_EQ(KLIBNetEnumIf(nullptr, 4), 1);
    // Then the names are kept for the process.
    write_proc_net_dev({"lo"});
    EXPECT_EQ(KLIBNetEnumIf(nullptr, 4), 1);
}

TEST(NetEnumIf, MissingProcNetDevFails)
{
    KLIBErrSet(0);
    EXPECT_EQ(KLIBNetEnumIf(nullptr, 4), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    write_file("/proc/net/dev", kHeader);  // headers only: no interface
    EXPECT_EQ(KLIBNetEnumIf(nullptr, 4), 0);
}

TEST(NetGetPsIf, NamesTheRecordEth0WithTheFirstAddressedInterfacesHardwareAddress)
{
    write_file("/.fixture/netif",
               "lo 0x49 127.0.0.1 255.0.0.0 00:00:00:00:00:00\n"
               "eth0 0x1043 - - 00:11:32:00:00:01\n"  // no address: not listed
               "eth1 0x1043 10.1.1.1 255.255.0.0 00:11:32:00:00:02\n"
               "eth2 0x1043 10.2.2.2 255.255.0.0 00:11:32:00:00:03\n");
    KLIBNETIF rec = blank_record();
    ASSERT_EQ(KLIBNetGetPsIf(&rec), 1);
    EXPECT_STREQ(rec.szName, "eth0");
    EXPECT_STREQ(rec.szDes, "");
    EXPECT_EQ(std::memcmp(rec.rgbMac, "\x00\x11\x32\x00\x00\x02", 6), 0);
    EXPECT_EQ(rec.status, 2);
    EXPECT_EQ(rec.active + rec.flag + rec.rcPkt + rec.sndPkt + rec.isIpConflict, 0);
    EXPECT_TRUE(trace("syslog").empty());

    KLIBNETIF other = blank_record();
    ASSERT_EQ(KLIBNetGetDefaultIf(&other), 1);
    EXPECT_EQ(std::memcmp(other.rgbMac, rec.rgbMac, 6), 0);

    KLIBErrSet(0);
    EXPECT_EQ(KLIBNetGetPsIf(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(NetGetPsIf, FindsAnInterfaceBeyondAFullFirstBuffer)
{
    // Forty addressed interfaces; only the last has a hardware address.
    std::string netif;
    for (int i = 0; i < 39; ++i)
        netif += "vif" + std::to_string(i) + " 0x43 10.0.1." + std::to_string(i + 1) + " 255.255.255.0 -\n";
    netif += "eth9 0x43 10.0.2.1 255.255.255.0 02:00:00:00:00:09\n";
    write_file("/.fixture/netif", netif);
    KLIBNETIF rec = blank_record();
    ASSERT_EQ(KLIBNetGetPsIf(&rec), 1);
    EXPECT_EQ(std::memcmp(rec.rgbMac, "\x02\x00\x00\x00\x00\x09", 6), 0);
}

TEST(NetGetPsIf, NoHardwareAddressIsLoggedAndLeavesTheRecordsAddress)
{
    write_file("/.fixture/netif", "lo 0x49 127.0.0.1 255.0.0.0 -\neth0 0x1043 - - 00:11:32:00:00:01\n");
    KLIBNETIF rec = blank_record();
    ASSERT_EQ(KLIBNetGetPsIf(&rec), 1);
    EXPECT_EQ(rec.rgbMac[0], 0x5a);
    EXPECT_EQ(trace("syslog"), std::vector<std::string>{"3 KLIBNetGetPsIf: get mac addr error"});
}

TEST(NetGetIfAddr, ReadsAddressAndNetmask)
{
    write_file("/.fixture/netif", "eth0 0x1043 192.168.1.20 255.255.255.0 -\neth1 0x1043 - - -\n");
    struct in_addr a = addr("1.1.1.1"), m = addr("1.1.1.1");
    ASSERT_EQ(KLIBNetGetIfAddr("eth0", &a, &m), 1);
    EXPECT_EQ(dotted(a), "192.168.1.20");
    EXPECT_EQ(dotted(m), "255.255.255.0");
    EXPECT_EQ(KLIBNetGetIfAddr("eth1", &a, &m), 0);
    EXPECT_EQ(KLIBNetGetIfAddr("eth7", &a, &m), 0);
    const char* bad[] = {nullptr, "", "averyverylongname"};
    for (const char* name : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBNetGetIfAddr(name, &a, &m), 0);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(KLIBNetGetIfAddr("eth0", nullptr, &m), 0);
}

TEST(NetSetIfAddr, IsRecordedWithTheInternetFamilyOnAddressAndNetmask)
{
    struct in_addr a = addr("192.168.1.5"), m = addr("255.255.255.0");
    const struct {
        const char* fixture;
        int expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"", 1, {"SIOCSIFADDR eth0 AF_INET 192.168.1.5", "SIOCSIFNETMASK eth0 AF_INET 255.255.255.0"}},
        // An address that exists already still gets its netmask.
        {"SIOCSIFADDR -1 17\n", 1,
         {"SIOCSIFADDR eth0 AF_INET 192.168.1.5", "SIOCSIFNETMASK eth0 AF_INET 255.255.255.0"}},
        {"SIOCSIFADDR -1 1\n", 0, {"SIOCSIFADDR eth0 AF_INET 192.168.1.5"}},
        {"SIOCSIFNETMASK -1 22\n", 0,
         {"SIOCSIFADDR eth0 AF_INET 192.168.1.5", "SIOCSIFNETMASK eth0 AF_INET 255.255.255.0"}},
    };
    for (const auto& c : cases) {
        write_file("/.fixture/calls", c.fixture);
        clear_trace("calls");
        EXPECT_EQ(KLIBNetSetIfAddr("eth0", &a, &m), c.expected) << c.fixture;
        EXPECT_EQ(trace("calls"), c.calls) << c.fixture;
    }
    EXPECT_EQ(KLIBNetSetIfAddr("eth0", nullptr, &m), 0);
    EXPECT_EQ(KLIBNetSetIfAddr("averyverylongname", &a, &m), 0);
}

TEST(NetSetIfAddr, NamesNoInterfaceCanBearAreRefusedBeforeAnyRequest)
{
    struct in_addr a = addr("192.168.1.5"), m = addr("255.255.255.0");
    for (const char* name : {"", ".", "..", "eth0/x", "eth 0", "eth0\n", "eth\t0", "eth\x7f"}) {
        clear_trace("calls");
        KLIBErrSet(0);
        EXPECT_EQ(KLIBNetSetIfAddr(name, &a, &m), 0) << name;
        EXPECT_EQ(KLIBNetIfUp(name), 0) << name;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << name;
        EXPECT_EQ(trace("calls"), std::vector<std::string>{}) << name;
    }
    // An alias name is one the kernel takes.
    clear_trace("calls");
    EXPECT_EQ(KLIBNetSetIfAddr("eth0:1", &a, &m), 1);
    EXPECT_EQ(trace("calls").size(), 2u);
}

TEST(NetSetIfAddr, AnyOtherChangingRequestIsRecordedNotSent)
{
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = 68;
    EXPECT_EQ(kedo::if_request(sock, SIOCSIFMTU, &ifr), 0);
    ::close(sock);
    char line[64];
    std::snprintf(line, sizeof line, "ifreq 0x%lx lo", static_cast<unsigned long>(SIOCSIFMTU));
    EXPECT_EQ(trace("calls"), std::vector<std::string>{line});
}

TEST(NetSetIfFlag, SetsAndClearsOneFlagKeepingTheOthers)
{
    write_file("/.fixture/netif", "eth0 0x1043 - - -\neth1 0x1002 - - -\n");
    const struct {
        const char* call;  // which function
        const char* ifname;
        int flag;
        int expected;
        const char* recorded;
    } cases[] = {
        {"flag", "eth0", -IFF_UP, 1, "SIOCSIFFLAGS eth0 0x1042"},
        {"flag", "eth0", IFF_PROMISC, 1, "SIOCSIFFLAGS eth0 0x1143"},
        {"flag", "eth0", -(IFF_UP | IFF_RUNNING), 1, "SIOCSIFFLAGS eth0 0x1002"},
        {"flag", "eth0", INT_MIN, 1, "SIOCSIFFLAGS eth0 0x1043"},
        {"up", "eth1", 0, 1, "SIOCSIFFLAGS eth1 0x1003"},
        {"down", "eth0", 0, 1, "SIOCSIFFLAGS eth0 0x1042"},
        {"flag", "eth5", IFF_UP, 0, nullptr},  // unknown interface: nothing is set
    };
    for (const auto& c : cases) {
        clear_trace("calls");
        int rc = std::strcmp(c.call, "up") == 0     ? KLIBNetIfUp(c.ifname)
                 : std::strcmp(c.call, "down") == 0 ? KLIBNetIfDown(c.ifname)
                                                    : KLIBNetSetIfFlag(c.ifname, c.flag);
        EXPECT_EQ(rc, c.expected) << c.call << " " << c.ifname << " " << c.flag;
        EXPECT_EQ(trace("calls"), c.recorded ? std::vector<std::string>{c.recorded} : std::vector<std::string>{})
            << c.call << " " << c.ifname << " " << c.flag;
    }
    write_file("/.fixture/calls", "SIOCSIFFLAGS -1 1\n");
    EXPECT_EQ(KLIBNetIfUp("eth1"), 0);
    EXPECT_EQ(KLIBNetIfNop(), 1);
}

TEST(NetRestartIf, TakesAnUpInterfaceDownAndUpAndAStoppedOneUp)
{
    write_file("/.fixture/netif", "eth0 0x1043 - - -\neth1 0x1002 - - -\n");
    EXPECT_EQ(KLIBNetRestartIf("eth0"), 1);
    EXPECT_EQ(KLIBNetRestartIf("eth1"), 1);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"SIOCSIFFLAGS eth0 0x1042", "SIOCSIFFLAGS eth0 0x1043",
                                                        "SIOCSIFFLAGS eth1 0x1003"}));
    clear_trace("calls");
    write_file("/.fixture/calls", "SIOCSIFFLAGS -1 1\n");
    EXPECT_EQ(KLIBNetRestartIf("eth0"), 0);
    EXPECT_EQ(trace("calls").size(), 1u);  // the failed take-down ends it
    EXPECT_EQ(KLIBNetRestartIf("nosuch0"), 0);
}

// The set requests made for real, on the loopback interface of a network
// namespace that a child process creates for itself; the machine's own
// interfaces are never touched.  Skipped where namespaces are not allowed.
TEST(NetNamespace, SetRequestsChangeTheInterfaceOfAPrivateNamespace)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // In the private namespace the requests are made, not recorded.
        unsetenv("KEDO_ROOT");
        kedo::reload_root();
        std::string failures;
        auto check = [&](bool ok, const char* what) {
            if (!ok)
                failures += std::string(what) + "\n";
        };
        auto lo_flags = [] {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct ifreq ifr = {};
            std::strcpy(ifr.ifr_name, "lo");
            int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
            close(s);
            return rc == 0 ? ifr.ifr_flags : -1;
        };
        check((lo_flags() & IFF_UP) == 0, "lo starts down");
        check(KLIBNetIfUp("lo") == 1, "KLIBNetIfUp");
        check((lo_flags() & (IFF_UP | IFF_LOOPBACK)) == (IFF_UP | IFF_LOOPBACK), "lo up");
        struct in_addr a = addr("127.0.0.1"), m = addr("255.255.0.0"), ga = {}, gm = {};
        check(KLIBNetSetIfAddr("lo", &a, &m) == 1, "KLIBNetSetIfAddr");
        check(KLIBNetGetIfAddr("lo", &ga, &gm) == 1, "KLIBNetGetIfAddr");
        check(dotted(ga) == "127.0.0.1" && dotted(gm) == "255.255.0.0", "address and netmask read back");
        check(KLIBNetRestartIf("lo") == 1 && (lo_flags() & IFF_UP), "KLIBNetRestartIf");
        check(KLIBNetIfDown("lo") == 1 && (lo_flags() & IFF_UP) == 0 && (lo_flags() & IFF_LOOPBACK),
              "KLIBNetIfDown keeps the other flags");
        check(KLIBNetEnumIf(nullptr, 4) == 0, "loopback is never counted");
        check(KLIBNetSetIfFlag("nosuch0", IFF_UP) == 0, "unknown interface");
        ssize_t n = write(pipefd[1], failures.data(), failures.size());
        (void)n;
        _exit(0);
    }
    close(pipefd[1]);
    std::string failures;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        failures.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace can be created here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, "");
}
