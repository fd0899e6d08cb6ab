// Date and time: the system time, the board clock, day numbers and the
// time-server settings with their crontab line.
#include "kedosetcheck.h"
#include "kedotime.h"

#include "kedobios.h"
#include "kedoclock.h"
#include "kedofile.h"
#include "kedohostname.h"
#include "kedohw.h"
#include "kedolockhold.h"
#include "kedosched.h"
#include "kedoutil.h"

#include <strings.h>
#include <sys/time.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kErrTime = 0x8100;
constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kFormat = "%s=\"%s\"\n";
constexpr const char* kNtpdate = "/usr/sbin/ntpdate";

bool leap(unsigned y)
{
    return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
}

bool date_ok(const KEDOTIME1& t)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 2000 || t.year > 9999 || t.mon < 1 || t.mon > 12 || t.mday < 1)
        return false;
    unsigned last = days[t.mon - 1] + (t.mon == 2 && leap(t.year) ? 1 : 0);
    return t.mday <= last && t.hour <= 23 && t.min <= 59 && t.sec <= 59;
}

void fill(const struct tm& tm, KEDOTIME1* out)
{
    out->year = static_cast<unsigned>(tm.tm_year + 1900);
    out->mon = static_cast<unsigned>(tm.tm_mon + 1);
    out->mday = static_cast<unsigned>(tm.tm_mday);
    out->hour = static_cast<unsigned>(tm.tm_hour);
    out->min = static_cast<unsigned>(tm.tm_min);
    out->sec = static_cast<unsigned>(tm.tm_sec);
}

// A caller's fixed field as a string, never read past its end.
std::string field(const char* s, size_t size)
{
    return std::string(s, strnlen(s, size));
}

}  // namespace

extern "C" int KEDOTimeGet(KEDOTIME1* pTime)
{
    if (!pTime)
        return kedo::fail(kedo::kErrParam);
    time_t t = kedo::now();
    struct tm tm;
    if (t == static_cast<time_t>(-1) || !localtime_r(&t, &tm))
        return kedo::fail(kErrTime);
    fill(tm, pTime);
    return 0;
}

extern "C" int KEDOTimeSet(const KEDOTIME1* pTime)
{
    if (!pTime || !date_ok(*pTime))
        return kedo::fail(kedo::kErrParam);
    struct tm tm = {};
    tm.tm_year = static_cast<int>(pTime->year) - 1900;
    tm.tm_mon = static_cast<int>(pTime->mon) - 1;
    tm.tm_mday = static_cast<int>(pTime->mday);
    tm.tm_hour = static_cast<int>(pTime->hour);
    tm.tm_min = static_cast<int>(pTime->min);
    tm.tm_sec = static_cast<int>(pTime->sec);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return kedo::fail(kedo::kErrProgram);
    struct timeval tv = {};
    tv.tv_sec = t;
    if (kedo::sys_settimeofday(&tv) != 0)
        return kedo::fail(kedo::kErrProgram);
    KEDORtcTimeSet(t);
    return 0;
}

extern "C" int KEDORtcTimeSet(time_t t)
{
    if (t == 0)
        t = kedo::now();
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return kedo::fail(kErrTime);
    // Eight bytes go out: the seven of the record and a zero pad.
    unsigned char request[8] = {};
    KEDORTCTIMEPKT pkt;
    if (!kedo::rtc_packet(t, &pkt)) {
        kedo::syslogf(LOG_ERR, "%s(%d): year %d does not fit the board clock, not written", KEDO_SRC, __LINE__,
                      tm.tm_year + 1900);
        return 0;
    }
    static_assert(sizeof pkt == 7, "the board clock record is seven bytes");
    std::memcpy(request, &pkt, sizeof pkt);
    kedo::Fd fd(kedo::bios_open());
    if (fd.get() < 0)
        return 0;
    kedo::sys_ioctl(fd.get(), KEDO_BIOS_SET_RTC, request);
    return 0;
}

extern "C" int KEDODaysToDate(int iDays, KEDOTIME1* pDate)
{
    if (iDays <= 0 || !pDate)
        return kedo::fail(kedo::kErrParam);
    // localtime makes the library's zone offset (seconds west, standard
    // time) current; local midnight of the day lies that far from UTC's.
    time_t current = kedo::now();
    struct tm tm;
    if (!localtime(&current))
        return kedo::fail(kErrTime);
    time_t t = static_cast<time_t>(iDays) * 86400 + static_cast<time_t>(timezone);
    if (!localtime_r(&t, &tm))
        return kedo::fail(kErrTime);
    pDate->year = static_cast<unsigned>(tm.tm_year + 1900);
    pDate->mon = static_cast<unsigned>(tm.tm_mon + 1);
    pDate->mday = static_cast<unsigned>(tm.tm_mday);
    return 0;
}

