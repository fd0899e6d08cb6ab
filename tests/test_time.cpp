// Date, time, the board clock, time servers and the zone: the date checks,
// the board clock record, day numbers over every day to 2100 in several
// zones, the NTP crontab line, and the zone files written whole, 0644,
// replacing a linked /etc/localtime.  No call changes the clock: the
// recorded settimeofday lines are the only trace.
#include "kedoboardemu.h"
#include "kedoclock.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedohostname.h"
#include "kedotest.h"
#include "kedotime.h"
#include "kedoseam.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kZoneDir[] = "/usr/share/zoneinfo/Timezone/";

void set_tz(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

KEDOTIME1 when(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0)
{
    return KEDOTIME1{y, mo, d, h, mi, s};
}

void zone_fixture()
{
    write_file(std::string(kZoneDir) + "Taipei", "TZif Taipei zone data\n");
    write_file(std::string(kZoneDir) + "London", "TZif London zone data\n");
    write_file(std::string(kZoneDir) + "Nowhere", "TZif zone without a list entry\n");
    write_file(std::string(kZoneDir) + "tzlist", "Taipei=CST-8\nLondon=GMT0BST\n");
    write_file(std::string(kZoneDir) + "tztable",
               "# zones\nTaipei=(GMT+08:00) Taipei\nLondon=(GMT) London\nNowhere=(GMT) Nowhere\n");
    write_file("/etc/kedoinfo.conf", "timezone=\"London\"\n");
    write_file("/etc/localtime", "old localtime\n");
    write_file("/etc/TZ", "GMT0BST\n");
    write_file("/etc/sysconfig/clock", "ZONE=Timezone/London\nUTC=false\nARC=false\n");
}

}  // namespace

TEST(Time, DateChecksAndTheRecordedClock)
{
    set_tz("UTC0");
    const struct {
        KEDOTIME1 t;
        bool ok;
    } cases[] = {
        {when(2000, 2, 29), true},   {when(2004, 2, 29, 23, 59, 59), true}, {when(2100, 2, 29), false},
        {when(1900, 2, 29), false},  {when(1999, 12, 31), false},           {when(2008, 4, 31), false},
        {when(2008, 4, 30), true},   {when(2009, 2, 29), false},            {when(2008, 12, 31), true},
        {when(2008, 13, 1), false},  {when(2008, 0, 1), false},             {when(2008, 1, 0), false},
        {when(2008, 1, 32), false},  {when(2008, 1, 1, 24), false},         {when(2008, 1, 1, 0, 60), false},
        {when(2008, 1, 1, 0, 0, 60), false}, {when(10000, 1, 1), false},    {when(9999, 12, 31), true},
    };
    for (const auto& c : cases) {
        clear_trace("calls");
        KLIBErrSet(0);
        EXPECT_EQ(KEDOTimeSet(&c.t), c.ok ? 0 : -1) << c.t.year << "-" << c.t.mon << "-" << c.t.mday;
        if (c.ok) {
            struct tm tm = {};
            tm.tm_year = static_cast<int>(c.t.year) - 1900;
            tm.tm_mon = static_cast<int>(c.t.mon) - 1;
            tm.tm_mday = static_cast<int>(c.t.mday);
            tm.tm_hour = static_cast<int>(c.t.hour);
            tm.tm_min = static_cast<int>(c.t.min);
            tm.tm_sec = static_cast<int>(c.t.sec);
            EXPECT_EQ(trace("calls"),
                      std::vector<std::string>{"settimeofday " + std::to_string(timegm(&tm)) + " 0"});
        } else {
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_TRUE(trace("calls").empty());
        }
    }
    // Local time is what is set: 12:00 in Taipei is 04:00 UTC.
    set_tz("CST-8");
    clear_trace("calls");
    KEDOTIME1 noon = when(2010, 6, 1, 12);
    ASSERT_EQ(KEDOTimeSet(&noon), 0);
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"settimeofday 1275364800 0"});
    write_file("/.fixture/calls", "settimeofday -1 1\n");
    EXPECT_EQ(KEDOTimeSet(&noon), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    EXPECT_EQ(KEDOTimeSet(nullptr), -1);
}

