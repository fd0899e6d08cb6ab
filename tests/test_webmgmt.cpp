// webmgmt loaded as a CGI program loads it: the host program (webhost)
// carries the shared SDK and the stand-ins of the outside libraries, loads
// libwebmgmt.so and makes one call under the fixture root; the tests read
// what it prints, what the queue stand-in recorded and the syslog trace.
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedolog.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Runs the host with exact arguments (no shell) and extra environment
// ("NAME=value") and collects its output.
HostRun host(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        for (const auto& e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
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
std::string call(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    HostRun r = host(args, env);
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
        "KEDOMountVolInfoGet", "KEDOMountVolInfoFree", "KEDOServiceNewVolumeDecide", "KEDOServiceDataSearch",
        "KLIBStrReplace", "KEDOLogSet1", "KLIBErrSet", "KLIBErrGet",
        "_ZN8CKedoMan4TextEPKcS1_", "_ZN8CKedoMan10EncodeTextEPKcS1_",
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

// The user and file names are cut to their fields (127 and 4095 bytes) on a
// character boundary: a character across the limit goes whole.
TEST(WebmgmtTasks, LongNamesAreCutOnACharacterBoundary)
{
    const std::string user = std::string(126, 'u') + "\xc3\xa9";    // 128 bytes
    const std::string file = std::string(4094, 'f') + "\xe6\x97\xa5";  // 4097 bytes
    seed(task(5, user, ", filename", ", '" + file + "'"));
    const std::string cut = "id=5 user=" + std::string(126, 'u') + " pid=0 url= file=" + std::string(4094, 'f') +
                            " status=1 ";
    auto list = lines_of(call({"list", "1", "task_id", "1", "admin"}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].substr(0, cut.size()), cut);
    auto detail = lines_of(call({"detail", "5"}));
    ASSERT_EQ(detail.size(), 3u);
    EXPECT_EQ(detail[1].substr(0, cut.size()), cut);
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

TEST(WebmgmtTasks, EveryAllocationFailureReleasesWhatWasBuilt)
{
    seed(task(1, "alice", ", url, extra_info", ", 'u1', 'x1'") + task(2, "alice", ", url", ", 'u2'") + task(3, "alice"));
    // Three allocations a row: the node, the URL and the extra text.
    auto counted = lines_of(call({"list", "1", "task_id", "1", "alice"}, {"WEBHOST_FAIL_ALLOC=0"}));
    ASSERT_EQ(counted.size(), 4u);
    ASSERT_EQ(counted.back(), "allocs=9");
    // Each failure gives no list; the rows built are freed (a leak fails
    // the host under LeakSanitizer) and the queue's handle is closed.
    for (int n = 1; n <= 9; n++) {
        SCOPED_TRACE(n);
        kedotest::clear_trace("dlqueue");
        EXPECT_EQ(call({"list", "1", "task_id", "1", "alice"}, {"WEBHOST_FAIL_ALLOC=" + std::to_string(n)}),
                  "(no list)\nallocs=" + std::to_string(n) + "\n");
        auto calls = queue_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadQueueClose"), 1);
    }
    // One task's details: two allocations; a failure leaves no string.
    EXPECT_EQ(lines_of(call({"detail", "1"}, {"WEBHOST_FAIL_ALLOC=0"})).back(), "allocs=2");
    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        auto detail = lines_of(call({"detail", "1"}, {"WEBHOST_FAIL_ALLOC=" + std::to_string(n)}));
        ASSERT_EQ(detail.size(), 4u);
        EXPECT_EQ(detail[0], "-1");
        EXPECT_NE(detail[1].find(" url=(null) "), std::string::npos) << detail[1];
        EXPECT_NE(detail[1].find(" extra=(null) "), std::string::npos) << detail[1];
    }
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

// ---------------------------------------------------------------- volume chooser

namespace {

struct Printed {
    std::string out;  // what the call printed
    std::string err;  // the error code it left, in hex
};

// One call of the chooser through the host, whose last line is the error code.
Printed vol(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::string out = call(args, env);
    Printed p;
    size_t at = out.rfind("err=");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no error line: " << out;
        p.out = out;
        return p;
    }
    p.out = out.substr(0, at);
    p.err = out.substr(at + 4, out.size() - at - 5);
    return p;
}

struct Volume {
    int id;
    bool writable;
    uint64_t free_bytes;
};

// The mounted volumes of the fixture (none: an empty mount table).
void volumes(const std::vector<Volume>& vs)
{
    std::string mounts, statfs;
    for (const auto& v : vs) {
        std::string n = std::to_string(v.id), f = std::to_string(v.free_bytes);
        mounts += "/dev/md" + n + " /volume" + n + " ext3 " + (v.writable ? "rw" : "ro") + " 0 0\n";
        statfs += "/volume" + n + " 1 " + f + " " + f + " " + f + "\n";
    }
    kedotest::storage::set_mounts(mounts);
    kedotest::write_file("/.fixture/statfs", statfs);
}

const uint64_t kGiB = 1073741824;

// The pieces of the chooser's formats, with the plain texts ("{key}").
const std::string kPosition = "        <td> <b>{volume_share_position}{colon} </b></td>\n";
const std::string kRowHead = "\t\t\t\t<tr> \n\t\t\t\t\t  <td width=\"3%\">&nbsp</td>\n"
                             "\t\t\t\t\t  <td width=\"97%\" colspan=\"2\">\n";
const std::string kRowTail = "                    </td>\n                </tr>\n";

std::string crashed_text(int v)
{
    return " {volume} " + std::to_string(v) + " <font color=\"#FF0000\">({volume_status_crashed})</font> \n";
}

std::string hidden(const std::string& name, int v, int org, const std::string& indent = "            ")
{
    return indent + "<input type=\"hidden\" name=\"" + name + "\" value=\"" + std::to_string(v) + "\">\n" + indent +
           "<input type=\"hidden\" name=\"" + name + "_org\" value=\"" + std::to_string(org) + "\">\n";
}

std::string hidden_row(const std::string& name, int v, int org)
{
    return "   <tr><td>" + hidden(name, v, org) + "            </td>\n        </tr>\n";
}

std::string no_list_head(int v)
{
    return "      <tr>\n" + kPosition + "        <td> \n" +
           (v == 0 ? std::string(" {volume_share_volumeno} \n") : crashed_text(v));
}

std::string crashed_row(const std::string& name, int v, int org)
{
    return "      <tr>\n" + kPosition + "        <td> \n" + crashed_text(v) + hidden(name, v, org, "    ") +
           "    </td>\n    </tr>\n";
}

// An option: mark "" for the unmarked form, else "selected" or " " (the
// marked form of an option that is not the volume's: a blank before '>').
std::string option(int v, const std::string& mark, const std::string& gib)
{
    std::string n = std::to_string(v);
    std::string open = mark.empty() ? "            <option value=\"" + n + "\">"
                                    : "            <option value=\"" + n + "\" " + (mark == " " ? "" : mark) + ">";
    return open + "            {volume} " + n + " ({volume_freesize}{colon} " + gib + " {volume_size})</option>\n";
}

std::string select(const std::string& name, bool enable, const std::string& options, int org)
{
    return "      <tr>\n" + kPosition + "        <td> \n        <select name=\"" + name + "\" size=\"1\" " +
           (enable ? "" : "disabled") + ">\n" + options + "            </select>\n    <input type=\"hidden\" name=\"" +
           name + "_org\" value=\"" + std::to_string(org) + "\">\n            </td>\n        </tr>\n";
}

std::string crashed_flag(const std::string& tag, int v)
{
    return "<input type=\"hidden\" name=\"" + tag + "_crashed\" value=\"" + std::to_string(v) + "\">\n";
}

bool syslog_has(const std::string& text)
{
    for (const auto& l : kedotest::trace("syslog"))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(WebVolume, DisplayModes)
{
    const std::vector<Volume> none, two = {{1, true, kGiB}, {2, true, kGiB}},
                                    ro2 = {{1, true, kGiB}, {2, false, kGiB}};
    struct Case {
        const char* what;
        std::vector<Volume> mounted;
        std::string service, volume;
        int mode;
    } cases[] = {
        {"nothing mounted, none configured", none, "4", "0", 0},
        {"nothing mounted, volume 2 configured", none, "4", "2", 4},
        {"the configured volume is mounted", two, "4", "2", 3},
        {"no volume configured, volumes mounted", two, "4", "0", 3},
        {"the configured volume is missing", two, "4", "3", 4},
        {"the configured volume is read-only", ro2, "4", "2", 4},
        {"data on a shared folder", two, "1", "1", 1},
        {"a shared folder without a volume", two, "2", "0", 1},
        {"a shared folder on a missing volume", two, "5", "3", 4},
        {"a shared folder, nothing mounted", none, "6", "0", 0},
        {"the database", two, "7", "1", 3},
        {"the printer spool", ro2, "8", "0", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        volumes(c.mounted);
        EXPECT_EQ(vol({"vol-decide", c.service, c.volume}).out, std::to_string(c.mode) + "\n");
    }
    Printed p = vol({"vol-decide", "(null)", "0"});
    EXPECT_EQ(p.out, "-1\n");
    EXPECT_EQ(p.err, "D00");
}

TEST(WebVolume, ChooserPrintsItsOwnBytes)
{
    const std::vector<Volume> none, one = {{1, true, 3 * kGiB / 2}},
                                    one_ro = {{1, true, 3 * kGiB / 2}, {2, false, kGiB}},
                                    two = {{1, true, 3 * kGiB / 2}, {2, true, 0}},
                                    three = {{1, true, 3 * kGiB / 2}, {2, false, kGiB}, {3, true, 5 * kGiB}};
    struct Case {
        const char* what;
        std::vector<Volume> mounted;
        std::string volume, enable;
        std::string out;
        int result;
    } cases[] = {
        {"no list, no volume", none, "0", "1", no_list_head(0), 0},
        {"no list, volume 2", none, "2", "1", no_list_head(2), 0},
        {"one writable, no volume", one, "0", "1", hidden_row("vx", 1, 0), 1},
        {"one writable and a read-only one, volume 1", one_ro, "1", "1", hidden_row("vx", 1, 1), 1},
        {"the volume is read-only", one_ro, "2", "1", crashed_row("vx", 2, 2), 1},
        {"the volume is not mounted", two, "4", "1", crashed_row("vx", 4, 4), 1},
        {"two writable, no volume", two, "0", "1",
         select("vx", true, option(1, "", "1.50") + option(2, "", "0.00"), 0), 2},
        {"two writable, volume 2, disabled", two, "2", "0",
         select("vx", false, option(1, " ", "1.50") + option(2, "selected", "0.00"), 2), 2},
        {"read-only volumes are no choice", three, "3", "1",
         select("vx", true, option(1, " ", "1.50") + option(3, "selected", "5.00"), 3), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        volumes(c.mounted);
        Printed p = vol({"vol-option", c.volume, "vx", c.enable});
        EXPECT_EQ(p.out, c.out + "=" + std::to_string(c.result) + "\n");
    }
    // Bad arguments print nothing.
    volumes(two);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"vol-option", "-1", "vx", "1"}, {"vol-option", "1", "(null)", "1"}, {"vol-option", "1", "", "1"}}) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        EXPECT_EQ(vol(args).out, "=-1\n");
    }
    EXPECT_EQ(vol({"vol-option", "1", "vx", "1"}, {"WEBHOST_MAN=null"}).out, "=-1\n");
}

TEST(WebVolume, FreeSpaceInGiBFromSinglePrecision)
{
    // The bytes become single precision before scaling: 14776915204505
    // bytes print 13762.08 (13762.07 exactly); the largest count prints
    // without a sign.
    struct Case {
        uint64_t bytes;
        std::string gib;
    } cases[] = {
        {1610612736, "1.50"}, {0, "0.00"}, {1, "0.00"}, {5497558138880, "5120.00"},
        {14776915204505, "13762.08"}, {18446744073709551615ull, "17179869184.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        volumes({{1, true, c.bytes}, {2, true, 0}});
        std::string out = vol({"vol-option", "0", "vx", "1"}).out;
        EXPECT_NE(out.find(option(1, "", c.gib)), std::string::npos) << out;
    }
}

TEST(WebVolume, ServiceRowForEachState)
{
    const std::vector<Volume> none, one = {{1, true, kGiB}}, two = {{1, true, kGiB}, {2, true, 0}},
                                    ro = {{1, true, kGiB}, {2, false, 0}};
    const std::string tag = "volumedownload";
    struct Case {
        const char* what;
        std::vector<Volume> mounted;
        std::string service, volume;
        std::vector<std::string> env;
        std::string body;
    } cases[] = {
        // The crashed row of a missing list carries the inputs and closes
        // its cell and row.
        {"nothing mounted, volume 2", none, "4", "2", {},
         "<table>\n" + crashed_row(tag, 2, 2) + "</table>\n" + crashed_flag(tag, 1)},
        {"two writable, volume 2", two, "4", "2", {},
         "<table>\n" + select(tag, true, option(1, " ", "1.00") + option(2, "selected", "0.00"), 2) + "</table>\n" +
             crashed_flag(tag, 0)},
        // Without a volume the proposed one is offered; _org keeps 0.
        {"one writable, no volume", one, "4", "0", {},
         "<table>\n" + hidden_row(tag, 1, 0) + "</table>\n" + crashed_flag(tag, 0)},
        {"two writable, no volume", two, "4", "0", {},
         "<table>\n" + select(tag, true, option(1, "selected", "1.00") + option(2, " ", "0.00"), 0) + "</table>\n" +
             crashed_flag(tag, 0)},
        {"the volume is read-only", ro, "4", "2", {},
         "<table>\n" + crashed_row(tag, 2, 2) + "</table>\n" + crashed_flag(tag, 1)},
        {"nothing mounted, none configured", none, "4", "0", {},
         "\t\t\t\t  <b>{volume_share_position}{colon} <font color=\"red\">{volume_novolume}</font></b>\n" +
             crashed_flag(tag, 0) + hidden(tag, 0, 0)},
        {"a shared folder", two, "1", "1", {}, crashed_flag("volumeweb", 0) + hidden("volumeweb", 1, 1)},
        // No shared folder "photo" to search: nothing proposed.
        {"a shared folder without a volume", one, "2", "0", {}, crashed_flag("volumephoto", 0) + hidden("volumephoto", 0, 0)},
        {"a shared folder on a missing volume", one, "5", "3", {}, hidden("volumevideo", 3, 3) + crashed_flag("volumevideo", 1)},
        {"a shared folder, nothing mounted", none, "6", "0", {}, crashed_flag("volumemusic", 0) + hidden("volumemusic", 0, 0)},
        {"a long name is cut in the tag", one, "4", "1", {"WEBHOST_SVC_NAME=downloadstation_x"},
         "<table>\n" + hidden_row("volumedownloadstati", 1, 1) + "</table>\n" + crashed_flag("volumedownloadstati", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        volumes(c.mounted);
        Printed p = vol({"vol-row", c.service, c.volume, "1"}, c.env);
        EXPECT_EQ(p.out, kRowHead + c.body + kRowTail);
    }
    // Bad arguments: nothing printed, 0xd00.
    volumes(two);
    struct Bad {
        std::string service;
        std::vector<std::string> env;
    } bad[] = {{"(null)", {}}, {"4", {"WEBHOST_MAN=null"}}, {"4", {"WEBHOST_SVC_NAME=a'b"}},
               {"4", {"WEBHOST_SVC_RUNKEY=x.checked||alert(1)//"}}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.service + (b.env.empty() ? "" : " " + b.env[0]));
        Printed p = vol({"vol-row", b.service, "1", "1"}, b.env);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "D00");
    }
    EXPECT_TRUE(syslog_has("advance/volume("));
}

TEST(WebVolume, PiecesOfTheRow)
{
    struct Case {
        std::vector<std::string> args, env;
        std::string out;
    } cases[] = {
        {{"vol-text", "volumemusic", "2"}, {},
         "\t\t\t\t  Music <b>{volume_share_position}{colon} {volume} 2</b>\n" + hidden("volumemusic", 2, 2, "                ")},
        {{"vol-text", "VolumeVideo", "1"}, {},
         "\t\t\t\t  Video <b>{volume_share_position}{colon} {volume} 1</b>\n" + hidden("VolumeVideo", 1, 1, "                ")},
        {{"vol-text", "volumeweb", "3"}, {},
         "\t\t\t\t   <b>{volume_share_position}{colon} {volume} 3</b>\n" + hidden("volumeweb", 3, 3, "                ")},
        {{"vol-text", "volumeweb", "3"}, {"WEBHOST_MAN=null"}, ""},
        {{"vol-text", "(null)", "3"}, {}, ""},
        {{"vol-text", "volume\"x", "3"}, {}, ""},
        {{"vol-hidden", "1", "2", "v"}, {}, hidden("v", 2, 1)},
        {{"vol-hidden", "1", "2", ""}, {}, ""},
        {{"vol-hidden", "1", "2", "(null)"}, {}, ""},
        {{"vol-hidden", "1", "2", "v\"><script>"}, {}, ""},
        {{"vol-novol", "(null)"}, {},
         "\t\t\t\t  <b>{volume_share_position}{colon} <font color=\"red\">{volume_novolume}</font></b>\n"},
        {{"vol-novol", "x"}, {"WEBHOST_MAN=null"}, ""},
        {{"vol-novolwarn"}, {}, "\t\t\t\talert(\"{volume_share_volumeno}\"); \n\t\t\t\treturn; \n"},
        // Encoded texts escape what could end the literal or the script.
        {{"vol-novolwarn"}, {"WEBHOST_MAN=hostile"},
         "\t\t\t\talert(\"{volume_share_volumeno}\\'\\\"\\\\ \\x3c/script> & \\n\"); \n\t\t\t\treturn; \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(vol(c.args, c.env).out, c.out);
    }
    Printed p = vol({"vol-novolwarn"}, {"WEBHOST_MAN=null"});
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "D00");
}

TEST(WebVolume, JavascriptOfTheRunKey)
{
    volumes({{1, true, kGiB}, {2, true, kGiB}});
    const std::string download = "function OnVolumeCheckdownload(){\n"
                                 "    if (document.form.download_enabled.checked) {\n"
                                 "        document.form.volumedownload.disabled = false; \n"
                                 "    } \n"
                                 "    else {\n"
                                 "  \t\tdocument.form.volumedownload.disabled = true; \n"
                                 "    } \n"
                                 "}\n";
    EXPECT_EQ(vol({"vol-jsfunc", "4", "2"}).out, download);
    // The printer has no run key: its function only enables the select.
    EXPECT_EQ(vol({"vol-jsfunc", "8", "1"}).out,
              "function OnVolumeCheckspool(){\n        document.form.volumespool.disabled = false; \n}\n");
    // A long name: the function keeps it whole, the inputs are the tag's.
    std::string longer = vol({"vol-jsfunc", "4", "2"}, {"WEBHOST_SVC_NAME=downloadstation_x"}).out;
    EXPECT_EQ(longer.substr(0, longer.find('\n')), "function OnVolumeCheckdownloadstation_x(){");
    EXPECT_NE(longer.find("document.form.volumedownloadstati.disabled = false;"), std::string::npos);
    // Only the administrator's choice (mode 3) has a function.
    EXPECT_EQ(vol({"vol-jsfunc", "1", "1"}).out, "");
    EXPECT_EQ(vol({"vol-jsfunc", "4", "3"}).out, "");
    Printed p = vol({"vol-jsfunc", "(null)", "0"});
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "D00");

    // The call written into the buffer ('0' shows a zero byte, '#' an
    // untouched one).
    struct Case {
        std::string service, volume, size, buffer, out, err;
    } cases[] = {
        {"4", "2", "30", "x", "OnVolumeCheckdownload();000000\n", "0"},
        {"4", "2", "10", "x", "OnVolumeC0\n", "0"},
        {"1", "1", "12", "x", "000000000000\n", "0"},
        {"4", "3", "12", "x", "000000000000\n", "0"},
        {"4", "2", "0", "x", "\n", "D00"},
        {"4", "2", "12", "(null)", "############\n", "D00"},
        {"(null)", "2", "4", "x", "####\n", "D00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " " + c.volume + " " + c.size);
        Printed q = vol({"vol-jsname", c.service, c.volume, c.size, c.buffer});
        EXPECT_EQ(q.out, c.out);
        EXPECT_EQ(q.err, c.err);
    }
}

TEST(WebVolume, ChangeWarning)
{
    volumes({{1, true, kGiB}, {2, true, kGiB}});
    const std::string open = "    if( document.form.volumedownload_org.value != document.form.volumedownload.value){\n"
                             "        var msg = '';\n";
    // No data of the service on any volume: nothing to confirm.
    EXPECT_EQ(vol({"vol-change", "4", "2"}).out, open + "    }\n");
    // Data on a volume: the run key's confirmation, the first "_SERVICE_"
    // of the text replaced (the search needs the directory test of the
    // shared folders).
    kedotest::make_dir("/volume1/@database/mysql");
    kedotest::make_dir("/volume2/@download");
    KLIBErrSet(0);
    bool searchable = !(KEDOPathIsDir("/") == -1 && KLIBErrGet() == 0x2a00);
    std::string confirm_download = "        if( document.form.download_enabled.checked){\n"
                                   "            msg = '{volume_change_this_warning:Download/_SERVICE_}';\n"
                                   "            if(!confirm(msg))return false;\n        }\n";
    EXPECT_EQ(vol({"vol-change", "4", "1"}).out, open + (searchable ? confirm_download : "") + "    }\n");
    EXPECT_EQ(vol({"vol-change", "7", "1"}).out,
              "    if( document.form.volumemysql_org.value != document.form.volumemysql.value){\n"
              "        var msg = '';\n" +
                  std::string(searchable ? "        if( document.form.runmysql.checked){\n"
                                           "            msg = '{volume_change_this_warning:MySQL/_SERVICE_}';\n"
                                           "            if(!confirm(msg))return false;\n        }\n"
                                         : "") +
                  "    }\n");
    // A warning about all services.
    EXPECT_EQ(vol({"vol-change", "9", "2"}, {"WEBHOST_SVC_NAME=download"}).out,
              open + "        msg = '{volume_change_all_warning}';\n        if(!confirm(msg))return false;\n    }\n");
    EXPECT_EQ(vol({"vol-change", "9", "2"}, {"WEBHOST_SVC_NAME=download", "WEBHOST_MAN=hostile"}).out,
              open + "        msg = '{volume_change_all_warning}\\'\\\"\\\\ \\x3c/script> & \\n';\n"
                     "        if(!confirm(msg))return false;\n    }\n");
    // A long name reaches the inputs by the tag.
    EXPECT_EQ(vol({"vol-change", "4", "2"}, {"WEBHOST_SVC_NAME=downloadstation_x"}).out,
              "    if( document.form.volumedownloadstati_org.value != document.form.volumedownloadstati.value){\n"
              "        var msg = '';\n    }\n");
    // The search fails: logged with its error code, nothing to confirm.
    kedotest::clear_trace("syslog");
    std::string web = vol({"vol-change", "1", "1"}).out;
    EXPECT_EQ(web, "    if( document.form.volumeweb_org.value != document.form.volumeweb.value){\n"
                   "        var msg = '';\n    }\n");
    bool search_built = !syslog_has("Failed to search services in all volumes : services : web");
    if (search_built)
        return;  // the share lookup answers: nothing failed
    EXPECT_TRUE(syslog_has("advance/volume("));
    // Logged with the search's own error code (no smb.conf here).
    EXPECT_TRUE(syslog_has("]Failed to search services in all volumes : services : web"));
    // Nothing printed for a bad argument.
    EXPECT_EQ(vol({"vol-change", "(null)", "2"}).out, "");
    EXPECT_EQ(vol({"vol-change", "4", "2"}, {"WEBHOST_MAN=null"}).out, "");
    EXPECT_EQ(vol({"vol-change", "4", "2"}, {"WEBHOST_SVC_NAME=x;alert(1)"}).out, "");
}

TEST(WebVolume, ChangeEventsInTheManagementLog)
{
    kedotest::write_file("/usr/kedo/kedosdk/texts/enu/events", "[11000000]\n11000001=Information\n11000003=Error\n"
                                                               "[13000000]\n13000004=done @1|@2|@3|@4|\n"
                                                               "13000005=failed @1|@2|@3|@4|\n");
    kedotest::make_dir("/var/log");
    kedotest::make_dir("/etc");
    call({"vol-log", "0", "download", "1", "2", "ignored"});
    call({"vol-log", "1", "mysql", "2", "3", "no room"});
    call({"vol-log", "2", "web", "1", "2", "x"});
    call({"vol-log", "0", "(null)", "1", "2", "x"});
    call({"vol-log", "1", "web", "1", "2", "(null)"});
    ASSERT_EQ(KEDOLogDump(KEDO_LOG_MANAGEMENT, "/dump.txt", "enu"), 0);
    auto lines = lines_of(kedotest::read_file("/dump.txt"));
    ASSERT_EQ(lines.size(), 2u);
    // An empty argument is recorded as a blank.
    EXPECT_EQ(lines[0].substr(0, 13), "1\tInformation");
    EXPECT_EQ(lines[0].substr(lines[0].rfind('\t')), "\tdone download|1|2| |");
    EXPECT_EQ(lines[1].substr(0, 7), "3\tError");
    EXPECT_EQ(lines[1].substr(lines[1].rfind('\t')), "\tfailed mysql|2|3|no room|");
}

TEST(WebVolume, HostileNamesAreRefused)
{
    volumes({{1, true, kGiB}, {2, true, kGiB}});
    for (const auto& h : kedotest::hostile_names()) {
        SCOPED_TRACE(h.label);
        bool plain = !h.value.empty() && std::all_of(h.value.begin(), h.value.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        Printed option = vol({"vol-option", "1", h.value, "1"});
        Printed hidden_inputs = vol({"vol-hidden", "1", "1", h.value});
        Printed text = vol({"vol-text", h.value, "1"});
        Printed row = vol({"vol-row", "4", "1", "1"}, {"WEBHOST_SVC_NAME=" + h.value});
        Printed script = vol({"vol-jsfunc", "4", "1"}, {"WEBHOST_SVC_RUNKEY=" + h.value});
        if (plain) {
            EXPECT_NE(option.out, "=-1\n");
            EXPECT_NE(row.out, "");
            continue;
        }
        EXPECT_EQ(option.out, "=-1\n");
        EXPECT_EQ(hidden_inputs.out, "");
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(row.out, "");
        EXPECT_EQ(row.err, "D00");
        EXPECT_EQ(script.out, "");
    }
}

// ---------------------------------------------------------------- the printed page in a browser

namespace {

const char kChromium[] = "/usr/bin/chromium";

std::string html_attr(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> v(1);
    for (char c : s) {
        if (c == sep)
            v.emplace_back();
        else
            v.back() += c;
    }
    return v;
}

// A service page around what the chooser prints: the form "form" with the
// run-key checkbox and the row, the printed functions, and a script that
// calls them all (the change warning as the form's submit handler, with
// the volume changed so that it asks) and writes "OK", the inputs missing
// or the script error into the title.
std::string service_page(const std::string& service, const std::string& volume, const std::vector<std::string>& env)
{
    std::vector<std::string> piece = split(call({"vol-page", service, volume}, env), '\x01');
    if (piece.size() < 8) {
        ADD_FAILURE() << "vol-page printed " << piece.size() << " pieces";
        return "";
    }
    const std::string &name = piece[0], &runkey = piece[1];
    std::string tag = ("volume" + name).substr(0, 19);
    std::string page =
        "<!DOCTYPE html><html><head><title>pending</title><script>\n"
        "window.onerror = function(m) { document.title = 'ERR ' + m; return true; };\n"
        "window.confirm = function() { return true; }; window.alert = function() {};\n"
        "</script></head><body>\n<form name=\"form\" onsubmit=\"return kedoCheck();\">\n";
    if (!runkey.empty())
        page += "<input type=\"checkbox\" name=\"" + runkey + "\" checked>\n";
    page += "<table>\n" + piece[2] + "</table>\n</form>\n<script>\n" + piece[3] +
            "function kedoNoVolume() {\n" + piece[5] + "}\nfunction kedoCheck() {\n" + piece[6] +
            "    return true;\n}\n</script>\n<script>\ntry {\n" + piece[4] +
            "\n    kedoNoVolume();\n    var f = document.form;\n"
            "    var missing = ['" + tag + "', '" + tag + "_org', '" + tag + "_crashed'].filter("
            "function(n) { return !f.elements[n]; });\n"
            "    if (f.elements['" + tag + "_org']) f.elements['" + tag + "_org'].value = '99';\n"
            "    f.onsubmit();\n"
            "    if (document.title == 'pending') document.title = missing.length ? 'MISSING ' + missing.join(',') : 'OK';\n"
            "} catch (e) { document.title = 'ERR ' + e; }\n</script></body></html>\n";
    return page;
}

// Runs the browser on the file with no network at all (a network
// namespace of its own), its profile, home and temporary files in the
// fixture (its error output in .browser/stderr), and returns the DOM it
// dumps.
std::string browse(const std::string& file)
{
    std::string dir = kedotest::at("/.browser");
    kedotest::make_dir("/.browser/tmp");
    HostRun r;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int log = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 2);
        close(fds[0]);
        close(fds[1]);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        // The browser's socket path must stay short: its temporary files go
        // to the fixture through the working directory.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        setenv("TMPDIR", "/proc/self/cwd/tmp", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        std::string profile = "--user-data-dir=" + dir + "/profile", url = "file://" + file;
        execl("/usr/bin/unshare", "unshare", "--net", kChromium, "--headless", "--no-sandbox", "--disable-gpu",
              "--disable-dev-shm-usage", "--dump-dom", profile.c_str(), "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync", url.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return r.out;
}

}  // namespace

TEST(WebVolumeBrowser, EveryPagePrintedRunsWithoutScriptError)
{
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";
    struct State {
        const char* what;
        std::vector<Volume> mounted;
        const char* volume;
    } states[] = {
        {"nothing mounted, none configured", {}, "0"},
        {"nothing mounted, volume 2", {}, "2"},
        {"two writable, volume 2", {{1, true, kGiB}, {2, true, kGiB}}, "2"},
        {"two writable, no volume", {{1, true, kGiB}, {2, true, kGiB}}, "0"},
        {"volume 2 read-only", {{1, true, kGiB}, {2, false, kGiB}}, "2"},
    };
    struct Page {
        std::string what, html;
    };
    std::vector<Page> pages;
    for (const auto& st : states) {
        volumes(st.mounted);
        for (int id = 1; id <= 9; id++)
            pages.push_back({std::string(st.what) + ", service " + std::to_string(id),
                             service_page(std::to_string(id), st.volume, {})});
        pages.push_back({std::string(st.what) + ", a long name",
                         service_page("4", st.volume, {"WEBHOST_SVC_NAME=downloadstation_long"})});
        pages.push_back({std::string(st.what) + ", hostile texts",
                         service_page("4", st.volume, {"WEBHOST_MAN=hostile"})});
        pages.push_back({std::string(st.what) + ", hostile texts, all services",
                         service_page("9", st.volume, {"WEBHOST_MAN=hostile"})});
    }
    // One browser run: each page in a frame of its own (srcdoc, so that
    // nothing but this file is loaded); the titles are gathered on load.
    std::string all = "<!DOCTYPE html><html><head><title>pending</title></head><body>\n";
    for (const auto& p : pages)
        all += "<iframe srcdoc=\"" + html_attr(p.html) + "\"></iframe>\n";
    all += "<pre id=\"titles\"></pre><script>\nwindow.onload = function() {\n"
           "  var fs = document.getElementsByTagName('iframe'), t = [];\n"
           "  for (var i = 0; i < fs.length; i++) t.push('[' + fs[i].contentDocument.title + ']');\n"
           "  document.getElementById('titles').textContent = t.join('');\n};\n</script></body></html>\n";
    kedotest::write_file("/pages.html", all);
    std::string dom = browse(kedotest::at("/pages.html"));
    size_t from = dom.find("<pre id=\"titles\">"), to = dom.find("</pre>", from);
    ASSERT_NE(from, std::string::npos) << dom.substr(0, 2000);
    std::string titles = dom.substr(from + 17, to - from - 17);
    std::vector<std::string> got;
    for (size_t i = 0; (i = titles.find('[', i)) != std::string::npos; i++)
        got.push_back(titles.substr(i + 1, titles.find(']', i) - i - 1));
    ASSERT_EQ(got.size(), pages.size()) << titles;
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_EQ(got[i], "OK") << pages[i].what << "\n" << pages[i].html;
    // The browser kept its profile in the fixture.
    EXPECT_TRUE(kedotest::exists("/.browser/profile"));
}
