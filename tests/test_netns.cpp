// IP settings against the real ifconfig, route and ping, inside network
// namespaces the test makes: a forked child unshares its namespace and
// creates its own eth0 there (one end of a veth pair).  Nothing is added to or changed in the
// namespace the test started in: the fakes hand over to the real programs
// only when their namespace differs from that of process 1, and the
// fixture's /proc/net is the namespace's own.
#include "kedoerr.h"
#include "kedonet.h"
#include "kedoseam.h"
#include "kedosys.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

constexpr int kRefused = 77;

// A program of the machine, run only inside a namespace of the test's own:
// its namespace must be readable and differ from that of process 1 (when
// that can be read) and from the one the test started in.
void guarded_program(const std::string& logical, const std::string& host)
{
    install_program(logical, "self=$(readlink /proc/self/ns/net) || exit 99\n"
                             "[ -n \"$self\" ] && [ -n \"$KEDOTEST_NETNS\" ] || exit 99\n"
                             "[ \"$self\" != \"$KEDOTEST_NETNS\" ] || exit 99\n"
                             "[ \"$self\" != \"$(readlink /proc/1/ns/net 2>/dev/null)\" ] || exit 99\n"
                             "exec " + host + " \"$@\"\n");
}

bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kedo::run(argv) == 0;
}

// Forks a child that unshares its network namespace, brings up its
// loopback, and runs `body`; the child's exit code is `body`'s answer
// (kRefused when the namespace was refused).
pid_t start_in_netns(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(kRefused);
        if (!ip({"link", "set", "lo", "up"}))
            ::_exit(kRefused);
        ::_exit(body());
    }
    return pid;
}

