// AppleTalk and AFP settings against a fixture root: the AFP server line,
// the zones of atalkd.conf, the zone check with a fake getzones, the
// service switch, with recorded fake daemons and scripts.
#include "kedoapple.h"
#include "kedoappleparse.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kAfpd[] = "/usr/kedo/etc/afpd.conf";
const char kAtalkd[] = "/usr/kedo/etc/atalkd.conf";
const char kInfo[] = "/etc/kedoinfo.conf";
const std::string kServerLine = "NAS:AFPServer@Old -tcp -noddp -uamlist uams_dhx.so,uams_guest.so -nouservol";
const std::string kAfpdText = "# afpd.conf: -nouservol in a comment\n#\n" + kServerLine + "\n- -nouservol extra line\n";

class Apple : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/proc");
        make_dir("/tmp/lock");
        write_file("/proc/sys/kernel/hostname", "box.local\n");
        write_file(kAfpd, kAfpdText);
        write_file(kAtalkd, "# eth0 -zone \"Wrong\"\neth0 -phase 2 -net 0-65534 -zone \"Sales Floor\" -ZONE Lab\n"
                            "eth1 -zone \"Other\"\n");
        write_file(kInfo, "runafp=\"yes\"\nAppleTalk=\"eth0\"\n");
        install_program("/bin/ps", "echo '  PID TTY STAT TIME COMMAND'\necho ' 4242 ?  S  0:00 /usr/kedo/sbin/afpd'\n"
                                   "echo ' 4343 ?  S  0:00 /usr/kedo/sbin/atalkd'\n");
        for (const char* p : {"/usr/kedo/sbin/afpd", "/usr/kedo/etc/rc.atalk", "/usr/kedo/etc/rc.d/S81atalk.sh",
                              "/usr/bin/killall", "/bin/sh"})
            install_program(p, "exit 0\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    std::string server_line()
    {
        for (const auto& l : lines(read_file(kAfpd)))
            if (l.find("-nouservol") != std::string::npos && l[0] != '#' && l[0] != '-')
                return l;
        return "";
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
    // The other lines of afpd.conf stay as they were.
    void expect_other_lines_kept()
    {
        std::vector<std::string> l = lines(read_file(kAfpd));
        ASSERT_EQ(l.size(), 4u);
        EXPECT_EQ(l[0], "# afpd.conf: -nouservol in a comment");
        EXPECT_EQ(l[1], "#");
        EXPECT_EQ(l[3], "- -nouservol extra line");
    }
};

TEST(AppleParse, InterfaceLineZones)
{
    using Zones = std::vector<std::string>;
    const std::pair<std::string, Zones> cases[] = {
        {"eth0 -phase 2 -zone \"My Zone\" -ZONE other", {"My Zone", "other"}},
        {"eth0 -zone \"open", {"open"}},
        // A NUL inside the keyword is no "-zone"; an unquoted word holding
        // a quote is no zone.
        {std::string("eth0 -zone\0x\r bad\"", 18), {}},
        {"eth0 -zone ab\"c -zone ok", {"ok"}},
    };
    for (const auto& [line, want] : cases)
        EXPECT_EQ(kedo::apple::line_zones(line), want) << line;
}

TEST_F(Apple, TransportQueryReadsTheServerLine)
{
    struct {
        const char* line;
        int mask;
    } cases[] = {{"N -tcp -noddp -uamlist u -nouservol", 1}, {"N -notcp -ddp -uamlist u -nouservol", 2},
                 {"N -tcp -ddp -uamlist u -nouservol", 3},   {"N -TCP -noddp -uamlist u -nouservol", 0},
                 {"N -tcp -nouservol", 1},                   {"N -nouservol", -1}};
    for (const auto& c : cases) {
        write_file(kAfpd, std::string("# -tcp -ddp -nouservol\n") + c.line + "\n");
        EXPECT_EQ(KEDOAppleQueryNetwork(), c.mask) << c.line;
    }
    write_file(kAfpd, "# nothing\n");
    EXPECT_EQ(KEDOAppleQueryNetwork(), -1);
}

TEST_F(Apple, TransportSettingRewritesOnlyTheServerLine)
{
    EXPECT_EQ(KEDOAppleNetwork(2, 3, 1), 0);  // TCP off, DDP on: a reload
    EXPECT_EQ(server_line(), "NAS:AFPServer@Old -notcp -ddp -uamlist uams_dhx.so,uams_guest.so -nouservol");
    expect_other_lines_kept();
    EXPECT_EQ(trace("commands"), std::vector<std::string>{});  // reload needs a running service
    clear_trace("commands");
    EXPECT_EQ(KEDOAppleNetwork(0, 3, 1), 0);  // both off: the service stops
    EXPECT_EQ(server_line(), "NAS:AFPServer@Old -notcp -noddp -uamlist uams_dhx.so,uams_guest.so -nouservol");
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/usr/kedo/etc/rc.d/S81atalk.sh stop"});
    EXPECT_EQ(KEDOAppleNetwork(1, 1, 0), 0);  // only TCP changes, no restart
    EXPECT_EQ(KEDOAppleQueryNetwork(), 1);
    expect_other_lines_kept();

    write_file(kAfpd, "NAS -tcp -ddp -nouservol\n");  // no uamlist: not rewritten
    EXPECT_EQ(KEDOAppleNetwork(0, 3, 0), -1);
    EXPECT_EQ(read_file(kAfpd), "NAS -tcp -ddp -nouservol\n");
}

TEST_F(Apple, ZoneValueRebuildsTheServerName)
{
    EXPECT_EQ(KEDOAppleISetZoneValue("Sales"), 0);
    EXPECT_EQ(server_line(), "box:AFPServer@Sales -tcp -noddp -uamlist uams_dhx.so,uams_guest.so -nouservol");
    char zone[16];
    EXPECT_EQ(KEDOAppleIGetZoneValue(zone, sizeof zone), 0);
    EXPECT_STREQ(zone, "Sales");
    EXPECT_EQ(KEDOAppleIGetZoneValue(zone, 5), 0);  // does not fit: empty
    EXPECT_STREQ(zone, "");
    EXPECT_EQ(KEDOAppleIResetServerName(), 0);
    EXPECT_EQ(server_line(), "box -tcp -noddp -uamlist uams_dhx.so,uams_guest.so -nouservol");
    EXPECT_EQ(KEDOAppleIGetZoneValue(zone, sizeof zone), 0);
    EXPECT_STREQ(zone, "");
    expect_other_lines_kept();
}

TEST_F(Apple, HostileZonesAndInterfacesAreRefused)
{
    const std::string before = read_file(kAfpd);
    for (const char* zone : {"a b", "a\"b", "a\nb", "a\tb", "123456789012345678901234567890123"}) {
        EXPECT_EQ(KEDOAppleISetZoneValue(zone), -1) << zone;
        EXPECT_EQ(KEDOAppleSetZone("eth0", zone), -1) << zone;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    for (const char* iface : {"", "eth0;reboot", "../eth0", "eth 0", "a234567890123456"})
        EXPECT_EQ(KEDOAppleSetZone(iface, "Z"), -1) << iface;
    EXPECT_EQ(KEDOAppleSetZone(nullptr, "Z"), -1);
    EXPECT_EQ(read_file(kAfpd), before);
    EXPECT_TRUE(trace("commands").empty());
    // Shell words reach the file as they are.
    EXPECT_EQ(KEDOAppleISetZoneValue("$(x);`y`"), 0);
    char zone[40];
    EXPECT_EQ(KEDOAppleIGetZoneValue(zone, sizeof zone), 0);
    EXPECT_STREQ(zone, "$(x);`y`");
}

// The shared corpus as zone and as interface: refused with nothing
// changed, or stored exactly as given.
TEST_F(Apple, HostileCorpusAsZoneAndInterface)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(kAfpd, kAfpdText);
        write_file(kInfo, "runafp=\"yes\"\nAppleTalk=\"eth0\"\n");
        RootSnapshot before;
        if (KEDOAppleSetZone("eth0", h.value.c_str()) == 0) {
            char zone[64];
            EXPECT_EQ(KEDOAppleIGetZoneValue(zone, sizeof zone), 0);
            EXPECT_EQ(zone, h.value);
        } else {
            EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
        }
        RootSnapshot zone_set;
        if (KEDOAppleSetZone(h.value.c_str(), "Z") == 0) {
            char iface[64] = "";
            KLIBFileGetKeyValue(kInfo, "AppleTalk", iface, sizeof iface, 0);
            EXPECT_EQ(iface, h.value);
        } else {
            EXPECT_EQ(zone_set.changed_files(), std::vector<std::string>{});
        }
    }
}

