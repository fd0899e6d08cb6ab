// Per-service settings, PPPoE, the UPnP and dynamic-DNS daemons and SMB
// sessions, against a fixture /etc/kedoinfo.conf, fake programs and a
// fixture /proc.
#include "kedoerr.h"
#include "kedosvcconf.h"
#include "kedotest.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const std::string kRc = "/usr/kedo/etc/rc.d/";
const char* const kInfo = "/etc/kedoinfo.conf";

bool has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class SvcConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir("/tmp/lock");
        make_dir("/proc");
        write_file(kInfo, "");
    }
};

TEST_F(SvcConf, FtpSettingsRoundTripAndPortRules)
{
    struct {
        const char* port;
        int low, high;
        const char* stored_low;
        const char* stored_high;
    } cases[] = {
        {"2121", 1025, 1025, "1025", "1025"},  {"", 2000, 3000, "2000", "3000"},
        {"21", 1024, 2000, "0", "0"},          {"21", 2000, 1024, "0", "0"},
        {"21", 3000, 2000, "0", "0"},          {"21", 60000, 70000, "0", "0"},
    };
    for (const auto& c : cases) {
        KEDO_FTP_CONF conf = {};
        std::strcpy(conf.szPort, c.port);
        conf.FlowControl = 1;
        conf.MaxUploadRate = 50;
        conf.MaxDownloadRate = 70;
        conf.IpAutoDeny = 1;
        conf.LowPort = c.low;
        conf.HighPort = c.high;
        ASSERT_EQ(KEDOFTPConfSet(conf), 0) << c.port << " " << c.low;
        std::string want = std::string("ftpport=\"") + (*c.port ? c.port : "21") +
                           "\"\nftpflowcontrol=\"yes\"\nftpmaxuploadrate=\"50\"\nftpmaxdownloadrate=\"70\"\n"
                           "ftpanonymouslogin=\"no\"\nftpipautodeny=\"yes\"\nftplowport=\"" + c.stored_low +
                           "\"\nftphighport=\"" + c.stored_high + "\"\n";
        EXPECT_EQ(read_file(kInfo), want) << c.low << "-" << c.high;
        KEDO_FTP_CONF back;
        ASSERT_EQ(KEDOFTPConfGet(&back), 0);
        EXPECT_STREQ(back.szPort, *c.port ? c.port : "21");
        EXPECT_EQ(back.FlowControl, 1);
        EXPECT_EQ(back.AnonymousLogin, 0);
        EXPECT_EQ(back.MaxDownloadRate, 70);
        EXPECT_EQ(back.LowPort, std::atoi(c.stored_low));
    }
    // Bad control ports change nothing.
    std::string before = read_file(kInfo);
    for (const char* port : {"0", "65536", "2a", "-1", " 21"}) {
        KEDO_FTP_CONF conf = {};
        std::strcpy(conf.szPort, port);
        KLIBErrSet(0);
        EXPECT_EQ(KEDOFTPConfSet(conf), -1) << port;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << port;
    }
    EXPECT_EQ(read_file(kInfo), before);
    // Flags are "yes" with case; no ftpport reads as 21.
    write_file(kInfo, "ftpflowcontrol=\"YES\"\nftpanonymouslogin=\"yes\"\n");
    KEDO_FTP_CONF conf;
    ASSERT_EQ(KEDOFTPConfGet(&conf), 0);
    EXPECT_STREQ(conf.szPort, "21");
    EXPECT_EQ(conf.FlowControl, 0);
    EXPECT_EQ(conf.AnonymousLogin, 1);
}

