// Schedules on /etc/crontab: the line of a schedule and its parse, the
// single line editor, the lock that keeps concurrent editors from losing
// lines, and what is refused.
#include "kedocrontab.h"
#include "kedoerr.h"
#include "kedosched.h"
#include "kedotest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kCrontab[] = "/etc/crontab";

KEDOSCHEDULE sched(int wdays, int start, int interval, int last, int min, const std::string& command)
{
    KEDOSCHEDULE s;
    std::memset(&s, 0, sizeof s);
    s.iWDays = wdays;
    s.iHourStart = start;
    s.iHourInterval = interval;
    s.iHourLast = last;
    s.iMinStart = min;
    std::strncpy(s.szCommand, command.c_str(), sizeof s.szCommand - 1);
    return s;
}

}  // namespace

TEST(Sched, LinesOfSchedulesAndTheirReading)
{
    const struct {
        KEDOSCHEDULE s;
        const char* line;
        int wdays, start, interval, last, iteration;
    } cases[] = {
        {sched(127, 3, 0, 3, 30, "/bin/job"), "30\t3\t*\t*\t*\troot\t/bin/job", 127, 3, 0, 3, 1},
        {sched(0x2a, 8, 4, 20, 0, "/bin/job"), "0\t8-20/4\t*\t*\t1,3,5\troot\t/bin/job", 0x2a, 8, 4, 20, 4},
        // Equal first and last hour: one hour, interval read back as 0.
        {sched(1, 5, 2, 5, 59, "/bin/job"), "59\t5\t*\t*\t0\troot\t/bin/job", 1, 5, 0, 5, 1},
        {sched(0x7f | 0x80, 0, 1, 23, 0, "/bin/job"), "0\t0-23/1\t*\t*\t*\troot\t/bin/job", 127, 0, 1, 23, 24},
        {sched(0x40, 1, 7, 22, 15, "/usr/bin/kedonetbkp -a \"my folder\""),
         "15\t1-22/7\t*\t*\t6\troot\t/usr/bin/kedonetbkp -a \"my folder\"", 0x40, 1, 7, 22, 4},
    };
    for (const auto& c : cases) {
        write_file(kCrontab, "SHELL=/bin/sh\n");
        ASSERT_EQ(KEDOScheduleSet(&c.s), 0) << c.line;
        EXPECT_EQ(read_file(kCrontab), std::string("SHELL=/bin/sh\n") + c.line + "\n");
        KEDOSCHEDULE got;
        ASSERT_EQ(KEDOScheduleGet(c.s.szCommand, &got), 1) << c.line;
        EXPECT_EQ(got.iWDays, c.wdays) << c.line;
        EXPECT_EQ(got.iHourStart, c.start) << c.line;
        EXPECT_EQ(got.iHourInterval, c.interval) << c.line;
        EXPECT_EQ(got.iHourLast, c.last) << c.line;
        EXPECT_EQ(got.iMinStart, c.s.iMinStart) << c.line;
        EXPECT_EQ(got.iIteration, c.iteration) << c.line;
        EXPECT_STREQ(got.szCommand, c.s.szCommand) << c.line;
    }
}

