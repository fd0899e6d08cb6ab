// Workgroup and WINS settings of smb.conf's [global] section and the Samba
// switch, against a fixture root with recorded fake daemons.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedosection.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedowin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kInfo[] = "/etc/kedoinfo.conf";
const char kIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const char kDhcp[] = "/etc/dhcpc/dhcpcd-eth0.info";

// Samba's own reading of a written smb.conf, when testparm is there.
void check_with_testparm(const std::string& logical)
{
    if (access("/usr/bin/testparm", X_OK) != 0)
        return;
    std::string file = at(logical);
    EXPECT_EQ(std::system(("/usr/bin/testparm -s -l '" + file + "' >/dev/null 2>&1").c_str()), 0) << read_file(logical);
    EXPECT_NE(std::system(("/usr/bin/testparm -s -l '" + file + "' 2>&1 | grep -qi 'unknown parameter'").c_str()), 0);
}

std::string smb_conf(const std::string& global_body)
{
    return "[global]\n" + global_body + "[public]\n\tpath=/volume1/public\n";
}

class WinConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/proc");
        make_dir("/tmp/lock");
        for (const char* p : {"/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
            install_program(p, "exit 0\n");
        write_file(kSmb, smb_conf("\tworkgroup=OLDGROUP\n\t; wins server = 9.9.9.9\n\tsecurity=user\n"));
        write_file(kInfo, "runsamba=\"yes\"\nwins=\"none\"\n");
        write_file(kIfcfg, "BOOTPROTO=dhcp\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    int smb_starts() const
    {
        int n = 0;
        for (const auto& l : trace("commands"))
            n += l == "/usr/kedo/sbin/smbd -D";
        return n;
    }
};

std::string global_value(const char* key)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    KLIBFileGetSection(kSmb, "global", &h);
    const char* v = SzKLIBSzHashGetValue(h, key);
    std::string out = v ? v : "(none)";
    KLIBSzHashFree(h);
    return out;
}

TEST_F(WinConf, SambaSwitchReadsRunsamba)
{
    EXPECT_EQ(KEDOWinIsSambaEnabled(), 1);
    write_file(kInfo, "runsamba=\"YES\"\n");
    EXPECT_EQ(KEDOWinIsSambaEnabled(), 1);
    write_file(kInfo, "runsamba=\"no\"\n");
    EXPECT_EQ(KEDOWinIsSambaEnabled(), 0);
    write_file(kInfo, "");
    EXPECT_EQ(KEDOWinIsSambaEnabled(), 0);
}

TEST_F(WinConf, GetConfAnswersSizeQueriesAndTheSettings)
{
    write_file(kSmb, smb_conf("\tworkgroup=OFFICE\n\twins server=10.0.0.5,10.0.0.6\n"));
    int needed = 0;
    char small[4];
    EXPECT_EQ(KEDOWinGetConf(1, reinterpret_cast<KEDOWINCONF2*>(small), sizeof small, &needed), 0);
    EXPECT_EQ(needed, static_cast<int>(sizeof(KEDOWINCONF2) + 7));
    EXPECT_EQ(KEDOWinGetConf(1, nullptr, 0, &needed), 0);
    std::vector<char> block(needed);
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(block.data());
    ASSERT_EQ(KEDOWinGetConf(1, conf, needed, &needed), 1);
    EXPECT_STREQ(conf->szWorkGrp, "OFFICE");
    EXPECT_EQ(conf->ipWins, inet_addr("10.0.0.5"));
    EXPECT_EQ(KEDOWinGetConf(2, conf, needed, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOWinGetConf(1, nullptr, 10, &needed), -1);
}

// The WINS decision, row by row.
TEST_F(WinConf, WinsTable)
{
    struct Case {
        const char* what;
        const char* current;
        const char* requested;
        const char* mode;
        const char* bootproto;
        const char* dhcp;  // nullptr: no WINSSERVERS key
        const char* stored;  // "wins server" before
        int result;
        const char* server_after;
        const char* mode_after;
    } cases[] = {
        {"new address by hand", "1.1.1.1", "2.2.2.2", "none", "dhcp", "3.3.3.3", "1.1.1.1", 3, "2.2.2.2", "manual"},
        {"same address, manual", "1.1.1.1", "1.1.1.1", "manual", "dhcp", "3.3.3.3", "1.1.1.1", 0, "1.1.1.1",
         "manual"},
        {"same address, dhcp, DHCP has another", "1.1.1.1", "1.1.1.1", "DHCP", "dhcp", "3.3.3.3 4.4.4.4",
         "1.1.1.1", 2, "3.3.3.3", "dhcp"},
        {"same address, dhcp, DHCP has the same", "3.3.3.3", "3.3.3.3", "dhcp", "dhcp", "3.3.3.3", "3.3.3.3", 0,
         "3.3.3.3", "dhcp"},
        {"same address, dhcp, no DHCP list", "1.1.1.1", "1.1.1.1", "dhcp", "dhcp", nullptr, "1.1.1.1", 1, "(none)",
         "none"},
        {"empty, DHCP list", "", "", "none", "dhcp", " 5.5.5.5  6.6.6.6", nullptr, 2, "5.5.5.5", "dhcp"},
        {"empty, DHCP list equal to current", "5.5.5.5", "", "dhcp", "dhcp", "5.5.5.5", "5.5.5.5", 1, "5.5.5.5",
         "dhcp"},
        {"empty, static eth0, manual", "1.1.1.1", "", "manual", "static", "3.3.3.3", "1.1.1.1", 1, "(none)",
         "none"},
        {"empty, no list, none", "", "", "none", "dhcp", nullptr, nullptr, 0, "(none)", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kSmb, smb_conf(std::string("\tworkgroup=G\n") +
                                  (c.stored ? std::string("\twins server=") + c.stored + "\n" : "")));
        write_file(kInfo, std::string("runsamba=\"yes\"\nwins=\"") + c.mode + "\"\n");
        write_file(kIfcfg, std::string("BOOTPROTO=") + c.bootproto + "\n");
        if (c.dhcp)
            write_file(kDhcp, std::string("WINSSERVERS='") + c.dhcp + "'\n");
        else
            write_file(kDhcp, "DNS=1.2.3.4\n");
        clear_trace("commands");
        EXPECT_EQ(KEDOWinSetWINS(c.current, c.requested, "restart"), c.result);
        EXPECT_EQ(global_value("wins server"), c.server_after);
        std::string mode;
        char buf[64] = "";
        KLIBFileGetKeyValue(kInfo, "wins", buf, sizeof buf, 0);
        EXPECT_STREQ(buf, c.mode_after);
        EXPECT_EQ(smb_starts(), c.result > 0 ? 1 : 0);
        check_with_testparm(kSmb);
    }
}

TEST_F(WinConf, WinsRefusesBadValuesFromCallerAndDhcp)
{
    const std::string before = read_file(kSmb);
    for (const char* bad : {"1.2.3.4;reboot", "1.2.3.4\n\tpath=/", "$(reboot)", "300.1.1.1", "1.2.3"}) {
        EXPECT_EQ(KEDOWinSetWINS("", bad, nullptr), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    write_file(kDhcp, "WINSSERVERS='1.2.3.4;x 5.5.5.5'\n");
    EXPECT_EQ(KEDOWinSetWINS("", "", nullptr), -1);
    EXPECT_EQ(read_file(kSmb), before);
    EXPECT_EQ(smb_starts(), 0);
}

TEST_F(WinConf, SetConfChangesWorkgroupAndRestartsOnce)
{
    // Same name in other letters: nothing changes, nothing restarts.
    std::vector<char> block(sizeof(KEDOWINCONF2) + 16);
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(block.data());
    char same[] = "oldgroup";
    conf->szWorkGrp = same;
    conf->ipWins = 0;
    const std::string before = read_file(kSmb);
    EXPECT_EQ(KEDOWinSetConf(1, conf), 1);
    EXPECT_EQ(global_value("workgroup"), "OLDGROUP");
    EXPECT_EQ(smb_starts(), 0);

    // A new name with the WINS server unchanged still switches Samba on and
    // restarts it; the commented-out line stays a comment, written once.
    write_file(kInfo, "runsamba=\"no\"\nwins=\"none\"\n");
    write_file(kSmb, smb_conf("\tWork Group = OLDGROUP\n\t; wins server = 9.9.9.9\n\tsecurity=user\n"));
    char fresh[] = "NEWGROUP";
    conf->szWorkGrp = fresh;
    EXPECT_EQ(KEDOWinSetConf(1, conf), 1);
    std::string after = read_file(kSmb);
    EXPECT_EQ(global_value("workgroup"), "NEWGROUP");
    EXPECT_EQ(after.find("Work Group"), std::string::npos) << after;
    EXPECT_NE(after.find("; wins server = 9.9.9.9"), std::string::npos) << after;
    EXPECT_EQ(after.find("wins server=9.9.9.9"), std::string::npos) << after;
    EXPECT_NE(read_file(kInfo).find("runsamba=\"yes\""), std::string::npos);
    EXPECT_EQ(smb_starts(), 1);
    check_with_testparm(kSmb);
}

TEST_F(WinConf, SetConfRefusesBadWorkgroupsBeforeWriting)
{
    std::vector<char> block(sizeof(KEDOWINCONF2));
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(block.data());
    conf->ipWins = 0;
    const std::string before = read_file(kSmb);
    for (std::string bad : {"A\nsecurity=share", "A;B", "A\"B", "$(reboot)\\x", "SIXTEEN_CHARS_16", ""}) {
        conf->szWorkGrp = bad.data();
        EXPECT_EQ(KEDOWinSetConf(1, conf), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    conf->szWorkGrp = nullptr;
    EXPECT_EQ(KEDOWinSetConf(1, conf), -1);
    EXPECT_EQ(KEDOWinSetConf(1, nullptr), -1);
    EXPECT_EQ(read_file(kSmb), before);
    // A name a shell would mind passes intact: no shell reads it.
    std::string odd = "A`B$C";
    conf->szWorkGrp = odd.data();
    EXPECT_EQ(KEDOWinSetConf(1, conf), 1);
    EXPECT_EQ(global_value("workgroup"), odd);
}

// The shared corpus through the workgroup, WINS and KDC setters: refused
// with nothing changed, or stored exactly as given.
TEST_F(WinConf, HostileNamesAreRefusedOrStoredIntact)
{
    const std::string smb = read_file(kSmb);
    std::vector<char> block(sizeof(KEDOWINCONF2));
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(block.data());
    conf->ipWins = 0;
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(kSmb, smb);
        RootSnapshot before;
        std::string value = h.value;
        conf->szWorkGrp = value.data();
        int rc = KEDOWinSetConf(1, conf);
        if (rc == 1) {
            EXPECT_EQ(global_value("workgroup"), h.value);
        } else {
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
        }
        if (h.breaks(kHostileLine | kHostileControl | kHostileSyntax | kHostileLength)) {
            EXPECT_EQ(rc, -1);
        }
        RootSnapshot after_conf;
        EXPECT_EQ(KEDOWinSetWINS("", h.value.c_str(), nullptr), -1);
        EXPECT_EQ(KEDOWinConfKDCSet(h.value.c_str()), -1);
        EXPECT_EQ(after_conf.changed_files(), std::vector<std::string>{});
    }
}

TEST_F(WinConf, RefreshFollowsDhcp)
{
    write_file(kSmb, smb_conf("\tworkgroup=G\n\twins server=1.1.1.1\n"));
    write_file(kInfo, "runsamba=\"yes\"\nwins=\"dhcp\"\n");
    write_file(kDhcp, "WINSSERVERS='7.7.7.7'\n");
    EXPECT_EQ(KEDOWinWINSRefresh(nullptr), 2);
    EXPECT_EQ(global_value("wins server"), "7.7.7.7");
    EXPECT_EQ(smb_starts(), 0);  // no restart asked
}

TEST_F(WinConf, DhcpWinsAndCommentDropping)
{
    char buf[64];
    EXPECT_EQ(WINIGetDHCPWINS(buf, sizeof buf), 0);  // no DHCP file
    write_file(kDhcp, "WINSSERVERS='1.1.1.1 2.2.2.2'\n");
    EXPECT_EQ(WINIGetDHCPWINS(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "1.1.1.1 2.2.2.2");
    write_file(kIfcfg, "BOOTPROTO=static\n");
    EXPECT_EQ(WINIGetDHCPWINS(buf, sizeof buf), 0);
    write_file(kIfcfg, "");
    EXPECT_EQ(WINIGetDHCPWINS(buf, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_EQ(WINIGetDHCPWINS(nullptr, 4), -1);

    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    KLIBSzHashSetValue(&h, "; a", "1");
    KLIBSzHashSetValue(&h, "#b", "2");
    KLIBSzHashSetValue(&h, "c", "3");
    EXPECT_EQ(WINIHashDropComments(h), 2);
    EXPECT_EQ(KLIBSzHashGetCount(h), 1);
    KLIBSzHashFree(h);
    EXPECT_EQ(WINIHashDropComments(nullptr), -1);
}

}  // namespace