TEST_F(SvcConf, SwitchesStoreTheKeyThenRunTheScript)
{
    install_program(kRc + "S21mysql.sh", "exit 0\n");
    EXPECT_EQ(KEDOMySQLService(1), 0);
    EXPECT_EQ(read_file(kInfo), "runmysql=\"yes\"\n");
    EXPECT_EQ(trace("commands"), std::vector<std::string>{kRc + "S21mysql.sh start"});
    // A script that cannot run fails the call; the key is written first.
    EXPECT_EQ(KEDOFTPIService(0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    EXPECT_TRUE(read_file(kInfo).find("runftpd=\"no\"") != std::string::npos);

    struct {
        int (*set)(int);
        const char* key;
    } keys[] = {{KEDOHttpRedirectSet, "httpredirect"}, {KEDOHttpsService, "runHTTPS"},
                {KEDOHttpsRedirectSet, "redirectHTTPS"}, {KEDOPhotoService, "runphoto"},
                {KEDOAlbumDefRightSet, "albumdefpublic"}, {KEDOWebService, "runweb"}};
    for (const auto& k : keys) {
        EXPECT_EQ(k.set(1), 0) << k.key;
        EXPECT_TRUE(read_file(kInfo).find(std::string(k.key) + "=\"yes\"") != std::string::npos) << k.key;
        KLIBErrSet(0);
        EXPECT_EQ(k.set(2), -1) << k.key;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << k.key;
    }
    // Telnet: a bad value sets no code; inetd is told only through its pid file.
    KLIBErrSet(0);
    EXPECT_EQ(KEDOTelnetService(7), -1);
    EXPECT_EQ(KLIBErrGet(), 0);
    add_process(3999001, "inetd", {"/usr/sbin/inetd"});
    write_file("/var/run/inetd.pid", "3999001\n");
    EXPECT_EQ(KEDOTelnetService(1), 0);
    EXPECT_EQ(KEDOTelnetIsEnabled(), 1);
    EXPECT_TRUE(has(trace("calls"), "kill 3999001 1"));
    // Any non-zero value means "yes" for the extra port.
    EXPECT_EQ(KEDOHttpConfigSet(-5), 0);
    EXPECT_TRUE(read_file(kInfo).find("addport=\"yes\"") != std::string::npos);
}

TEST_F(SvcConf, HttpPortAndStringKeys)
{
    for (const char* good : {"1", "80", "65535"})
        EXPECT_EQ(KEDOHttpPortSet(good), 0) << good;
    for (const char* bad : {"", "0", "65536", "80x", "-80", "8 0"}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOHttpPortSet(bad), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << bad;
    }
    EXPECT_EQ(KEDOHttpPortSet(nullptr), -1);
    EXPECT_EQ(KEDOMediaCodepageSet(nullptr), -1);
    EXPECT_EQ(KEDOMediaLanguageSet("enu"), 0);
    EXPECT_TRUE(read_file(kInfo).find("httpport=\"65535\"\nlanguage_mediaservice=\"enu\"\n") != std::string::npos);
}

TEST_F(SvcConf, PppoeAccount)
{
    write_file("/etc/ppp/pap-secrets", "old\t*\tsecret\n", 0644);
    write_file("/etc/ppp/pppoe.conf", "ETH=eth0\nUSER=old\n");
    PPPOECONFIG conf = {};
    std::strcpy(conf.szUser, "user@isp.example");
    std::strcpy(conf.szPassword, "p a$s\"w'd");
    ASSERT_EQ(KEDOPPPoEConfSet(conf), 0);
    EXPECT_EQ(read_file("/etc/ppp/pppoe.conf"), "ETH=eth0\nUSER=user@isp.example\n");
    EXPECT_EQ(read_file("/etc/ppp/pap-secrets"), "user@isp.example\t*\tp a$s\"w'd\n");
    EXPECT_EQ(file_mode("/etc/ppp/pap-secrets"), 0600u);
    PPPOECONFIG back;
    ASSERT_EQ(KEDOPPPoEConfGet(&back), 0);
    EXPECT_STREQ(back.szUser, "user@isp.example");
    EXPECT_STREQ(back.szPassword, "p a$s\"w'd");

    // Hostile accounts change no file.
    const char* users[] = {"a b", "a\"b", "a'b", "a$(reboot)", "a`id`", "a\\b", "a;b", "a*b", "a\nUSER=x", "a\tb"};
    for (const char* u : users) {
        PPPOECONFIG bad = {};
        std::strcpy(bad.szUser, u);
        KLIBErrSet(0);
        EXPECT_EQ(KEDOPPPoEConfSet(bad), -1) << u;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << u;
    }
    for (const char* p : {"a\nb", "a\rb"}) {
        PPPOECONFIG bad = {};
        std::strcpy(bad.szUser, "u");
        std::strcpy(bad.szPassword, p);
        EXPECT_EQ(KEDOPPPoEConfSet(bad), -1);
    }
    EXPECT_EQ(read_file("/etc/ppp/pppoe.conf"), "ETH=eth0\nUSER=user@isp.example\n");
    EXPECT_EQ(read_file("/etc/ppp/pap-secrets"), "user@isp.example\t*\tp a$s\"w'd\n");

    // Reading: comments skipped, blanks around '*' dropped, password cut to 31.
    write_file("/etc/ppp/pap-secrets",
               "# user * secret\n  someone  *  " + std::string(40, 'x') + "  \nsecond * line\n");
    ASSERT_EQ(KEDOPPPoEConfGet(&back), 0);
    EXPECT_STREQ(back.szUser, "someone");
    EXPECT_EQ(std::string(back.szPassword), std::string(31, 'x'));
    kedotest::write_file("/etc/ppp/pap-secrets", "no star here\n");
    ASSERT_EQ(KEDOPPPoEConfGet(&back), 0);
    EXPECT_STREQ(back.szUser, "");
}

TEST_F(SvcConf, PppoeConnection)
{
    install_program("/usr/sbin/adsl-start", "exit 19\n");
    install_program("/usr/sbin/adsl-stop", "exit 0\n");
    write_file(kInfo, "pppoe_enable=\"no\"\n");
    EXPECT_EQ(KEDOPPPoEEnable(1), 4864);
    EXPECT_EQ(read_file(kInfo), "pppoe_enable=\"no\"\n");
    install_program("/usr/sbin/adsl-start", "exit 1\n");
    EXPECT_EQ(KEDOPPPoEEnable(1), -1);
    install_program("/usr/sbin/adsl-start", "exit 0\n");
    EXPECT_EQ(KEDOPPPoEEnable(1), 0);
    EXPECT_EQ(read_file(kInfo), "pppoe_enable=\"yes\"\n");
    EXPECT_EQ(KEDOPPPoEEnable(2), -1);

    // "yes" without a connection is repaired to "no".
    EXPECT_EQ(KEDOPPPoEStatusGet(), 0);
    EXPECT_EQ(read_file(kInfo), "pppoe_enable=\"no\"\n");
    // A stray connection while off is stopped.
    add_process(3999002, "adsl-connect", {"/bin/sh", "/usr/sbin/adsl-connect"});
    clear_trace("commands");
    EXPECT_EQ(KEDOPPPoEStatusGet(), 0);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/usr/sbin/adsl-stop"});
    write_file(kInfo, "pppoe_enable=\"YES\"\n");
    EXPECT_EQ(KEDOPPPoEStatusGet(), 1);
    EXPECT_EQ(KEDOPPPoEEnable(0), 0);
    EXPECT_EQ(read_file(kInfo), "pppoe_enable=\"no\"\n");
}

TEST_F(SvcConf, UpnpAndDdnsDaemons)
{
    install_program(kRc + "S10UPnPportmap.sh", "exit 0\n");
    install_program(kRc + "S09DDNS.sh", "exit 3\n");
    // Not running: a reload or stop answers 0 and runs nothing.
    EXPECT_EQ(KEDOUPnPService(ACTION_HUP), 0);
    EXPECT_EQ(KEDOUPnPService(ACTION_STOP), 0);
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(KEDOUPnPService(ACTION_START), 1);
    EXPECT_EQ(KEDODDNSService(ACTION_RESTART), -1);
    EXPECT_TRUE(has(trace("syslog"), "Failed to do action 3 on DDNS daemon, return value=3"));
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{kRc + "S10UPnPportmap.sh restart", kRc + "S09DDNS.sh restart"}));
    EXPECT_EQ(KEDOUPnPService(static_cast<DAEMON_ACTION>(9)), 1);

    // Running: the reload signals the pid of the pid file, only when it is upnpd.
    add_process(3999003, "upnpd", {"/usr/kedo/sbin/upnpd"});
    add_process(3999004, "sshd", {"/usr/sbin/sshd"});
    write_file("/var/run/upnpd.pid", "3999003\n");
    EXPECT_EQ(KEDOUPnPService(ACTION_HUP), 1);
    EXPECT_TRUE(has(trace("calls"), "kill 3999003 1"));
    write_file("/var/run/upnpd.pid", "3999004\n");
    EXPECT_EQ(KEDOUPnPService(ACTION_HUP), -1);
    for (const char* stale : {"1\n", "-1\n", "", "0\n"}) {
        write_file("/var/run/upnpd.pid", stale);
        EXPECT_EQ(KEDOUPnPService(ACTION_HUP), -1) << stale;
    }
    EXPECT_FALSE(has(trace("calls"), "kill 3999004"));
    EXPECT_FALSE(has(trace("calls"), "kill 1 "));
    EXPECT_FALSE(has(trace("calls"), "kill -1 "));
}