TEST(Sched, ReadsLinesWrittenByHand)
{
    const struct {
        const char* line;
        int result;
        int wdays;
        int start, interval, last;
    } cases[] = {
        {"0 4 * * 0,7 root /bin/job", 1, 1, 4, 0, 4},
        {"0\t4\t*\t*\t6,5,9\troot\t/bin/job", 1, 0x60, 4, 0, 4},
        {"0\t2-10/2\t*\t*\t*\troot\t/bin/job\r", 1, 127, 2, 2, 10},
        {"0\t24\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        {"0\t123\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        {"0\t1-30/2\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        {"0\t1-x/2\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        // Day of month set: not a weekly schedule's line.
        {"0\t4\t1\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        // A minute that is no number of 0..59 is no schedule's minute.
        {"*/5\t4\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
        {"60\t4\t*\t*\t*\troot\t/bin/job", -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        write_file(kCrontab, std::string("# /bin/job in a comment\n") + c.line + "\n");
        KEDOSCHEDULE got;
        EXPECT_EQ(KEDOScheduleGet("/bin/job", &got), c.result) << c.line;
        if (c.result == 1) {
            EXPECT_EQ(got.iWDays, c.wdays) << c.line;
            EXPECT_EQ(got.iHourStart, c.start) << c.line;
            EXPECT_EQ(got.iHourInterval, c.interval) << c.line;
            EXPECT_EQ(got.iHourLast, c.last) << c.line;
            EXPECT_STREQ(got.szCommand, "/bin/job");
        }
    }
    KEDOSCHEDULE got;
    write_file(kCrontab, "0\t4\t*\t*\t*\troot\t/bin/job2\n");
    KLIBErrSet(0);
    EXPECT_EQ(KEDOScheduleGet("/bin/job", &got), 0);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
}

TEST(Sched, RefusesBadSchedulesAndTexts)
{
    write_file(kCrontab, "0\t1\t*\t*\t*\troot\t/bin/old\n");
    const KEDOSCHEDULE bad[] = {
        sched(0, 3, 0, 3, 0, "/bin/job"),       sched(0x80, 3, 0, 3, 0, "/bin/job"),
        sched(127, 5, 1, 4, 0, "/bin/job"),     sched(127, 3, 0, 3, 60, "/bin/job"),
        sched(127, 24, 0, 24, 0, "/bin/job"),   sched(127, 3, 24, 3, 0, "/bin/job"),
        sched(127, -1, 0, 3, 0, "/bin/job"),    sched(127, 3, 0, 3, -1, "/bin/job"),
        sched(127, 3, 0, 3, 0, ""),             sched(127, 3, 0, 3, 0, "/bin/job\n* * * * * root /bin/evil"),
        sched(127, 3, 0, 3, 0, "date +%s"),     sched(127, 3, 0, 3, 0, "/bin/job\r"),
    };
    RootSnapshot before;
    for (const auto& s : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOScheduleSet(&s), -1) << s.szCommand;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << s.szCommand;
    }
    KEDOSCHEDULE unterminated = sched(127, 3, 0, 3, 0, "");
    std::memset(unterminated.szCommand, 'a', sizeof unterminated.szCommand);
    EXPECT_EQ(KEDOScheduleSet(&unterminated), -1);
    EXPECT_EQ(KEDOScheduleSet(nullptr), -1);
    EXPECT_EQ(KEDOCrontabLineSet(nullptr, "x"), -1);
    EXPECT_EQ(KEDOCrontabLineSet("", "x"), -1);
    EXPECT_EQ(KEDOCrontabLineSet("/bin/old", "0 1 * * * root /bin/a\n0 1 * * * root /bin/b"), -1);
    EXPECT_EQ(KEDOCrontabLineSet("/bin/old\n", nullptr), -1);
    EXPECT_EQ(KEDOScheduleRemove(nullptr), -1);
    EXPECT_EQ(KEDOScheduleGet(nullptr, nullptr), -1);
    EXPECT_TRUE(before.changed_files().empty());
    // An escaped '%' is what cron passes on as a '%'.
    KEDOSCHEDULE escaped = sched(127, 3, 0, 3, 0, "date +\\%s");
    EXPECT_EQ(KEDOScheduleSet(&escaped), 0);
}

TEST(Sched, EditorReplacesAddsAndRemovesOneLine)
{
    // The last line has no newline, a key sits in a comment and in settings
    // (cron takes blanks around a setting's '=').
    const std::string head =
        "# run /usr/sbin/ntpdate weekly\nMAILTO=/usr/sbin/ntpdate\nPATH = /bin:/usr/sbin/ntpdate\n";
    write_file(kCrontab, head + "0\t0\t*\t*\t*\troot\t/usr/sbin/ntpdate -b a b\n1\t1\t*\t*\t*\troot\t/bin/x");
    ASSERT_EQ(KEDOCrontabLineSet("/usr/sbin/ntpdate", "0\t0\t*\t*\t0\troot\t/usr/sbin/ntpdate -b c d"), 0);
    EXPECT_EQ(read_file(kCrontab),
              head + "0\t0\t*\t*\t0\troot\t/usr/sbin/ntpdate -b c d\n1\t1\t*\t*\t*\troot\t/bin/x\n");
    ASSERT_EQ(KEDOCrontabLineSet("/usr/sbin/ntpdate", nullptr), 0);
    EXPECT_EQ(read_file(kCrontab), head + "1\t1\t*\t*\t*\troot\t/bin/x\n");
    // Removing what is not there changes nothing and is no error.
    RootSnapshot before;
    ASSERT_EQ(KEDOCrontabLineSet("/usr/sbin/ntpdate", nullptr), 0);
    ASSERT_EQ(KEDOScheduleRemove("/bin/none"), 0);
    EXPECT_TRUE(before.changed_files().empty());
    // A long line is written whole.
    std::string long_cmd = "/bin/echo " + std::string(3000, 'x');
    std::string long_line = "0\t0\t*\t*\t*\troot\t" + long_cmd;
    ASSERT_EQ(KEDOCrontabLineSet(long_cmd.c_str(), long_line.c_str()), 0);
    ASSERT_EQ(KEDOCrontabLineSet(long_cmd.c_str(), (long_line + " y").c_str()), 0);
    EXPECT_EQ(read_file(kCrontab), head + "1\t1\t*\t*\t*\troot\t/bin/x\n" + long_line + " y\n");
    // A missing crontab is made by the first line.
    write_file("/etc/other", "");
    std::remove(at(kCrontab).c_str());
    ASSERT_EQ(KEDOCrontabLineSet("/bin/x", "1\t1\t*\t*\t*\troot\t/bin/x"), 0);
    EXPECT_EQ(read_file(kCrontab), "1\t1\t*\t*\t*\troot\t/bin/x\n");
}

TEST(Sched, ScheduleOfOneFolderNeverTakesAnothersLine)
{
    const std::string a = "/usr/bin/kedonetbkp -a \"A\"";
    const std::string ab = "/usr/bin/kedonetbkp -a \"A B\"";
    write_file(kCrontab, "");
    KEDOSCHEDULE sa = sched(127, 1, 0, 1, 0, a), sab = sched(127, 2, 0, 2, 0, ab);
    ASSERT_EQ(KEDOScheduleSet(&sab), 0);
    ASSERT_EQ(KEDOScheduleSet(&sa), 0);
    KEDOSCHEDULE got;
    ASSERT_EQ(KEDOScheduleGet(a.c_str(), &got), 1);
    EXPECT_STREQ(got.szCommand, a.c_str());
    EXPECT_EQ(got.iHourStart, 1);
    got.iHourStart = 5;
    got.iHourLast = 5;
    ASSERT_EQ(KEDOScheduleSet(&got), 0);
    ASSERT_EQ(KEDOScheduleGet(ab.c_str(), &got), 1);
    EXPECT_EQ(got.iHourStart, 2);
    EXPECT_EQ(read_file(kCrontab), "0\t2\t*\t*\t*\troot\t" + ab + "\n0\t5\t*\t*\t*\troot\t" + a + "\n");
    ASSERT_EQ(KEDOScheduleRemove(a.c_str()), 0);
    EXPECT_EQ(read_file(kCrontab), "0\t2\t*\t*\t*\troot\t" + ab + "\n");
}

// Random tables and random edits: untouched lines stay byte for byte and in
// order, a key keeps at most one line, and the table ends in a newline.
TEST(Sched, RandomEditsKeepEveryOtherLine)
{
    std::mt19937 rng(23);
    const std::vector<std::string> commands = {"/bin/a", "/bin/a -x", "/usr/bin/kedonetbkp -a \"f\"",
                                               "/usr/bin/kedonetbkp -a \"f g\""};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> fixed;
        std::string table;
        int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            std::string l;
            switch (rng() % 5) {
            case 0: l = "# comment /bin/a and /usr/sbin/ntpdate"; break;
            case 1: l = "PATH=/bin:/usr/sbin/ntpdate"; break;
            case 2: l = "*/5\t*\t*\t*\t*\troot\t/bin/other " + std::to_string(i); break;
            case 3: l = ""; break;
            default: l = "0 0 * * * root /bin/long " + std::string(rng() % 400, 'z'); break;
            }
            fixed.push_back(l);
            table += l + "\n";
        }
        if (!fixed.empty() && !fixed.back().empty() && rng() % 2)
            table.pop_back();
        write_file(kCrontab, table);
        for (int step = 0; step < 10; ++step) {
            int op = static_cast<int>(rng() % 3);
            const std::string& cmd = commands[rng() % commands.size()];
            if (op == 0) {
                KEDOSCHEDULE s = sched(1 + static_cast<int>(rng() % 127), 0, 0, 0, static_cast<int>(rng() % 60), cmd);
                ASSERT_EQ(KEDOScheduleSet(&s), 0);
            } else if (op == 1) {
                ASSERT_EQ(KEDOScheduleRemove(cmd.c_str()), 0);
            } else {
                std::string line = "0\t0\t*\t*\t*\troot\t/usr/sbin/ntpdate -b s" + std::to_string(step) + " t";
                ASSERT_EQ(KEDOCrontabLineSet("/usr/sbin/ntpdate", rng() % 3 ? line.c_str() : nullptr), 0);
            }
        }
        std::string text = read_file(kCrontab);
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n');
        }
        // The fixed lines, in order, are exactly the lines that are no job
        // of ours.
        std::vector<std::string> rest;
        std::map<std::string, int> per_key;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            std::string_view command;
            bool ours = kedo::cron_is_job(line) && kedo::cron_command(line, &command) &&
                        (std::find(commands.begin(), commands.end(), std::string(command)) != commands.end() ||
                         command.substr(0, 17) == "/usr/sbin/ntpdate");
            if (ours)
                ++per_key[std::string(command.substr(0, 17) == "/usr/sbin/ntpdate" ? "ntp" : command)];
            else
                rest.push_back(line);
        }
        EXPECT_EQ(rest, fixed) << "round " << round;
        for (const auto& [key, count] : per_key)
            EXPECT_EQ(count, 1) << key;
    }
}

