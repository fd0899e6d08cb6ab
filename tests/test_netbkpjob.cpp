// Network backup jobs and recovery: result codes, the listing decoder, the
// password files, the event and mail of a result, the running backup's
// rsync, and against Debian's real rsync daemon on loopback: the server
// test, the check that refuses servers taking any password, and whole
// recoveries (names with blanks and UTF-8, files named with quotes and
// shell characters, a file of a few MB, trees compared) with their failures.
//
// The test program runs in a network namespace of its own (tests/
// run_in_netns.sh): the daemon listens on port 873 of its loopback.  Where
// namespaces are refused it uses a free high port and the port-873 cases
// skip.  The client rsync under the root is a wrapper that maps logical
// paths into the root and reaches no other host.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedohostile.h"
#include "kedolist.h"
#include "kedonetbkp.h"
#include "kedonetbkpint.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace kedotest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

bool in_netns()
{
    const char* v = std::getenv("KEDO_IN_NETNS");
    return v && std::strcmp(v, "1") == 0;
}

unsigned short free_port()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(s);
    return port;
}

bool port_open(unsigned short port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

// The daemon's port: 873 in a namespace of our own, else a free one.
unsigned short daemon_port()
{
    static unsigned short port = in_netns() ? 873 : free_port();
    return port;
}

// Debian's rsync daemon, a child of the test, bound to 127.0.0.1.
class Daemon {
public:
    // `modules`: the module sections of rsyncd.conf (machine paths).
    explicit Daemon(const std::string& modules, bool start_now = true)
    {
        conf_ = root() + "/.daemon/rsyncd.conf";
        fs::create_directories(root() + "/.daemon");
        std::ofstream(conf_) << "use chroot = no\nread only = no\nuid = root\ngid = root\n"
                                "log file = " + root() + "/.daemon/log\n" + modules;
        if (start_now)
            start();
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    void start()
    {
        const std::string config = "--config=" + conf_, port = "--port=" + std::to_string(daemon_port());
        const char* argv[] = {"/usr/bin/rsync", "--daemon", "--no-detach", config.c_str(), port.c_str(),
                              "--address=127.0.0.1", nullptr};
        ASSERT_EQ(0, ::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
        for (int i = 0; i < 500 && !port_open(daemon_port()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(port_open(daemon_port())) << "rsync daemon did not listen";
    }
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            for (int i = 0; i < 200 && port_open(daemon_port()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::string conf_;
    pid_t pid_ = -1;
};

// A module "NetBackup" at the fixture's server directory, with or without
// root's password (the secrets file holds the crypted text the client sends).
std::string module(const std::string& crypted, bool auth = true, const std::string& extra = "")
{
    std::string text = "[NetBackup]\npath = " + root() + "/.server\n" + extra;
    if (auth) {
        std::string secrets = root() + "/.daemon/secrets";
        fs::create_directories(root() + "/.daemon");
        std::ofstream(secrets) << "root:" << crypted << "\n";
        fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
        text += "auth users = root\nsecrets file = " + secrets + "\n";
    }
    fs::create_directories(root() + "/.server");
    return text;
}

// The client rsync of the fixture: logical paths (operands, the password
// file, the ssh program) move under the root; a relative operand or one
// leaving the root is refused (126), and so is every server but
// 127.0.0.1 outside a namespace of our own.  The daemon's port is added.
void install_rsync_client()
{
    install_program("/usr/bin/rsync",
                    "refuse() { echo \"rsync wrapper: refused $1\" >&2; exit 126; }\n"
                    "root=$(realpath -e -- \"${KEDO_ROOT:-}\") || refuse root\n"
                    "n=$#\nfor a; do\n"
                    "  case $a in\n"
                    "    --password-file=/*) a=--password-file=$root${a#--password-file=} ;;\n"
                    "    --password-file=*) refuse \"$a\" ;;\n"
                    "    -*) ;;\n"
                    "    root@127.0.0.1::*) ;;\n"
                    "    *::*) [ " + std::string(in_netns() ? "1" : "0") + " = 1 ] || refuse \"$a\" ;;\n"
                    "    /*) m=$root$a; r=$(realpath -m -- \"${m%/*}\") || refuse \"$a\"\n"
                    "        case $r in \"$root\"|\"$root\"/*) ;; *) refuse \"$a\" ;; esac\n"
                    "        a=$m ;;\n"
                    "    *) refuse \"$a\" ;;\n"
                    "  esac\n"
                    "  set -- \"$@\" \"$a\"\n"
                    "done\nshift $n\n"
                    "exec /usr/bin/rsync --port=" + std::to_string(daemon_port()) + " \"$@\"\n");
}

// A recorded line holds no password.
void expect_no_secret(const std::string& secret)
{
    for (const auto& line : trace("commands"))
        EXPECT_THAT(line, Not(HasSubstr(secret)));
}

bool has_event(const std::string& log, uint32_t number, const std::string& text = "")
{
    std::string bytes = read_file(log);
    const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                        static_cast<char>(number >> 8), static_cast<char>(number)};
    size_t at = bytes.find(std::string(be, 4));
    return at != std::string::npos && (text.empty() || bytes.find(text, at) != std::string::npos);
}

// A password as a client sends it: the text the secrets file holds.
const char kCrypted[] = "tiVNfSk8kXl9U";

const char kNetLog[] = "/var/log/kedonetbkp.log";
const char kManLog[] = "/var/log/kedoman1.log";

const char kTemplates[] =
    "[NetBkpError]\nSubject: Backup of %BKP_SHARE% to %BKP_SERVER% failed: %ERR_CODE% %ERR_STRING%\n\nat %BKP_TIME%\n"
    "[NetRecoverError]\nSubject: Recovery of %SRC_FOLDER% from %SRC_SERVER% failed on %HOSTNAME%\n\nx\n"
    "[NetRecoverFinished]\nSubject: Recovery of %SRC_FOLDER% from %SRC_SERVER% done on %HOSTNAME%\n\nx\n";

// The mails sent: their subjects as the mail module logs them.
std::vector<std::string> mails()
{
    std::vector<std::string> out;
    for (const auto& line : trace("syslog")) {
        size_t at = line.find("KEDOMAN_SYSLOG: ");
        if (at != std::string::npos && line.find("SendEventMail") == std::string::npos) {
            std::string s = line.substr(at + 16);
            s.erase(0, s.find_first_not_of(' '));
            out.push_back(s);
        }
    }
    return out;
}

class NetBkpJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/proc/sys/kernel/hostname", "nas1.home\n");
        write_file("/etc/kedolog.conf", "netbkplogfile\t=\t\"/var/log/kedonetbkp.log\"\n"
                                        "manlogfile\t=\t\"/var/log/kedoman1.log\"\n");
        write_file("/etc/kedoinfo.conf", "eventsmtp=\"\"\nmaillang=\"\"\n");
        write_file("/etc.defaults/kedoinfo.conf", "netbkp=\"no\"\nusbcopy=\"no\"\nsupportssh=\"no\"\n");
        write_file("/usr/kedo/kedoman/texts/enu/mails", kTemplates);
        write_file("/usr/kedo/kedoman/texts/enu/strings",
                   "netbkp_e_unknown=\"Unknown error\"\nnetbkp_e_pass=\"Wrong password\"\n"
                   "netbkp_e_disconnect=\"Connection lost\"\nnetbkp_e_network_unstable=\"Unstable network\"\n"
                   "netbkp_e_no_service=\"No service\"\n");
        make_dir("/var/log");
        make_dir("/tmp");
        install_rsync_client();
    }
};

// ------------------------------------------------------------------ results

TEST_F(NetBkpJob, RsyncWaitStatusToResultCode)
{
    const struct {
        int status, result;
    } cases[] = {
        {0, 0},           {-1, -1},
        {10 << 8, 10},    {20 << 8, 5},     {23 << 8, 7},    {24 << 8, 7},   {30 << 8, 2},
        {41 << 8, 1},     {42 << 8, 2},     {43 << 8, 3},    {44 << 8, 4},   {45 << 8, 6},   {46 << 8, 9},
        {12 << 8, 12},    {35 << 8, 35},    {255 << 8, 255},
        // rsync's own codes 1 to 9 are not the system's.
        {1 << 8, 101},    {5 << 8, 105},    {9 << 8, 109},
        // Ended by a signal: never a success.
        {SIGTERM, 5},     {SIGINT, 5},      {SIGKILL, 128 + SIGKILL}, {SIGSEGV | 0x80, 128 + SIGSEGV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KEDONetBkpRsyncResult(c.status), c.result) << std::hex << c.status;

    const struct {
        int code;
        const char* key;
        int level;
    } keys[] = {
        {0, "netbkp_e_unknown", 1},   {1, "netbkp_e_diskfull", 3},    {2, "netbkp_e_disconnect", 3},
        {3, "netbkp_e_no_service", 3}, {4, "netbkp_e_pass", 3},        {5, "usbbkp_err_cancel", 3},
        {6, "netbkp_e_name2long", 3}, {7, "", 2},                     {8, "netbkp_e_no_service2", 3},
        {9, "", 2},                   {10, "netbkp_e_network_unstable", 3}, {12, "netbkp_e_unknown", 3},
        {105, "netbkp_e_unknown", 3}, {137, "netbkp_e_unknown", 3},  {-1, "netbkp_e_unknown", 3},
    };
    for (const auto& k : keys) {
        char buf[64] = "x";
        EXPECT_EQ(KEDONetBkpErrKeyGet(k.code, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, k.key) << k.code;
        EXPECT_EQ(KEDONetBkpLogLevelGet(k.code), k.level) << k.code;
    }
    char small[7];
    EXPECT_EQ(KEDONetBkpErrKeyGet(4, small, sizeof small), 0);
    EXPECT_STREQ(small, "netbkp");
    EXPECT_EQ(KEDONetBkpErrKeyGet(4, nullptr, 8), -1);
    EXPECT_EQ(KEDONetBkpErrKeyGet(4, small, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

// The error text in the mail language, its event and mail.
TEST_F(NetBkpJob, ResultEventAndMail)
{
    char text[10];
    ASSERT_EQ(NetBkpGetErrSting("netbkp_e_pass", text, sizeof text), 0);
    EXPECT_STREQ(text, "Wrong pas");
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"\"\nmaillang=\"ger\"\n");
    write_file("/usr/kedo/kedoman/texts/ger/strings", "netbkp_e_pass=\"Falsches Passwort\"\n");
    char buf[64];
    ASSERT_EQ(NetBkpGetErrSting("netbkp_e_pass", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Falsches Passwort");
    EXPECT_EQ(NetBkpGetErrSting("netbkp_e_unknown", buf, sizeof buf), -1);
    write_file("/etc/kedoinfo.conf", "maillang=\"../..\"\n");
    EXPECT_EQ(NetBkpGetErrSting("netbkp_e_pass", buf, sizeof buf), -1);
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"\"\n");

    // rsync's 23 is result 7: level 2, no text, no mail.
    ASSERT_EQ(KEDONetBkpMailandLog("docs", "srv1", "2026/12/13 05:00", KEDONetBkpRsyncResult(23 << 8)), 0);
    EXPECT_TRUE(has_event(kNetLog, 0x12900005, "[7] "));
    EXPECT_THAT(mails(), IsEmpty());
    // rsync's 12 stays 12: the unknown error's text, level 3 and a mail.
    ASSERT_EQ(KEDONetBkpMailandLog("docs", "srv1", "2026/12/13 05:00", KEDONetBkpRsyncResult(12 << 8)), 0);
    EXPECT_TRUE(has_event(kNetLog, 0x12900005, "[12] Unknown error"));
    EXPECT_THAT(mails(), ElementsAre("Backup of docs to srv1 failed: 12 Unknown error"));
    // A key without its text: nothing written at all.
    RootSnapshot before;
    EXPECT_EQ(KEDONetBkpMailandLog("docs", "srv1", "t", 6), -1);
    EXPECT_THAT(before.changed_files(), IsEmpty());
    EXPECT_EQ(KEDONetBkpMailandLog(nullptr, "srv1", "t", 6), -1);

    ASSERT_EQ(KEDONetRecoveryMail("nas1", "10.0.0.9", "NetRecoverFinished"), 0);
    EXPECT_THAT(mails(), Contains("Recovery of nas1 from 10.0.0.9 done on nas1"));
    // No host name, no mail.
    write_file("/proc/sys/kernel/hostname", "");
    fs::remove(at("/proc/sys/kernel/hostname"));
    EXPECT_EQ(KEDONetRecoveryMail("nas1", "10.0.0.9", "NetRecoverFinished"), -1);
}

// ------------------------------------------------------------------ listing

TEST_F(NetBkpJob, ListingDecoderTakesOnlyValidFolderNames)
{
    write_file("/tmp/list",
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 .\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 ..\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 @eaDir\n"
               "-rw-r--r--          1,024 2026/12/13 05:30:25 configbackup.kvb\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 My\\040Music\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 Fotos \\#303\\#234ber\n"
               "  drwxr-xr-x        4,096 2026/12/13 05:30:25 plain  \r\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 a\\057b\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 nl\\012x\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 \\056\\056\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 bad\\9\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 q\"uote\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 -rf\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 " + std::string(40, 'x') + "\n"
               "drwxr-xr-x no time here\n"
               "drwxr-xr-x          4,096 2026/12/13 05:30:25 last");
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    ASSERT_EQ(KEDONetBkpParseListFile("/tmp/list", &list), 0);
    std::vector<std::string> names(list->pszItem, list->pszItem + list->nItem);
    EXPECT_THAT(names, ElementsAre("My Music", "Fotos \xc3\x9c" "ber", "plain", "last"));
    // Each refused directory line is logged.
    int logged = 0;
    for (const auto& line : trace("syslog"))
        logged += line.find("sdk/kedonetbkprestore") != std::string::npos;
    EXPECT_EQ(logged, 8);
    EXPECT_EQ(KEDONetBkpParseListFile("/tmp/none", &list), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    KLIBSzListFree(list);
}

// ----------------------------------------------------------- password files

TEST_F(NetBkpJob, PasswordFileIsMadeFreshWithMode0600)
{
    ASSERT_EQ(KEDONetBkpGenPassfile("s3cr3t", "/etc/p.pass"), 0);
    EXPECT_EQ(read_file("/etc/p.pass"), "s3cr3t\n");
    EXPECT_EQ(file_mode("/etc/p.pass") & 07777, 0600u);
    ASSERT_EQ(KEDONetBkpGenPassfile("other", "/etc/p.pass"), 0);
    EXPECT_EQ(read_file("/etc/p.pass"), "other\n");

    // A link planted at the name goes; its target is untouched.
    write_file("/etc/victim", "keep\n", 0644);
    fs::create_symlink(at("/etc/victim"), at("/etc/link.pass"));
    ASSERT_EQ(KEDONetBkpGenPassfile("s3cr3t", "/etc/link.pass"), 0);
    EXPECT_EQ(read_file("/etc/victim"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(at("/etc/link.pass")));
    EXPECT_EQ(file_mode("/etc/link.pass") & 07777, 0600u);

    // A directory there is a failure, not a removal.
    make_dir("/etc/dir.pass/inner");
    EXPECT_EQ(KEDONetBkpGenPassfile("s3cr3t", "/etc/dir.pass"), -1);
    EXPECT_TRUE(exists("/etc/dir.pass/inner"));
    EXPECT_EQ(KEDONetBkpGenPassfile(nullptr, "/etc/p.pass"), -1);
    EXPECT_EQ(KEDONetBkpGenPassfile("x", nullptr), -1);
    EXPECT_THAT(trace("commands"), IsEmpty());
}

// -------------------------------------------------------- the running backup

TEST_F(NetBkpJob, RunningBackupRsyncIsFoundAndOnlyItIsCancelled)
{
    link_proc();
    int rsync = start_sleeper("rsync", {"rsync", "-a", "--delete", "--timeout=60", "/volume1/docs", "x::y"});
    int other = start_sleeper("rsync", {"rsync", "-a", "--timeout=60"});
    auto ps = [](const std::string& lines) {
        install_program("/bin/ps", "cat <<'EOF'\n  PID TTY      STAT   TIME COMMAND\n" + lines + "EOF\n");
    };
    ps("    1 ?        Ss     0:01 init\n" + std::to_string(other) + " ?        S      0:00 rsync -a --timeout=60\n" +
       "  " + std::to_string(rsync) + " ?        S      0:00  rsync -a --delete --timeout=60 /volume1/docs x::y\n");
    EXPECT_EQ(KEDONetBkpGetRsyncPid(), rsync);
    EXPECT_THAT(trace("commands"), ElementsAre("/bin/ps -awx"));
    EXPECT_FALSE(exists("/tmp/tempRsyncPs" + std::to_string(::getpid())));
    ASSERT_EQ(KEDONetBkpCancelCurrRsync(), 0);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(rsync), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, SIGTERM);
    EXPECT_TRUE(reap_sleeper(rsync));

    // A listed pid that is not the backup's rsync is left alone.
    ps(" " + std::to_string(other) + " ?        S      0:00  rsync -a --delete --timeout=60 /x\n");
    EXPECT_EQ(KEDONetBkpGetRsyncPid(), other);
    EXPECT_EQ(KEDONetBkpCancelCurrRsync(), -1);
    // None listed.
    ps("    1 ?        Ss     0:01 init\n");
    EXPECT_EQ(KEDONetBkpGetRsyncPid(), -1);
    EXPECT_EQ(KEDONetBkpCancelCurrRsync(), -1);
    EXPECT_THAT(trace("calls"), IsEmpty());
    EXPECT_FALSE(reap_sleeper(other));
}

// ---------------------------------------------------------- the server test

TEST_F(NetBkpJob, ServerTestAgainstTheRealDaemon)
{
    Daemon daemon(module(kCrypted));
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", kCrypted, "/etc/t.pass", 0), 0);
    EXPECT_EQ(file_mode("/etc/t.pass") & 07777, 0600u);
    // rsync exits 5 for a refused password: shown apart from the system's 5.
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "wrong", "/etc/t.pass", 0), 105);
    EXPECT_THAT(trace("commands"),
                Contains("rsync --list-only --timeout=60 --password-file=/etc/t.pass root@127.0.0.1::NetBackup"));
    expect_no_secret(kCrypted);
    daemon.stop();
    // Nothing listening: rsync's socket error 10.
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", kCrypted, "/etc/t.pass", 0), 10);
    // A daemon without the module.
    Daemon other("[Other]\npath = " + root() + "/.server\n");
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", kCrypted, "/etc/t.pass", 0), 105);

    // Refused before anything runs: hosts that could read as options or
    // leave the loopback through a shell.
    clear_trace("commands");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(KEDONetBkpTestRsyncServer(h.value.c_str(), "x", "/etc/t.pass", 0), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_THAT(trace("commands"), IsEmpty());
    EXPECT_EQ(KEDONetBkpTestRsyncServer(nullptr, "x", "/etc/t.pass", 0), -1);
}

// Over ssh (when the model has it): the listing is made again with ssh as
// the remote shell, its password file named for ssh too; 43 there gives 8.
TEST_F(NetBkpJob, ServerTestOverSsh)
{
    install_program("/usr/bin/rsync", "for a; do [ \"$a\" = -e ] && exit 43; done; exit 0\n");
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "pw", "/etc/t.pass", 1), 0);
    EXPECT_EQ(trace("commands").size(), 1u);
    write_file("/etc.defaults/kedoinfo.conf", "supportssh=\"YES\"\n");
    clear_trace("commands");
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "pw", "/etc/t.pass", 1), 8);
    EXPECT_THAT(trace("commands"),
                ElementsAre("rsync --list-only --timeout=60 --password-file=/etc/t.pass root@127.0.0.1::NetBackup",
                            "rsync --list-only --timeout=60 --password-file=/etc/t.pass -e /usr/kedo/bin/ssh -d "
                            "/etc/t.pass root@127.0.0.1::NetBackup"));
    install_program("/usr/bin/rsync", "for a; do [ \"$a\" = -e ] && exit 30; done; exit 0\n");
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "pw", "/etc/t.pass", 1), 2);
    install_program("/usr/bin/rsync", "kill -TERM $$\n");
    EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "pw", "/etc/t.pass", 0), 5);
}

// Creating opens seen by the seam, for the password files' modes.
struct CreatedFile {
    std::string path;
    int flags;
    mode_t mode;
};
std::vector<CreatedFile> g_created;
void note_create(const char* logical, int flags, mode_t mode) { g_created.push_back({logical, flags, mode}); }

// Every creating open of a password file is exclusive, mode 0600.
void expect_password_files_private(const std::vector<std::string>& names)
{
    int seen = 0;
    for (const auto& c : g_created) {
        if (std::find(names.begin(), names.end(), c.path) == names.end())
            continue;
        ++seen;
        EXPECT_EQ(c.mode & 07777, 0600u) << c.path;
        EXPECT_TRUE(c.flags & O_EXCL) << c.path;
    }
    EXPECT_GT(seen, 0);
}

// The check: the server test first, then a probe with a wrong password
// that a server taking any password accepts (4).  Needs the rsync port
// 873, which only a namespace of our own gives.
TEST_F(NetBkpJob, CheckRefusesServersThatTakeAnyPassword)
{
    // Addresses outside the loopback are unusable: no packet is sent.
    EXPECT_EQ(KEDONetBkpCheckSetting("10.1.2.3", kCrypted, "/etc/c.pass", 0), 2);
    EXPECT_THAT(trace("net"), Contains("connect-refused 10.1.2.3 873"));
    EXPECT_EQ(KEDONetBkpCheckSetting("-oProxyCommand=x", "pw", "/etc/c.pass", 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_THAT(trace("commands"), IsEmpty());
    if (!in_netns())
        GTEST_SKIP() << "no network namespace of our own: port 873 is not ours";
    // The address check takes 127.0.0.1 for a host name, which the
    // recorded nslookup finds.
    install_program("/usr/bin/nslookup", "exit 0\n");
    char empty[64];
    ASSERT_EQ(KEDONetBkpCryptPass("", empty, sizeof empty), 0);
    g_created.clear();
    kedo::set_create_hook(note_create);
    {
        Daemon daemon(module(kCrypted));
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", kCrypted, "/etc/c.pass", 0), 0);
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", "wrong", "/etc/c.pass", 0), 105);
    }
    {
        Daemon daemon(module("", false));
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", kCrypted, "/etc/c.pass", 0), 4);
        EXPECT_EQ(read_file("/etc/rsync_client.pass.tmp"), "50382917\n");
        // The crypted empty password: no probe.
        clear_trace("commands");
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", empty, "/etc/c.pass", 0), 0);
        auto commands = trace("commands");
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c.rfind("rsync ", 0) == 0; }),
                  1);
    }
    kedo::set_create_hook(nullptr);
    expect_password_files_private({"/etc/c.pass", "/etc/rsync_client.pass.tmp"});
    expect_no_secret(kCrypted);
}