TEST(Time, TimeGetReadsTheFixtureClock)
{
    set_tz("CST-8");
    write_file("/.fixture/time", "1275364800\n");
    KEDOTIME1 t;
    ASSERT_EQ(KEDOTimeGet(&t), 0);
    EXPECT_EQ(t.year, 2010u);
    EXPECT_EQ(t.mon, 6u);
    EXPECT_EQ(t.mday, 1u);
    EXPECT_EQ(t.hour, 12u);
    EXPECT_EQ(t.min, 0u);
    EXPECT_EQ(KEDOTimeGet(nullptr), -1);
}

TEST(Time, BoardClockRecordOfEveryHour)
{
    // hour of the day -> 12-hour BCD with 0x20 for PM
    const unsigned char hours[24] = {0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11,
                                     0x32, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x30, 0x31};
    struct tm tm = {};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;  // a Sunday
    for (int h = 0; h < 24; ++h) {
        tm.tm_hour = h;
        tm.tm_min = 59;
        tm.tm_sec = 7;
        KEDORTCTIMEPKT p;
        ASSERT_TRUE(kedo::rtc_packet(timegm(&tm), &p));
        EXPECT_EQ(p.hour, hours[h]) << h;
        EXPECT_EQ(p.min, 0x59);
        EXPECT_EQ(p.sec, 0x07);
        EXPECT_EQ(p.weekday, 0);
        EXPECT_EQ(p.day, 0x31);
        EXPECT_EQ(p.month, 0x12);
        EXPECT_EQ(p.year, 0x23);
    }
    const struct {
        int year;
        bool sent;
        unsigned char byte;
    } years[] = {{1999, true, 0}, {2000, true, 0}, {2001, true, 0x01}, {2099, true, 0x99}, {2100, false, 0}};
    for (const auto& y : years) {
        tm.tm_year = y.year - 1900;
        KEDORTCTIMEPKT p = {};
        EXPECT_EQ(kedo::rtc_packet(timegm(&tm), &p), y.sent) << y.year;
        if (y.sent) {
            EXPECT_EQ(p.year, y.byte) << y.year;
        }
    }
    // No board device: nothing to write, still 0.  A year past 2099 is
    // only written to syslog.
    EXPECT_EQ(KEDORtcTimeSet(1275364800), 0);
    tm.tm_year = 2100 - 1900;
    EXPECT_EQ(KEDORtcTimeSet(timegm(&tm)), 0);
    auto log = trace("syslog");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("2100"), std::string::npos);
    EXPECT_EQ(KEDORtcTimeSet(0), 0);
}

// The record reaches the board device: the emulated driver decodes what
// it takes.  Local time is set; the board keeps UTC.
TEST(Time, BoardClockGoesToTheBoardDevice)
{
    ASSERT_TRUE(kedo::boardemu::make_board());
    set_tz("CST-8");
    const struct {
        KEDOTIME1 local;
        const char* traced;
    } cases[] = {
        {when(2010, 6, 1, 8, 30), "clock 2010-06-01 00:30:00 wday 2"},
        {when(2010, 6, 1, 20, 5), "clock 2010-06-01 12:05:00 wday 2"},
        {when(2011, 1, 1, 7, 59, 59), "clock 2010-12-31 23:59:59 wday 5"},
        {when(2099, 12, 31, 12), "clock 2099-12-31 04:00:00 wday 4"},
    };
    for (const auto& c : cases) {
        clear_trace("kedobios");
        ASSERT_EQ(KEDOTimeSet(&c.local), 0) << c.traced;
        EXPECT_EQ(trace("kedobios"), std::vector<std::string>{c.traced});
    }
    // A year the BCD byte cannot hold sends nothing; the system time is set.
    clear_trace("kedobios");
    clear_trace("calls");
    KEDOTIME1 late = when(2100, 1, 1, 12);
    ASSERT_EQ(KEDOTimeSet(&late), 0);
    EXPECT_TRUE(trace("kedobios").empty());
    EXPECT_EQ(trace("calls").size(), 1u);
    // A failing request or a missing device is no failure of the call.
    kedo::boardemu::set_faults("eio 6\n");
    EXPECT_EQ(KEDORtcTimeSet(1275364800), 0);
    kedo::boardemu::set_faults("");
    std::remove(at("/dev/kedobios").c_str());
    clear_trace("kedobios");
    EXPECT_EQ(KEDORtcTimeSet(1275364800), 0);
    EXPECT_TRUE(trace("kedobios").empty());
}