TEST_F(SvcConf, SmbSessionsOfAUserOrShare)
{
    // The fake prints its arguments (one a line) to a file and a session table.
    install_program("/usr/kedo/bin/smbstatus",
                    "for a; do echo \"$a\"; done > \"$KEDO_ROOT/args\"\n"
                    "printf '\\n101\\tsmb\\tDOM\\\\joe smith\\tusers\\t10.0.0.1\\n'\n"
                    "printf '102\\tsmb\\tjoe\\tusers\\t10.0.0.2\\n'\n"
                    "printf '103\\tpublic\\tx\\ty\\tjoe \\n'\n"
                    "printf '104\\tsmb\\tjoel\\tusers\\tjoe\\n'\n");
    char out[64];
    ASSERT_EQ(KEDOGetUserConnOfSmb("joe", 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "102");
    EXPECT_EQ(read_file("/args"), "-u\njoe\n");
    ASSERT_EQ(KEDOGetUserConnOfSmb("joe", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "103");
    ASSERT_EQ(KEDOGetUserConnOfSmb("DOM\\joe smith", 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "101");
    EXPECT_EQ(read_file("/args"), "-u\nDOM\\joe smith\n");
    ASSERT_EQ(KEDOGetUserConnOfSmb("-x; reboot", 1, out, sizeof out), 0);
    EXPECT_EQ(read_file("/args"), "-S\n-x; reboot\n");
    char tiny[3];
    ASSERT_EQ(KEDOGetUserConnOfSmb("joe", 0, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "10");
    EXPECT_EQ(KEDOGetUserConnOfSmb("joe", 2, out, sizeof out), -1);
    EXPECT_EQ(KEDOGetUserConnOfSmb(nullptr, 0, out, sizeof out), -1);
    // No smbstatus: the caller learns of it.
    kedotest::write_file("/usr/kedo/bin/smbstatus", "", 0644);
    ::unlink(at("/usr/kedo/bin/smbstatus").c_str());
    KLIBErrSet(0);
    EXPECT_EQ(KEDOGetUserConnOfSmb("joe", 0, out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
}

TEST_F(SvcConf, EndingSessionsSignalsOnlySmbd)
{
    add_process(3999010, "smbd", {"/usr/kedo/sbin/smbd", "-D"});
    add_process(3999011, "sshd", {"/usr/sbin/sshd"});
    add_process(3999012, "smbd", {"/usr/kedo/sbin/smbd"}, 'Z');
    char list[] = "3999010,-1,0,1,abc,12x, 3999010,3999011,3999012,,99999999999";
    EXPECT_EQ(KEDOKillUserConnOfSmb(list), 11);
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"kill 3999010 15"});
    EXPECT_EQ(KEDOKillUserConnOfSmb(nullptr), -1);
}

}  // namespace
