// The UPnP port-mapping and dynamic-DNS daemons: stopped, (re)started and
// told to reload after address or name-server changes.
#include "kedosvcconf.h"

#include "kedoerr.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <signal.h>
#include <syslog.h>

#include <vector>

namespace {

const char kSrc[] = KEDO_SRC;

struct Daemon {
    const char* script;
    const char* name;
    const char* pid_file;
    const char* failure;  // syslog line of a failed action
};

const Daemon kUPnP = {"/usr/kedo/etc/rc.d/S10UPnPportmap.sh", "upnpd", "/var/run/upnpd.pid",
                      "%s(%d) : Failed to do action %d to upnpd, return=%d"};
const Daemon kDDNS = {"/usr/kedo/etc/rc.d/S09DDNS.sh", "ddnsd", "/var/run/ddnsd.pid",
                      "%s(%d) : Failed to do action %d on DDNS daemon, return value=%d"};

// 1 when the daemon runs, 0 when not, -1 when the processes cannot be listed.
int running(const Daemon& d)
{
    std::vector<pid_t> pids;
    if (kedo::pids_by_name(d.name, &pids) < 0)
        return -1;
    return pids.empty() ? 0 : 1;
}

int control(const Daemon& d, int action)
{
    int status = 0;
    switch (action) {
    case ACTION_STOP:
    case ACTION_HUP: {
        int r = running(d);
        if (r <= 0) {
            status = r;
            if (r == 0)
                return 0;
            break;
        }
        if (action == ACTION_STOP)
            status = KLIBExecWait(d.script, "stop", nullptr, nullptr, nullptr);
        else
            status = SDKISignalPidFile(d.pid_file, d.name, SIGHUP);
        break;
    }
    case ACTION_START:
    case ACTION_RESTART:
        status = KLIBExecWait(d.script, "restart", nullptr, nullptr, nullptr);
        break;
    default:
        return 1;
    }
    if (status != 0) {
        kedo::syslogf(LOG_ERR, d.failure, kSrc, __LINE__, action, status);
        if (KLIBErrGet() == 0)
            KLIBErrSet(kedo::kErrProgram);
        return -1;
    }
    return 1;
}

}  // namespace

extern "C" int KEDOUPnPService(DAEMON_ACTION action) { return control(kUPnP, action); }

extern "C" int KEDODDNSService(DAEMON_ACTION action) { return control(kDDNS, action); }