TEST(Time, DayNumbersRoundTripEveryDayInEveryZone)
{
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "JST-9", "EST5EDT,M3.2.0,M11.1.0",
                           "NZST-12NZDT,M9.5.0,M4.1.0/3", "HST10"};
    struct tm last = {};
    last.tm_year = 2100 - 1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    const int last_day = static_cast<int>(timegm(&last) / 86400);
    write_file("/.fixture/time", "1277942400\n");  // 2010-07-01, in summer
    for (const char* zone : zones) {
        set_tz(zone);
        int failures = 0;
        for (int d = 1; d <= last_day && failures < 5; ++d) {
            KEDOTIME1 date = {};
            int back = -1;
            if (KEDODaysToDate(d, &date) != 0 || KEDODateToDays(&back, &date) != 0 || back != d) {
                ADD_FAILURE() << zone << " day " << d << " -> " << date.year << "-" << date.mon << "-" << date.mday
                              << " -> " << back;
                ++failures;
            }
        }
    }
    set_tz("UTC0");
    KEDOTIME1 date;
    EXPECT_EQ(KEDODaysToDate(0, &date), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDODaysToDate(1, nullptr), -1);
    ASSERT_EQ(KEDODaysToDate(1, &date), 0);
    EXPECT_EQ(date.year, 1970u);
    EXPECT_EQ(date.mday, 2u);
}

TEST(Time, LeapYearsInDayNumbers)
{
    set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const struct {
        unsigned year;
        int days_in_february;
    } years[] = {{1972, 29}, {1900 + 100, 29}, {2004, 29}, {2023, 28}, {2024, 29}, {2100, 28}, {2096, 29}};
    for (const auto& y : years) {
        int first = 0, march = 0;
        KEDOTIME1 feb1 = when(y.year, 2, 1), mar1 = when(y.year, 3, 1);
        ASSERT_EQ(KEDODateToDays(&first, &feb1), 0);
        ASSERT_EQ(KEDODateToDays(&march, &mar1), 0);
        EXPECT_EQ(march - first, y.days_in_february) << y.year;
    }
    // In summer the count is that of the calendar date, not a day short.
    KEDOTIME1 summer = when(2010, 7, 1);
    int days = 0;
    ASSERT_EQ(KEDODateToDays(&days, &summer), 0);
    EXPECT_EQ(days, 14791);
}

TEST(Time, NtpLinesAndKeys)
{
    write_file("/etc/crontab", "# jobs\n");
    write_file("/etc/kedoinfo.conf", "");
    const struct {
        const char* period;
        const char* fields;
    } cases[] = {
        {"weekly", "0\t0\t*\t*\t0"}, {"monthly", "0\t0\t1\t*\t*"}, {"daily", "0\t0\t*\t*\t*"},
    };
    for (const auto& c : cases) {
        KEDONTP n = {};
        n.runNtp = 1;
        std::strcpy(n.szPeriod, c.period);
        std::strcpy(n.szNtpdateServer, "pool.ntp.org");
        std::strcpy(n.szNtpdateServerBk, "192.168.1.1");
        ASSERT_EQ(KEDONtpSet(&n), 1) << c.period;
        EXPECT_EQ(read_file("/etc/crontab"),
                  std::string("# jobs\n") + c.fields + "\troot\t/usr/sbin/ntpdate -b pool.ntp.org 192.168.1.1\n");
        KEDONTP got;
        ASSERT_EQ(KEDONtpGet(&got), 1);
        EXPECT_EQ(got.runNtp, 1);
        EXPECT_STREQ(got.szPeriod, c.period);
        EXPECT_STREQ(got.szNtpdateServer, "pool.ntp.org");
        EXPECT_STREQ(got.szNtpdateServerBk, "192.168.1.1");
    }
    // Off: the line goes, the keys say so.
    ASSERT_EQ(KEDONtpSet(nullptr), 1);
    EXPECT_EQ(read_file("/etc/crontab"), "# jobs\n");
    KEDONTP got;
    ASSERT_EQ(KEDONtpGet(&got), 1);
    EXPECT_EQ(got.runNtp, 0);
    EXPECT_STREQ(got.szNtpdateServer, "");
    // A long name of 63 bytes fits, whole; an empty main server is allowed.
    KEDONTP n = {};
    n.runNtp = 1;
    std::strcpy(n.szPeriod, "daily");
    std::string name63 = std::string(59, 'a') + ".org";
    std::strcpy(n.szNtpdateServerBk, name63.c_str());
    ASSERT_EQ(KEDONtpSet(&n), 1);
    EXPECT_EQ(read_file("/etc/crontab"), "# jobs\n0\t0\t*\t*\t*\troot\t/usr/sbin/ntpdate -b  " + name63 + "\n");
}