// The status of a folder's backup: its record's server, then the queues.
TEST_F(NetBkpJob, FolderStatusFromTheServerAndTheQueues)
{
    KEDO_NET_BACKUP_CONF rec = {};
    for (const char* name : {"docs", "music", "photos", "idle", "far"}) {
        rec.szName = const_cast<char*>(name);
        rec.szBkpServer = const_cast<char*>(std::strcmp(name, "far") == 0 ? "10.9.9.9" : "127.0.0.1");
        rec.szBkpIP = rec.szBkpServer;
        rec.szPass = const_cast<char*>("x");
        ASSERT_EQ(KEDONetBackupSet(nullptr, &rec, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1) << name;
    }
    write_file("/tmp/netbkp_create.queue.tmp", "far\ndocs\nmusic\n");
    write_file("/tmp/netbkp_create.queue", "photos\nmusicx\n");
    // Unusable server: 2 even while its backup runs.
    EXPECT_EQ(KEDONetBkpGetUiStatus("far"), 2);
    EXPECT_EQ(KEDONetBkpGetUiStatus("none"), -1);
    EXPECT_EQ(KEDONetBkpGetUiStatus(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    if (!in_netns())
        GTEST_SKIP() << "no network namespace of our own: port 873 is not ours";
    install_program("/usr/bin/nslookup", "exit 0\n");
    Daemon daemon(module(kCrypted));
    write_file("/tmp/netbkp_create.queue.tmp", "docs\nmusic\n");
    const struct {
        const char* name;
        int status;
    } cases[] = {{"docs", 3}, {"music", 4}, {"photos", 4}, {"idle", 1}, {"DOCS", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(KEDONetBkpGetUiStatus(c.name), c.status) << c.name;
}

// Lists a module of the daemon with Debian's own rsync client and a wrong
// password (never asked for on a terminal): rsync's exit status.
int anonymous_listing(const std::string& module)
{
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "RSYNC_", 6) != 0)
            env.push_back(*e);
    char wrong[] = "RSYNC_PASSWORD=wrong";
    env.push_back(wrong);
    env.push_back(nullptr);
    const std::string port = "--port=" + std::to_string(daemon_port()), url = "rsync://127.0.0.1/" + module;
    const char* argv[] = {"/usr/bin/rsync", "--list-only", "--timeout=20", port.c_str(), url.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), env.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The server's password as the account functions set it: the daemon
// started on the files written lets in a client that sends the crypted
// password from a password file, refuses a wrong one, and serves the
// modules before and after NetBackup as they were, open to anyone.
TEST_F(NetBkpJob, DaemonOnTheWrittenFilesLetsTheClientIn)
{
    kedo::set_fake_sleep(true);
    install_program("/usr/kedo/etc/rc.d/S84rsyncd.sh", "exit 0\n");
    const std::string before = "[Before]\n\tpath = " + root() + "/.before\n\tcomment = first\n\n",
                      after = "# the next module\n[After]\n\tpath = " + root() + "/.after\n\tread only = yes\n";
    write_file("/etc/rsyncd.conf", before + "[NetBackup]\npath = " + root() + "/.server\n\n" + after);
    for (const char* dir : {"/.server", "/.before", "/.after"})
        fs::create_directories(root() + dir);
    g_created.clear();
    kedo::set_create_hook(note_create);
    ASSERT_EQ(KEDONetBackupSetServerPasswd("admin pw"), 0);
    kedo::set_create_hook(nullptr);
    expect_password_files_private({"/etc/rsyncd.secrets"});
    std::string conf = read_file("/etc/rsyncd.conf");
    // The other modules byte for byte; root's lines inside NetBackup.
    EXPECT_EQ(conf, before + "[NetBackup]\npath = " + root() +
                        "/.server\nauth users = root\nsecrets file = /etc/rsyncd.secrets\n\n" + after);
    conf.replace(conf.find("/etc/rsyncd.secrets"), std::strlen("/etc/rsyncd.secrets"), at("/etc/rsyncd.secrets"));
    {
        Daemon daemon(conf);
        char crypted[64];
        ASSERT_EQ(KEDONetBkpCryptPass("admin pw", crypted, sizeof crypted), 0);
        EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", crypted, "/etc/t.pass", 0), 0);
        EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "admin pw", "/etc/t.pass", 0), 105);
        EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "wrong", "/etc/t.pass", 0), 105);
        EXPECT_EQ(anonymous_listing("NetBackup"), 5);
        EXPECT_EQ(anonymous_listing("Before"), 0);
        EXPECT_EQ(anonymous_listing("After"), 0);
        expect_no_secret(crypted);
    }
    // The empty password opens NetBackup again; the others stay as they were.
    ASSERT_EQ(KEDONetBackupSetServerPasswd(""), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), before + "[NetBackup]\npath = " + root() + "/.server\n\n" + after);
    Daemon daemon(read_file("/etc/rsyncd.conf"));
    EXPECT_EQ(anonymous_listing("NetBackup"), 0);
    EXPECT_EQ(anonymous_listing("After"), 0);
}

