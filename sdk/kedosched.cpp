// Weekly schedules on /etc/crontab and the single editor of its lines.
#include "kedosched.h"

#include "kedocrontab.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedoprocmatch.h"
#include "kedorewrite.h"
#include "kedoutil.h"

#include <signal.h>
#include <syslog.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kCrontab = "/etc/crontab";
constexpr const char* kCrondPid = "/var/run/crond.pid";

// Reads the rest of an open stream: 0, or -1 with 0xa00.
int read_all(FILE* in, std::string* text)
{
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        text->append(buf, n);
    return std::ferror(in) ? kedo::fail(kedo::kErrRead) : 0;
}

// Reads the whole crontab; a missing one reads as empty.  0, or -1.
int read_table(std::string* text)
{
    text->clear();
    FILE* raw = nullptr;
    int opened = kedo::open_original(kCrontab, &raw);
    if (opened <= 0)
        return opened;
    kedo::File in(raw);
    return read_all(in.get(), text);
}

// One read-modify-write of the crontab under its lock: 1 a line matched,
// 0 none, -1 with the code set.
int edit_table(const char* key, kedo::CronMatch how, const std::string* line)
{
    kedo::LockHold lock(KLIB_LOCK_NW, kedo::kLockExclusive);
    if (!lock.held())
        return -1;
    FILE* raw = nullptr;
    int opened = kedo::open_original(kCrontab, &raw);
    if (opened < 0)
        return -1;
    kedo::File original(raw);
    std::string text;
    if (original && read_all(original.get(), &text) < 0)
        return -1;
    bool found = false;
    std::string edited = kedo::cron_edit(text, key, how, line, &found);
    if (edited != text) {
        kedo::Rewrite rw;
        if (rw.begin(kCrontab, original.get()) < 0)
            return -1;
        rw.write(edited);
        if (rw.commit(original.get()) < 0)
            return -1;
    }
    if (!lock.release())
        return -1;
    return found ? 1 : 0;
}

// Makes cron reread the table; a failure is only written down.
void hup_crond()
{
    if (SDKISignalPidFile(kCrondPid, "crond", SIGHUP) != 0)
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to hup crond", KEDO_SRC, __LINE__);
}

// The command of a caller's record, when it is terminated and non-empty.
bool record_command(const KEDOSCHEDULE* s, std::string* command)
{
    size_t n = strnlen(s->szCommand, sizeof s->szCommand);
    if (n == 0 || n == sizeof s->szCommand)
        return false;
    command->assign(s->szCommand, n);
    return kedo::cron_text_ok(*command);
}

int line_set(const char* key, kedo::CronMatch how, const char* line)
{
    if (!key || !*key || !kedo::cron_text_ok(key) || (line && !kedo::cron_text_ok(line)))
        return kedo::fail(kedo::kErrParam);
    std::string text = line ? line : "";
    int r = edit_table(key, how, line ? &text : nullptr);
    if (r < 0) {
        int code = KLIBErrGet();
        if (line)
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", KEDO_SRC, __LINE__, code);
        else
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", KEDO_SRC, __LINE__, code);
        return -1;
    }
    hup_crond();
    return 0;
}

}  // namespace

extern "C" int KEDOCrontabLineSet(const char* szKey, const char* szLine)
{
    return kedo::guarded([&] { return line_set(szKey, kedo::CronMatch::kContains, szLine); });
}

extern "C" int KEDOScheduleSet(const KEDOSCHEDULE* pSchedule)
{
    return kedo::guarded([&]() -> int {
        if (!pSchedule) {
            kedo::syslogf(LOG_ERR, "%s(%d): PKEDOSCHEDULE is NULL", KEDO_SRC, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        const KEDOSCHEDULE& s = *pSchedule;
        std::string command;
        bool ok = record_command(pSchedule, &command);
        auto hour = [](int h) { return h >= 0 && h <= 23; };
        if (!ok || (s.iWDays & 0x7f) == 0 || !hour(s.iHourStart) || !hour(s.iHourLast) ||
            !hour(s.iHourInterval) || s.iHourLast < s.iHourStart || s.iMinStart < 0 || s.iMinStart > 59) {
            kedo::syslogf(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%s", KEDO_SRC, __LINE__,
                          s.iHourStart, s.iMinStart, s.iHourInterval, s.iHourLast, command.c_str());
            return kedo::fail(kedo::kErrParam);
        }
        std::string line = kedo::schedule_line(s);
        if (line_set(command.c_str(), kedo::CronMatch::kCommand, line.c_str()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}

extern "C" int KEDOScheduleGet(const char* szCommand, KEDOSCHEDULE* pSchedule)
{
    return kedo::guarded([&]() -> int {
        if (!szCommand || !*szCommand || !pSchedule)
            return kedo::fail(kedo::kErrParam);
        std::string text;
        if (read_table(&text) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", KEDO_SRC, __LINE__);
            return -1;
        }
        std::string_view key(szCommand);
        std::string_view rest(text);
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            std::string_view command;
            if (kedo::cron_is_job(line) && kedo::cron_command(line, &command) && command == key)
                return kedo::schedule_parse(line, pSchedule);
        }
        KLIBErrSet(kedo::kErrNotFound);
        return 0;
    });
}

extern "C" int KEDOScheduleRemove(const char* szCommand)
{
    return kedo::guarded([&]() -> int {
        if (!szCommand)
            return kedo::fail(kedo::kErrParam);
        if (line_set(szCommand, kedo::CronMatch::kCommand, nullptr) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}
