// Process and command helpers.
//
// Programs run through the program runner with an argument vector: no shell
// ever sees a caller's text.  Process searches read the output of ps through
// a pipe and match its lines in-process with POSIX basic regular
// expressions, as grep does.
#include "kedoproc.h"
#include "kedoprocout.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

using kedo::kErrParam;
using kedo::kErrProgram;
using kedo::kErrRead;

namespace {

constexpr int kNotExecutable = 255;
constexpr int kMaxKill = 256;
constexpr const char* kPs = "/bin/ps";
constexpr const char* kBrimdPid = "/var/run/brimd.pid";

// ------------------------------------------------------------ running programs

// Machine path of the directory a waited-for child starts in, prepared
// before fork: the child may only make async-signal-safe calls.
std::string g_child_dir;

void child_close_locks()
{
    KLIBFileLockCloseAll();
}

void child_session_setup()
{
    KLIBFileLockCloseAll();
    // seam-rule-exempt: a machine path the seam resolved before fork
    if (::chdir(g_child_dir.c_str()) != 0)
        _exit(kNotExecutable);
}

std::vector<std::string> exec_argv(const char* path, const char* a1, const char* a2, const char* a3,
                                   const char* a4)
{
    std::vector<std::string> argv{path};
    for (const char* a : {a1, a2, a3, a4}) {
        if (!a)
            break;
        argv.emplace_back(a);
    }
    return argv;
}

// Makes SIGCHLD children waitable for the life of the object: a disposition
// that reaps children by itself (SA_NOCLDWAIT, or SIG_IGN, which the kernel
// treats alike) is replaced by one that does not, and put back afterwards.
class WaitableChildren {
public:
    WaitableChildren()
    {
        if (::sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        bool ignored = saved_.sa_handler == SIG_IGN && !(saved_.sa_flags & SA_SIGINFO);
        if (!(saved_.sa_flags & SA_NOCLDWAIT) && !ignored)
            return;
        struct sigaction tmp = saved_;
        tmp.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored)
            tmp.sa_handler = SIG_DFL;
        changed_ = ::sigaction(SIGCHLD, &tmp, nullptr) == 0;
    }
    ~WaitableChildren()
    {
        if (changed_)
            ::sigaction(SIGCHLD, &saved_, nullptr);
    }
    WaitableChildren(const WaitableChildren&) = delete;
    WaitableChildren& operator=(const WaitableChildren&) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// Waits for a child: its exit status, -1 when it died by a signal or the
// wait failed, 0 when it was reaped elsewhere (ECHILD).
int wait_exit_status(pid_t pid)
{
    int status = 0;
    if (kedo::wait_raw(pid, &status) != 0)
        return errno == ECHILD ? 0 : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------ process search

// The lines of a program's standard output, whole, without their newlines.
// False when the program could not be run, failed or wrote too much.
bool program_lines(const std::vector<std::string>& argv, std::vector<std::string>* lines, pid_t* child)
{
    kedo::ProgramOutput out;
    if (!kedo::read_program(argv, &out, kedo::kProcessListKeep) || !out.ok())
        return false;
    *child = out.pid;
    for (std::string_view line : kedo::text_lines(out.text))
        lines->emplace_back(line);
    return true;
}

class Pattern {
public:
    explicit Pattern(const char* bre) : ok_(::regcomp(&re_, bre, REG_NOSUB) == 0) {}
    ~Pattern()
    {
        if (ok_)
            ::regfree(&re_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool ok() const { return ok_; }
    bool matches(const std::string& line) const { return ::regexec(&re_, line.c_str(), 0, nullptr, 0) == 0; }

private:
    regex_t re_{};
    bool ok_;
};

// The leading number of a ps line; false for lines that do not start with
// one (the header).
bool leading_pid(const std::string& line, pid_t* pid)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    long value = 0;
    size_t start = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && value <= INT_MAX) {
        value = value * 10 + (line[i] - '0');
        ++i;
    }
    if (i == start || value > INT_MAX)
        return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

// Runs "ps -awx" and collects the pids of the lines matching the name; lines
// of a grep for the name and the line of the ps run itself are skipped.
// Returns the number of matching lines (all of them; pids holds at most max),
// -1 with the error code set.
int search_ps(const char* name, std::vector<pid_t>* pids, size_t max)
{
    Pattern re(name);
    if (!re.ok()) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::vector<std::string> lines;
    pid_t ps = -1;
    if (!program_lines({kPs, "-awx"}, &lines, &ps)) {
        KLIBErrSet(kErrRead);
        return -1;
    }
    const std::string grep_plain = std::string("grep ") + name;
    const std::string grep_quoted = std::string("grep '") + name + "'";
    int count = 0;
    for (const auto& line : lines) {
        if (!re.matches(line))
            continue;
        if (line.find(grep_plain) != std::string::npos || line.find(grep_quoted) != std::string::npos)
            continue;
        pid_t pid;
        if (!leading_pid(line, &pid) || pid == ps)
            continue;
        ++count;
        if (pids->size() < max)
            pids->push_back(pid);
    }
    return count;
}

bool may_signal(pid_t pid) { return pid > 1 && pid != ::getpid(); }

// Reads the first number of a stream as an unsigned decimal; 0 when there is
// none or it is beyond the range of a pid.
int read_pid(FILE* in)
{
    int c;
    do
        c = std::getc(in);
    while (c != EOF && std::isspace(c));
    if (c == '+')
        c = std::getc(in);
    long long value = 0;
    bool digits = false;
    while (c != EOF && std::isdigit(c)) {
        digits = true;
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
        c = std::getc(in);
    }
    if (!digits || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

}  // namespace

extern "C" {

int KLIBExecWait(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3, const char* szArg4)
{
    if (!szPath || !*szPath) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    WaitableChildren waitable;
    g_child_dir = kedo::host_path("/");
    kedo::RunOptions opt;
    opt.new_session = true;
    opt.child_setup = child_session_setup;
    // Callers know 255 for a program that cannot be executed.
    opt.exec_failure_status = kNotExecutable;
    pid_t pid = kedo::spawn(exec_argv(szPath, szArg1, szArg2, szArg3, szArg4), opt);
    int result = pid < 0 ? -1 : wait_exit_status(pid);
    if (result == -1)
        KLIBErrSet(kErrProgram);
    return result;
}

int KLIBExecNoWait(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
                   const char* szArg4)
{
    if (!szPath || !*szPath) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    kedo::RunOptions opt;
    opt.child_setup = child_close_locks;
    pid_t pid = kedo::spawn(exec_argv(szPath, szArg1, szArg2, szArg3, szArg4), opt);
    if (pid < 0) {
        KLIBErrSet(kErrProgram);
        return -1;
    }
    return pid;
}

int KLIBProcGetPidsByName(const char* szName, int* pPids, int cPids)
{
    if (!szName || cPids < 0 || (!pPids && cPids > 0)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::vector<pid_t> pids;
    int count = search_ps(szName, &pids, static_cast<size_t>(cPids));
    for (size_t i = 0; i < pids.size(); ++i)
        pPids[i] = pids[i];
    return count;
}

int KLIBProcKillByName(const char* szName, int blKill)
{
    if (!szName) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::vector<pid_t> pids;
    if (search_ps(szName, &pids, kMaxKill) < 0)
        return -1;
    int signalled = 0;
    for (pid_t pid : pids) {
        if (!may_signal(pid))
            continue;
        kedo::sys_kill(pid, blKill ? SIGKILL : SIGTERM);
        ++signalled;
    }
    if (!blKill)
        kedo::sleep_us(100000);
    std::vector<pid_t> left;
    if (search_ps(szName, &left, kMaxKill) < 0)
        return -1;
    for (pid_t pid : left)
        if (may_signal(pid))
            kedo::sys_kill(pid, SIGKILL);
    return signalled;
}

BOOL BlKLIBProcIsRunningByName(const char* szName)
{
    if (!szName) {
        KLIBErrSet(kErrParam);
        return FALSE;
    }
    std::vector<pid_t> none;
    return search_ps(szName, &none, 0) > 0 ? TRUE : FALSE;
}

BOOL BlKLIBProcFindInPs(const char* szName)
{
    if (!szName) {
        KLIBErrSet(kErrParam);
        return FALSE;
    }
    Pattern re(szName);
    if (!re.ok()) {
        KLIBErrSet(kErrParam);
        return FALSE;
    }
    std::vector<std::string> lines;
    pid_t ps = -1;
    if (!program_lines({kPs}, &lines, &ps))
        return FALSE;
    for (const auto& line : lines) {
        if (!re.matches(line) || line.find("grep") != std::string::npos)
            continue;
        // Only the first line that passes the filter counts.
        return line.find(szName) != std::string::npos ? TRUE : FALSE;
    }
    return FALSE;
}

BOOL BlKLIBProcAlive(pid_t pid)
{
    if (pid <= 0)
        return FALSE;
    return (kedo::sys_kill(pid, 0) == 0 || errno == EPERM) ? TRUE : FALSE;
}

int KLIBGetPidFromFile(const char* szPath)
{
    if (!szPath)
        return -1;
    FILE* in = kedo::sys_fopen(szPath, "r");
    if (!in)
        return -1;
    int pid = read_pid(in);
    std::fclose(in);
    return pid;
}

BOOL BlKLIBPidFileProcAlive(const char* szPath)
{
    if (!szPath)
        return FALSE;
    int pid = KLIBGetPidFromFile(szPath);
    if (pid <= 0)
        return FALSE;
    return kedo::sys_kill(pid, 0) == 0 ? TRUE : FALSE;
}

BOOL BlKLIBIsRegularFile(const char* szPath)
{
    struct stat st;
    if (!szPath || kedo::sys_stat(szPath, &st) != 0)
        return FALSE;
    return S_ISREG(st.st_mode) ? TRUE : FALSE;
}

BOOL BlKLIBTCPConnectTest(const char* szAddr, int nPort, int nSeconds)
{
    if (!szAddr || nPort < 0 || nPort > 65535)
        return FALSE;
    in_addr_t addr = ::inet_addr(szAddr);
    if (addr == INADDR_NONE)
        return FALSE;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return FALSE;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(nPort));
    sa.sin_addr.s_addr = addr;
    BOOL ok = FALSE;
    if (kedo::sys_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
        ok = TRUE;
    } else if (errno == EINPROGRESS) {
        using clock = std::chrono::steady_clock;
        long long total_ms = nSeconds > 0 ? static_cast<long long>(nSeconds) * 1000 : 0;
        auto deadline = clock::now() + std::chrono::milliseconds(total_ms);
        struct pollfd pfd {fd, POLLIN | POLLOUT, 0};
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left < 0)
                left = 0;
            int r = ::poll(&pfd, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? TRUE : FALSE;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

int KLIBSignalBrimd(int nSignal)
{
    int pid = KLIBGetPidFromFile(kBrimdPid);
    if (pid <= 0)
        return 0;
    // A stale or forged pid file must not make us signal init or ourselves.
    if (!may_signal(pid))
        return -1;
    return kedo::sys_kill(pid, nSignal) == 0 ? 0 : -1;
}

}  // extern "C"

// ----------------------------------------------------------- program output

namespace kedo {

namespace {

long long monotonic_ms()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before the deadline (-1: none), at least 0.
int left_ms(long long deadline)
{
    if (deadline < 0)
        return -1;
    long long left = deadline - monotonic_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

constexpr int kWaitPauseMs = 10;

}  // namespace

int ProgramOutput::rc() const
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kRunNoStart;
}

bool read_program(const std::vector<std::string>& argv, ProgramOutput* out, size_t keep, int limit_ms,
                  const RunOptions& opt)
{
    // A caller that lets the kernel reap its children would make the wait
    // below fail after a complete read.
    WaitableChildren waitable;
    out->text.clear();
    out->pid = -1;
    out->status = 0;
    out->cut = out->late = false;
    const long long deadline = limit_ms < 0 ? -1 : monotonic_ms() + limit_ms;
    pid_t pid = -1;
    Fd fd(spawn_reader(argv, &pid, opt));
    if (fd.get() < 0)
        return false;
    out->pid = pid;
    // Memory running out while the output is kept still ends and reaps
    // the program.
    struct Reaper {
        pid_t pid;
        bool armed = true;
        ~Reaper()
        {
            if (!armed)
                return;
            int status = 0;
            sys_kill(pid, SIGKILL);
            wait_raw(pid, &status);
        }
    } reaper{pid};
    char buf[4096];
    for (;;) {
        if (deadline >= 0) {
            struct pollfd p = {fd.get(), POLLIN, 0};
            int ready = sys_poll(&p, 1, left_ms(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                out->late = true;
                break;
            }
        }
        ssize_t n = sys_read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const size_t room = keep - out->text.size();
        if (static_cast<size_t>(n) > room) {
            out->text.append(buf, room);
            out->cut = true;
            break;
        }
        out->text.append(buf, static_cast<size_t>(n));
    }
    // Killed before its pipe closes, so that it ends by that signal, not by
    // a write into a closed pipe.
    reaper.armed = false;
    if (out->cut || out->late)
        sys_kill(pid, SIGKILL);
    fd.reset();
    // The output has ended; the program may still run (or hold its output
    // open through a child of its own) past the time limit.
    while (!out->cut && !out->late && deadline >= 0) {
        int ended = try_wait_raw(pid, &out->status);
        if (ended != 0)
            return ended > 0;
        if (left_ms(deadline) == 0) {
            out->late = true;
            sys_kill(pid, SIGKILL);
        } else {
            sys_poll(nullptr, 0, kWaitPauseMs);
        }
    }
    return wait_raw(pid, &out->status) == 0;
}

std::vector<std::string_view> text_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace kedo
