// The Windows domain join and leave against fake domain tools that answer
// from scenario files, log their argument words, their secrets and their
// command lines; the small domain getters and setters.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedowin.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kInfo[] = "/etc/kedoinfo.conf";
const char kState[] = "/var/log/winlock.state";
const std::string kPriv = "/usr/kedo/etc/private/";
const std::string kScn = "/.fixture/scn/";
const char kPassword[] = "pa$$ w\"o'rd;`x`\\";
const std::string kSmbBefore =
    "[global]\n\tworkgroup=WORKGROUP\n\t; realm = OLD\n\tsecurity=user\n[public]\n\tpath=/volume1/public\n";

// Every domain tool: logs its words, any PASSWD it got, what kinit read
// and its own command line, runs an optional hook, prints the scenario's
// output and exits with its status.
const char kFakeTool[] =
    "t=$(basename \"$0\"); d=\"$KEDO_ROOT/.fixture/scn\"\n"
    "case $t in net) k=\"$t $1 $2\";; wbinfo) k=\"$t $1\";; *) k=$t;; esac\n"
    "{ printf '%s' \"$k\"; printf ' <%s>' \"$@\"; echo; } >> \"$KEDO_ROOT/.trace/argv\"\n"
    "[ -n \"$PASSWD\" ] && printf '%s PASSWD=%s\\n' \"$k\" \"$PASSWD\" >> \"$KEDO_ROOT/.trace/secrets\"\n"
    "if [ $t = kinit ]; then IFS= read -r pw; printf 'kinit stdin=%s\\n' \"$pw\" >> \"$KEDO_ROOT/.trace/secrets\"; fi\n"
    "tr '\\0' ' ' < /proc/$$/cmdline >> \"$KEDO_ROOT/.trace/cmdlines\"; echo >> \"$KEDO_ROOT/.trace/cmdlines\"\n"
    "[ -f \"$d/$k.sh\" ] && . \"$d/$k.sh\"\n"
    "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
    "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
    "exit $(cat \"$d/$k.rc\" 2>/dev/null || echo 0)\n";

void scenario(const std::string& key, const std::string& out, int rc = 0)
{
    write_file(kScn + key + ".out", out);
    write_file(kScn + key + ".rc", std::to_string(rc) + "\n");
}

KEDOWIN2 request(const char* domain, const char* user = "admin", const char* password = kPassword,
                 const char* kdc = nullptr, BOOL join = 1)
{
    KEDOWIN2 w;
    w.blDomain = join;
    w.szDomain = const_cast<char*>(domain);
    w.szUser = const_cast<char*>(user);
    w.szPasswd = const_cast<char*>(password);
    w.szKDCIP = const_cast<char*>(kdc);
    return w;
}

class WinJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/proc");
        make_dir("/tmp/lock");
        make_dir("/.trace");
        make_dir("/var/log");
        write_file("/proc/sys/kernel/hostname", "nas1.local\n");
        write_file(kSmb, kSmbBefore);
        write_file(kInfo, "runsamba=\"yes\"\n");
        write_file("/etc/nsswitch.conf", "passwd: files\n");
        write_file("/etc/nsswitch.conf.domain", "passwd: files winbind\n");
        write_file("/etc/nsswitch.conf.workgroup", "passwd: files\n");
        write_file(kPriv + "domain_user", "OLD\\x\n");
        write_file(kPriv + "domacc.dat", "old%secret", 0600);
        install_mapped_program("/bin/cp", "/bin/cp");
        install_program("/bin/ps", "echo '  PID TTY STAT TIME COMMAND'\n");
        for (const char* p : {"/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
            install_program(p, "exit 0\n");
        for (const char* p : {"/usr/kedo/bin/net", "/usr/kedo/bin/wbinfo", "/usr/kedo/bin/nmblookup",
                              "/usr/kedo/sbin/kinit", "/usr/kedo/sbin/winbindd"})
            install_program(p, kFakeTool);
        // An ADS domain whose controller answers everything.
        scenario("nmblookup", "Looking up status of 10.0.0.1\n\tINet~Services  <1c> - <GROUP> B <ACTIVE>\n"
                              "\tCORP           <1c> - <GROUP> B <ACTIVE>\n");
        scenario("net ads info", "LDAP server: 10.0.0.1\nRealm: CORP.EXAMPLE.COM\nServer_time: 1700000000\n");
        scenario("net ads join", "Using short domain name -- CORP\nJoined 'NAS1' to realm 'CORP.EXAMPLE.COM'\n");
        scenario("net lookup ldap", "10.0.0.1:389\n10.0.0.9:389\n");
        scenario("wbinfo -u", "CORP\\alice\nCORP\\bob\n");
        scenario("wbinfo -g", "CORP\\staff\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    static std::string state() { return read_file(kState); }
    static bool ran(const std::string& command)
    {
        for (const auto& l : trace("commands"))
            if (l == command)
                return true;
        return false;
    }
    // The password reached no argument vector.
    static void expect_password_hidden()
    {
        for (const char* t : {"commands", "argv", "cmdlines"})
            for (const auto& l : trace(t))
                EXPECT_EQ(l.find("w\"o'rd"), std::string::npos) << t << ": " << l;
    }
};

TEST_F(WinJoin, AdsJoinWithGivenKdc)
{
    KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
    ASSERT_EQ(KEDOWinJoin1(&w), 0) << state();
    EXPECT_EQ(state(), "KEDOWinJoin1=success\n");
    std::string smb = read_file(kSmb);
    for (const char* line : {"\tsecurity=ads\n", "\trealm=CORP.EXAMPLE.COM\n", "\tworkgroup=CORP\n",
                             "\t; realm = OLD\n", "[public]\n"})
        EXPECT_NE(smb.find(line), std::string::npos) << line << smb;
    EXPECT_EQ(read_file("/etc/krb5.conf"), "[libdefaults]\n\tdefault_realm = CORP.EXAMPLE.COM\n\n[realms]\n"
                                           "\tCORP.EXAMPLE.COM = {\n\tkdc = 10.0.0.1\n\t}\n");
    EXPECT_EQ(read_file(kPriv + "workgroup"), "Workgroup: CORP\n");
    EXPECT_EQ(read_file(kPriv + "domain_user"), "CORP\\alice\nCORP\\bob\n");
    EXPECT_EQ(read_file(kPriv + "domain_group"), "CORP\\staff\n");
    EXPECT_EQ(read_file(kPriv + "domacc.dat"), std::string("admin%") + kPassword);
    EXPECT_EQ(file_mode(kPriv + "domacc.dat") & 0777, 0600u);
    EXPECT_EQ(file_mode(kPriv + "domaccbak.dat") & 0777, 0600u);
    EXPECT_EQ(read_file("/etc/nsswitch.conf"), "passwd: files winbind\n");
    EXPECT_FALSE(exists("/usr/kedo/etc/smb.ads"));
    bool clock_set = false;
    for (const auto& c : trace("calls"))
        clock_set = clock_set || c.rfind("settimeofday 1700000000 ", 0) == 0;
    EXPECT_TRUE(clock_set);
    EXPECT_EQ(trace("secrets"), std::vector<std::string>{std::string("kinit stdin=") + kPassword});
    EXPECT_TRUE(ran("/usr/kedo/sbin/kinit admin@CORP.EXAMPLE.COM"));
    EXPECT_TRUE(ran("/usr/kedo/bin/net ads info -w CORP"));
    EXPECT_TRUE(ran("/usr/kedo/bin/net ads join -s /usr/kedo/etc/smb.ads"));
    EXPECT_TRUE(ran("/usr/kedo/bin/nmblookup -A 10.0.0.1"));
    expect_password_hidden();
}

TEST_F(WinJoin, RpcJoinByShortNameWhenNoLdapServer)
{
    scenario("net lookup ldap", "", 1);
    scenario("net lookup dc", "10.0.0.2\n");
    scenario("net rpc join", "Joined domain CORP.\n");
    const char* user = "ad min;$(id)`x`";
    KEDOWIN2 w = request("corp.example.com", user);
    ASSERT_EQ(KEDOWinJoin1(&w), 0) << state();
    EXPECT_TRUE(ran("/usr/kedo/bin/net lookup dc CORP"));
    std::string smb = read_file(kSmb);
    for (const char* line : {"\tsecurity=domain\n", "\trealm=*\n", "\tworkgroup=CORP\n"})
        EXPECT_NE(smb.find(line), std::string::npos) << line << smb;
    // The user name is one word; the password comes in PASSWD only.
    bool words = false;
    for (const auto& l : trace("argv"))
        words = words || l == std::string("net rpc join <rpc> <join> <-U> <") + user + "> <-s> </usr/kedo/etc/smb.ads>";
    EXPECT_TRUE(words);
    EXPECT_EQ(trace("secrets"), std::vector<std::string>{std::string("net rpc join PASSWD=") + kPassword});
    expect_password_hidden();
}

TEST_F(WinJoin, RpcJoinFailureKeepsEveryLineAsTheMessage)
{
    scenario("net lookup ldap", "", 1);
    scenario("net lookup dc", "10.0.0.2\n");
    scenario("net rpc join", "Could not connect\nbad password\n", 1);
    KEDOWIN2 w = request("corp");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_EQ(state(), "WINICheckAndJoinDomain=Could not connect.bad password.\n");
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
}

// A workgroup holding a NUL is refused whole: the name check would
// otherwise see only the bytes before it.
TEST_F(WinJoin, WorkgroupHoldingANulIsRefused)
{
    const char out[] = "\tWG\0\r     <1c> - <GROUP> B\n";
    scenario("nmblookup", std::string(out, sizeof out - 1));
    KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_EQ(state(), "WINIWorkgroup=Can't get domain workgroup.\n");
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
}

// One failing step at a time: the state line, and everything as before.
TEST_F(WinJoin, FailedStepsRestoreTheConfiguration)
{
    struct Case {
        const char* key;
        const char* out;
        int rc;
        const char* state;
        bool service_restarted;
    } cases[] = {
        {"nmblookup", "\tEVIL;$(x)     <1c> - <GROUP> B\n", 0, "WINIWorkgroup=Can't get domain workgroup.\n", false},
        {"kinit", "kinit: Password incorrect\n", 1, "WINIDoKrb5Login=kinit: Password incorrect\n", false},
        {"kinit", "", 1, "WINIDoKrb5Login=Error System.\n", false},
        {"net ads join", "Failed to join domain: access denied\n", 1,
         "WINICheckAndJoinDomain=Failed to join domain: access denied\n", false},
        {"net ads join", "Using short domain name -- CORP\n", 1, "WINICheckAndJoinDomain=Error System.\n", false},
        {"winbindd", "", 1, "KEDOWinJoin1=Error System.\n", true},
        {"wbinfo -g", "", 1, "KEDOWinJoin1=Wbinfo fail. It might be domain name error.\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.state);
        SetUp();
        clear_trace("commands");
        // kinit's complaint comes on its standard error.
        if (std::string(c.key) == "kinit") {
            write_file(kScn + "kinit.err", c.out);
            write_file(kScn + "kinit.rc", std::to_string(c.rc));
        } else {
            scenario(c.key, c.out, c.rc);
        }
        KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
        EXPECT_EQ(KEDOWinJoin1(&w), -1);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(read_file(kSmb), kSmbBefore);
        EXPECT_EQ(read_file(kPriv + "domain_user"), "OLD\\x\n");
        EXPECT_EQ(read_file(kPriv + "domacc.dat"), "old%secret");
        for (const std::string f : {"workgroup", "domain_group"})
            EXPECT_FALSE(exists(kPriv + f)) << f;
        EXPECT_FALSE(exists("/usr/kedo/etc/smb.ads"));
        EXPECT_EQ(ran("/usr/kedo/sbin/smbd -D"), c.service_restarted);
        std::remove(at(kScn + c.key + ".out").c_str());
        std::remove(at(kScn + c.key + ".err").c_str());
        std::remove(at(kScn + c.key + ".rc").c_str());
    }
}

TEST_F(WinJoin, NoControllerFound)
{
    scenario("net lookup ldap", "", 1);
    scenario("net lookup dc", "", 1);
    KEDOWIN2 w = request("ABCDEFGHIJKLMNOPQRST.example.com");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_EQ(state(), "KEDOWinJoin1=Neither LDAP server nor PDC can be found.\n");
    EXPECT_TRUE(ran("/usr/kedo/bin/net lookup dc ABCDEFGHIJKLMNO"));
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
}

TEST_F(WinJoin, ShareMadeDuringAFailedJoinSurvives)
{
    write_file(kScn + "net ads join.sh", "printf '[added]\\n\\tpath=/volume1/added\\n' >> \"$KEDO_ROOT/usr/kedo/etc/smb.conf\"\n");
    scenario("wbinfo -u", "", 1);
    KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_EQ(read_file(kSmb), kSmbBefore + "[added]\n\tpath=/volume1/added\n");
    EXPECT_TRUE(ran("/usr/kedo/sbin/winbindd -D"));
}

TEST_F(WinJoin, SecondJoinFailsAtOnce)
{
    pid_t holder = start_process([] {
        if (ErrKLIBFileLock(KLIB_LOCK_WIN | 6, 0) != 0)
            return 1;
        write_file("/held", "");
        for (int i = 0; i < 1000 && !exists("/release"); ++i)
            usleep(10000);
        return 0;
    });
    for (int i = 0; i < 1000 && !exists("/held"); ++i)
        usleep(10000);
    KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_EQ(state(), "KEDOWinJoin1=Error System.\n");
    EXPECT_TRUE(trace("commands").empty());
    write_file("/release", "");
    EXPECT_EQ(wait_process(holder), 0);
}

TEST_F(WinJoin, LeaveToAWorkgroup)
{
    write_file(kSmb, "[global]\n\tworkgroup=CORP\n\trealm=CORP.EXAMPLE.COM\n\tsecurity=ads\n[public]\n\tpath=/p\n");
    KEDOWIN2 w = request("office", "admin", kPassword, nullptr, 0);
    ASSERT_EQ(KEDOWinJoin1(&w), 0) << state();
    std::string smb = read_file(kSmb);
    for (const char* line : {"\tsecurity=user\n", "\trealm=*\n", "\tworkgroup=OFFICE\n"})
        EXPECT_NE(smb.find(line), std::string::npos) << line << smb;
    EXPECT_EQ(read_file("/etc/nsswitch.conf"), "passwd: files\n");
    EXPECT_TRUE(trace("argv").empty());  // no domain tool for a leave
}

TEST_F(WinJoin, BadRequestsChangeNothing)
{
    struct Case {
        KEDOWIN2 w;
        const char* state;
    } cases[] = {
        {request("corp", "admin", kPassword, "10.0.0.256"), "KEDOWinJoin1=Invalid KDC ip.\n"},
        {request("corp", "admin", kPassword, "10.0.0.1;x"), "KEDOWinJoin1=Invalid KDC ip.\n"},
        {request("a,b", "admin", kPassword, nullptr, 0), "KEDOWinJoin1=Invalid workgroup name.\n"},
        {request("a\nb", "admin", kPassword, nullptr, 0), "KEDOWinJoin1=Invalid workgroup name.\n"},
        {request("corp\"x"), "KEDOWinJoin1=Error System.\n"},
        {request("corp;$(x)"), "KEDOWinJoin1=Error System.\n"},
        {request("corp", "ad%min"), "KEDOWinJoin1=Error System.\n"},
        {request("corp", "admin", "two\nlines"), "KEDOWinJoin1=Error System.\n"},
        {request(nullptr), "KEDOWinJoin1=Error System.\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(KEDOWinJoin1(&c.w), -1) << c.state;
        EXPECT_EQ(state(), c.state);
    }
    EXPECT_EQ(KEDOWinJoin1(nullptr), -1);
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(WinJoin, HostileToolOutputIsNotUsed)
{
    // A realm with a line end or blanks is refused: the join goes by RPC.
    scenario("net ads info", "Realm: EVIL REALM\nServer_time: 1\n");
    scenario("net lookup dc", "", 1);
    KEDOWIN2 w = request("corp.example.com", "admin", kPassword, "10.0.0.1");
    EXPECT_EQ(KEDOWinJoin1(&w), -1);
    EXPECT_TRUE(ran("/usr/kedo/bin/net lookup dc CORP"));
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
    // Lookup lines that are no addresses are skipped.
    write_file(kPriv + "kdc_ip", "1.2.3.4;rm:389\n10.0.0.7:389\n\n");
    write_file(kPriv + "pdc_ip", "10.0.0.8\n10.0.0.9");
    char buf[64];
    EXPECT_EQ(KEDOWinIGetKDCIP(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.0.0.7");
    EXPECT_EQ(KEDOWinIGetPDCIP(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.0.0.8,10.0.0.9");
    write_file(kPriv + "pdc_ip", "x\n");
    EXPECT_EQ(KEDOWinIGetPDCIP(buf, sizeof buf), -1);
}

TEST_F(WinJoin, StateFileAndSmallSetters)
{
    EXPECT_EQ(ErrWINIState1Set("K", "two\nlines"), 0);
    char key[8], msg[8];
    EXPECT_EQ(ErrWINIState1Get(key, sizeof key, msg, sizeof msg), 0);
    EXPECT_STREQ(key, "K");
    EXPECT_STREQ(msg, "two lin");
    write_file(kState, "nokey\n");
    EXPECT_EQ(ErrWINIState1Get(key, sizeof key, msg, sizeof msg), -1);

    EXPECT_EQ(KEDOWinTestJoin(nullptr), -1);  // not joined: net does not run
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(KEDOWinDomainJoinedSet("yes"), 0);
    EXPECT_EQ(KEDOWinTestJoin("ads"), 0);
    EXPECT_TRUE(ran("/usr/kedo/bin/net ads testjoin"));

    for (const char* bad : {"10.0.0.1 ", "10.0.0.1;reboot", "1.2.3.4.5", "255.255.255.2555"})
        EXPECT_EQ(KEDOWinConfKDCSet(bad), -1) << bad;
    EXPECT_EQ(KEDOWinConfKDCSet("10.0.0.1"), 0);
    char kdc[16];
    EXPECT_EQ(KEDOWinConfKDCGet(kdc, sizeof kdc), 0);
    EXPECT_STREQ(kdc, "10.0.0.1");

    EXPECT_EQ(KEDOWinGetDomainUG(2), -1);
    EXPECT_EQ(KEDOWinGetDomainUG(1), 0);
    EXPECT_EQ(read_file(kPriv + "domain_group"), "CORP\\staff\n");
    scenario("wbinfo -u", "partial\n", 1);
    EXPECT_EQ(KEDOWinGetDomainUG(0), -1);
    EXPECT_EQ(read_file(kPriv + "domain_user"), "OLD\\x\n");

    KEDOWIN2 acc = {};
    EXPECT_EQ(WINIGetAccount(&acc), 0);
    EXPECT_STREQ(acc.szUser, "old");
    EXPECT_STREQ(acc.szPasswd, "secret");
}

TEST_F(WinJoin, MachineAccountRemoval)
{
    KEDOWIN2 acc = request("corp", "admin");
    write_file("/tmp/other.conf", "[global]\n\tsecurity=domain\n");
    EXPECT_EQ(KEDOWinDelMachineAcc(&acc, "/tmp/other.conf"), 1);
    write_file("/tmp/other.conf", "[global]\n\tsecurity=user\n");
    EXPECT_EQ(KEDOWinDelMachineAcc(&acc, "/tmp/other.conf"), 0);
    EXPECT_TRUE(trace("argv").empty());
    write_file("/tmp/other.conf", "[global]\n\tsecurity=ads\n");
    EXPECT_EQ(KEDOWinDelMachineAcc(&acc, "/tmp/other.conf"), 1);
    EXPECT_EQ(trace("argv"), std::vector<std::string>{"net ads leave <ads> <leave> <-U> <admin> <-s> </tmp/other.conf>"});
    EXPECT_EQ(trace("secrets"), std::vector<std::string>{std::string("net ads leave PASSWD=") + kPassword});
    expect_password_hidden();
}

TEST_F(WinJoin, GlobalSettingsGidIndexAndNameMapping)
{
    KEDOWINSMBGLOBAL g = {};
    std::snprintf(g.szSecurity, sizeof g.szSecurity, "ads");
    std::snprintf(g.szRealm, sizeof g.szRealm, "CORP.EXAMPLE.COM");
    std::snprintf(g.szWorkgroup, sizeof g.szWorkgroup, "CORP");
    EXPECT_EQ(WINISmbGlobalSet(0, &g), 0);
    EXPECT_EQ(read_file(kSmb), kSmbBefore);
    EXPECT_EQ(WINISmbGlobalSet(1, &g), 1);
    std::string smb = read_file(kSmb);
    EXPECT_NE(smb.find("\trealm=CORP.EXAMPLE.COM\n"), std::string::npos) << smb;
    EXPECT_NE(smb.find("\t; realm = OLD\n"), std::string::npos) << smb;
    if (access("/usr/bin/testparm", X_OK) == 0) {
        EXPECT_EQ(std::system(("/usr/bin/testparm -s -l '" + at(kSmb) + "' >/dev/null 2>&1").c_str()), 0);
    }
    std::snprintf(g.szRealm, sizeof g.szRealm, "A\nsecurity=share");
    EXPECT_EQ(WINISmbGlobalSet(1, &g), -1);
    EXPECT_EQ(read_file(kSmb), smb);

    write_file("/etc/group", "root:x:0:\n#$_@GID__INDEX@_$1200$\nusers:x:100:\n");
    EXPECT_EQ(WINISetGidIndex(1300), 1);
    EXPECT_EQ(read_file("/etc/group"), "root:x:0:\n#$_@GID__INDEX@_$1300$\nusers:x:100:\n");
    write_file("/etc/group", "root:x:0:\n");
    EXPECT_EQ(WINISetGidIndex(1400), 1);
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$1400$\nroot:x:0:\n");

    PKLIBSZHASH users = PshKLIBSzHashAlloc(256), groups = PshKLIBSzHashAlloc(256);
    KLIBSzHashSetValue(&users, "bob", "CORP\\bob");
    KLIBSzHashSetValue(&groups, "@staff", "@CORP\\staff");
    char* mapped = WINIMapNameList("bob,@staff,eve,,@bob", users, groups);
    EXPECT_STREQ(mapped, "CORP\\bob,@CORP\\staff,eve,,@bob");
    std::free(mapped);
    mapped = WINIMapNameList("", users, groups);
    EXPECT_STREQ(mapped, "");
    std::free(mapped);
    EXPECT_EQ(WINIMapNameList(nullptr, users, groups), nullptr);
    KLIBSzHashFree(users);
    KLIBSzHashFree(groups);
}

}  // namespace
