// Processes found by exact name, argument vector or pid file, and signalled.
#include "kedoprocmatch.h"

#include "kedoerr.h"
#include "kedoproc.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;

namespace {

constexpr unsigned long kTermGraceUs = 100000;
constexpr int kEndPasses = 10;
constexpr int kEndPolls = 20;  // of 100 ms: 2 s a pass
unsigned long g_listings = 0;

std::string proc_path(pid_t pid, const char* leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// A small /proc file read whole; false when it cannot be read.
bool read_small(const std::string& path, std::string* out)
{
    kedo::File in(kedo::sys_fopen(path.c_str(), "r"));
    if (!in)
        return false;
    out->clear();
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
        out->append(buf, n);
        if (out->size() > 65536)
            break;
    }
    return !std::ferror(in.get());
}

// The state letter of /proc/<pid>/stat (after the last ')'), or 0.
char proc_state(pid_t pid, std::string* stat_text = nullptr)
{
    std::string text;
    if (!read_small(proc_path(pid, "stat"), &text))
        return 0;
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return 0;
    if (stat_text)
        *stat_text = text.substr(close + 2);
    return text[close + 2];
}

std::vector<std::string> proc_argv(pid_t pid)
{
    std::vector<std::string> argv;
    std::string text;
    if (!read_small(proc_path(pid, "cmdline"), &text))
        return argv;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        argv.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

bool name_matches(pid_t pid, const char* name)
{
    std::string comm;
    if (read_small(proc_path(pid, "comm"), &comm)) {
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            return true;
    }
    std::vector<std::string> argv = proc_argv(pid);
    if (argv.empty())
        return false;
    const std::string& first = argv[0];
    size_t slash = first.rfind('/');
    return first.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

bool listable(pid_t pid) { return pid > 1 && pid != ::getpid(); }

// Every live process the predicate accepts: 0, or -1 with 0xa00.
template <class Accept>
int list_processes(Accept accept, std::vector<pid_t>* pids)
{
    DIR* dir = kedo::sys_opendir("/proc");
    if (!dir)
        return fail(kedo::kErrRead);
    ++g_listings;
    pids->clear();
    while (struct dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(e->d_name, &end, 10);
        if (errno || !*e->d_name || *end || e->d_name[0] < '0' || e->d_name[0] > '9' || value > INT32_MAX)
            continue;
        pid_t pid = static_cast<pid_t>(value);
        if (!listable(pid) || !kedo::process_live(pid))
            continue;
        if (accept(pid))
            pids->push_back(pid);
    }
    ::closedir(dir);
    return 0;
}

bool any_live(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (kedo::process_live(pid))
            return true;
    return false;
}

// Seconds since the epoch at which the process started, or -1.
long long process_start_time(pid_t pid)
{
    std::string rest;
    if (!proc_state(pid, &rest))
        return -1;
    // Field 22 of stat is the start in clock ticks since boot; `rest`
    // begins with field 3.
    const char* p = rest.c_str();
    for (int field = 3; field < 22 && *p; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return -1;
        ++p;
    }
    unsigned long long ticks = std::strtoull(p, nullptr, 10);
    std::string stat;
    if (!read_small("/proc/stat", &stat))
        return -1;
    size_t at = stat.find("\nbtime ");
    if (at == std::string::npos)
        return -1;
    long long boot = std::atoll(stat.c_str() + at + 7);
    long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz)) : -1;
}

}  // namespace

namespace kedo {

unsigned long proc_listing_count() { return g_listings; }

bool process_live(pid_t pid)
{
    if (pid <= 0)
        return false;
    struct stat st;
    if (sys_stat(proc_path(pid, "").c_str(), &st) != 0)
        return false;
    char state = proc_state(pid);
    return state != 'Z' && state != 'X';
}

bool process_named(pid_t pid, const char* name)
{
    return name && *name && listable(pid) && process_live(pid) && name_matches(pid, name);
}

int pids_by_name(const char* name, std::vector<pid_t>* pids)
{
    if (!name || !*name)
        return fail(kErrParam);
    return list_processes([&](pid_t pid) { return name_matches(pid, name); }, pids);
}

int pids_by_argv(const std::vector<std::string>& argv, std::vector<pid_t>* pids)
{
    if (argv.empty())
        return fail(kErrParam);
    return list_processes(
        [&](pid_t pid) {
            std::vector<std::string> have = proc_argv(pid);
            return have.size() >= argv.size() && std::equal(argv.begin(), argv.end(), have.begin());
        },
        pids);
}

int kill_pids(const std::vector<pid_t>& pids, bool kill_at_once)
{
    int signalled = 0;
    for (pid_t pid : pids) {
        if (!listable(pid))
            continue;
        sys_kill(pid, kill_at_once ? SIGKILL : SIGTERM);
        ++signalled;
    }
    if (kill_at_once || signalled == 0)
        return signalled;
    sleep_us(kTermGraceUs);
    for (pid_t pid : pids)
        if (listable(pid) && process_live(pid))
            sys_kill(pid, SIGKILL);
    return signalled;
}

int kill_by_name(const char* name, bool kill_at_once)
{
    std::vector<pid_t> pids;
    if (pids_by_name(name, &pids) < 0)
        return -1;
    return kill_pids(pids, kill_at_once);
}

bool wait_gone(const std::vector<pid_t>& pids, int seconds)
{
    for (int i = 0; i < seconds && any_live(pids); ++i)
        sleep_us(1000000);
    bool clean = true;
    for (pid_t pid : pids)
        if (process_live(pid)) {
            sys_kill(pid, SIGKILL);
            clean = false;
        }
    return clean;
}

}  // namespace kedo

int KEDOIKillProcess(const char* szName)
{
    std::vector<pid_t> pids;
    for (int pass = 0; pass < kEndPasses; ++pass) {
        if (kedo::pids_by_name(szName, &pids) < 0)
            return -1;
        if (pids.empty())
            return 0;
        for (pid_t pid : pids)
            kedo::sys_kill(pid, SIGTERM);
        for (int poll = 0; poll < kEndPolls && any_live(pids); ++poll)
            kedo::sleep_us(kTermGraceUs);
        for (pid_t pid : pids)
            if (kedo::process_live(pid))
                kedo::sys_kill(pid, SIGKILL);
    }
    if (kedo::pids_by_name(szName, &pids) < 0)
        return -1;
    if (pids.empty())
        return 0;
    return fail(kedo::kErrProgram);
}

int SDKISignalPidFile(const char* szPidFile, const char* szProgram, int sig)
{
    if (!szPidFile || !*szPidFile)
        return fail(kedo::kErrParam);
    int pid = KLIBGetPidFromFile(szPidFile);
    if (pid < 0)
        return fail(kedo::kErrOpen);
    bool ours = false;
    if (listable(pid) && kedo::process_live(pid)) {
        if (szProgram && *szProgram) {
            ours = name_matches(pid, szProgram);
        } else {
            struct stat st;
            long long started = process_start_time(pid);
            ours = started >= 0 && kedo::sys_stat(szPidFile, &st) == 0 && started <= st.st_mtime + 1;
        }
    }
    if (!ours)
        return fail(kedo::kErrNotFound);
    if (kedo::sys_kill(pid, sig) != 0)
        return fail(kedo::kErrProgram);
    return 0;
}