// The password file a caller names: only a password file of its own
// directory, made anew with mode 0600 and never through a link; anything
// else refused (0xd00) before anything is written or run.  Its name is one
// word of rsync's remote-shell string, and no argument the caller's text
// reaches begins with '-' or falls apart.
TEST_F(NetBkpJob, PasswordFilePathIsAPasswordFileOfItsOwnDirectory)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportssh=\"yes\"\n");
    // rsync records its arguments one a line (a NUL-free, newline-free
    // vector: a line per element is exact).
    install_program("/usr/bin/rsync", "for a; do printf '%s\\n' \"$a\"; done >> \"$KEDO_ROOT/.argv\"\n"
                                      "echo -- >> \"$KEDO_ROOT/.argv\"\nexit 0\n");
    write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    write_file("/etc/rsyncd.secrets", "root:x\n", 0600);
    std::vector<std::string> refused = {"t.pass", "/etc/../etc/t.pass", "/etc/sub/t.pass", "/etc//t.pass",
                                        "/etc/passwd", "/etc/rsyncd.secrets", "/tmp/t.pass", "/etc/-x.pass",
                                        "/etc/.pass", "/etc/t.pass.old", "/etc/t pass.pass", "/etc/t.pass ",
                                        "/etc/" + std::string(65, 'a') + ".pass", "", "/etc/t.PASS"};
    for (const auto& h : hostile_names()) {
        refused.push_back(h.value);
        refused.push_back("/etc/" + h.value);
    }
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        RootSnapshot before;
        EXPECT_EQ(KEDONetBkpTestRsyncServer("127.0.0.1", "pw", path.c_str(), 1), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", "pw", path.c_str(), 1), -1);
        EXPECT_EQ(KEDONetBkpGenPassfile("pw", path.c_str()), -1);
        EXPECT_TRUE(before.changed_files().empty());
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
    EXPECT_EQ(read_file("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");

    // Names made of the corpus: taken only when they are plain words.
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const std::string path = "/etc/" + h.value + ".pass";
        fs::remove(at("/.argv"));
        RootSnapshot before;
        const int rc = KEDONetBkpTestRsyncServer("127.0.0.1", "pw", path.c_str(), 1);
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_TRUE(before.changed_files().empty());
            continue;
        }
        EXPECT_EQ(before.changed_files(), (std::vector<std::string>{"/.argv", path}));
        EXPECT_EQ(read_file(path), "pw\n");
        EXPECT_EQ(file_mode(path) & 07777, 0600u);
        EXPECT_EQ(read_file("/.argv"),
                  "--list-only\n--timeout=60\n--password-file=" + path + "\nroot@127.0.0.1::NetBackup\n--\n"
                  "--list-only\n--timeout=60\n--password-file=" + path + "\n-e\n/usr/kedo/bin/ssh -d " + path +
                      "\nroot@127.0.0.1::NetBackup\n--\n");
        fs::remove(at(path));
    }

    // The password: one line of the file, whatever else it holds; a line
    // break in it is refused.
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        const int rc = KEDONetBkpTestRsyncServer("127.0.0.1", h.value.c_str(), "/etc/t.pass", 0);
        if (h.value.find_first_of("\r\n") != std::string::npos) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_TRUE(before.changed_files().empty());
            EXPECT_EQ(KEDONetBkpGenPassfile(h.value.c_str(), "/etc/t.pass"), -1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_file("/etc/t.pass"), h.value + "\n");
    }
    for (const char* pass : {"a\rb", "a\r\n", "\n"}) {
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", pass, "nas1", 0, 0, 0), -1);
        EXPECT_EQ(KEDONetBkpCheckSetting("127.0.0.1", pass, "/etc/t.pass", 0), -1);
    }
    expect_no_secret("a\rb");
}