TEST_F(Apple, ZoneGetModes)
{
    int needed = 0;
    EXPECT_EQ(KEDOAppleZoneGet(2, 1, "eth0", nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, static_cast<int>(3 * sizeof(char*) + 12 + 4));
    std::vector<char> block(needed);
    ASSERT_EQ(KEDOAppleZoneGet(2, 1, "eth0", block.data(), needed, &needed), 2);
    char** zones = reinterpret_cast<char**>(block.data());
    EXPECT_STREQ(zones[0], "Sales Floor");
    EXPECT_STREQ(zones[1], "Lab");
    EXPECT_EQ(zones[2], nullptr);
    EXPECT_EQ(KEDOAppleZoneGet(2, 1, "eth0", block.data(), needed - 1, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);

    char buf[64];
    ASSERT_EQ(KEDOAppleZoneGet(4, 1, "eth1", buf, sizeof buf, &needed), 1);
    EXPECT_STREQ(reinterpret_cast<char**>(buf)[0], "Other");
    ASSERT_EQ(KEDOAppleZoneGet(1, 1, "eth0", buf, sizeof buf, &needed), 1);  // the server's zone
    EXPECT_STREQ(reinterpret_cast<char**>(buf)[0], "Old");
    KEDOAppleIResetServerName();
    ASSERT_EQ(KEDOAppleZoneGet(1, 1, "eth0", buf, sizeof buf, &needed), 1);  // none: the first zone
    EXPECT_STREQ(reinterpret_cast<char**>(buf)[0], "Sales Floor");

    write_file(kAtalkd, "eth0 -phase 2\n");
    ASSERT_EQ(KEDOAppleZoneGet(4, 1, "eth0", buf, sizeof buf, &needed), 1);
    EXPECT_STREQ(reinterpret_cast<char**>(buf)[0], "");
    EXPECT_EQ(KEDOAppleZoneGet(3, 1, "eth0", buf, sizeof buf, &needed), -1);
    EXPECT_EQ(KEDOAppleZoneGet(2, 1, "eth9", buf, sizeof buf, &needed), -1);
    EXPECT_EQ(KEDOAppleZoneGet(2, 1, nullptr, buf, sizeof buf, &needed), -1);
    EXPECT_EQ(KEDOAppleZoneGet(2, 1, "eth0", buf, 0, &needed), -1);
}

TEST_F(Apple, SetZoneRestartsWhatTheChangeNeeds)
{
    EXPECT_EQ(KEDOAppleSetZone("eth0", "Lab"), 0);  // same interface: afpd again
    EXPECT_EQ(server_line().rfind("box:AFPServer@Lab ", 0), 0u);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"kill 4242 15", "kill 4242 9"}));
    EXPECT_EQ(trace("commands").back(), "/usr/kedo/sbin/afpd");

    clear_trace("commands");
    EXPECT_EQ(KEDOAppleSetZone("eth1", "Other"), 0);  // another interface: the whole stack
    EXPECT_NE(read_file(kInfo).find("AppleTalk=\"eth1\""), std::string::npos);
    EXPECT_EQ(trace("commands").back(), "/usr/kedo/etc/rc.atalk");

    install_program("/usr/kedo/etc/rc.atalk", "exit 1\n");
    EXPECT_EQ(KEDOAppleSetZone("eth0", "Lab"), -1);
    install_program("/usr/kedo/sbin/afpd", "exit 2\n");
    EXPECT_EQ(KEDOAppleSetZone("eth0", "Lab"), -1);
    write_file(kInfo, "runafp=\"yes\"\n");
    EXPECT_EQ(KEDOAppleSetZone("eth0", "Lab"), -1);  // no AppleTalk key
}

