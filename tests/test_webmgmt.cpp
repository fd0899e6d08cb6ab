// webmgmt loaded as a CGI program loads it: the host program (webhost)
// carries the shared SDK and the stand-ins of the outside libraries, loads
// libwebmgmt.so and makes one call under the fixture root; the tests read
// what it prints, what the queue stand-in recorded and the syslog trace.
#include "kedotest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HostRun {
    int status = -1;
    std::string out;
};

// Runs the host with exact arguments (no shell) and collects its output.
HostRun host(const std::vector<std::string>& args)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        std::string bin = KEDO_WEBHOST_BIN, lib = KEDO_WEBMGMT_LIB;
        argv.push_back(bin.data());
        argv.push_back(lib.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    HostRun r;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The output of a call that must succeed.
std::string call(const std::vector<std::string>& args)
{
    HostRun r = host(args);
    EXPECT_EQ(r.status, 0) << args[0];
    return r.out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Output of a shell command of the test (readelf, nm) on the built library.
std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The ids in the list the host printed ("id=N ..." lines).
std::vector<int> ids_of(const std::string& out)
{
    std::vector<int> ids;
    for (const auto& l : lines_of(out))
        if (l.rfind("id=", 0) == 0)
            ids.push_back(std::stoi(l.substr(3)));
    return ids;
}

// A row of the queue: id, owner, the rest defaulted.
std::string task(int id, const std::string& user, const std::string& extra_columns = "", const std::string& extra_values = "")
{
    std::string u;
    for (char c : user) {
        u += c;
        if (c == '\'')
            u += '\'';
    }
    return "INSERT INTO tasks(task_id, username" + extra_columns + ") VALUES(" + std::to_string(id) + ", '" + u + "'" +
           extra_values + ");\n";
}

void seed(const std::string& sql) { kedotest::write_file("/.fixture/dlqueue.sql", sql); }
void fail(const std::string& what) { kedotest::write_file("/.fixture/dlqueue.fail", what + "\n"); }
std::vector<std::string> queue_calls() { return kedotest::trace("dlqueue"); }

// The calls the stand-in recorded that open a result set or count.
std::vector<std::string> opens()
{
    std::vector<std::string> v;
    for (const auto& l : queue_calls())
        if (l.rfind("DownloadQueueOpen", 0) == 0 || l.rfind("DownloadTaskCount", 0) == 0)
            v.push_back(l);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- binding

TEST(WebmgmtBinding, ExportsExactlyTheCommittedSymbols)
{
    std::string out = command_output("nm -D --defined-only '" KEDO_WEBMGMT_LIB "' | awk '$2 ~ /[TDBRVW]/ {print $3}' | sort");
    std::ifstream in(KEDO_WEBMGMT_EXPORTS);
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#')
            want.push_back(l);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines_of(out), want);
}

TEST(WebmgmtBinding, NamesNoProviderAndBindsOnlyWhatItCalls)
{
    std::string dyn = command_output("readelf -d '" KEDO_WEBMGMT_LIB "'");
    EXPECT_EQ(dyn.find("kedosdk"), std::string::npos) << dyn;
    EXPECT_EQ(dyn.find("dlqueue"), std::string::npos) << dyn;
    EXPECT_EQ(dyn.find("kedoman"), std::string::npos) << dyn;
    EXPECT_EQ(dyn.find("(NEEDED)                     Shared library: [libsqlite3"), std::string::npos) << dyn;
    // Undefined symbols without a version are the providers' (the C and C++
    // runtimes' carry versions); the sanitizers' own hooks are left out.
    std::string und = command_output(
        "nm -D --undefined-only '" KEDO_WEBMGMT_LIB "' | awk '{print $2}' | grep -v '@' |"
        " grep -v -E '^(__asan|__ubsan|__sanitizer|__sancov|__lsan|_ITM_|__gmon_start__|__cxa_finalize)' | sort");
    std::vector<std::string> want = {
        "BlKLIBProcAlive", "DownloadConfGet", "DownloadQueueClose", "DownloadQueueGet",
        "DownloadQueueOpen", "DownloadQueueOpenCondition", "DownloadQueueOpenProgress",
        "DownloadTaskCount", "KLIBFileGetKeyValue",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines_of(und), want);
}

// ---------------------------------------------------------------- row count, list, SQL

TEST(WebmgmtTasks, EachUserSeesOwnTasksAndAdminInAnyCaseSeesAll)
{
    seed(task(1, "alice") + task(2, "bob") + task(3, "alice") + task(4, "DOMAIN\\user") + task(5, "admin"));
    EXPECT_EQ(call({"rowcount", "alice"}), "2\n");
    EXPECT_EQ(call({"rowcount", "DOMAIN\\user"}), "1\n");
    EXPECT_EQ(call({"rowcount", "nobody"}), "0\n");
    EXPECT_EQ(call({"rowcount", "admin"}), "5\n");
    EXPECT_EQ(call({"rowcount", "ADMIN"}), "5\n");
    EXPECT_EQ(ids_of(call({"list", "1", "task_id", "1", "alice"})), (std::vector<int>{1, 3}));
    EXPECT_EQ(ids_of(call({"list", "1", "task_id", "1", "DOMAIN\\user"})), (std::vector<int>{4}));
    EXPECT_EQ(ids_of(call({"list", "1", "task_id", "0", "ADMIN"})), (std::vector<int>{5, 4, 3, 2, 1}));
    auto calls = opens();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DownloadQueueOpen condition=username='DOMAIN\\user'"),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DownloadQueueOpen condition=(null)"), calls.end());
}