// ----------------------------------------------------------------- recovery

// A server directory: files and trees with their modes and times.
void put(const std::string& machine, const std::string& content, unsigned mode = 0644, long mtime = 1700000000)
{
    fs::create_directories(fs::path(machine).parent_path());
    std::ofstream(machine, std::ios::binary) << content;
    ::chmod(machine.c_str(), mode);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, machine.c_str(), ts, 0);
}

// Every regular file under a directory: relative path -> content, mode, mtime.
std::map<std::string, std::string> tree(const std::string& dir)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        struct stat st;
        ::stat(e.path().c_str(), &st);
        std::ifstream in(e.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out[fs::relative(e.path(), dir).string()] =
            std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtime) + " " + content;
    }
    return out;
}

class NetRecovery : public NetBkpJob {
protected:
    void SetUp() override
    {
        NetBkpJob::SetUp();
        srv = root() + "/.server/nas1";
        write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n");
        write_file("/etc/group", "users:x:100:\n");
        write_file("/etc/shadow", "root:*:0:0:99999:7:::\nadmin:*:0:0:99999:7:::\n");
        make_dir("/usr/kedo/etc/private");
        storage::set_mounts("");
        storage::add_mount("/dev/md0", "/volume1", "rw,noatime");
        make_dir("/volume1/pics");
        write_file("/volume1/pics/local-only.txt", "mine\n");
        // "Photos" exists here, in a directory spelt otherwise.
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n[photos]\n\tcomment=\"\"\n\tpath=/volume1/pics\n"
                                             "\tbrowseable=yes\n\tinvalid users=nobody,nobody\n"
                                             "\twrite list=nobody,nobody\n\tread list=nobody,nobody\n"
                                             "\tvalid users=nobody,nobody\n\tguest ok=yes\n\twriteable=yes\n");
        put(srv + "/configbackup.kvb", "not a settings file");
        put(srv + "/Docs \xc3\x9c/a'b.txt", "quote\n", 0600, 1600000000);
        put(srv + "/Docs \xc3\x9c/sub/deeper/$HOME `id` \"x\".txt", "shell\n", 0640, 1650000000);
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 7919) >> 5);
        put(srv + "/Docs \xc3\x9c/big.bin", big);
        put(srv + "/Photos/2026/p1.jpg", "jpeg", 0644, 1690000000);
        put(srv + "/bad$name/x", "skipped");
        put(srv + "/music/song.ogg", "ogg");
    }
    std::string progress() { return read_file("/tmp/do_recover.chk"); }
    std::string srv;
};