TEST_F(Apple, ZoneVerifyResetsOnlyOnAMismatch)
{
    install_program("/usr/kedo/bin/getzones", "echo 'Lab'\necho 'Sales Floor'\necho 'Third'\n");
    EXPECT_EQ(KEDOAppleZoneVerify(), 1);  // more zones on the network is no mismatch
    EXPECT_EQ(read_file("/tmp/applezone"), "Lab\nSales Floor\nThird\n");
    EXPECT_EQ(server_line().rfind("NAS:AFPServer@Old ", 0), 0u);

    install_program("/usr/kedo/bin/getzones", "echo 'Lab'\n");
    EXPECT_EQ(KEDOAppleZoneVerify(), 0);
    EXPECT_EQ(server_line().rfind("box:AFPServer@* ", 0), 0u);
    // The rc script runs detached: wait for its record.
    bool ran = false;
    for (int i = 0; i < 200 && !ran; ++i) {
        for (const auto& l : trace("commands"))
            ran = ran || l == "/bin/sh /usr/kedo/etc/rc.atalk";
        if (!ran)
            usleep(10000);
    }
    EXPECT_TRUE(ran);
}

TEST_F(Apple, ZoneVerifyWaitsForASlowGetzonesWithoutHoldingLocks)
{
    // getzones takes real time; meanwhile another process takes the apple
    // and kedoinfo locks at once.
    kedo::set_fake_sleep(false);
    install_program("/usr/kedo/bin/getzones", "touch \"$KEDO_ROOT/started\"\nsleep 0.5\necho 'Lab'\n"
                                              "echo 'Sales Floor'\n");
    pid_t other = start_process([] {
        for (int i = 0; i < 500 && !exists("/started"); ++i)
            usleep(10000);
        return ErrKLIBFileLock(KLIB_LOCK_APPLE | KLIB_LOCK_KEDOINFO | 6, 0) == 0 ? 0 : 1;
    });
    EXPECT_EQ(KEDOAppleZoneVerify(), 1);
    EXPECT_EQ(wait_process(other), 0);
}