TEST(Time, NtpRefusesServersThatAreNoHostNames)
{
    write_file("/etc/crontab", "# jobs\n");
    write_file("/etc/kedoinfo.conf", "run_ntpdate=\"no\"\n");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        for (int which = 0; which < 2; ++which) {
            KEDONTP n = {};
            n.runNtp = 1;
            std::strcpy(n.szPeriod, "daily");
            char* field = which ? n.szNtpdateServerBk : n.szNtpdateServer;
            std::strncpy(field, h.value.c_str(), 63);
            bool host = kedo::is_host_name(field, 63, true);
            RootSnapshot before;
            int rc = KEDONtpSet(&n);
            if (!host) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(KLIBErrGet(), 0xd00);
                EXPECT_TRUE(before.changed_files().empty());
            } else {
                EXPECT_EQ(rc, 1);
            }
        }
    }
    // An unterminated server field is refused, never read past.
    KEDONTP n = {};
    n.runNtp = 1;
    std::memset(n.szNtpdateServer, 'a', sizeof n.szNtpdateServer);
    std::strcpy(n.szNtpdateServerBk, "b");
    EXPECT_EQ(KEDONtpSet(&n), -1);
}

// The period takes only the three the crontab line has times for; empty
// only when the synchronisation is off.  Anything else changes nothing.
TEST(Time, NtpPeriodTakesOnlyItsThreeValues)
{
    write_file("/etc/crontab", "# jobs\n");
    write_file("/etc/kedoinfo.conf", "run_ntpdate=\"no\"\n");
    auto set = [](int run, const std::string& period) {
        KEDONTP n = {};
        n.runNtp = run;
        std::strncpy(n.szPeriod, period.c_str(), sizeof n.szPeriod - 1);
        std::strcpy(n.szNtpdateServer, "pool.ntp.org");
        return KEDONtpSet(&n);
    };
    std::vector<std::pair<std::string, bool>> periods = {
        {"weekly", true}, {"daily", true}, {"monthly", true}, {"hourly", false}, {"Daily", false},
        {"daily ", false}, {" weekly", false}, {"yearly", false},
    };
    for (const auto& h : hostile_names())
        periods.emplace_back(h.value.substr(0, 9), false);
    for (const auto& [period, ok] : periods) {
        SCOPED_TRACE(period);
        for (int run : {1, 0}) {
            RootSnapshot before;
            int rc = set(run, period);
            if (ok) {
                EXPECT_EQ(rc, 1);
                EXPECT_NE(read_file("/etc/kedoinfo.conf").find("ntpdate_period=\"" + period + "\""), std::string::npos);
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_TRUE(before.changed_files().empty());
            EXPECT_TRUE(before.new_trace("commands").empty());
        }
    }
    // Empty: refused when on, the off state's own value when off.
    RootSnapshot before;
    EXPECT_EQ(set(1, ""), -1);
    EXPECT_TRUE(before.changed_files().empty());
    EXPECT_EQ(set(0, ""), 1);
    EXPECT_EQ(read_file("/etc/crontab"), "# jobs\n");
}

TEST(Time, NtpLockFailureAndCrontabFailure)
{
    write_file("/etc/kedoinfo.conf", "");
    pid_t holder = start_process([]() {
        if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) != 0)
            return 1;
        sleep(3);
        return 0;
    });
    usleep(300000);
    setenv("KEDO_FAKE_SLEEP", "1", 1);
    kedo::set_fake_sleep(true);
    EXPECT_EQ(KEDONtpSet(nullptr), -4);
    KEDONTP got;
    EXPECT_EQ(KEDONtpGet(&got), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    kedo::set_fake_sleep(false);
    unsetenv("KEDO_FAKE_SLEEP");
    kill(holder, SIGKILL);
    wait_process(holder);
    // A crontab that cannot be rewritten: -1 turning on, -3 turning off.
    make_dir("/etc/crontab");
    KEDONTP n = {};
    n.runNtp = 1;
    std::strcpy(n.szPeriod, "daily");
    EXPECT_EQ(KEDONtpSet(&n), -1);
    EXPECT_EQ(KEDONtpSet(nullptr), -3);
    // The lock is free again.
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
}