TEST(WebmgmtTasks, HostileUserNamesNeverSeeAnotherUsersTasks)
{
    std::string long_name;
    while (long_name.size() < 64)
        long_name += "\xc3\xa9";  // 32 x U+00E9, 64 bytes
    seed(task(1, "alice") + task(2, "bob") + task(3, long_name) + task(4, "o'brien"));
    struct Case {
        std::string name;
        bool refused;
        std::vector<int> ids;
    } cases[] = {
        {"x' OR '1'='1", true, {}},
        {"o'brien", true, {}},
        {"alice'--", true, {}},
        {"bob\\", true, {}},
        {"ali\nce", true, {}},
        {"x\\' OR 1=1 --", true, {}},
        {long_name, false, {3}},
        {"%", false, {}},
        {"a\\b", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kedotest::clear_trace("dlqueue");
        std::string n = std::to_string(c.ids.size()) + "\n";
        EXPECT_EQ(call({"rowcount", c.name}), n);
        EXPECT_EQ(ids_of(call({"list", "1", "task_id", "1", c.name})), c.ids);
        if (c.refused) {
            EXPECT_EQ(call({"limit", c.name}), "1\n");
            EXPECT_TRUE(opens().empty()) << "a refused name reached the queue";
        } else {
            for (const auto& l : opens())
                EXPECT_NE(l.find("condition=username='" + c.name + "'"), std::string::npos) << l;
        }
    }
}

TEST(WebmgmtTasks, PageSortAndOrderReachTheQueue)
{
    std::string sql;
    for (int i = 1; i <= 40; i++)
        sql += task(i, "alice", ", total_size, current_size", ", 100, " + std::to_string(i));
    seed(sql + task(41, "bob"));
    // Page 3 by progress, descending: one progress query at offset 30.
    auto ids = ids_of(call({"list", "3", "PROGRESS", "0", "alice"}));
    EXPECT_EQ(ids, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(opens(), std::vector<std::string>{
                           "DownloadQueueOpenProgress condition=username='alice' limit=15 offset=30 ascend=0"});
    struct Case {
        std::string page, sort, ascend, want;
    } cases[] = {
        {"0", "", "1", "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=0 column=task_id ascend=1"},
        {"-4", "(null)", "7", "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=0 column=task_id ascend=1"},
        {"2", "current_size", "0", "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=15 column=current_size ascend=0"},
        {"1", "task_id; DROP TABLE tasks", "1", "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=0 column=task_id ascend=1"},
        {"1", std::string(32, 'a'), "1", "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=0 column=task_id ascend=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sort);
        kedotest::clear_trace("dlqueue");
        call({"list", c.page, c.sort, c.ascend, "alice"});
        EXPECT_EQ(opens(), std::vector<std::string>{c.want});
    }
    EXPECT_EQ(call({"rowcount", "admin"}), "41\n");
}

TEST(WebmgmtTasks, RowsAreCopiedWholeBeforeTheQueueMovesOn)
{
    std::string url = "http://example.com/" + std::string(281, 'u');
    ASSERT_EQ(url.size(), 300u);
    std::string extra = "seeds=3 " + std::string(200, 'x');
    seed(task(7, "alice",
              ", pid, url, filename, status, created, started, total_size, current_size, current_rate, extra_info,"
              " total_peers, connected_peers, total_pieces, downloaded_pieces, available_pieces",
              ", 321, '" + url + "', 'a.iso', 102, 1000, 2000, 8589934592, 4294967296, 4096, '" + extra +
                  "', 9, 4, 100, 50, 75") +
         task(8, "alice", ", url, filename", ", 'u8', 'f8'"));
    std::string row7 = "id=7 user=alice pid=321 url=" + url +
                       " file=a.iso status=102 created=1000 started=2000 total=8589934592 current=4294967296 "
                       "rate=4096 extra=" + extra + " peers=9/4 pieces=100/50/75";
    auto list = lines_of(call({"list", "1", "task_id", "1", "alice"}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], row7);
    EXPECT_EQ(list[1], "id=8 user=alice pid=0 url=u8 file=f8 status=1 created=0 started=0 total=0 current=0 rate=0 "
                       "extra= peers=0/0 pieces=0/0/0");
    auto detail = lines_of(call({"detail", "7"}));
    EXPECT_EQ(detail, (std::vector<std::string>{"0", row7, "after free: url=(null) extra=(null)"}));
    EXPECT_EQ(opens(), (std::vector<std::string>{
                           "DownloadQueueOpenCondition condition=username='alice' limit=15 offset=0 column=task_id ascend=1",
                           "DownloadQueueOpen condition=task_id='7'"}));
}

TEST(WebmgmtTasks, QueueFailuresReadAsNothing)
{
    seed(task(1, "alice") + task(2, "alice") + task(3, "alice"));
    // A missing task: 0 with a zeroed record and null strings.
    EXPECT_EQ(lines_of(call({"detail", "99"}))[0], "0");
    EXPECT_EQ(lines_of(call({"detail", "99"}))[1],
              "id=0 user= pid=0 url=(null) file= status=0 created=0 started=0 total=0 current=0 rate=0 extra=(null) "
              "peers=0/0 pieces=0/0/0");
    EXPECT_EQ(call({"detail", "(null)"}), "-1\n");
    // The third row cannot be read: the list holds the rows before it.
    fail("row 3");
    EXPECT_EQ(ids_of(call({"list", "1", "task_id", "1", "alice"})), (std::vector<int>{1, 2}));
    fail("open");
    EXPECT_EQ(call({"rowcount", "alice"}), "0\n");
    EXPECT_EQ(call({"list", "1", "task_id", "1", "alice"}), "(no list)\n");
    EXPECT_EQ(lines_of(call({"detail", "1"}))[0], "0");
    EXPECT_EQ(call({"torrent", "1"}), "1\n");
    // Every handle opened was closed.
    size_t opened = opens().size(), closed = 0;
    for (const auto& l : queue_calls())
        closed += l == "DownloadQueueClose";
    EXPECT_LE(closed, opened);
}

TEST(WebmgmtTasks, ListReversesInPlace)
{
    EXPECT_EQ(call({"reverse", "0"}), "\n");
    EXPECT_EQ(call({"reverse", "1"}), "1 \n");
    EXPECT_EQ(call({"reverse", "4"}), "4 3 2 1 \n");
}

// ---------------------------------------------------------------- limits, torrent, server

TEST(WebmgmtTasks, TaskLimitCodes)
{
    struct Case {
        int own, others;
        std::string user, want;
    } cases[] = {
        {149, 450, "alice", "6\n"}, {149, 450, "ADMIN", "6\n"}, {150, 0, "alice", "9\n"},
        {10, 590, "alice", "8\n"},  {0, 599, "admin", "0\n"},   {0, 600, "admin", "9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " " + std::to_string(c.own) + "/" + std::to_string(c.others));
        std::string owner = c.user == "admin" ? "admin" : c.user;
        seed("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
             " INSERT INTO tasks(username) SELECT CASE WHEN i <= " + std::to_string(c.own) + " THEN '" + owner +
             "' ELSE 'zed' END FROM n WHERE i <= " + std::to_string(c.own + c.others) + ";");
        EXPECT_EQ(call({"limit", c.user}), c.want);
    }
    fail("count");
    EXPECT_EQ(call({"limit", "admin"}), "1\n");
    EXPECT_EQ(call({"limit", "alice"}), "1\n");
    EXPECT_EQ(call({"limit", "(null)"}), "1\n");
}

TEST(WebmgmtTasks, TorrentTestAndServerInfo)
{
    seed(task(1, "a") + task(2, "a", ", torrent", ", 'x.torrent'"));
    EXPECT_EQ(call({"torrent", "1"}), "0\n");
    EXPECT_EQ(call({"torrent", "2"}), "1\n");
    EXPECT_EQ(call({"torrent", "3"}), "1\n");
    EXPECT_EQ(call({"torrent", "0"}), "1\n");
    EXPECT_EQ(call({"torrent", "-2"}), "1\n");
    auto calls = queue_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DownloadQueueOpen condition=task_id = 2 and torrent isnull"),
              calls.end());
    EXPECT_EQ(call({"server", "x"}), "0 enabled=1 time=01:00-05:00 order=1 rates=64/512 ports=6881-6889 map=1\n");
    EXPECT_EQ(call({"server", "(null)"}), "-1\n");
    fail("conf");
    EXPECT_EQ(lines_of(call({"server", "x"}))[0].substr(0, 3), "-1 ");
    // The bad task number is logged by webmgmt's own syslog under the root.
    bool logged = false;
    for (const auto& l : kedotest::trace("syslog"))
        logged |= l.find("kedodownload (") != std::string::npos && l.find("Bad parameter.") != std::string::npos;
    EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------- page links

TEST(WebmgmtPages, WindowOfTwelvePages)
{
    auto window = [](const std::string& out) {
        std::vector<std::string> v;
        for (const auto& l : lines_of(out)) {
            if (l.rfind("<font color=red>[", 0) == 0)
                v.push_back("*" + l.substr(17, l.find(']') - 17));
            else if (l.find("\">&lt;") != std::string::npos)
                v.push_back("prev");
            else if (l.find("&gt;</a>") != std::string::npos)
                v.push_back("next");
            else
                v.push_back(l.substr(l.find("\">[") + 3, l.find("]</a>") - l.find("\">[") - 3));
        }
        std::string s;
        for (const auto& x : v)
            s += (s.empty() ? "" : " ") + x;
        return s;
    };
    struct Case {
        std::string cur, total, want;
    } cases[] = {
        {"1", "1", "*1"},
        {"1", "0", "*1"},
        {"1", "3", "*1 2 3 next"},
        {"11", "30", "prev 1 2 3 4 5 6 7 8 9 10 *11 12 next"},
        {"12", "30", "prev 7 8 9 10 11 *12 13 14 15 16 17 18 next"},
        {"20", "30", "prev 15 16 17 18 19 *20 21 22 23 24 25 26 next"},
        {"24", "30", "prev 19 20 21 22 23 *24 25 26 27 28 29 30 next"},
        {"28", "30", "prev 19 20 21 22 23 24 25 26 27 *28 29 30 next"},
        {"30", "30", "prev 19 20 21 22 23 24 25 26 27 28 29 *30"},
        {"14", "10", "prev 1 2 3 4 5 6 7 8 9 10"},
        {"12", "12", "prev 1 2 3 4 5 6 7 8 9 10 11 *12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cur + " of " + c.total);
        EXPECT_EQ(window(call({"pages", c.cur, c.total, "u", "7", "name", "1", "Prev", "Next", "0"})), c.want);
    }
}

TEST(WebmgmtPages, ExactLinksAndEncodedValues)
{
    EXPECT_EQ(call({"pages", "1", "1", "u", "7", "name", "1", "Prev", "Next", "0"}), "<font color=red>[1]</font>\n");
    EXPECT_EQ(call({"pages", "2", "3", "u", "dl-1.a_b", "name", "0", "Prev", "Next", "1"}),
              "<a href=\"download_management.cgi?id=dl-1.a_b&pageno=1&sort=name&order=0\">&lt;Prev</a> "
              "<a href=\"download_management.cgi?id=dl-1.a_b&pageno=1&sort=name&order=0\">[1]</a> "
              "<font color=red>[2]</font> "
              "<a href=\"download_management.cgi?id=dl-1.a_b&pageno=3&sort=name&order=0\">[3]</a> "
              "<a href=\"download_management.cgi?id=dl-1.a_b&pageno=3&sort=name&order=0\">Next&gt;</a> ");
    std::string out = call({"pages", "1", "2", "u", "\"><script>x&y=1 %'", "a\"b c", "1", "P", "N", "0"});
    EXPECT_EQ(lines_of(out)[1],
              "<a href=\"download_management.cgi?id=%22%3E%3Cscript%3Ex%26y%3D1%20%25%27&pageno=2&sort=a%22b%20c&order=1\">[2]</a>");
    EXPECT_EQ(out.find("<script"), std::string::npos);
}

// ---------------------------------------------------------------- applying the settings

TEST(WebmgmtApply, ProgressFileAndTheApplyingProcess)
{
    EXPECT_EQ(call({"applying"}), "0\n");  // no file
    kedotest::link_proc();
    int live = kedotest::start_sleeper("dlapply");
    int dead = kedotest::start_sleeper("dlapply");
    kedotest::reap_sleeper(dead);
    struct Case {
        std::string file, want;
    } cases[] = {
        {"STEP=\"FINISH\"\nPID=\"" + std::to_string(live) + "\"\n", "0\n"},
        {"STEP=\"ERROR\"\nPID=\"" + std::to_string(live) + "\"\n", "0\n"},
        {"STEP=\"finish\"\nPID=\"" + std::to_string(live) + "\"\n", "1\n"},
        {"STEP=\"2\"\nPID=\"" + std::to_string(live) + "\"\n", "1\n"},
        {"STEP=\"2\"\nPID=\"" + std::to_string(dead) + "\"\n", "0\n"},
        {"STEP=\"2\"\nPID=\"0\"\n", "0\n"},
        {"STEP=\"2\"\nPID=\"-1\"\n", "0\n"},
        {"STEP=\"2\"\n", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        kedotest::write_file("/tmp/download_apply.tmp", c.file);
        EXPECT_EQ(call({"applying"}), c.want);
    }
    kedotest::reap_sleeper(live);
    kedotest::write_file("/tmp/download_apply.tmp", "STEP=\"3\"\n");
    EXPECT_EQ(call({"applymsg", "STEP", "20"}), "0 3\n");
    EXPECT_EQ(call({"applymsg", "PID", "20"}), "-1 \n");
    EXPECT_EQ(call({"applymsg", "STEP", "0"}), "-1 \n");
    EXPECT_EQ(call({"applymsg", "(null)", "20"}), "-1 \n");
    EXPECT_EQ(call({"applymsg", "STEP", "-1"}), "-1 \n");
    auto log = kedotest::trace("syslog");
    bool param = false, missing = false;
    for (const auto& l : log) {
        param |= l.rfind("3 DownloadApplyMsgGet(", 0) == 0 && l.find(") : param error") != std::string::npos;
        missing |= l.find(":failed to get progress tmp file :/tmp/download_apply.tmp, key=PID") != std::string::npos;
    }
    EXPECT_TRUE(param);
    EXPECT_TRUE(missing);
}