extern "C" int KEDODateToDays(int* piDays, const KEDOTIME1* pDate)
{
    if (!piDays || !pDate || pDate->mon < 1 || pDate->mon > 12 || pDate->year > 100000)
        return kedo::fail(kedo::kErrParam);
    // The calendar date's own day count, the same in every zone and season.
    struct tm tm = {};
    tm.tm_year = static_cast<int>(pDate->year) - 1900;
    tm.tm_mon = static_cast<int>(pDate->mon) - 1;
    tm.tm_mday = static_cast<int>(pDate->mday);
    time_t t = timegm(&tm);
    *piDays = static_cast<int>(t / 86400);
    return 0;
}

extern "C" int KEDONtpGet(KEDONTP* pNtp)
{
    if (!pNtp)
        return kedo::fail(kedo::kErrParam);
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
    if (!lock.held())
        return kedo::fail(kedo::kErrLock);
    std::memset(pNtp, 0, sizeof *pNtp);
    char run[64] = "";
    if (KLIBFileGetKeyValue(kInfo, "run_ntpdate", run, sizeof run, 0) <= 0)
        run[0] = '\0';
    pNtp->runNtp = strcasecmp(run, "yes") == 0;
    auto get = [](const char* key, char* buf, int size) {
        if (KLIBFileGetKeyValue(kInfo, key, buf, size, 0) <= 0)
            buf[0] = '\0';
    };
    get("ntpdate_period", pNtp->szPeriod, sizeof pNtp->szPeriod);
    get("ntpdate_server", pNtp->szNtpdateServer, sizeof pNtp->szNtpdateServer);
    get("ntpdate_server_backup", pNtp->szNtpdateServerBk, sizeof pNtp->szNtpdateServerBk);
    if (!lock.release())
        return kedo::fail(kedo::kErrUnlock);
    return 1;
}

namespace kedo {

bool ntp_server_ok(const char* server) { return server && is_host_name(server, 63, true); }

bool ntp_period_ok(const char* period, int run)
{
    if (!period)
        return false;
    const std::string_view p(period);
    return p == "weekly" || p == "daily" || p == "monthly" || (p.empty() && run != 1);
}

}  // namespace kedo

extern "C" int KEDONtpSet(const KEDONTP* pNtp)
{
    return kedo::guarded([&]() -> int {
        KEDONTP off = {};
        const KEDONTP& rec = pNtp ? *pNtp : off;
        std::string period = field(rec.szPeriod, sizeof rec.szPeriod);
        std::string server = field(rec.szNtpdateServer, sizeof rec.szNtpdateServer);
        std::string backup = field(rec.szNtpdateServerBk, sizeof rec.szNtpdateServerBk);
        // The servers go into a crontab line: only host names and addresses.
        // The period is one the crontab line has times for.
        if (!kedo::ntp_server_ok(server.c_str()) || !kedo::ntp_server_ok(backup.c_str()) ||
            !kedo::ntp_period_ok(period.c_str(), rec.runNtp))
            return kedo::fail(kedo::kErrParam);
        bool on = rec.runNtp == 1;
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
        if (!lock.held())
            return -4;
        std::string line;
        if (on) {
            const char* when = period == "weekly"    ? "0\t0\t*\t*\t0"
                               : period == "monthly" ? "0\t0\t1\t*\t*"
                                                     : "0\t0\t*\t*\t*";  // daily
            line = std::string(when) + "\troot\t" + kNtpdate + " -b " + server + " " + backup;
        }
        if (KEDOCrontabLineSet(kNtpdate, on ? line.c_str() : nullptr) != 0)
            return on ? -1 : -3;
        // The settings follow the line; a key that cannot be written is
        // left as it was.
        KLIBFileSetKeyValue(kInfo, "run_ntpdate", on ? "yes" : "no", kFormat);
        KLIBFileSetKeyValue(kInfo, "ntpdate_period", period.c_str(), kFormat);
        KLIBFileSetKeyValue(kInfo, "ntpdate_server", server.c_str(), kFormat);
        KLIBFileSetKeyValue(kInfo, "ntpdate_server_backup", backup.c_str(), kFormat);
        lock.release();
        return 1;
    });
}