// Processes that edit different schedules at once lose no line.
TEST(Sched, ConcurrentEditorsLoseNoLine)
{
    write_file(kCrontab, "# table\n");
    std::vector<pid_t> pids;
    for (int p = 0; p < 4; ++p) {
        pids.push_back(start_process([p]() {
            for (int i = 0; i < 15; ++i) {
                KEDOSCHEDULE s = sched(127, p, 0, p, i % 60, "/bin/job" + std::to_string(p) + "-" + std::to_string(i));
                if (KEDOScheduleSet(&s) != 0)
                    return 1;
            }
            return 0;
        }));
    }
    for (pid_t pid : pids)
        EXPECT_EQ(wait_process(pid), 0);
    KEDOSCHEDULE got;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(KEDOScheduleGet(("/bin/job" + std::to_string(p) + "-" + std::to_string(i)).c_str(), &got), 1);
}

// cron is told through its pid file, and only when the pid is a live crond.
TEST(Sched, CrondIsToldThroughItsPidFile)
{
    write_file(kCrontab, "");
    write_file("/var/run/crond.pid", "4321\n");
    add_process(4321, "crond", {"/usr/sbin/crond"});
    KEDOSCHEDULE s = sched(127, 1, 0, 1, 0, "/bin/job");
    ASSERT_EQ(KEDOScheduleSet(&s), 0);
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"kill 4321 1"});
    // A pid that now belongs to another program is left alone; the change
    // stands.
    clear_trace("calls");
    add_process(4321, "sshd", {"/usr/sbin/sshd"});
    ASSERT_EQ(KEDOScheduleRemove("/bin/job"), 0);
    EXPECT_TRUE(trace("calls").empty());
    EXPECT_EQ(read_file(kCrontab), "");
    auto log = trace("syslog");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Failed to hup crond"), std::string::npos);
}