TEST(Zone, SetWritesTheFourPlaces)
{
    zone_fixture();
    set_tz("CST-8");
    ASSERT_EQ(KEDOZoneSet("Taipei", 1), 1);
    EXPECT_EQ(read_file("/etc/localtime"), "TZif Taipei zone data\n");
    EXPECT_EQ(read_file("/etc/TZ"), "CST-8\n");
    EXPECT_EQ(read_file("/etc/sysconfig/clock"), "ZONE=Timezone/Taipei\nUTC=true\nARC=false\n");
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "timezone=\"Taipei\"\n");
    for (const char* f : {"/etc/localtime", "/etc/TZ", "/etc/sysconfig/clock"}) {
        EXPECT_EQ(file_mode(f), 0644u) << f;
        struct stat st;
        ASSERT_EQ(lstat(at(f).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
    }
    auto calls = trace("calls");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "settimeofday zone -480 0");
    int dst = -1;
    ASSERT_EQ(KEDOZoneIsDayLightSaving(&dst), 0);
    EXPECT_EQ(dst, 1);
    ASSERT_EQ(KEDOZoneSet("London", 0), 1);
    EXPECT_EQ(read_file("/etc/sysconfig/clock"), "ZONE=Timezone/London\nUTC=false\nARC=false\n");
    ASSERT_EQ(KEDOZoneIsDayLightSaving(&dst), 0);
    EXPECT_EQ(dst, 0);
    write_file("/etc/sysconfig/clock", "UTC=TRUE\n");
    ASSERT_EQ(KEDOZoneIsDayLightSaving(&dst), 0);
    EXPECT_EQ(dst, 1);
    write_file("/etc/sysconfig/clock", "ZONE=x\n");
    EXPECT_EQ(KEDOZoneIsDayLightSaving(&dst), -1);
    EXPECT_EQ(KEDOZoneIsDayLightSaving(nullptr), -1);
    // A zone without a short name still sets the rest; /etc/TZ stays.
    ASSERT_EQ(KEDOZoneSet("Nowhere", 0), 1);
    EXPECT_EQ(read_file("/etc/localtime"), "TZif zone without a list entry\n");
    EXPECT_EQ(read_file("/etc/TZ"), "GMT0BST\n");
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "timezone=\"Nowhere\"\n");
}

TEST(Zone, ALinkedLocaltimeIsReplacedAndItsTargetKept)
{
    zone_fixture();
    write_file("/usr/share/zoneinfo/Europe/Berlin", "host zone data\n");
    std::remove(at("/etc/localtime").c_str());
    ASSERT_EQ(symlink(at("/usr/share/zoneinfo/Europe/Berlin").c_str(), at("/etc/localtime").c_str()), 0);
    ASSERT_EQ(KEDOZoneSet("Taipei", 0), 1);
    struct stat st;
    ASSERT_EQ(lstat(at("/etc/localtime").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file("/etc/localtime"), "TZif Taipei zone data\n");
    EXPECT_EQ(read_file("/usr/share/zoneinfo/Europe/Berlin"), "host zone data\n");
}

TEST(Zone, RefusesBadNamesWithNothingChanged)
{
    zone_fixture();
    write_file("/usr/share/zoneinfo/secret", "not a zone\n");
    make_dir(std::string(kZoneDir) + "Dir");
    symlink(at(std::string(kZoneDir) + "Taipei").c_str(), at(std::string(kZoneDir) + "Linked").c_str());
    std::vector<std::string> names = {"../secret", "..", ".", "", "Tai\"pei", "Taipei\n", "Tai pei", "Dir",
                                      "Linked", "Missing", "-x", "Taipei/", "a'b"};
    for (const auto& h : hostile_names())
        names.push_back(h.value);
    int needed;
    ASSERT_EQ(KEDOZoneGet(nullptr, 0, &needed), 0);  // the lock files exist
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        RootSnapshot before;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOZoneSet(name.c_str(), 1), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_TRUE(before.changed_files().empty());
        EXPECT_TRUE(before.new_trace("calls").empty());
    }
    EXPECT_EQ(KEDOZoneSet(nullptr, 1), -1);
    // The lock was released on every road.
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
}