TEST_F(NetRecovery, NewFoldersOnlyWithoutOverwrite)
{
    Daemon daemon(module(kCrypted));
    RootSnapshot before;
    ASSERT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), 0) << std::hex << KLIBErrGet();
    EXPECT_EQ(tree(srv + "/Docs \xc3\x9c"), tree(at("/volume1/Docs \xc3\x9c")));
    EXPECT_EQ(tree(srv + "/music"), tree(at("/volume1/music")));
    EXPECT_EQ(tree(at("/volume1/pics")).size(), 1u);  // photos exists here: left alone
    EXPECT_FALSE(exists("/volume1/bad$name"));
    EXPECT_THAT(trace("syslog"), Contains(HasSubstr("skipped the name [bad$name]")));
    EXPECT_EQ(progress(), "\n[share_list]\n\tDOCS \xc3\x9c=Docs \xc3\x9c\n\tMUSIC=music\nstage=\"share\"\nshare=\"music\"\n"
                          "done=\"1\"\nerror=\"0\"\n");
    EXPECT_EQ(file_mode("/tmp/do_recover.chk") & 07777, 0644u);
    // The new folders, in collation order, each created with its event.
    std::vector<std::string> rsyncs;
    for (const auto& c : trace("commands"))
        if (c.rfind("rsync -a", 0) == 0)
            rsyncs.push_back(c);
    EXPECT_THAT(rsyncs, ElementsAre("rsync -a --timeout=60 --password-file=/etc/rsync_restore.pass "
                                    "root@127.0.0.1::NetBackup/nas1/Docs \xc3\x9c/ /volume1/Docs \xc3\x9c/",
                                    "rsync -a --timeout=60 --password-file=/etc/rsync_restore.pass "
                                    "root@127.0.0.1::NetBackup/nas1/music/ /volume1/music/"));
    EXPECT_TRUE(has_event(kManLog, 0x11800d01, "music"));
    EXPECT_TRUE(has_event(kNetLog, 0x12900014));
    EXPECT_THAT(mails(), ElementsAre("Recovery of nas1 from 127.0.0.1 done on nas1"));
    EXPECT_EQ(file_mode("/etc/rsync_restore.pass") & 07777, 0600u);
    expect_no_secret(kCrypted);
    EXPECT_THAT(read_file("/usr/kedo/etc/smb.conf"), AllOf(HasSubstr("[music]"), HasSubstr("path=/volume1/music")));
}

