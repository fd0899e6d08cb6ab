// Finding and signalling processes by their exact name, by their argument
// vector, or through a pid file.
//
// Processes are listed from /proc (through the seam, so a test root may hold
// a /proc of its own or a link to the machine's).  A process's name is its
// /proc/<pid>/comm or the base name of its argv[0]; names are compared
// exactly, never as patterns, so "ftpd" finds neither "tftpd" nor a
// "dhcpcd -n eth10" when "eth1" is meant.  Zombies, pid 1 and the calling
// process are never listed.  Signals go through kedo::sys_kill.
#ifndef KEDOPROCMATCH_H
#define KEDOPROCMATCH_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kedo {

// The live processes named exactly `name`: 0 with their pids, or -1 with
// 0xa00 when /proc cannot be listed (0xd00 for an empty name).
int pids_by_name(const char* name, std::vector<pid_t>* pids);
// The live processes whose argument vector begins with exactly `argv`.
int pids_by_argv(const std::vector<std::string>& argv, std::vector<pid_t>* pids);
// True when the process exists and is no zombie.
bool process_live(pid_t pid);
// True when the live process is named exactly `name`.
bool process_named(pid_t pid, const char* name);

// Signals the processes: SIGKILL at once when `kill_at_once`, else SIGTERM
// and, 100 ms later, SIGKILL to those still live.  The number signalled.
int kill_pids(const std::vector<pid_t>& pids, bool kill_at_once);
// The same for the processes named `name`: the number signalled, or -1.
int kill_by_name(const char* name, bool kill_at_once);
// Waits up to `seconds` (in 1 s steps) for the processes to go, then sends
// SIGKILL to those left.  True when none had to be killed.
bool wait_gone(const std::vector<pid_t>& pids, int seconds);

// How many times this process has listed /proc (for the benchmarks).
unsigned long proc_listing_count();

}  // namespace kedo

// Ends the processes named exactly `szName`: SIGTERM, up to 2 s for them to
// go, then SIGKILL to the ones left; up to 10 such passes.  0 when none is
// left, -1 when /proc cannot be listed or a process outlives every pass.
int KEDOIKillProcess(const char* szName);

// Signals the process named in a pid file.  The pid must be above 1, not
// the caller's own, and belong to a live process named `szProgram`; with
// no program named, to a live process started no later than the pid file
// was last written.  Otherwise the process counts as gone and nothing is
// sent.  0 when the signal was sent; -1 with 0x900 (no pid file), 0x2000
// (no such process) or the code of a failed kill.
int SDKISignalPidFile(const char* szPidFile, const char* szProgram, int sig);

#endif  // KEDOPROCMATCH_H
