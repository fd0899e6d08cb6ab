// The SMB sessions of a user or a share: listed from smbstatus and ended.
#include "kedosvcconf.h"

#include "kedoerr.h"
#include "kedonetparse.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <signal.h>
#include <syslog.h>

#include <climits>
#include <cstring>
#include <string>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kSmbstatus[] = "/usr/kedo/bin/smbstatus";

// A whole decimal number above 1 that fits a pid.
bool session_pid(const std::string& item, pid_t* pid)
{
    if (item.empty() || item.size() > 10)
        return false;
    long long v = 0;
    for (char c : item) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v <= 1 || v > INT_MAX)
        return false;
    *pid = static_cast<pid_t>(v);
    return true;
}

}  // namespace

extern "C" {

int KEDOGetUserConnOfSmb(const char* szName, unsigned int mode, char* szOut, int cbOut)
{
    if (!szName || !szOut || mode > 1 || cbOut <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): Bad Parameter", kSrc, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        szOut[0] = '\0';
        std::string output;
        kedo::RunOptions opt;
        opt.capture = &output;
        int rc = kedo::run({kSmbstatus, mode == 0 ? "-u" : "-S", szName}, opt);
        if (rc < 0 || rc == 126 || rc == 127) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s cannot be run", kSrc, __LINE__, kSmbstatus);
            return fail(kedo::kErrProgram);
        }
        std::string pids = kedo::parse_smbstatus(output, szName, mode);
        size_t n = pids.size() < static_cast<size_t>(cbOut) - 1 ? pids.size() : static_cast<size_t>(cbOut) - 1;
        std::memcpy(szOut, pids.data(), n);
        szOut[n] = '\0';
        return 0;
    });
}

int KEDOKillUserConnOfSmb(char* szPids)
{
    if (!szPids) {
        kedo::syslogf(LOG_ERR, "%s(%d): Bad Parameter", kSrc, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        std::string list(szPids);
        int items = 0;
        size_t start = 0;
        for (;;) {
            size_t comma = list.find(',', start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            ++items;
            pid_t pid;
            // Only an smbd session is ended: kill(-1) or kill(0) would end
            // far more than a user's sessions.
            if (session_pid(item, &pid) && kedo::process_named(pid, "smbd"))
                kedo::sys_kill(pid, SIGTERM);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return items;
    });
}

}  // extern "C"
