// Network backup records and server: the record file's exact bytes after
// sets, deletions and renames, concurrent writers, the schedules that go
// with the records, the rsync daemon's files, the server switch and
// daemons, and the checks of a backup host.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolist.h"
#include "kedohostile.h"
#include "kedonetbkp.h"
#include "kedonetbkpint.h"
#include "kedosched.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kConf[] = "/etc/kedonetbkp.conf";
const char kCrontab[] = "/etc/crontab";
const std::string kRc = "/usr/kedo/etc/rc.d/";

KEDO_NET_BACKUP_CONF rec(const char* name, const char* server, const char* ip = "10.0.0.2", const char* pass = "pw",
                         const char* time = nullptr, int status = 0, int ssh = 0)
{
    KEDO_NET_BACKUP_CONF c{};
    c.szName = const_cast<char*>(name);
    c.szBkpServer = const_cast<char*>(server);
    c.szBkpIP = const_cast<char*>(ip);
    c.szPass = const_cast<char*>(pass);
    c.szLastBkpTime = const_cast<char*>(time);
    c.iBkpStatus = status;
    c.iSsh = ssh;
    return c;
}

// A record's section as the record functions write it.
std::string section(const std::string& name, const std::string& server, const std::string& ip,
                    const std::string& pass, const std::string& time, const std::string& status,
                    const std::string& ssh)
{
    return "[" + name + "]\n\tlast_bkp_time=\"" + time + "\"\n\tlast_bkp_status=\"" + status + "\"\n\tssh=\"" + ssh +
           "\"\n\tserver_pass=\"" + pass + "\"\n\tbkp_ip=\"" + ip + "\"\n\tbkp_server=\"" + server + "\"\n";
}

KEDOSCHEDULE daily(int hour)
{
    KEDOSCHEDULE s{};
    s.iWDays = 127;
    s.iHourStart = hour;
    s.iHourLast = hour;
    s.iMinStart = 30;
    std::strcpy(s.szCommand, "/bin/anything");
    return s;
}

std::string cron_line(int hour, const std::string& folder)
{
    return "30\t" + std::to_string(hour) + "\t*\t*\t*\troot\t/usr/kedo/bin/kedonetbkp -a \"" + folder + "\"";
}

struct Got {
    std::string name, server, ip, pass, time;
    int status = -7, ssh = -7;
};

int get(const char* name, Got* got, int option = NETBKP_OPT_SKIP_SCHEDULE, KEDOSCHEDULE* s = nullptr)
{
    int need = 0;
    if (KEDONetBackupGet(name, nullptr, 0, &need, option, s) != 0)
        return -1;
    std::vector<char> buf(static_cast<size_t>(need));
    auto* c = reinterpret_cast<KEDO_NET_BACKUP_CONF*>(buf.data());
    int r = KEDONetBackupGet(name, c, need, &need, option, s);
    if (r == 1)
        *got = {c->szName, c->szBkpServer, c->szBkpIP, c->szPass, c->szLastBkpTime, c->iBkpStatus, c->iSsh};
    return r;
}

// Every creating open of the call, with its mode.
std::map<std::string, mode_t>& creations()
{
    static std::map<std::string, mode_t> seen;
    return seen;
}
std::mutex g_creations;
void note_creation(const char* path, int, mode_t mode)
{
    std::lock_guard<std::mutex> hold(g_creations);
    creations()[path ? path : ""] = mode;
}

class NetBkp : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc.defaults/kedoinfo.conf", "netbkp=\"yes\"\nsupportssh=\"yes\"\n");
        write_file(kCrontab, "SHELL=/bin/sh\n");
        creations().clear();
        kedo::set_create_hook(note_creation);
    }
    void TearDown() override { kedo::set_create_hook(nullptr); }
};

}  // namespace

// ------------------------------------------------------------------ records