TEST(Zone, KilledAtRandomPointsEachFileIsOldOrNew)
{
    zone_fixture();
    std::mt19937 rng(7);
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"/etc/localtime", {"old localtime\n", "TZif Taipei zone data\n"}},
        {"/etc/TZ", {"GMT0BST\n", "CST-8\n"}},
        {"/etc/sysconfig/clock",
         {"ZONE=Timezone/London\nUTC=false\nARC=false\n", "ZONE=Timezone/Taipei\nUTC=true\nARC=false\n"}},
        {"/etc/kedoinfo.conf", {"timezone=\"London\"\n", "timezone=\"Taipei\"\n"}},
    };
    for (int round = 0; round < 25; ++round) {
        zone_fixture();
        pid_t pid = start_process([]() {
            for (;;)
                KEDOZoneSet("Taipei", 1);
            return 0;
        });
        usleep(static_cast<useconds_t>(rng() % 20000));
        kill(pid, SIGKILL);
        wait_process(pid);
        for (const auto& [path, versions] : files) {
            std::string now = read_file(path);
            EXPECT_TRUE(now == versions[0] || now == versions[1]) << path << ": " << now;
        }
    }
}

TEST(Zone, GetTableAndEnum)
{
    zone_fixture();
    int needed = 0;
    ASSERT_EQ(KEDOZoneGet(nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 7);
    char buf[64];
    ASSERT_EQ(KEDOZoneGet(buf, 7, &needed), 0);
    EXPECT_STREQ(buf, "London");
    EXPECT_EQ(KEDOZoneGet(buf, 6, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KEDOZoneGet(nullptr, 5, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOZoneGet(buf, 7, nullptr), -1);

    ASSERT_EQ(KEDOZoneTableGet("Taipei", nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 19);
    EXPECT_EQ(KEDOZoneTableGet("Taipei", buf, 18, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    ASSERT_EQ(KEDOZoneTableGet("Taipei", buf, 19, &needed), 1);
    EXPECT_STREQ(buf, "(GMT+08:00) Taipei");
    EXPECT_EQ(KEDOZoneTableGet("Atlantis", buf, sizeof buf, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    ASSERT_EQ(KEDOZoneEnum(nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, static_cast<int>(4 * sizeof(char*) + 7 + 7 + 8));
    std::vector<char*> block(static_cast<size_t>(needed) / sizeof(char*) + 1);
    EXPECT_EQ(KEDOZoneEnum(block.data(), needed - 1, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    ASSERT_EQ(KEDOZoneEnum(block.data(), needed, &needed), 3);
    EXPECT_STREQ(block[0], "Taipei");
    EXPECT_STREQ(block[1], "London");
    EXPECT_STREQ(block[2], "Nowhere");
    EXPECT_EQ(block[3], nullptr);
    // Names past the 1024-byte limit are an error, never a silent cut.
    std::string table;
    for (int i = 0; i < 120; ++i)
        table += "Zone" + std::to_string(1000 + i) + "=x\n";
    write_file(std::string(kZoneDir) + "tztable", table);
    EXPECT_EQ(KEDOZoneEnum(nullptr, 0, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    std::remove(at(std::string(kZoneDir) + "tztable").c_str());
    EXPECT_EQ(KEDOZoneEnum(nullptr, 0, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}