TEST_F(NetRecovery, OverwriteFillsExistingFoldersInTheirOwnDirectories)
{
    Daemon daemon(module(kCrypted));
    ASSERT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 1, 0, 0), 0);
    auto pics = tree(at("/volume1/pics"));
    EXPECT_EQ(pics.size(), 2u);
    EXPECT_EQ(pics["2026/p1.jpg"], tree(srv + "/Photos")["2026/p1.jpg"]);
    EXPECT_EQ(read_file("/volume1/pics/local-only.txt"), "mine\n");  // extra local files survive
    EXPECT_FALSE(exists("/volume1/Photos"));
    EXPECT_THAT(trace("commands"), Contains("rsync -a --timeout=60 --password-file=/etc/rsync_restore.pass "
                                            "root@127.0.0.1::NetBackup/nas1/Photos/ /volume1/pics/"));
}

// Each failure ends with error "1", done "1", the error mail and no
// success event.
TEST_F(NetRecovery, FailuresEndWithTheErrorMail)
{
    auto expect_failed = [&](const char* what, const char* folder = "nas1") {
        SCOPED_TRACE(what);
        EXPECT_THAT(progress(), AllOf(HasSubstr("done=\"1\"\n"), HasSubstr("error=\"1\"\n")));
        EXPECT_THAT(mails(), ElementsAre("Recovery of " + std::string(folder) + " from 127.0.0.1 failed on nas1"));
        EXPECT_FALSE(has_event(kNetLog, 0x12900014));
        clear_trace("syslog");
    };
    {
        Daemon daemon(module(kCrypted));
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", "wrong", "nas1", 0, 0, 0), -1);
        expect_failed("wrong password");
        EXPECT_FALSE(exists("/volume1/music"));
        // The settings file cannot be imported (its owners refuse it).
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 1, 0), -1);
        expect_failed("settings");
        EXPECT_TRUE(has_event(kNetLog, 0x11600021));
        EXPECT_FALSE(exists("/volume1/music"));
        for (const auto& e : fs::directory_iterator(at("/tmp")))
            EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("netbkpconf")));
        // A missing backup folder: the listing fails.
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas9", 0, 0, 0), -1);
        expect_failed("missing folder", "nas9");
        // No read-write volume.
        storage::set_mounts("/dev/md0 /volume1 ext3 ro 0 0\n");
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), -1);
        expect_failed("no volume");
        storage::add_mount("/dev/md1", "/volume2", "rw");
        make_dir("/volume2");
    }
    {
        Daemon daemon("[Other]\npath = " + root() + "/.server\n");
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), -1);
        expect_failed("missing module");
    }
    {
        // The daemon serving "music" dies during its transfer; the other
        // folder is still restored.
        Daemon daemon(module(kCrypted, true,
                             "pre-xfer exec = sh -c 'case \"$RSYNC_REQUEST\" in *music*) kill -9 $PPID;; esac'\n"));
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), -1);
        expect_failed("daemon killed");
        EXPECT_EQ(tree(srv + "/Docs \xc3\x9c"), tree(at("/volume2/Docs \xc3\x9c")));
        EXPECT_TRUE(has_event(kNetLog, 0x12900015, "music"));
    }
    // Hostile server names are refused before anything runs; a hostile
    // backup folder never reaches rsync unless it is one plain name.
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        clear_trace("commands");
        EXPECT_EQ(KEDONetBkpRecovery(h.value.c_str(), "x", "nas1", 0, 0, 0), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", "x", h.value.c_str(), 0, 0, 0), -1);
        const bool plain = h.value.find_first_of("/\"") == std::string::npos && h.value[0] != '-' &&
                           h.value != "." && h.value != ".." &&
                           std::none_of(h.value.begin(), h.value.end(), [](char c) {
                               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                           });
        if (!plain) {
            EXPECT_THAT(trace("commands"), IsEmpty());
        }
    }
}