TEST_F(NetBkp, SetsGiveExactRecordsAndKeepTheFilePrivate)
{
    ::umask(022);
    const struct {
        const char* old;
        KEDO_NET_BACKUP_CONF c;
        const char* why;
    } steps[] = {
        {nullptr, rec("docs", "nas2", "10.0.0.2", "p1"), "a new record, the file created"},
        {nullptr, rec("music", "nas3", "", nullptr, nullptr, 0, 1), "a second one; null password stored empty"},
        {"docs", rec("docs", "nas2", "10.0.0.2", "p1", "2026/12/01 03:00", 44), "same server: time and status kept"},
        {"music", rec("music", "nas3", "", "", "2026/12/02 04:00", 1234, 1), "status cut to three characters"},
        {"music", rec("music", "nas4", "10.0.0.4", "", "2026/12/03", 9, 1), "new server: time and status reset"},
        {"docs", rec("docs", "nas2", "10.0.0.2", "p2"), "same server, no time given: reset"},
        {"gone", rec("photo", "nas2"), "old name without a record: a new one"},
        {nullptr, rec("photo", "nas5"), "no old name for an existing record: rewritten, not lost"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        ASSERT_EQ(KEDONetBackupSet(s.old, &s.c, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    }
    EXPECT_EQ(read_file(kConf), "\n" + section("docs", "nas2", "10.0.0.2", "p2", "", "0", "0") +
                                    section("music", "nas4", "10.0.0.4", "", "", "0", "1") +
                                    section("photo", "nas5", "10.0.0.2", "pw", "", "0", "0"));
    EXPECT_EQ(file_mode(kConf) & 0777, 0600u);
    ASSERT_TRUE(creations().count(kConf));
    EXPECT_EQ(creations()[kConf] & 0777, 0600u);
    // A rewrite keeps the mode; no schedule was touched.
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n");

    Got g;
    ASSERT_EQ(get("music", &g), 1);
    EXPECT_EQ(g.server, "nas4");
    EXPECT_EQ(g.ip, "10.0.0.4");
    EXPECT_EQ(g.ssh, 1);
}

TEST_F(NetBkp, GetAndEnumAnswerSizeQueriesAndDefaults)
{
    write_file(kConf, "[a]\n\tbkp_server=\"s\"\n[b]\n", 0600);
    int need = -1;
    EXPECT_EQ(KEDONetBackupEnum(nullptr, 0, &need), 0);
    EXPECT_EQ(need, static_cast<int>(sizeof(char*) + 2 * (sizeof(char*) + 2)));
    std::vector<char> small(static_cast<size_t>(need) - 1);
    EXPECT_EQ(KEDONetBackupEnum(reinterpret_cast<char**>(small.data()), need - 1, &need), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    std::vector<char> buf(static_cast<size_t>(need));
    auto** names = reinterpret_cast<char**>(buf.data());
    ASSERT_EQ(KEDONetBackupEnum(names, need, &need), 2);
    EXPECT_STREQ(names[0], "a");
    EXPECT_STREQ(names[1], "b");
    EXPECT_EQ(names[2], nullptr);

    Got g;
    ASSERT_EQ(get("b", &g), 1);
    EXPECT_EQ(g.server, "");
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.ssh, 0);
    EXPECT_EQ(get("c", &g), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1400);

    KEDOSCHEDULE s{};
    KEDO_NET_BACKUP_CONF c{};
    const struct {
        const char* name;
        void* buf;
        int size;
        bool need;
        int option;
        KEDOSCHEDULE* s;
    } bad[] = {
        {"", nullptr, 0, true, 3, nullptr},   {nullptr, nullptr, 0, true, 3, nullptr},
        {"a", nullptr, 0, false, 3, nullptr}, {"a", nullptr, 8, true, 3, nullptr},
        {"a", &c, 0, true, 3, nullptr},       {"a", nullptr, 0, true, 2, nullptr},
        {"a", nullptr, 0, true, 1, nullptr},  {"a", &c, -1, true, 1, &s},
    };
    for (const auto& b : bad) {
        int n = 0;
        EXPECT_EQ(KEDONetBackupGet(b.name, static_cast<KEDO_NET_BACKUP_CONF*>(b.buf), b.size, b.need ? &n : nullptr,
                                   b.option, b.s),
                  -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(KEDONetBackupEnum(nullptr, 4, &need), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    // No record file yet: no records, no failure.
    ::unlink(at(kConf).c_str());
    EXPECT_EQ(KEDONetBackupEnum(nullptr, 0, &need), 0);
    EXPECT_EQ(need, static_cast<int>(sizeof(char*)));
    EXPECT_EQ(get("a", &g), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1400);
}

TEST_F(NetBkp, SetParamParsesSevenFields)
{
    int size = 0;
    const char* text = "docs:nas2::pw:2026/12/01 03.00:7:1:extra";
    ASSERT_EQ(KEDONetBackupSetParam(text, nullptr, &size), 0);
    EXPECT_EQ(size, static_cast<int>(sizeof(KEDO_NET_BACKUP_CONF) + 5 + 5 + 3 + 17));
    std::vector<char> buf(static_cast<size_t>(size));
    auto* c = reinterpret_cast<KEDO_NET_BACKUP_CONF*>(buf.data());
    int small = size - 1;
    EXPECT_EQ(KEDONetBackupSetParam(text, c, &small), -1);
    ASSERT_EQ(KEDONetBackupSetParam(text, c, &size), 1);
    EXPECT_STREQ(c->szName, "docs");
    EXPECT_STREQ(c->szBkpServer, "nas2");
    EXPECT_EQ(c->szBkpIP, nullptr);
    EXPECT_STREQ(c->szPass, "pw");
    EXPECT_STREQ(c->szLastBkpTime, "2026/12/01 03.00");
    EXPECT_EQ(c->iBkpStatus, 7);
    EXPECT_EQ(c->iSsh, 1);
    for (const char* bad : {"a:b:c:d:e:f", ""}) {
        size = 0;
        EXPECT_EQ(KEDONetBackupSetParam(bad, nullptr, &size), -1) << bad;
    }
    size = 4;
    EXPECT_EQ(KEDONetBackupSetParam(text, nullptr, &size), -1);
    EXPECT_EQ(KEDONetBackupSetParam(nullptr, nullptr, &size), -1);
}

TEST_F(NetBkp, RefusedRecordsChangeNothing)
{
    KEDO_NET_BACKUP_CONF ok = rec("docs", "nas2");
    ASSERT_EQ(KEDONetBackupSet(nullptr, &ok, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    RootSnapshot before;
    const struct {
        KEDO_NET_BACKUP_CONF c;
        int option;
    } bad[] = {
        {rec("docs", "nas2"), 1},
        {rec("docs", "nas2"), 4},
        {rec("docs", nullptr), 3},
        {rec(nullptr, "nas2"), 3},
        {rec("docs", "nas\"2"), 3},
        {rec("docs", "nas2", "1\n[x]"), 3},
        {rec("docs", "nas2", "", "p\r"), 3},
        {rec("docs", "nas2", "", "", "t\"ime"), 3},
        {rec("a\"b", "nas2"), 3},
        {rec("a$(reboot)", "nas2"), 2},
        {rec("a`id`", "nas2"), 2},
        {rec("a\\b", "nas2"), 2},
        // Server and address reach rsync's argument vector: host names
        // and addresses only, as where they are used.
        {rec("docs", "-rf"), 3},
        {rec("docs", "-oProxyCommand=evil"), 3},
        {rec("docs", "root@evil::x"), 3},
        {rec("docs", "$(reboot)"), 3},
        {rec("docs", "nas 2"), 3},
        {rec("docs", ""), 3},
        {rec("docs", "*"), 3},
        {rec("docs", "*-rf"), 3},
        {rec("docs", "nas2", "-rf"), 3},
        {rec("docs", "nas2", "-oProxyCommand=evil"), 3},
        {rec("docs", "nas2", "root@evil::x"), 3},
        {rec("docs", "nas2", "$(reboot)"), 3},
        {rec("docs", "nas2", "10.0.0.2 -e"), 3},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(KEDONetBackupSet(nullptr, &b.c, b.option, nullptr), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(KEDONetBackupSet(nullptr, nullptr, 3, nullptr), -1);
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    EXPECT_EQ(before.new_trace("commands"), std::vector<std::string>{});
}

// Every hostile server and address is either a host name that goes into
// the record as it is, or refused with nothing written; the server's
// leading '*' (skipped by the host check) and a missing address stay
// allowed.
TEST_F(NetBkp, HostileServersAndAddressesAreCheckedWhenStored)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        for (int field = 0; field < 2; ++field) {
            KEDO_NET_BACKUP_CONF c = field == 0 ? rec("docs", h.value.c_str()) : rec("docs", "nas2", h.value.c_str());
            RootSnapshot before;
            int r = KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SKIP_SCHEDULE, nullptr);
            if (!kedo::netbkp::host_ok(h.value.c_str())) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(KLIBErrGet(), 0xd00);
                EXPECT_TRUE(before.changed_files().empty());
                continue;
            }
            EXPECT_EQ(r, 1);
            EXPECT_NE(h.value[0], '-');
            const auto added = before.added_lines(kConf);
            const std::string line = (field == 0 ? "\tbkp_server=\"" : "\tbkp_ip=\"") + h.value + "\"";
            EXPECT_NE(std::find(added.begin(), added.end(), line), added.end()) << line;
        }
    }
    KEDO_NET_BACKUP_CONF star = rec("docs", "*nas2", "");
    ASSERT_EQ(KEDONetBackupSet(nullptr, &star, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    KEDO_NET_BACKUP_CONF none = rec("docs", "nas2", nullptr);
    ASSERT_EQ(KEDONetBackupSet("docs", &none, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
}

TEST_F(NetBkp, HostileFolderNamesNeverReachTheCrontabUnsafely)
{
    KEDOSCHEDULE s = daily(3);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(kCrontab, "SHELL=/bin/sh\n");
        KEDO_NET_BACKUP_CONF c = rec(h.value.c_str(), "nas2");
        int r = KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SET_SCHEDULE, &s);
        if (r < 0) {
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n");
            continue;
        }
        EXPECT_FALSE(h.breaks(kHostileShell | kHostileLine | kHostileQuote | kHostileControl));
        EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n" + cron_line(3, h.value) + "\n");
        char* one[] = {const_cast<char*>(h.value.c_str())};
        EXPECT_EQ(KEDONetBackupDelete(one, 1), 1);
        EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n");
    }
}

TEST_F(NetBkp, SchedulesFollowTheirRecords)
{
    KEDOSCHEDULE s = daily(3);
    KEDO_NET_BACKUP_CONF c = rec("docs", "nas2");
    ASSERT_EQ(KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SET_SCHEDULE, &s), 1);
    // The line carries the record's own command, whatever the caller left.
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n" + cron_line(3, "docs") + "\n");
    Got g;
    KEDOSCHEDULE back{};
    ASSERT_EQ(get("docs", &g, NETBKP_OPT_GET_SCHEDULE, &back), 1);
    EXPECT_EQ(back.iHourStart, 3);
    EXPECT_STREQ(back.szCommand, "/usr/kedo/bin/kedonetbkp -a \"docs\"");
    // Option 2 without a schedule removes the line.
    ASSERT_EQ(KEDONetBackupSet("docs", &c, NETBKP_OPT_SET_SCHEDULE, nullptr), 1);
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n");
}

TEST_F(NetBkp, DeleteDropsSectionsAndSchedulesInOneRewrite)
{
    const std::string a = section("Music", "s", "", "", "", "0", "0");
    const std::string b = section("docs", "s", "", "", "", "0", "0");
    write_file(kConf, "# records\n" + a + b + "[ MUSIC ]\n\tbkp_server=\"t\"\n", 0600);
    write_file(kCrontab, "SHELL=/bin/sh\n" + cron_line(1, "Music") + "\n" + cron_line(2, "docs") + "\n");
    char* names[] = {const_cast<char*>("Music"), const_cast<char*>("music"), const_cast<char*>("none")};
    EXPECT_EQ(KEDONetBackupDelete(names, 3), 2);
    EXPECT_EQ(read_file(kConf), "# records\n" + b);
    EXPECT_EQ(file_mode(kConf) & 0777, 0600u);
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n" + cron_line(2, "docs") + "\n");
    EXPECT_FALSE(exists("/etc/kedonetbkp.conf.tmp"));
    bool duplicate = false;
    for (const auto& l : trace("syslog"))
        duplicate |= l.find("duplicate name [music]") != std::string::npos;
    EXPECT_TRUE(duplicate);

    // Nothing to drop: the file stays as it was; no file: 0.
    EXPECT_EQ(KEDONetBackupDeleteOne("none"), 0);
    EXPECT_EQ(read_file(kConf), "# records\n" + b);
    ::unlink(at(kConf).c_str());
    EXPECT_EQ(KEDONetBackupDeleteOne("docs"), 0);
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n");

    EXPECT_EQ(KEDONetBackupDelete(nullptr, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDONetBackupDelete(names, -1), -1);
    EXPECT_EQ(KEDONetBackupDeleteOne(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(NetBkp, DeleteByAnotherCaseTakesTheRecordsScheduleToo)
{
    kedo::set_fake_sleep(true);
    write_file(kConf, section("Music", "s", "", "", "", "0", "0") + section("docs", "s", "", "", "", "0", "0"), 0600);
    write_file(kCrontab, "SHELL=/bin/sh\n" + cron_line(1, "Music") + "\n" + cron_line(2, "docs") + "\n");
    write_file("/tmp/netbkp_create.queue.tmp", "Music\n");
    unsigned long long before = kedo::fake_sleep_total_us();
    EXPECT_EQ(KEDONetBackupDeleteOne("MUSIC"), 1);
    EXPECT_EQ(read_file(kConf), section("docs", "s", "", "", "", "0", "0"));
    // No schedule is left behind for the record that went, and its running
    // backup was cancelled first.
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n" + cron_line(2, "docs") + "\n");
    EXPECT_EQ(kedo::fake_sleep_total_us() - before, 2000000u);
}

TEST_F(NetBkp, DeleteOfTheRunningBackupCancelsItFirst)
{
    kedo::set_fake_sleep(true);
    write_file(kConf, section("docs", "s", "", "", "", "0", "0"), 0600);
    write_file("/tmp/netbkp_create.queue.tmp", "docs\nmusic\n");
    unsigned long long before = kedo::fake_sleep_total_us();
    EXPECT_EQ(KEDONetBackupDeleteOne("docs"), 1);
    EXPECT_EQ(kedo::fake_sleep_total_us() - before, 2000000u);
    EXPECT_EQ(read_file(kConf), "");
    // A folder that only waits is not cancelled.
    before = kedo::fake_sleep_total_us();
    EXPECT_EQ(KEDONetBackupDeleteOne("music"), 0);
    EXPECT_EQ(kedo::fake_sleep_total_us(), before);
}

TEST_F(NetBkp, ModifyConfLeavesTheCopyForItsCaller)
{
    write_file(kConf, "[a]\n\tk=\"1\"\n[b]\n\tk=\"2\"\n", 0600);
    PKLIBSZHASH h = PshKLIBSzHashAlloc(256);
    KLIBSzHashSetValue(&h, "A", "a");
    EXPECT_EQ(NetBackupIModifyConf(h), 1);
    KLIBSzHashFree(h);
    EXPECT_EQ(read_file("/etc/kedonetbkp.conf.tmp"), "[b]\n\tk=\"2\"\n");
    EXPECT_EQ(file_mode("/etc/kedonetbkp.conf.tmp") & 0777, 0600u);
    EXPECT_EQ(read_file(kConf), "[a]\n\tk=\"1\"\n[b]\n\tk=\"2\"\n");
    EXPECT_EQ(NetBackupIModifyConf(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(NetBkp, RenameCarriesRecordAndScheduleOver)
{
    write_file("/etc/kedolog.conf", "netbkplogfile=\"/var/log/kedonetbkp.log\"\nnetbkplogfilesize_MAX=\"65536\"\n");
    make_dir("/var/log");
    KEDOSCHEDULE s = daily(4);
    KEDO_NET_BACKUP_CONF c = rec("docs", "nas2", "10.0.0.2", "pw", "2026/12/01", 3, 1);
    ASSERT_EQ(KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SET_SCHEDULE, &s), 1);
    KEDO_NET_BACKUP_CONF other = rec("music", "nas3");
    ASSERT_EQ(KEDONetBackupSet(nullptr, &other, NETBKP_OPT_SKIP_SCHEDULE, nullptr), 1);
    const std::string music = section("music", "nas3", "10.0.0.2", "pw", "", "0", "0");

    ASSERT_EQ(KEDONetBkpRename("docs", "Papers"), 0);
    EXPECT_EQ(read_file(kConf), "\n" + music + section("Papers", "nas2", "10.0.0.2", "pw", "", "0", "1"));
    EXPECT_EQ(read_file(kCrontab), "SHELL=/bin/sh\n" + cron_line(4, "Papers") + "\n");
    std::string log = read_file("/var/log/kedonetbkp.log");
    EXPECT_NE(log.find(std::string("\x12\x90\x00\x12", 4)), std::string::npos);
    EXPECT_NE(log.find("Papers"), std::string::npos);

    // A case-only rename keeps the record; no record, no feature or the
    // same name: 0 and nothing changed.
    ASSERT_EQ(KEDONetBkpRename("Papers", "papers"), 0);
    Got g;
    ASSERT_EQ(get("papers", &g), 1);
    EXPECT_EQ(g.server, "nas2");
    RootSnapshot before;
    EXPECT_EQ(KEDONetBkpRename("nothing", "else"), 0);
    EXPECT_EQ(KEDONetBkpRename("music", "music"), 0);
    write_file("/etc.defaults/kedoinfo.conf", "netbkp=\"no\"\n");
    RootSnapshot off;
    EXPECT_EQ(KEDONetBkpRename("music", "songs"), 0);
    EXPECT_EQ(off.changed_files(), std::vector<std::string>{});
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{"/etc.defaults/kedoinfo.conf"});
    EXPECT_EQ(KEDONetBkpRename(nullptr, "x"), -1);
}

TEST_F(NetBkp, FailedRenameLeavesRecordAndScheduleTogether)
{
    kedo::set_fake_sleep(true);
    for (unsigned long k = 1;; ++k) {
        SCOPED_TRACE("fault " + std::to_string(k));
        write_file(kConf, section("docs", "nas2", "10.0.0.2", "pw", "", "0", "0"), 0600);
        write_file(kCrontab, "SHELL=/bin/sh\n" + cron_line(4, "docs") + "\n");
        kedo::fault_arm(k);
        int rc = KEDONetBkpRename("docs", "Papers");
        bool done = kedo::fault_count() < k;
        kedo::fault_arm(0);
        // Whatever failed, the record stays with its schedule: moved on
        // success (or left alone when the feature could not be read), kept
        // under the old name on failure.
        Got g;
        const char* holder = rc == 0 && get("Papers", &g) == 1 ? "Papers" : "docs";
        EXPECT_EQ(get(holder, &g), 1);
        EXPECT_EQ(g.server, "nas2");
        EXPECT_NE(read_file(kCrontab).find(cron_line(4, holder)), std::string::npos) << read_file(kCrontab);
        if (done)
            break;
    }
}

int g_creations_left = 0;
void die_at_creation(const char*, int, mode_t)
{
    if (--g_creations_left == 0)
        _exit(99);
}

TEST_F(NetBkp, RenameKilledAtAnyFileCreationKeepsTheJob)
{
    kedo::set_fake_sleep(true);
    for (int k = 1;; ++k) {
        SCOPED_TRACE("killed at creating open " + std::to_string(k));
        ASSERT_LT(k, 100);
        write_file(kConf, section("docs", "nas2", "10.0.0.2", "pw", "", "0", "0"), 0600);
        write_file(kCrontab, "SHELL=/bin/sh\n" + cron_line(4, "docs") + "\n");
        pid_t child = start_process([k] {
            kedo::reload_root();
            kedo::set_fake_sleep(true);
            g_creations_left = k;
            kedo::set_create_hook(die_at_creation);
            return KEDONetBkpRename("docs", "Papers") == 0 ? 0 : 1;
        });
        const int rc = wait_process(child);
        // Killed or not, the job is there under one of its names.
        Got g;
        const bool moved = get("Papers", &g) == 1;
        EXPECT_TRUE(moved || get("docs", &g) == 1) << read_file(kConf);
        EXPECT_EQ(g.server, "nas2");
        if (rc != 99) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(moved);
            EXPECT_EQ(read_file(kConf), section("Papers", "nas2", "10.0.0.2", "pw", "", "0", "0"));
            break;
        }
    }
}

TEST_F(NetBkp, TwoProcessesChangingRecordsAtOnceLoseNone)
{
    write_file(kConf, "", 0600);
    constexpr int kEach = 15;
    auto writer = [](const char* prefix) {
        return [prefix]() {
            kedo::reload_root();
            for (int i = 0; i < kEach; ++i) {
                std::string name = prefix + std::to_string(i);
                KEDO_NET_BACKUP_CONF c = rec(name.c_str(), "nas2");
                if (KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SKIP_SCHEDULE, nullptr) != 1)
                    return 1;
                if (i % 3 == 2) {
                    std::string gone = prefix + std::to_string(i - 1);
                    if (KEDONetBackupDeleteOne(gone.c_str()) != 1)
                        return 2;
                }
            }
            return 0;
        };
    };
    pid_t a = start_process(writer("a"));
    pid_t b = start_process(writer("b"));
    EXPECT_EQ(wait_process(a), 0);
    EXPECT_EQ(wait_process(b), 0);
    int need = 0;
    ASSERT_EQ(KEDONetBackupEnum(nullptr, 0, &need), 0);
    std::vector<char> buf(static_cast<size_t>(need));
    auto** names = reinterpret_cast<char**>(buf.data());
    ASSERT_EQ(KEDONetBackupEnum(names, need, &need), 2 * (kEach - kEach / 3));
    std::set<std::string> got(names, names + 2 * (kEach - kEach / 3));
    for (const char* p : {"a", "b"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(got.count(p + std::to_string(i)), i % 3 == 1 ? 0u : 1u) << p << i;
}

TEST_F(NetBkp, EnumByKeyReadsOneKeyOfEverySection)
{
    write_file("/etc/f.conf", "bkp_ip=\"early\"\n[a]\n\tbkp_ip=\"1.2.3.4\"\n\tbkp_ip=\"later\"\n[ b ]\n\tx_bkp_ip=\"no\"\n"
                              "\tbkp_ip = \"5.6.7.8\"\n[c]\n\tip=\"no\"\n");
    PKLIBSZHASH h = PshKLIBSzHashAlloc(256);
    ASSERT_EQ(KEDONetBackupEnumByKey("/etc/f.conf", "bkp_ip", &h), 2);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "a"), "1.2.3.4");
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "b"), "5.6.7.8");
    EXPECT_EQ(SzKLIBSzHashGetValue(h, "c"), nullptr);
    EXPECT_EQ(KEDONetBackupEnumByKey("/etc/none.conf", "bkp_ip", &h), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    EXPECT_EQ(KEDONetBackupEnumByKey(nullptr, "bkp_ip", &h), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzHashFree(h);
}

// ------------------------------------------------------------------- server

TEST_F(NetBkp, ServerPasswordWritesTheDaemonsFilesPrivately)
{
    kedo::set_fake_sleep(true);
    const std::string module = "uid = root\n[NetBackup]\n\tpath = /volume1/NetBackup\n";
    write_file("/etc/rsyncd.conf", module);
    install_program(kRc + "S84rsyncd.sh", "exit 0\n");
    ASSERT_EQ(KEDONetBackupSetServerPasswd("s3cret pass"), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), module + "auth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    char crypted[64];
    ASSERT_EQ(KEDONetBkpCryptPass("s3cret pass", crypted, sizeof crypted), 0);
    EXPECT_EQ(std::strlen(crypted), 13u);
    EXPECT_EQ(std::string(crypted, 2), "ti");
    EXPECT_EQ(read_file("/etc/rsyncd.secrets"), std::string("root:") + crypted);
    EXPECT_EQ(file_mode("/etc/rsyncd.secrets") & 0777, 0600u);
    ASSERT_TRUE(creations().count("/etc/rsyncd.secrets"));
    EXPECT_EQ(creations()["/etc/rsyncd.secrets"] & 0777, 0600u);
    char got[64];
    ASSERT_EQ(KEDONetBkpGetServerPasswd(got, sizeof got), 0);
    EXPECT_STREQ(got, crypted);

    // Again: no second pair of lines; then the empty password removes them
    // and still stores root's line.
    write_file("/etc/rsyncd.secrets", "root:old\nother:x\n", 0644);
    ASSERT_EQ(KEDONetBackupSetServerPasswd("s3cret pass"), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), module + "auth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    EXPECT_EQ(read_file("/etc/rsyncd.secrets"), std::string("root:") + crypted + "\nother:x\n");
    EXPECT_EQ(file_mode("/etc/rsyncd.secrets") & 0777, 0600u);
    ASSERT_EQ(KEDONetBackupSetServerPasswd(""), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), module);
    ASSERT_EQ(KEDONetBkpCryptPass("", crypted, sizeof crypted), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.secrets"), std::string("root:") + crypted + "\nother:x\n");

    // Every creating open of the call was private; no password in commands.
    for (const auto& [path, mode] : creations()) {
        if (path.find("rsyncd.secrets") != std::string::npos) {
            EXPECT_EQ(mode & 0777, 0600u) << path;
        }
    }
    for (const auto& line : trace("commands"))
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{
                                     "/usr/kedo/etc/rc.d/S84rsyncd.sh stop", "/usr/kedo/etc/rc.d/S84rsyncd.sh start",
                                     "/usr/kedo/etc/rc.d/S84rsyncd.sh stop", "/usr/kedo/etc/rc.d/S84rsyncd.sh start",
                                     "/usr/kedo/etc/rc.d/S84rsyncd.sh stop", "/usr/kedo/etc/rc.d/S84rsyncd.sh start"}));
    EXPECT_EQ(KEDONetBackupSetServerPasswd(nullptr), -1);
}

// root's lines go into the module NetBackup and only there, wherever it
// stands among the modules; every other line stays byte for byte.
TEST(NetBkpModule, AuthenticationLinesGoIntoTheModuleOnly)
{
    const std::string auth = "auth users = root\n", secrets = "secrets file = /etc/rsyncd.secrets\n";
    const std::string other = "[Other]\n\tpath = /volume1/o\n\tauth users = guest\n# theirs\n\n";
    const struct Case {
        const char* what;
        std::string in;
        std::string on;   // with a password
        std::string off;  // without
        int modules;
    } cases[] = {
        {"the last module", "uid = root\n[NetBackup]\n\tpath = /v\n", "uid = root\n[NetBackup]\n\tpath = /v\n" + auth + secrets,
         "uid = root\n[NetBackup]\n\tpath = /v\n", 1},
        {"a module after it", "[NetBackup]\n\tpath = /v\n\n# next\n" + other,
         "[NetBackup]\n\tpath = /v\n" + auth + secrets + "\n# next\n" + other, "[NetBackup]\n\tpath = /v\n\n# next\n" + other,
         1},
        {"modules before and after", other + "[NetBackup]\npath = /v\n" + other,
         other + "[NetBackup]\npath = /v\n" + auth + secrets + other, other + "[NetBackup]\npath = /v\n" + other, 1},
        {"lines there already, in any spelling, replaced where they stand",
         "[NetBackup]\n  AuthUsers=admin\n\tpath = /v\n\tSECRETS FILE = /x\n\tauth users = b\n" + other,
         "[NetBackup]\n" + auth + "\tpath = /v\n" + secrets + other, "[NetBackup]\n\tpath = /v\n" + other, 1},
        {"a continued line goes whole",
         "[NetBackup]\nauth users = root, \\\n   admin\npath = /v\n", "[NetBackup]\n" + auth + "path = /v\n" + secrets,
         "[NetBackup]\npath = /v\n", 1},
        {"module names compare as the daemon compares them", "[ NetBackup ]\npath = /v\n[NetBackupX]\npath = /w\n",
         "[ NetBackup ]\npath = /v\n" + auth + secrets + "[NetBackupX]\npath = /w\n",
         "[ NetBackup ]\npath = /v\n[NetBackupX]\npath = /w\n", 1},
        // The daemon keeps case and inner blanks of a module name: a
        // client asking for NetBackup never reaches these, so their lines
        // are theirs, whichever comes first.
        {"modules whose names differ in case or blanks are others",
         "[netbackup]\nauth users = guest\nsecrets file = /etc/g.secrets\n[Net Backup]\nauth users = b\n"
         "[NetBackup]\npath = /v\nauth users = admin\n",
         "[netbackup]\nauth users = guest\nsecrets file = /etc/g.secrets\n[Net Backup]\nauth users = b\n"
         "[NetBackup]\npath = /v\n" + auth + secrets,
         "[netbackup]\nauth users = guest\nsecrets file = /etc/g.secrets\n[Net Backup]\nauth users = b\n"
         "[NetBackup]\npath = /v\n", 1},
        {"no module of that exact name", "[netbackup]\npath = /v\n", "[netbackup]\npath = /v\n",
         "[netbackup]\npath = /v\n", 0},
        {"a second section of the module loses its copies",
         "[NetBackup]\npath = /v\n" + other + "[NetBackup]\nauth users = x\nread only = no\n",
         "[NetBackup]\npath = /v\n" + auth + secrets + other + "[NetBackup]\nread only = no\n",
         "[NetBackup]\npath = /v\n" + other + "[NetBackup]\nread only = no\n", 2},
        {"an empty module without a last newline", "[NetBackup]", "[NetBackup]\n" + auth + secrets, "[NetBackup]", 1},
        {"a last line that goes on is ended first", "[NetBackup]\npath = /v \\\n",
         "[NetBackup]\npath = /v \\\n\n" + auth + secrets, "[NetBackup]\npath = /v \\\n", 1},
        {"the same without a newline", "[NetBackup]\npath = /v \\", "[NetBackup]\npath = /v \\\n\n" + auth + secrets,
         "[NetBackup]\npath = /v \\", 1},
        {"lines ending in CR LF", "[NetBackup]\r\npath = /v\r\n[Other]\r\n",
         "[NetBackup]\r\npath = /v\r\nauth users = root\r\nsecrets file = /etc/rsyncd.secrets\r\n[Other]\r\n",
         "[NetBackup]\r\npath = /v\r\n[Other]\r\n", 1},
        {"global lines and other modules are not the module's", "auth users = g\n" + other, "auth users = g\n" + other,
         "auth users = g\n" + other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(kedo::netbkp::module_auth(c.in, true, &out), c.modules);
        EXPECT_EQ(out, c.on);
        std::string again;
        kedo::netbkp::module_auth(out, true, &again);
        EXPECT_EQ(again, out);
        EXPECT_EQ(kedo::netbkp::module_auth(c.in, false, &out), c.modules);
        EXPECT_EQ(out, c.off);
    }
}

// Without the module a password would guard nothing (or, appended, another
// module): refused, the file unchanged, the daemon left stopped.
TEST_F(NetBkp, ServerPasswordWithoutTheModuleIsRefused)
{
    kedo::set_fake_sleep(true);
    install_program(kRc + "S84rsyncd.sh", "exit 0\n");
    const std::string conf = "uid = root\n[Other]\n\tpath = /volume1/o\n";
    write_file("/etc/rsyncd.conf", conf);
    EXPECT_EQ(KEDONetBackupSetServerPasswd("pw"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), conf);
    EXPECT_FALSE(exists("/etc/rsyncd.secrets"));
    EXPECT_EQ(trace("commands"), std::vector<std::string>{kRc + "S84rsyncd.sh stop"});
    // The empty password has nothing to take out: root's line is stored.
    EXPECT_EQ(KEDONetBackupSetServerPasswd(""), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), conf);
    EXPECT_TRUE(exists("/etc/rsyncd.secrets"));
}

TEST_F(NetBkp, ServerFilesAreChangedUnderTheRecordsLock)
{
    kedo::set_fake_sleep(true);
    const std::string module = "uid = root\n[NetBackup]\n\tpath = /volume1/NetBackup\n";
    write_file("/etc/rsyncd.conf", module);
    install_program(kRc + "S84rsyncd.sh", "exit 0\n");
    pid_t holder = start_process([] {
        kedo::reload_root();
        if (ErrKLIBFileLock(KLIB_LOCK_TAPEBKP | 6, 5) != 0)
            return 1;
        write_file("/held", "");
        for (int i = 0; i < 3000 && !exists("/release"); ++i)
            usleep(10000);
        return 0;
    });
    for (int i = 0; i < 3000 && !exists("/held"); ++i)
        usleep(10000);
    ASSERT_TRUE(exists("/held"));
    // Another writer holds the lock: nothing is read or written.
    EXPECT_EQ(KEDONetBackupSetServerPasswd("pw"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), module);
    EXPECT_FALSE(exists("/etc/rsyncd.secrets"));
    write_file("/release", "");
    EXPECT_EQ(wait_process(holder), 0);
    EXPECT_EQ(KEDONetBackupSetServerPasswd("pw"), 0);
    EXPECT_EQ(read_file("/etc/rsyncd.conf"), module + "auth users = root\nsecrets file = /etc/rsyncd.secrets\n");
    EXPECT_TRUE(exists("/etc/rsyncd.secrets"));
}

TEST_F(NetBkp, SettingsFilesThatAreLinksAreReplacedNotWrittenThrough)
{
    namespace fs = std::filesystem;
    kedo::set_fake_sleep(true);
    install_program(kRc + "S84rsyncd.sh", "exit 0\n");
    const std::string module = "uid = root\n[NetBackup]\n\tpath = /volume1/NetBackup\n";
    write_file("/etc/rsyncd.conf", module);
    const std::string music = section("music", "nas3", "10.0.0.2", "pw", "", "0", "0");
    KEDO_NET_BACKUP_CONF docs = rec("docs", "nas2");
    auto set_docs = [&] { return KEDONetBackupSet(nullptr, &docs, NETBKP_OPT_SKIP_SCHEDULE, nullptr) == 1; };
    auto set_pass = [] { return KEDONetBackupSetServerPasswd("pw") == 0; };
    char crypted[64];
    ASSERT_EQ(KEDONetBkpCryptPass("pw", crypted, sizeof crypted), 0);
    struct Case {
        const char* file;
        const char* target;  // under the root; "" content: it does not exist
        std::string content;
        std::function<bool()> write;
        std::string after;
        unsigned mode;
    };
    const Case cases[] = {
        {kConf, "/outside/records", music, set_docs, music + section("docs", "nas2", "10.0.0.2", "pw", "", "0", "0"),
         0600},
        {kConf, "/outside/nowhere/records", "", set_docs,
         "\n" + section("docs", "nas2", "10.0.0.2", "pw", "", "0", "0"), 0600},
        {"/etc/rsyncd.conf", "/outside/rsyncd.conf", module, set_pass,
         module + "auth users = root\nsecrets file = /etc/rsyncd.secrets\n", 0644},
        {"/etc/rsyncd.secrets", "/outside/secrets", "root:old\nother:x\n", set_pass,
         std::string("root:") + crypted + "\nother:x\n", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" -> ") + c.target);
        fs::remove(at(c.file));
        if (!c.content.empty())
            write_file(c.target, c.content, 0644);
        ASSERT_EQ(::symlink(at(c.target).c_str(), at(c.file).c_str()), 0);
        ASSERT_TRUE(c.write());
        // The link's target is as it was; the file is a file of its own.
        EXPECT_EQ(exists(c.target), !c.content.empty());
        EXPECT_EQ(read_file(c.target), c.content);
        EXPECT_FALSE(fs::is_symlink(at(c.file)));
        EXPECT_EQ(read_file(c.file), c.after);
        EXPECT_EQ(file_mode(c.file) & 0777, c.mode);
    }
}

TEST_F(NetBkp, SettingsFileLinkedToADeviceIsRefusedNotCopied)
{
    namespace fs = std::filesystem;
    install_program(kRc + "S84rsyncd.sh", "exit 0\n");
    KEDO_NET_BACKUP_CONF docs = rec("docs", "nas2");
    for (const char* file : {kConf, "/etc/rsyncd.conf", "/etc/rsyncd.secrets"}) {
        SCOPED_TRACE(file);
        fs::remove(at(file));
        ASSERT_EQ(::symlink("/dev/urandom", at(file).c_str()), 0);
        // In a process of its own, bounded in time and in the bytes it may
        // write: a device without end is never copied.
        pid_t child = start_process([&] {
            kedo::reload_root();
            kedo::set_fake_sleep(true);
            ::alarm(10);
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = {1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &small);
            int rc = file == kConf ? KEDONetBackupSet(nullptr, &docs, NETBKP_OPT_SKIP_SCHEDULE, nullptr)
                                   : KEDONetBackupSetServerPasswd("pw");
            return rc == -1 && KLIBErrGet() == 0xd00 ? 0 : 1;
        });
        EXPECT_EQ(wait_process(child), 0);
        EXPECT_TRUE(fs::is_symlink(at(file)));
        EXPECT_FALSE(exists(std::string(file) + ".tmp"));
        fs::remove(at(file));
    }
}

TEST_F(NetBkp, CryptAndStoredPasswordEdges)
{
    char buf[8] = "xxxxxxx";
    ASSERT_EQ(KEDONetBkpCryptPass("secret", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "tiBi1Yz");
    char full[14];
    ASSERT_EQ(KEDONetBkpCryptPass("secret", full, sizeof full), 0);
    EXPECT_STREQ(full, "tiBi1YzM.aGb6");
    EXPECT_EQ(KEDONetBkpCryptPass(nullptr, full, 14), -1);
    EXPECT_EQ(KEDONetBkpCryptPass("x", full, -1), -1);
    EXPECT_EQ(KEDONetBkpGetServerPasswd(full, sizeof full), -1);
    write_file("/etc/rsyncd.secrets", "other:x\n", 0600);
    EXPECT_EQ(KEDONetBkpGetServerPasswd(full, sizeof full), -1);
    EXPECT_EQ(KEDONetBkpGetServerPasswd(nullptr, 4), -1);
}

TEST_F(NetBkp, ServiceAndSwitchRunTheDaemons)
{
    for (const char* s : {"S84rsyncd.sh", "S85kedonetbkpd.sh", "S95sshd.sh"})
        install_program(kRc + s, "exit 0\n");
    const std::string rsyncd = kRc + "S84rsyncd.sh", backupd = kRc + "S85kedonetbkpd.sh", sshd = kRc + "S95sshd.sh";
    const struct {
        const char* defaults;
        int action, result;
        std::vector<std::string> runs;
    } cases[] = {
        {"supportssh=\"yes\"\n", 2, 0, {rsyncd + " start", backupd + " start", sshd + " start"}},
        {"supportssh=\"YES\"\n", 1, 0, {rsyncd + " stop", backupd + " stop"}},
        {"", 1, -1, {rsyncd + " stop", backupd + " stop"}},
        {"supportssh=\"yes\"\n", 3, -1, {}},
    };
    for (const auto& c : cases) {
        write_file("/etc.defaults/kedoinfo.conf", c.defaults);
        clear_trace("commands");
        EXPECT_EQ(KEDONetBkpService(c.action), c.result) << c.defaults << c.action;
        EXPECT_EQ(trace("commands"), c.runs) << c.defaults << c.action;
    }
    // A script that cannot be run fails the call; the others still run.
    write_file("/etc.defaults/kedoinfo.conf", "supportssh=\"no\"\n");
    install_program(kRc + "S85kedonetbkpd.sh", "exit 127\n");
    EXPECT_EQ(KEDONetBkpService(2), -1);
    install_program(kRc + "S85kedonetbkpd.sh", "exit 0\n");

    write_file("/etc/kedoinfo.conf", "runnetbkp=\"no\"\n");
    EXPECT_EQ(KEDONetBkpIsEnabled(), 0);
    clear_trace("commands");
    ASSERT_EQ(KEDONetBkpServiceEnable(1), 0);
    EXPECT_EQ(KEDONetBkpIsEnabled(), 1);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{rsyncd + " start", backupd + " start"}));
    clear_trace("commands");
    EXPECT_EQ(KEDONetBkpServiceEnable(1), 0);
    EXPECT_TRUE(trace("commands").empty());
    write_file("/etc/kedoinfo.conf", "runnetbkp=\"Yes\"\n");
    EXPECT_EQ(KEDONetBkpIsEnabled(), 1);
    ASSERT_EQ(KEDONetBkpServiceEnable(0), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "runnetbkp=\"no\"\n");
    EXPECT_EQ(KEDONetBkpServiceEnable(2), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    // A kedoinfo lock held elsewhere: the switch fails instead of guessing.
    pid_t holder = start_process([] {
        kedo::reload_root();
        if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) != 0)
            return 1;
        ::sleep(5);
        return 0;
    });
    bool taken = false;
    for (int i = 0; i < 200 && !taken; ++i) {
        taken = !locks_free({KLIB_LOCK_KEDOINFO | 5});
        if (!taken)
            ::usleep(10000);
    }
    ASSERT_TRUE(taken);
    kedo::set_fake_sleep(true);
    EXPECT_EQ(KEDONetBkpIsEnabled(), 0);
    EXPECT_EQ(KEDONetBkpServiceEnable(1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    ::kill(holder, SIGKILL);
    wait_process(holder);
}

// -------------------------------------------------------------------- hosts

TEST_F(NetBkp, LookupRunsTheRightToolOnCheckedHostsOnly)
{
    install_program("/usr/bin/nslookup", "[ \"$1\" = nas.example.com ] && exit 0\nexit 1\n");
    install_program("/usr/kedo/bin/nmblookup",
                    "echo 'querying NAS2 on 10.0.0.255'\necho \"10.0.0.7 $1#00\"\necho '10.0.0.8 OTHER#00'\n");
    char ip[16] = "";
    EXPECT_EQ(KEDONetBkpLookupIP("nas.example.com", ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(KEDONetBkpLookupIP("gone.example.com", ip, sizeof ip), -1);
    EXPECT_EQ(KEDONetBkpLookupIP("NAS2", ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "10.0.0.7");
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"/usr/bin/nslookup nas.example.com",
                                                            "/usr/bin/nslookup gone.example.com",
                                                            "/usr/kedo/bin/nmblookup NAS2"}));
    install_program("/usr/kedo/bin/nmblookup", "echo 'x.y NAS2#00'\n");
    EXPECT_EQ(KEDONetBkpLookupIP("NAS2", ip, sizeof ip), -1);
    EXPECT_TRUE(BlKEDONetBkpHostReachable("*nas.example.com"));
    EXPECT_FALSE(BlKEDONetBkpHostReachable(nullptr));

    clear_trace("commands");
    char small[15];
    EXPECT_EQ(KEDONetBkpLookupIP("nas.example.com", small, sizeof small), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        if (h.value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
                std::string::npos &&
            h.value.size() <= 253 && h.value[0] != '-')
            continue;
        EXPECT_EQ(KEDONetBkpLookupIP(h.value.c_str(), ip, sizeof ip), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_FALSE(BlKEDONetBkpHostReachable(h.value.c_str()));
    }
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(NetBkp, LookupGivesUpOnAResolverThatNeverAnswers)
{
    install_program("/usr/bin/nslookup", "echo $$ > \"$KEDO_ROOT/nslookup.pid\"\nexec sleep 60\n");
    install_program("/usr/kedo/bin/nmblookup",
                    "echo $$ > \"$KEDO_ROOT/nmblookup.pid\"\necho 'querying NAS2'\nexec sleep 60\n");
    // Both tools at once, each in a caller of its own.
    const auto start = std::chrono::steady_clock::now();
    pid_t other = start_process([] {
        kedo::reload_root();
        char ip[16] = "";
        return KEDONetBkpLookupIP("NAS2", ip, sizeof ip) == -1 && ip[0] == '\0' ? 0 : 1;
    });
    char ip[16] = "";
    EXPECT_EQ(KEDONetBkpLookupIP("nas.example.com", ip, sizeof ip), -1);
    EXPECT_EQ(wait_process(other), 0);
    // Far sooner than the tools would end by themselves, and they are gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    for (const char* f : {"/nslookup.pid", "/nmblookup.pid"}) {
        SCOPED_TRACE(f);
        const std::string pid = read_file(f);
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    }
}

TEST_F(NetBkp, ListingRefusesAServerThatSendsWithoutEnd)
{
    const std::string docs = "drwxr-xr-x          4,096 2026/12/13 05:30:25 docs\n";
    install_program("/usr/bin/rsync", "echo $$ > \"$KEDO_ROOT/rsync.pid\"\nprintf '" + docs.substr(0, docs.size() - 1) +
                                          "\\n'\nexec tr '\\000' x < /dev/zero\n");
    PKLIBSZLIST list = PslKLIBSzListAlloc(1024);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KEDONetBkpListDir("10.0.0.2", "NetBackup/nas", &list), -1);
    EXPECT_EQ(list->nItem, 0);
    const std::string pid = read_file("/rsync.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    // The same server with an answer that ends is listed.
    install_program("/usr/bin/rsync", "printf '" + docs.substr(0, docs.size() - 1) + "\\n'\n");
    EXPECT_EQ(KEDONetBkpListDir("10.0.0.2", "NetBackup/nas", &list), 0);
    ASSERT_EQ(list->nItem, 1);
    EXPECT_STREQ(list->pszItem[0], "docs");
    KLIBSzListFree(list);
}

TEST_F(NetBkp, AddressesAreProbedOnLoopbackOnly)
{
    // Outside the loopback network nothing is sent.
    EXPECT_FALSE(BlKEDONetBkpHostReachable("192.0.2.10"));
    bool refused = false;
    for (const auto& l : trace("net"))
        refused |= l == "connect-refused 192.0.2.10 873";
    EXPECT_TRUE(refused);
}
