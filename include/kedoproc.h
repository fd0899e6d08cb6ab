/* Process and command helpers: programs started without a shell, process
 * searches over the output of ps, signals, pid files and a TCP probe. */
#ifndef KEDOPROC_H
#define KEDOPROC_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Runs a program with up to four arguments (a null argument ends the list),
 * no shell, standard streams on /dev/null, in a new session in "/" and with
 * the SDK's lock files closed; waits for it.  Returns its exit status
 * (0..255; 255 when it cannot be executed), -1 with 0x2a00 when it could not
 * be started or died by a signal. */
KEDO_API int KLIBExecWait(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                          const char *szArg4);
/* Starts a program like KLIBExecWait (without the new session and the change
 * of directory) and returns its pid at once; -1 with 0x2a00. */
KEDO_API int KLIBExecNoWait(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                            const char *szArg4);
/* Lines of "ps -awx" that match the basic regular expression szName; stores
 * up to cPids of their pids and returns how many lines matched; -1. */
KEDO_API int KLIBProcGetPidsByName(const char *szName, int *pPids, int cPids);
/* Signals the processes found by name (SIGKILL when blKill, else SIGTERM,
 * then SIGKILL to those left after 100 ms); never this process or pid 1.
 * Returns how many were signalled in the first pass (at most 256); -1. */
KEDO_API int KLIBProcKillByName(const char *szName, int blKill);
KEDO_API BOOL BlKLIBProcIsRunningByName(const char *szName);
KEDO_API BOOL BlKLIBProcFindInPs(const char *szName);
KEDO_API BOOL BlKLIBProcAlive(pid_t pid);
/* The first number of a pid file; 0 when it holds none (or one out of the
 * range of a pid); -1 when it cannot be opened. */
KEDO_API int KLIBGetPidFromFile(const char *szPath);
KEDO_API BOOL BlKLIBPidFileProcAlive(const char *szPath);
KEDO_API BOOL BlKLIBIsRegularFile(const char *szPath);
KEDO_API BOOL BlKLIBTCPConnectTest(const char *szAddr, int nPort, int nSeconds);
KEDO_API int KLIBSignalBrimd(int nSignal);

KEDO_END_DECLS

#endif /* KEDOPROC_H */