TEST_F(Apple, ZoneVerifyGivesUpOnAHangingGetzones)
{
    install_program("/usr/kedo/bin/getzones", "echo 'Lab'\nexec sleep 30\n");
    const std::string before = read_file(kAfpd);
    EXPECT_EQ(KEDOAppleZoneVerify(), -1);
    EXPECT_EQ(read_file(kAfpd), before);
    install_program("/usr/kedo/bin/getzones", "exit 3\n");
    EXPECT_EQ(KEDOAppleZoneVerify(), -1);
}

TEST_F(Apple, RunningStateAndSwitch)
{
    int atalkd = start_sleeper("atalkd");
    int afpd = start_sleeper("afpd");
    write_file("/var/run/atalkd.pid", std::to_string(atalkd) + "\n");
    write_file("/var/run/afpd.pid", std::to_string(afpd) + "\n");
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 1);
    write_file(kInfo, "runafp=\"no\"\n");
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 0);
    write_file(kInfo, "runafp=\"yes\"\n");
    reap_sleeper(afpd);
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 0);
    write_file("/var/tmp/startapple", "");
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 1);  // starting
    reap_sleeper(atalkd);
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 0);

    const std::string info = read_file(kInfo);
    EXPECT_EQ(KEDOAppleEnableAppleNetwork(2), -1);
    EXPECT_EQ(read_file(kInfo), info);
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(KEDOAppleEnableAppleNetwork(0), 0);
    EXPECT_NE(read_file(kInfo).find("runafp=\"no\""), std::string::npos);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/usr/kedo/etc/rc.d/S81atalk.sh stop"});
    EXPECT_EQ(KEDOAppleEnableAppleNetwork(1), 0);
    EXPECT_NE(read_file(kInfo).find("runafp=\"yes\""), std::string::npos);
}

}  // namespace