// A server folder named like the directory of a local folder of another
// name is not restored into that directory when existing folders are to be
// left alone: the local files keep their contents.
TEST_F(NetRecovery, NewFolderNeverLandsInAnotherFoldersDirectory)
{
    put(srv + "/pics/local-only.txt", "from the server\n");
    Daemon daemon(module(kCrypted));
    EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), -1);
    EXPECT_EQ(read_file("/volume1/pics/local-only.txt"), "mine\n");
    EXPECT_TRUE(has_event(kNetLog, 0x11800d07, "pics"));
    EXPECT_EQ(tree(srv + "/music"), tree(at("/volume1/music")));  // the others still come
}

// Whatever the server sends as the settings file, the private directory
// it was fetched into goes.
TEST_F(NetRecovery, FetchedSettingsDirectoryIsRemovedWhateverCame)
{
    fs::remove(srv + "/configbackup.kvb");
    put(srv + "/configbackup.kvb/inner/x", "a directory, not a file");
    Daemon daemon(module(kCrypted));
    EXPECT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 1, 0), -1);
    EXPECT_TRUE(has_event(kNetLog, 0x11600021));
    for (const auto& e : fs::directory_iterator(at("/tmp")))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("netbkpconf")));
}

// A link planted at the old fixed names is neither followed nor changed.
TEST_F(NetRecovery, PlantedLinksAreLeftAlone)
{
    Daemon daemon(module(kCrypted));
    write_file("/etc/victim", "keep\n");
    for (const char* name : {"/tmp/netbkphost.list", "/tmp/configbackup.kvb"})
        fs::create_symlink(at("/etc/victim"), at(name));
    fs::create_symlink(at("/etc/victim"), at("/tmp/do_recover.chk"));
    ASSERT_EQ(KEDONetBkpRecovery("127.0.0.1", kCrypted, "nas1", 0, 0, 0), 0);
    EXPECT_EQ(read_file("/etc/victim"), "keep\n");
    EXPECT_TRUE(fs::is_symlink(at("/tmp/netbkphost.list")));
    EXPECT_TRUE(fs::is_symlink(at("/tmp/configbackup.kvb")));
    EXPECT_FALSE(fs::is_symlink(at("/tmp/do_recover.chk")));
}

}  // namespace