int wait_code(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string address_of(const char* ifname)
{
    struct in_addr addr = {}, mask = {};
    if (KLIBNetGetIfAddr(ifname, &addr, &mask) != 1)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

std::string gateway()
{
    char gw[20] = "?";
    KEDOILnxGetGateway(gw, sizeof gw);
    return gw;
}

class NetNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/sbin/ifconfig") || !std::filesystem::exists("/usr/sbin/route") ||
            !std::filesystem::exists("/usr/sbin/ip") || !std::filesystem::exists("/usr/bin/ping"))
            GTEST_SKIP() << "net-tools, iputils-ping or iproute2 missing";
        kedo::set_fake_sleep(true);
        char ns[64] = "";
        ssize_t n = ::readlink("/proc/self/ns/net", ns, sizeof ns - 1);
        if (n <= 0)
            GTEST_SKIP() << "the test's network namespace cannot be read";
        ns[n] = '\0';
        ::setenv("KEDOTEST_NETNS", ns, 1);
        guarded_program("/sbin/ifconfig", "/usr/sbin/ifconfig");
        guarded_program("/sbin/route", "/usr/sbin/route");
        guarded_program("/sbin/ip", "/usr/sbin/ip");
        guarded_program("/bin/ping", "/usr/bin/ping");
        install_program("/sbin/dhcpcd", "exit 1\n");
        install_program("/usr/kedo/etc/rc.d/S09DDNS.sh", "exit 0\n");
        make_dir("/tmp/lock");
        make_dir("/proc");
        std::filesystem::create_symlink("/proc/self/net", at("/proc/net"));
        write_file("/proc/sys/kernel/hostname", "NAS1\n");
        write_file("/etc/sysconfig/network-scripts/ifcfg-eth0",
                   "IPADDR=192.168.50.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
        write_file("/etc/sysconfig/network", "HOSTNAME=NAS1\nGATEWAY=192.168.50.1\n");
        write_file("/etc/kedoinfo.conf", "pppoe_enable=\"no\"\n");
        write_file("/etc/resolv.conf", "");
        write_file("/usr/kedo/etc/afpd.conf", "NAS1 -tcp -noddp -uamlist uams_dhx.so -nouservol\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    // eth0 (one end of a veth pair, both ends up) with 192.168.50.10/24 and
    // the default route via .1.
    static bool test_eth0()
    {
        return ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth9"}) &&
               ip({"link", "set", "eth9", "up"}) && ip({"link", "set", "eth0", "up"}) &&
               ip({"addr", "add", "192.168.50.10/24", "broadcast", "192.168.50.255", "dev", "eth0"}) &&
               ip({"route", "add", "default", "via", "192.168.50.1"});
    }

    void expect_child(const std::function<int()>& body)
    {
        int code = wait_code(start_in_netns(body));
        if (code == kRefused)
            GTEST_SKIP() << "network namespaces are refused here";
        EXPECT_EQ(code, 0) << "failed check " << code;
    }
};

TEST_F(NetNs, FailedDhcpSwitchKeepsTheAddressAndDefaultRoute)
{
    expect_child([] {
        if (!test_eth0())
            return kRefused;
        if (address_of("eth0") != "192.168.50.10" || gateway() != "192.168.50.1")
            return 1;
        if (KEDOILnxSetDHCP("eth0") != -1)
            return 2;
        if (address_of("eth0") != "192.168.50.10")
            return 3;
        if (gateway() != "192.168.50.1")
            return 4;
        return 0;
    });
}

TEST_F(NetNs, GatewayOutsideTheSubnetIsRefusedUnlessPppoeOwnsIt)
{
    expect_child([] {
        if (!test_eth0())
            return kRefused;
        NETINFO n = {};
        n.blManual = 1;
        std::strcpy(n.szInterface, "eth0");
        std::strcpy(n.szIp, "192.168.50.20");
        std::strcpy(n.szMask, "255.255.255.0");
        std::strcpy(n.szGateway, "10.0.0.1");
        if (KEDONetSetCard1(&n, nullptr) != -1 || KLIBErrGet() != 0x1000)
            return 1;
        if (address_of("eth0") != "192.168.50.10" || gateway() != "192.168.50.1")
            return 2;
        kedotest::write_file("/etc/kedoinfo.conf", "pppoe_enable=\"yes\"\n");
        if (KEDONetSetCard1(&n, nullptr) != 0)
            return 3;
        if (address_of("eth0") != "192.168.50.20")
            return 4;
        // A gateway inside the subnet is applied.
        kedotest::write_file("/etc/kedoinfo.conf", "pppoe_enable=\"no\"\n");
        std::strcpy(n.szGateway, "192.168.50.254");
        if (KEDONetSetCard1(&n, nullptr) != 0 || gateway() != "192.168.50.254")
            return 5;
        return 0;
    });
}

TEST_F(NetNs, FailedRouteAddRestoresTheOldRoute)
{
    expect_child([] {
        if (!test_eth0())
            return kRefused;
        // No route leads to 10.99.99.1: the real route refuses it.
        if (KEDOILnxSetGateway("10.99.99.1") == 0)
            return 1;
        if (gateway() != "192.168.50.1")
            return 2;
        if (kedotest::read_file("/etc/sysconfig/network") != "HOSTNAME=NAS1\nGATEWAY=192.168.50.1\n")
            return 3;
        return 0;
    });
}

TEST_F(NetNs, ConflictTestPingsAHostOfAnotherNamespace)
{
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0",
               "IPADDR=192.168.60.1\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    int to_peer[2], from_peer[2];
    ASSERT_EQ(::pipe(to_peer), 0);
    ASSERT_EQ(::pipe(from_peer), 0);
    // The peer: its own namespace, waiting for its end of the pair.
    pid_t peer = start_in_netns([&] {
        char c = 'r';
        if (::write(from_peer[1], &c, 1) != 1 || ::read(to_peer[0], &c, 1) != 1 || c != 'g')
            return 1;
        bool up = ip({"addr", "add", "192.168.60.2/24", "dev", "peer0"}) && ip({"link", "set", "peer0", "up"});
        c = up ? 'u' : 'f';
        if (::write(from_peer[1], &c, 1) != 1)
            return 1;
        // Answers pings until the test is done.
        return ::read(to_peer[0], &c, 1) == 1 ? 0 : 1;
    });
    char c = 0;
    if (::read(from_peer[0], &c, 1) != 1) {
        wait_code(peer);
        GTEST_SKIP() << "network namespaces are refused here";
    }
    pid_t me = start_in_netns([&] {
        std::string target = std::to_string(peer);
        char c = 0;
        if (!ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) ||
            !ip({"link", "set", "peer0", "netns", target}))
            return kRefused;
        if (::write(to_peer[1], "g", 1) != 1 || ::read(from_peer[0], &c, 1) != 1 || c != 'u')
            return 1;
        if (!ip({"addr", "add", "192.168.60.1/24", "dev", "eth0"}) || !ip({"link", "set", "eth0", "up"}))
            return 2;
        int answered = KEDOIIpConflict("eth0", "192.168.60.2");
        int silent = KEDOIIpConflict("eth0", "192.168.60.3");
        int own = KEDOIIpConflict("eth0", "192.168.60.1");
        if (answered != 1)
            return 3;
        if (silent != 0)
            return 4;
        return own == 0 ? 0 : 5;
    });
    int code = wait_code(me);
    (void)!::write(to_peer[1], "d", 1);
    int peer_code = wait_code(peer);
    for (int fd : {to_peer[0], to_peer[1], from_peer[0], from_peer[1]})
        ::close(fd);
    if (code == kRefused)
        GTEST_SKIP() << "veth pairs are refused here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(peer_code, 0);
}

}  // namespace
