// Network service control against recorded fake scripts and daemons, and
// against real processes of the test started under daemon names.
#include "kedoapple.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetbkp.h"
#include "kedonetserv.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedowin.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const std::string kRc = "/usr/kedo/etc/rc.d/";
const char* const kScripts[] = {"S81atalk.sh",    "S99ftpd.sh",        "S86kedodms.sh",   "S99iTunes.sh",
                                "S66kedoindexd.sh", "S25download.sh",  "S20pgsql.sh",     "S21mysql.sh",
                                "S97apache-user.sh", "S55lpd.sh",       "S04crond.sh",     "S77kedomkthumbd.sh"};

// Short names of the recorded runs: "atalk stop", "killall -HUP ftpd", ...
std::vector<std::string> runs()
{
    std::vector<std::string> out;
    for (std::string line : trace("commands")) {
        if (line.rfind(kRc, 0) == 0)
            line = line.substr(kRc.size());
        for (const char* prefix : {"/usr/bin/", "/usr/kedo/sbin/"})
            if (line.rfind(prefix, 0) == 0)
                line = line.substr(std::string(prefix).size());
        size_t dot = line.find(".sh ");
        if (dot != std::string::npos && line[0] == 'S')
            line = line.substr(3, dot - 3) + line.substr(dot + 3);
        out.push_back(line);
    }
    return out;
}

// The locks the network functions take, free again.
bool net_locks_free() { return locks_free({0x1846, 0x1006, 0x106, 0x806}); }

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return s;
}

