// Process and command helpers: real child processes started by the tests,
// fake and real ps, pid files and a loopback listener.
#include "kedotest.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedoproc.h"
#include "kedoprocout.h"
#include "kedoseam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kedotest::install_program;
using kedotest::read_file;
using kedotest::trace;
using kedotest::write_file;

// A sleeping child of this test with a distinctive argument, optionally
// ignoring SIGTERM (an ignored signal stays ignored across exec).
pid_t start_sleeper(const std::string& seconds, bool ignore_term = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (ignore_term)
            signal(SIGTERM, SIG_IGN);
        execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Seconds argument unique to this test run, so that no other process matches.
std::string unique_seconds(int n)
{
    return std::to_string(700000 + (getpid() % 90000) * 3 + n) + ".25";
}

TEST(Exec, ArgumentsStopAtFirstNullAndNoShellIsInvolved)
{
    install_program("/usr/bin/args", "printf '%s|' \"$#\" \"$@\" > argv.out\n");
    EXPECT_EQ(KLIBExecWait("/usr/bin/args", "x", nullptr, "y", nullptr), 0);
    EXPECT_EQ(read_file("/argv.out"), "1|x|");
    const char* nasty = "a b;touch pwned`id`$(id)'\"";
    EXPECT_EQ(KLIBExecWait("/usr/bin/args", nasty, "*", "", "4"), 0);
    EXPECT_EQ(read_file("/argv.out"), std::string("4|") + nasty + "|*||4|");
    EXPECT_FALSE(kedotest::exists("/pwned"));
}

TEST(Exec, ChildRunsInRootOnDevNullInNewSessionWithoutLockFiles)
{
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    install_program("/usr/bin/probe",
                    "pwd > probe.cwd\n"
                    "r0=$(readlink /proc/$$/fd/0); r1=$(readlink /proc/$$/fd/1); r2=$(readlink /proc/$$/fd/2)\n"
                    "echo \"$r0 $r1 $r2\" > probe.std\n"
                    "ls -l /proc/$$/fd > probe.fds\n"
                    "cat /proc/$$/stat > probe.stat\n");
    EXPECT_EQ(KLIBExecWait("/usr/bin/probe", nullptr, nullptr, nullptr, nullptr), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
    std::string cwd = read_file("/probe.cwd");
    EXPECT_EQ(cwd, kedotest::root() + "\n");
    EXPECT_EQ(read_file("/probe.std"), "/dev/null /dev/null /dev/null\n");
    EXPECT_EQ(read_file("/probe.fds").find("lock_"), std::string::npos);
    // Fields: pid (comm) state ppid pgrp session: the session is its own.
    std::istringstream stat(read_file("/probe.stat"));
    std::string pid, comm, state, ppid, pgrp, session;
    stat >> pid >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
}

TEST(Exec, ExitStatusSignalAndMissingProgram)
{
    install_program("/usr/bin/three", "exit 3\n");
    install_program("/usr/bin/killself", "kill -9 $$\n");
    KLIBErrSet(0);
    EXPECT_EQ(KLIBExecWait("/usr/bin/three", nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(KLIBExecWait("/usr/bin/killself", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBExecWait("/usr/bin/missing", "a", nullptr, nullptr, nullptr), 255);
    write_file("/usr/bin/notexec", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(KLIBExecWait("/usr/bin/notexec", nullptr, nullptr, nullptr, nullptr), 255);
    // Executable, but its interpreter is missing: exec fails all the same.
    write_file("/usr/bin/nointerp", "#!/no/such/interpreter\n", 0755);
    EXPECT_EQ(KLIBExecWait("/usr/bin/nointerp", nullptr, nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(KLIBExecWait(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Exec, SelfReapingSigchldIsSuspendedAndRestored)
{
    install_program("/usr/bin/seven", "exit 7\n");
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);

    struct sigaction nocldwait {};
    nocldwait.sa_handler = SIG_DFL;
    nocldwait.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &nocldwait, nullptr);
    EXPECT_EQ(KLIBExecWait("/usr/bin/seven", nullptr, nullptr, nullptr, nullptr), 7);
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, nullptr);
    EXPECT_EQ(KLIBExecWait("/usr/bin/seven", nullptr, nullptr, nullptr, nullptr), 7);
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    sigaction(SIGCHLD, &saved, nullptr);
}

TEST(Output, KeptBytesTimeLimitAndEndOfTheProgram)
{
    install_program("/usr/bin/three", "printf 'a\\n\\nb'\nexit 3\n");
    install_program("/usr/bin/endless", "exec tr '\\000' x < /dev/zero\n");
    install_program("/usr/bin/hang", "echo $$ > \"$KEDO_ROOT/hang.pid\"\necho started\nexec sleep 30\n");
    install_program("/usr/bin/term", "echo bye\nkill -TERM $$\n");
    struct Case {
        const char* program;
        size_t keep;
        int limit_ms;
        std::string text;
        int rc;  // -1: either end (a cut program may have ended first)
        bool cut, late;
    };
    const Case cases[] = {
        {"/usr/bin/three", 100, -1, "a\n\nb", 3, false, false},
        {"/usr/bin/three", 100, 5000, "a\n\nb", 3, false, false},
        {"/usr/bin/three", 3, -1, "a\n\n", -1, true, false},
        {"/usr/bin/endless", 10000, -1, std::string(10000, 'x'), 137, true, false},
        {"/usr/bin/hang", 100, 300, "started\n", 137, false, true},
        {"/usr/bin/term", 100, -1, "bye\n", 128 + SIGTERM, false, false},
        {"/usr/bin/missing", 100, -1, "", 127, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " keep " + std::to_string(c.keep));
        kedo::ProgramOutput out;
        ASSERT_TRUE(kedo::read_program({c.program}, &out, c.keep, c.limit_ms));
        EXPECT_EQ(out.text, c.text);
        if (c.rc >= 0) {
            EXPECT_EQ(out.rc(), c.rc);
        }
        EXPECT_EQ(out.cut, c.cut);
        EXPECT_EQ(out.late, c.late);
        EXPECT_EQ(out.ok(), false);
        // The program is reaped whatever happened.
        EXPECT_EQ(waitpid(out.pid, nullptr, WNOHANG), -1);
    }
    // The hanging program itself was killed, not only left behind.
    const pid_t hung = std::stoi(read_file("/hang.pid"));
    EXPECT_EQ(kill(hung, 0), -1);

    // A complete run, also in a process that lets the kernel reap its
    // children; the lines of its text.
    install_program("/usr/bin/ok", "printf 'one\\ntwo\\n'\n");
    struct sigaction ignore {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    kedo::ProgramOutput out;
    EXPECT_TRUE(kedo::read_program({"/usr/bin/ok"}, &out, 100, 5000));
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(kedo::text_lines(out.text), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(kedo::text_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Exec, NoWaitReturnsPidAtOnce)
{
    install_program("/usr/bin/five", "exit 5\n");
    int pid = KLIBExecNoWait("/usr/bin/five", nullptr, nullptr, nullptr, nullptr);
    ASSERT_GT(pid, 0);
    int status = reap(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(trace("commands").back(), "/usr/bin/five");
}

TEST(Ps, RealProcessesCountedBeyondRoom)
{
    kedotest::link_program("/bin/ps", "/bin/ps");
    std::string secs = unique_seconds(0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 5; ++i)
        kids.push_back(start_sleeper(secs));
    // Give the children time to exec.
    std::string pattern = "sleep " + secs;
    for (int tries = 0; tries < 100 && KLIBProcGetPidsByName(pattern.c_str(), nullptr, 0) < 5; ++tries)
        usleep(20000);
    int pids[2] = {0, 0};
    EXPECT_EQ(KLIBProcGetPidsByName(pattern.c_str(), pids, 2), 5);
    for (int p : pids)
        EXPECT_NE(std::find(kids.begin(), kids.end(), p), kids.end()) << p;
    EXPECT_TRUE(BlKLIBProcIsRunningByName(pattern.c_str()));
    EXPECT_EQ(trace("commands").back(), "/bin/ps -awx");
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        reap(k);
    }
    EXPECT_FALSE(BlKLIBProcIsRunningByName(pattern.c_str()));
}

TEST(Ps, KillByNameTermsThenKillsWhatIsLeft)
{
    kedotest::link_program("/bin/ps", "/bin/ps");
    std::string secs = unique_seconds(1);
    pid_t polite = start_sleeper(secs);
    pid_t stubborn = start_sleeper(secs, true);
    std::string pattern = "sleep " + secs;
    for (int tries = 0; tries < 100 && KLIBProcGetPidsByName(pattern.c_str(), nullptr, 0) < 2; ++tries)
        usleep(20000);
    EXPECT_EQ(KLIBProcKillByName(pattern.c_str(), 0), 2);
    int s1 = reap(polite), s2 = reap(stubborn);
    ASSERT_TRUE(WIFSIGNALED(s1));
    EXPECT_EQ(WTERMSIG(s1), SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(s2));
    EXPECT_EQ(WTERMSIG(s2), SIGKILL);
}

// A fake ps prints fixed lines: the search's own grep lines, a header, pid 1,
// this process, a very long line, and a line without a pid.
void install_fake_ps()
{
    std::string self = std::to_string(getpid());
    std::string long_args(5000, 'x');
    install_program("/bin/ps",
                    "cat <<'EOF'\n"
                    "  PID TTY      STAT   TIME COMMAND target\n"
                    "    1 ?        Ss     0:01 /sbin/init target\n"
                    "   77 ?        S      0:00 /bin/grep target\n"
                    "   78 ?        S      0:00 sh -c ps | grep 'target'\n"
                    " " + self + " pts/0    S      0:00 ./test_proc target\n"
                    " 4242 ?        S      0:00 /usr/sbin/daemon " + long_args + " target\n"
                    " 4243 ?        S      0:00 /usr/sbin/other\n"
                    "EOF\n");
}

TEST(Ps, SearchReadsWholeLinesAndSkipsItsOwnLines)
{
    install_fake_ps();
    int pids[8] = {0};
    // Pid 1, this process and 4242: the grep lines and the header are not
    // processes of the search; the long line gives one pid, not two.
    EXPECT_EQ(KLIBProcGetPidsByName("target", pids, 8), 3);
    EXPECT_EQ(pids[0], 1);
    EXPECT_EQ(pids[1], getpid());
    EXPECT_EQ(pids[2], 4242);
    // The name is a basic regular expression, as grep takes it.
    EXPECT_EQ(KLIBProcGetPidsByName("daemon x*x target$", pids, 8), 1);
    EXPECT_EQ(KLIBProcGetPidsByName("o[t]her", pids, 8), 1);
    // Also in a process that lets the kernel reap its children.
    struct sigaction ignore {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    EXPECT_EQ(KLIBProcGetPidsByName("target", pids, 8), 3);
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBProcGetPidsByName("a\\{", pids, 8), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBProcGetPidsByName(nullptr, pids, 8), -1);
}

TEST(Ps, KillByNameSparesInitAndItself)
{
    install_fake_ps();
    kedotest::clear_trace("calls");
    EXPECT_EQ(KLIBProcKillByName("target", 1), 1);
    // The fake ps still lists 4242 after the first pass: killed again.
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"kill 4242 9", "kill 4242 9"}));
    kedotest::clear_trace("calls");
    EXPECT_EQ(KLIBProcKillByName("target", 0), 1);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"kill 4242 15", "kill 4242 9"}));
}

TEST(Ps, SearchFailsWhenPsCannotRun)
{
    KLIBErrSet(0);
    EXPECT_EQ(KLIBProcGetPidsByName("x", nullptr, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_EQ(KLIBProcKillByName("x", 1), -1);
    EXPECT_FALSE(BlKLIBProcIsRunningByName("x"));
}

TEST(Ps, FindInPsLooksAtFirstFilteredLine)
{
    install_program("/bin/ps",
                    "echo '  PID TTY          TIME CMD'\n"
                    "echo '   10 pts/0    00:00:00 grep foo'\n"
                    "echo '   11 pts/0    00:00:00 foobar'\n"
                    "echo '   12 pts/0    00:00:00 fxo'\n");
    EXPECT_TRUE(BlKLIBProcFindInPs("foo"));
    // The first line through the filter must hold the name as written.
    EXPECT_FALSE(BlKLIBProcFindInPs("f.o"));
    EXPECT_FALSE(BlKLIBProcFindInPs("nothing"));
    EXPECT_EQ(trace("commands").back(), "/bin/ps");
}

TEST(Pid, AliveAndPidFiles)
{
    pid_t kid = start_sleeper(unique_seconds(2));
    EXPECT_TRUE(BlKLIBProcAlive(kid));
    EXPECT_FALSE(BlKLIBProcAlive(0));
    EXPECT_FALSE(BlKLIBProcAlive(-1));
    write_file("/var/run/kid.pid", std::to_string(kid) + "\n");
    EXPECT_EQ(KLIBGetPidFromFile("/var/run/kid.pid"), kid);
    EXPECT_TRUE(BlKLIBPidFileProcAlive("/var/run/kid.pid"));
    kill(kid, SIGKILL);
    reap(kid);
    EXPECT_FALSE(BlKLIBProcAlive(kid));
    EXPECT_FALSE(BlKLIBPidFileProcAlive("/var/run/kid.pid"));

    struct Case {
        const char* content;
        int pid;
    } cases[] = {{"123\n", 123},        {"  42 trailing", 42}, {"abc", 0}, {"", 0},
                 {"99999999999\n", 0}, {"2147483648", 0},     {"-5\n", 0}, {"0\n", 0}};
    for (const auto& c : cases) {
        write_file("/var/run/x.pid", c.content);
        EXPECT_EQ(KLIBGetPidFromFile("/var/run/x.pid"), c.pid) << c.content;
    }
    EXPECT_FALSE(BlKLIBPidFileProcAlive("/var/run/x.pid"));
    EXPECT_EQ(KLIBGetPidFromFile("/var/run/none.pid"), -1);
    EXPECT_EQ(KLIBGetPidFromFile(nullptr), -1);
    EXPECT_FALSE(BlKLIBPidFileProcAlive(nullptr));
}

TEST(Pid, RegularFile)
{
    write_file("/etc/f", "x");
    kedotest::make_dir("/etc/d");
    EXPECT_TRUE(BlKLIBIsRegularFile("/etc/f"));
    EXPECT_FALSE(BlKLIBIsRegularFile("/etc/d"));
    EXPECT_FALSE(BlKLIBIsRegularFile("/etc/none"));
    EXPECT_FALSE(BlKLIBIsRegularFile(nullptr));
}

TEST(Pid, SignalBrimd)
{
    EXPECT_EQ(KLIBSignalBrimd(SIGUSR1), 0);
    pid_t kid = start_sleeper(unique_seconds(3));
    write_file("/var/run/brimd.pid", std::to_string(kid) + "\n");
    EXPECT_EQ(KLIBSignalBrimd(SIGUSR1), 0);
    int status = reap(kid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    // Another process is signalled through the recorded call; init and this
    // process never.
    write_file("/var/run/brimd.pid", "4242\n");
    EXPECT_EQ(KLIBSignalBrimd(SIGUSR2), 0);
    EXPECT_EQ(trace("calls").back(), "kill 4242 12");
    kedotest::clear_trace("calls");
    for (std::string pid : {std::string("1"), std::to_string(getpid())}) {
        write_file("/var/run/brimd.pid", pid + "\n");
        EXPECT_EQ(KLIBSignalBrimd(SIGUSR1), -1);
    }
    EXPECT_TRUE(trace("calls").empty());
}

// A listening socket on the loopback with an ephemeral port.
int listener(int backlog, int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    if (backlog >= 0)
        listen(fd, backlog);
    return fd;
}

TEST(Tcp, ConnectTest)
{
    int port = 0;
    int fd = listener(4, &port);
    EXPECT_TRUE(BlKLIBTCPConnectTest("127.0.0.1", port, 2));
    close(fd);
    // A bound port nobody listens on refuses at once.
    int closed = listener(-1, &port);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(BlKLIBTCPConnectTest("127.0.0.1", port, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    close(closed);
    EXPECT_FALSE(BlKLIBTCPConnectTest("not.an.address", 80, 1));
    EXPECT_FALSE(BlKLIBTCPConnectTest(nullptr, 80, 1));
    EXPECT_FALSE(BlKLIBTCPConnectTest("127.0.0.1", 70000, 1));
}

TEST(Tcp, SilentPeerTimesOut)
{
    // A listener whose accept queue is full drops further SYNs: the
    // connection neither completes nor fails until the time-out.
    int port = 0;
    int fd = listener(0, &port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(c);
    }
    usleep(50000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(BlKLIBTCPConnectTest("127.0.0.1", port, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    for (int c : fillers)
        close(c);
    close(fd);
}

}  // namespace