class NetService : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/proc");
        make_dir("/tmp/lock");
        for (const char* s : kScripts)
            install_program(kRc + s, "exit 0\n");
        for (const char* p : {"/usr/bin/killall", "/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
            install_program(p, "exit 0\n");
        write_file("/etc/kedoinfo.conf", "runftpd=\"yes\"\n");
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

TEST_F(NetService, SequenceAndResultOfEachMaskAndAction)
{
    const std::vector<std::string> stop_all = {
        "atalk stop",     "iTunes stop",    "kedodms stop",     "kedoindexd stop",  "download stop",
        "pgsql stop",     "mysql stop",     "apache-user stop", "lpd stop",         "crond stop",
        "kedomkthumbd stop"};
    const std::vector<std::string> start_all = {
        "atalk start",     "ftpd start",      "pgsql start",       "mysql start", "download start",
        "kedoindexd start", "kedodms start",  "iTunes start",      "apache-user start", "lpd start",
        "crond start",     "kedomkthumbd start"};
    const std::vector<std::string> group_restart = {
        "iTunes stop",   "kedodms stop",    "kedoindexd stop", "download stop", "pgsql restart",
        "mysql restart", "download start",  "kedoindexd start", "kedodms start", "iTunes start"};
    struct Case {
        int mask;
        DAEMON_ACTION action;
        std::vector<std::string> runs;
        int result;
    } cases[] = {
        // SMB and FTP stop by process name (none runs): no script.
        {-1, ACTION_STOP, stop_all, 0x1 | 0x4 | 0x8 | 0x1000 | 0x100 | 0x2000 | 0x40 | 0x20 | 0x10 | 0x200 | 0x800 | 0x4000 | 0x8000},
        // SMB start waits for runsamba (not available: off); FTP answers 0x8.
        {-1, ACTION_START, start_all, 0x1 | 0x8 | 0x20 | 0x10 | 0x40 | 0x2000 | 0x100 | 0x1000 | 0x200 | 0x800 | 0x4000 | 0x8000},
        {0x20, ACTION_RESTART, group_restart, 0},
        {0x20, ACTION_HUP, group_restart, 0},
        {0x202, ACTION_STOP, {"kedodms stop", "download stop"}, 0x100 | 0x40},
        {0x222, ACTION_STOP, {"iTunes stop", "kedodms stop", "kedoindexd stop", "download stop", "pgsql stop", "mysql stop"},
         0x1000 | 0x100 | 0x2000 | 0x40 | 0x20 | 0x10},
        {0x1002, ACTION_HUP, {"kedodms restart", "kedoindexd restart"}, 0x100 | 0x2000},
        {0x800, ACTION_RESTART, {"iTunes restart"}, 0x1000},
        {0x4c8 | 0x200 | 0x100, ACTION_HUP, {}, 0},
        {0x400, ACTION_RESTART, {"lpd stop", "lpd start"}, 0x800},
        {0x8, ACTION_START, {"crond start"}, 0x4000},
        {0x10, ACTION_HUP, {"killall -HUP ftpd"}, 0x8},
        {0x10, ACTION_RESTART, {"ftpd start"}, 0x8},
        {0x1, ACTION_RESTART, {"atalk stop", "atalk start"}, 0x1},
        // AppleTalk reload needs the transports (not available): nothing.
        {0x1, ACTION_HUP, {}, 0},
        {0x40, ACTION_RESTART, {}, 0},
        {-1, ACTION_NONE, {}, 0},
    };
    for (const Case& c : cases) {
        clear_trace("commands");
        EXPECT_EQ(KEDONetService(c.mask, c.action), c.result) << std::hex << c.mask << " " << c.action;
        EXPECT_EQ(runs(), c.runs) << std::hex << c.mask << " " << c.action;
    }
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetService, FailedRunsLeaveTheirBitClearAndTheSequenceGoesOn)
{
    // How a fake ends: exit status, or death by a signal.
    const std::vector<std::pair<std::string, std::string>> ends = {
        {"exit 0\n", "0"},   {"exit 1\n", "1"},   {"exit 126\n", "126"},
        {"exit 127\n", "127"}, {"exit 255\n", "255"}, {"kill -9 $$\n", "signal"}};
    struct Row {
        int mask;
        DAEMON_ACTION action;
        const char* script;
        int bit;
        bool ordinary_failure_sets;  // exit 1 still sets the bit
    } rows[] = {
        {0x1, ACTION_STOP, "S81atalk.sh", 0x1, false},
        {0x1, ACTION_START, "S81atalk.sh", 0x1, true},
        {0x10, ACTION_START, "S99ftpd.sh", 0x8, true},
        {0x2, ACTION_START, "S86kedodms.sh", 0x100, true},
        {0x20, ACTION_STOP, "S21mysql.sh", 0x10, true},
        {0x40, ACTION_START, "S97apache-user.sh", 0x200, true},
        {0x200, ACTION_STOP, "S25download.sh", 0x40, true},
        {0x400, ACTION_STOP, "S55lpd.sh", 0x800, true},
        {0x80, ACTION_START, "S77kedomkthumbd.sh", 0x8000, true},
    };
    for (const Row& r : rows) {
        for (const auto& [body, name] : ends) {
            install_program(kRc + r.script, body);
            // The thumbnail daemon after it must still run.
            clear_trace("commands");
            int result = KEDONetService(r.mask | 0x80, r.action);
            bool expect = name == "0" || (name == "1" && r.ordinary_failure_sets);
            EXPECT_EQ((result & r.bit) != 0, expect) << r.script << " " << r.action << " " << name;
            EXPECT_EQ(runs().back(), std::string("kedomkthumbd ") + (r.action == ACTION_STOP ? "stop" : "start"))
                << r.script << " " << name;
            install_program(kRc + r.script, "exit 0\n");
        }
    }
    // A restart of the printer whose stop fails does not start it.
    install_program(kRc + "S55lpd.sh", "[ \"$1\" = stop ] && exit 127\nexit 0\n");
    clear_trace("commands");
    EXPECT_EQ(KEDONetService(0x400, ACTION_RESTART), 0);
    EXPECT_EQ(runs(), std::vector<std::string>{"lpd stop"});
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetService, BadMaskAndBusyLock)
{
    KLIBErrSet(0);
    EXPECT_EQ(KEDONetService(0, ACTION_STOP), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDONetFileServiceReload(-1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    // Another process holds the kedoinfo lock: nothing runs.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        char c = ErrKLIBFileLock(0x800 | 5, 0) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(KEDONetService(-1, ACTION_STOP), -1);
    EXPECT_EQ(ErrNetServiceStop(), -1);
    EXPECT_TRUE(runs().empty());
    bool logged = false;
    for (const auto& l : trace("syslog"))
        logged |= l.find("ErrNetServiceStop") != std::string::npos && l.find("KEDONetService return -1") != std::string::npos;
    EXPECT_TRUE(logged);
    (void)!::write(release[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetService, EntryPointsMapTheirFlags)
{
    // Reload: 0x4 is FTP, 0x10 AppleTalk (not SMB).
    EXPECT_EQ(KEDONetFileServiceReload(0x4), 0x8);
    EXPECT_EQ(runs(), std::vector<std::string>{"killall -HUP ftpd"});
    // Restart: 0x8 is FTP, 0x2 the media server.
    clear_trace("commands");
    EXPECT_EQ(KEDONetFileServiceRestart(0x8 | 0x2), 1);
    EXPECT_EQ(runs(), (std::vector<std::string>{"ftpd start", "kedodms restart"}));
    clear_trace("commands");
    EXPECT_EQ(ErrServiceHup(), 0x8);
    EXPECT_EQ(runs(), std::vector<std::string>{"killall -HUP ftpd"});
}

TEST_F(NetService, StopAndStartOfAllWriteOneEventPerEnabledService)
{
    write_file("/etc/kedolog.conf", "manlogfile=\"/var/log/kedoman1.log\"\nmanlogfilesize_MAX=\"65536\"\n");
    make_dir("/var/log");
    // FTP, media service and photo on, database and web off; download and
    // network backup cannot be asked (not available) and write nothing.
    write_file("/etc/kedoinfo.conf",
               "runftpd=\"yes\"\nrunmysql=\"no\"\nrunmediaservice=\"YES\"\nrunweb=\"no\"\nrunphoto=\"yes\"\n");
    install_program(kRc + "S86kedodms.sh", "[ \"$1\" = start ] && exit 1\nexit 0\n");
    install_program(kRc + "S99ftpd.sh", "exit 255\n");
    install_program(kRc + "S97apache-user.sh", "[ \"$1\" = start ] && exit 127\nexit 0\n");
    ASSERT_EQ(ErrNetServiceStop(), 0);
    ASSERT_EQ(ErrNetServiceStart(), 0);
    const std::vector<uint32_t> ids = {0x11B00006, 0x11B00501, 0x11B00201,   // stop ok: FTP, media, photo
                                       0x11B00000, 0x11B00500, 0x11B00204};  // start: FTP failed, media ok, photo failed (user web)
    std::string log = read_file("/var/log/kedoman1.log");
    size_t at = 0;
    for (uint32_t id : ids) {
        size_t found = log.find(be32(id), at);
        ASSERT_NE(found, std::string::npos) << std::hex << id;
        at = found + 4;
    }
    for (uint32_t id : {0x11B00401u, 0x11B00301u, 0x12100112u, 0x12900002u, 0x11B00400u, 0x11B00300u})
        EXPECT_EQ(log.find(be32(id)), std::string::npos) << std::hex << id;
}

TEST_F(NetService, RunKeysAndFtpSwitch)
{
    write_file("/etc/kedoinfo.conf", "runa=\"YES\"\nrunb=\"No\"\nrunc=\"yess\"\nrund=\"maybe\"\nother=\"yes\"\nrunftpd=\"Yes\"\n");
    struct {
        const char* key;
        int answer;
    } cases[] = {{"runa", 1}, {"runb", 0}, {"runc", -1}, {"rund", -1}, {"other", -1}, {"", -1}, {"runmissing", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(KEDOIRunKeyGet(c.key), c.answer) << c.key;
    EXPECT_EQ(KEDOIRunKeyGet(nullptr), -1);
    EXPECT_EQ(KEDOFTPIsEnabled(), 1);
    write_file("/etc/kedoinfo.conf", "runftpd=\"no\"\n");
    EXPECT_EQ(KEDOFTPIsEnabled(), 0);
}

TEST_F(NetService, StartOfSmbNeedsTheSambaSwitch)
{
    write_file("/etc/kedoinfo.conf", "runsamba=\"yes\"\n");
    EXPECT_EQ(KEDONetService(0x4, ACTION_START), 0x4);
    EXPECT_EQ(runs(), (std::vector<std::string>{"smbd -D", "nmbd -D"}));
}

TEST_F(NetService, AppleTalkReloadNeedsTransportsAndARunningServer)
{
    write_file("/usr/kedo/etc/afpd.conf", "NAS -tcp -ddp -uamlist uams_dhx.so -nouservol\n");
    write_file("/etc/kedoinfo.conf", "runafp=\"yes\"\n");
    write_file("/var/tmp/startapple", "");
    int atalkd = start_sleeper("atalkd");
    write_file("/var/run/atalkd.pid", std::to_string(atalkd) + "\n");
    ASSERT_GT(KEDOAppleQueryNetwork(), 0);
    EXPECT_EQ(KEDOAppleTestAppleRunning(), 1);
    EXPECT_EQ(KEDONetService(0x1, ACTION_HUP), 0x1);
    EXPECT_EQ(runs(), (std::vector<std::string>{"killall -HUP afpd", "killall -HUP papd"}));
    reap_sleeper(atalkd);
}

TEST_F(NetService, NetworkBackupServerStopsAndStartsWhenEnabled)
{
    write_file("/etc/kedoinfo.conf", "runnetbkp=\"yes\"\n");
    write_file("/etc.defaults/kedoinfo.conf", "supportssh=\"no\"\n");
    for (const char* s : {"S84rsyncd.sh", "S85kedonetbkpd.sh"})
        install_program(kRc + s, "exit 0\n");
    EXPECT_EQ(KEDONetService(0x100, ACTION_STOP), 0x80);
    EXPECT_EQ(KEDONetService(0x100, ACTION_START), 0x80);
    EXPECT_EQ(KEDONetService(0x100, ACTION_HUP), 0);
}

TEST_F(NetService, DownloadEventOnlyWhenItsSettingsCanBeRead)
{
    write_file("/etc/kedolog.conf", "manlogfile=\"/var/log/kedoman1.log\"\nmanlogfilesize_MAX=\"65536\"\n");
    make_dir("/var/log");
    write_file("/etc/kedoinfo.conf", "download_enabled=\"yes\"\n");
    ASSERT_EQ(ErrNetServiceStop(), 0);
    EXPECT_NE(read_file("/var/log/kedoman1.log").find(be32(0x12100112)), std::string::npos);
}

// ------------------------------------------------------------ real processes

class NetServiceProcesses : public NetService {
protected:
    void SetUp() override
    {
        NetService::SetUp();
        link_proc();
        // The grace after SIGTERM is waited for real.
        kedo::set_fake_sleep(false);
    }
    void TearDown() override
    {
        for (int pid : pids_)
            reap_sleeper(pid);
        NetService::TearDown();
    }
    int sleeper(const std::string& name, const std::vector<std::string>& argv = {}, bool ignore_term = false)
    {
        int pid = start_sleeper(name, argv, ignore_term);
        pids_.push_back(pid);
        return pid;
    }
    std::vector<int> pids_;
};

TEST_F(NetServiceProcesses, StopsOnlyTheNamedDaemons)
{
    int smbd1 = sleeper("smbd"), smbd2 = sleeper("smbd"), nmbd = sleeper("nmbd");
    int ftpd = sleeper("ftpd"), tftpd = sleeper("tftpd");
    // argv[0] names it too, whatever the executable's name.
    int byargv = sleeper("sleeperx", {"/usr/kedo/sbin/ftpd", "-D"});
    EXPECT_EQ(KEDONetService(0x4 | 0x10, ACTION_STOP), 0x4 | 0x8);
    for (int pid : {smbd1, smbd2, nmbd, ftpd, byargv})
        EXPECT_FALSE(kedo::process_live(pid)) << pid;
    EXPECT_TRUE(kedo::process_live(tftpd));
    EXPECT_TRUE(net_locks_free());
}

TEST_F(NetServiceProcesses, ZombiesAndStubbornProcessesEndWithinTheBound)
{
    // The pauses are counted, not waited: the bound is read off the count.
    kedo::set_fake_sleep(true);
    // A zombie named smbd is no process to stop: no pause, no pass.
    int zombie = sleeper("smbd");
    ::kill(zombie, SIGKILL);
    for (int i = 0; i < 400 && kedo::process_live(zombie); ++i)
        ::usleep(5000);
    EXPECT_EQ(KEDONetService(0x4, ACTION_STOP), 0x4);
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);

    // One that ignores SIGTERM gets SIGKILL after a pass's grace of 2 s; the
    // call never pauses longer than ten passes.
    int stubborn = sleeper("ftpd", {}, true);
    EXPECT_EQ(KEDONetService(0x10, ACTION_STOP), 0x8);
    EXPECT_GE(kedo::fake_sleep_total_us(), 2000000u);
    EXPECT_LE(kedo::fake_sleep_total_us(), 20000000u);
    EXPECT_FALSE(kedo::process_live(stubborn));
}

TEST_F(NetServiceProcesses, SmbReloadSignalsOnlyTheSmbdOfThePidFile)
{
    int smbd = sleeper("smbd");
    write_file("/var/run/smbd.pid", std::to_string(smbd) + "\n");
    write_file("/etc/kedoinfo.conf", "runsamba=\"yes\"\n");
    EXPECT_EQ(KEDONetService(0x4, ACTION_HUP), 0x4);
}

}  // namespace
