// Network service control: the daemons of a bit mask started, stopped,
// restarted or reloaded in a fixed order under the service-control lock,
// the thin entry points around it, and the service events of a stop or
// start of everything.
#include "kedonetserv.h"

#include "kedoapple.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetcfg.h"
#include "kedonetbkp.h"
#include "kedolog.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"
#include "kedodownload.h"
#include "kedoutil.h"
#include "kedowin.h"

#include <signal.h>
#include <strings.h>
#include <syslog.h>

#include <cstring>

using kedo::fail;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";
constexpr int kServiceLocks = KLIB_LOCK_SMB | KLIB_LOCK_KEDOINFO | KLIB_LOCK_APPLE;

const char kAtalk[] = "/usr/kedo/etc/rc.d/S81atalk.sh";
const char kSmbd[] = "/usr/kedo/sbin/smbd";
const char kNmbd[] = "/usr/kedo/sbin/nmbd";
const char kSmbdPid[] = "/var/run/smbd.pid";
const char kFtpd[] = "/usr/kedo/etc/rc.d/S99ftpd.sh";
const char kKillall[] = "/usr/bin/killall";
const char kMediaServer[] = "/usr/kedo/etc/rc.d/S86kedodms.sh";
const char kITunes[] = "/usr/kedo/etc/rc.d/S99iTunes.sh";
const char kMediaIndex[] = "/usr/kedo/etc/rc.d/S66kedoindexd.sh";
const char kDownload[] = "/usr/kedo/etc/rc.d/S25download.sh";
const char kPgsql[] = "/usr/kedo/etc/rc.d/S20pgsql.sh";
const char kMysql[] = "/usr/kedo/etc/rc.d/S21mysql.sh";
const char kUserWeb[] = "/usr/kedo/etc/rc.d/S97apache-user.sh";
const char kPrinter[] = "/usr/kedo/etc/rc.d/S55lpd.sh";
const char kCron[] = "/usr/kedo/etc/rc.d/S04crond.sh";
const char kThumbd[] = "/usr/kedo/etc/rc.d/S77kedomkthumbd.sh";

// "Its status is 0 or more": the program ran and reported.
bool ran(int status) { return !kedo::run_failed(status); }

int script(const char* path, const char* arg) { return KLIBExecWait(path, arg, nullptr, nullptr, nullptr); }

const char* word_of(int action)
{
    switch (action) {
    case ACTION_STOP:
        return "stop";
    case ACTION_START:
        return "start";
    default:
        return "restart";
    }
}

bool has(int mask, int bit) { return (mask & bit) != 0; }

// A daemon run alone (its bit without the volume group): one script run
// with the action's word, restart for a reload too.
void alone(int mask, int bit, const char* path, int action, int done, int* result)
{
    if (!has(mask, bit) || has(mask, NETSERV_VOLUME_DAEMONS))
        return;
    if (action < ACTION_STOP || action > ACTION_HUP)
        return;
    if (ran(script(path, word_of(action))))
        *result |= done;
}

// Printer, cron, thumbnail daemon: stop, start, or stop then start.
void stop_start(int mask, int bit, const char* path, int action, int done, int* result)
{
    if (!has(mask, bit))
        return;
    int status;
    switch (action) {
    case ACTION_STOP:
    case ACTION_START:
        status = script(path, word_of(action));
        break;
    case ACTION_RESTART:
        status = script(path, "stop");
        if (ran(status))
            status = script(path, "start");
        break;
    default:
        return;
    }
    if (ran(status))
        *result |= done;
}

void appletalk(int action, int* result)
{
    switch (action) {
    case ACTION_STOP:
        if (script(kAtalk, "stop") == 0)
            *result |= NETSERV_DONE_APPLETALK;
        break;
    case ACTION_START:
        if (ran(script(kAtalk, "start")))
            *result |= NETSERV_DONE_APPLETALK;
        break;
    case ACTION_RESTART:
        script(kAtalk, "stop");
        if (script(kAtalk, "start") == 0)
            *result |= NETSERV_DONE_APPLETALK;
        break;
    case ACTION_HUP:
        if (KEDOAppleQueryNetwork() > 0 && KEDOAppleTestAppleRunning() == 1 &&
            KLIBExecWait(kKillall, "-HUP", "afpd", nullptr, nullptr) == 0 &&
            KLIBExecWait(kKillall, "-HUP", "papd", nullptr, nullptr) == 0)
            *result |= NETSERV_DONE_APPLETALK;
        break;
    default:
        break;
    }
}

bool smb_start()
{
    return ran(KLIBExecWait(kSmbd, "-D", nullptr, nullptr, nullptr)) &&
           ran(KLIBExecWait(kNmbd, "-D", nullptr, nullptr, nullptr));
}

void smb(int action, int* result)
{
    switch (action) {
    case ACTION_STOP:
        if (KEDOIKillProcess("smbd") == 0 && kedo::kill_by_name("nmbd", false) != -1)
            *result |= NETSERV_DONE_SMB;
        break;
    case ACTION_START:
        if (KEDOWinIsSambaEnabled() == 1 && smb_start())
            *result |= NETSERV_DONE_SMB;
        break;
    case ACTION_RESTART:
        if (kedo::kill_by_name("smbd", false) == -1 || kedo::kill_by_name("nmbd", false) == -1 ||
            KEDOWinIsSambaEnabled() != 1)
            break;
        kedo::sleep_us(1000000);
        if (smb_start())
            *result |= NETSERV_DONE_SMB;
        break;
    case ACTION_HUP:
        if (KEDOWinIsSambaEnabled() == 1 && SDKISignalPidFile(kSmbdPid, "smbd", SIGHUP) == 0)
            *result |= NETSERV_DONE_SMB;
        break;
    default:
        break;
    }
}

void ftp(int action, int* result)
{
    switch (action) {
    case ACTION_STOP:
        if (KEDOIKillProcess("ftpd") == 0)
            *result |= NETSERV_DONE_FTP;
        break;
    case ACTION_START:
        if (KEDOFTPIsEnabled() == 1 && ran(script(kFtpd, "start")))
            *result |= NETSERV_DONE_FTP;
        break;
    case ACTION_RESTART:
        if (kedo::kill_by_name("ftpd", false) == -1 || KEDOFTPIsEnabled() != 1)
            break;
        kedo::sleep_us(1000000);
        if (ran(script(kFtpd, "start")))
            *result |= NETSERV_DONE_FTP;
        break;
    case ACTION_HUP:
        if (KEDOFTPIsEnabled() == 1 && KLIBExecWait(kKillall, "-HUP", "ftpd", nullptr, nullptr) == 0)
            *result |= NETSERV_DONE_FTP;
        break;
    default:
        break;
    }
}

struct Member {
    const char* path;
    int done;
};

// The daemons that keep data on volumes, in their stop order.
const Member kGroupStop[] = {
    {kITunes, NETSERV_DONE_ITUNES},      {kMediaServer, NETSERV_DONE_MEDIASERVER},
    {kMediaIndex, NETSERV_DONE_MEDIAINDEX}, {kDownload, NETSERV_DONE_DOWNLOAD},
    {kPgsql, NETSERV_DONE_PGSQL},        {kMysql, NETSERV_DONE_MYSQL},
};

// Their start order: the databases first.
const Member kGroupStart[] = {
    {kPgsql, NETSERV_DONE_PGSQL},        {kMysql, NETSERV_DONE_MYSQL},
    {kDownload, NETSERV_DONE_DOWNLOAD},  {kMediaIndex, NETSERV_DONE_MEDIAINDEX},
    {kMediaServer, NETSERV_DONE_MEDIASERVER}, {kITunes, NETSERV_DONE_ITUNES},
};

void volume_group(int action, int* result)
{
    switch (action) {
    case ACTION_STOP:
        for (const Member& m : kGroupStop)
            if (ran(script(m.path, "stop")))
                *result |= m.done;
        break;
    case ACTION_START:
        for (const Member& m : kGroupStart)
            if (ran(script(m.path, "start")))
                *result |= m.done;
        break;
    case ACTION_RESTART:
    case ACTION_HUP:
        for (size_t i = 0; i < 4; ++i)
            script(kGroupStop[i].path, "stop");
        script(kPgsql, "restart");
        script(kMysql, "restart");
        for (size_t i = 4; i-- > 0;)
            script(kGroupStop[i].path, "start");
        break;
    default:
        break;
    }
}

void netbkp(int action, int* result)
{
    if ((action == ACTION_STOP || action == ACTION_START) && KEDONetBkpIsEnabled() == 1 &&
        KEDONetBkpService(action) == 0)
        *result |= NETSERV_DONE_NETBKP;
}

void stop_or_start(int mask, int bit, const char* path, int action, int done, int* result)
{
    if (has(mask, bit) && (action == ACTION_STOP || action == ACTION_START) && ran(script(path, word_of(action))))
        *result |= done;
}

// ------------------------------------------------------------ service events

struct ServiceEvent {
    const char* run_key;  // nullptr: a special enable test
    int ok_mask;
    uint32_t start_ok, stop_ok, start_failed, stop_failed;
};

enum { kDownloadRow = 3, kNetBkpRow = 4 };

const ServiceEvent kEvents[] = {
    {"runftpd", 0x8, 0x11B00002, 0x11B00006, 0x11B00000, 0x11B00014},
    {"runmysql", 0x10, 0x11B00400, 0x11B00401, 0x11B00402, 0x11B00403},
    {"runmediaservice", 0x100 | 0x20, 0x11B00500, 0x11B00501, 0x11B00503, 0x11B00504},
    {nullptr, 0x40 | 0x20, 0x12100111, 0x12100112, 0x12100113, 0x12100114},
    {nullptr, 0x80, 0x12900001, 0x12900002, 0x12900021, 0x12900022},
    {"runweb", 0x200, 0x11B00300, 0x11B00301, 0x11B00303, 0x11B00304},
    {"runphoto", 0x200 | 0x20, 0x11B00200, 0x11B00201, 0x11B00204, 0x11B00205},
};

bool service_enabled(size_t row)
{
    if (row == kDownloadRow) {
        KEDO_FETCHPORT_CONF conf = {};
        return KEDODownloadInfoGet(&conf) == 0 && conf.DLEnabled != 0;
    }
    if (row == kNetBkpRow)
        return KEDONetBkpIsEnabled() == 1;
    return KEDOIRunKeyGet(kEvents[row].run_key) == 1;
}

int KEDONetServiceEventLog(int action, int result)
{
    if (action != ACTION_STOP && action != ACTION_START)
        return -1;
    for (size_t row = 0; row < sizeof kEvents / sizeof kEvents[0]; ++row) {
        if (!service_enabled(row))
            continue;
        const ServiceEvent& e = kEvents[row];
        bool ok = (result & e.ok_mask) == e.ok_mask;
        uint32_t id = action == ACTION_START ? (ok ? e.start_ok : e.start_failed) : (ok ? e.stop_ok : e.stop_failed);
        KEDOLogSet1(2, 1, id, "", "", "", "");
    }
    return 0;
}

int all_services(int action, const char* function, int line)
{
    int result = KEDONetService(-1, static_cast<DAEMON_ACTION>(action));
    if (result == -1) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDONetService return -1", function, line);
        return -1;
    }
    KEDONetServiceEventLog(action, result);
    return 0;
}

}  // namespace

extern "C" {

int KEDONetService(int mask, DAEMON_ACTION action)
{
    if (mask == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d):  bad parameter", "KEDONetService", __LINE__);
        return fail(kedo::kErrParam);
    }
    if (ErrKLIBFileLock(kServiceLocks | 6, 5) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): lock failed", "KEDONetService", __LINE__);
        return -1;
    }
    int result = 0;
    const int a = action;
    if (has(mask, NETSERV_APPLETALK))
        appletalk(a, &result);
    if (has(mask, NETSERV_SMB))
        smb(a, &result);
    if (has(mask, NETSERV_FTP))
        ftp(a, &result);
    alone(mask, NETSERV_MEDIASERVER, kMediaServer, a, NETSERV_DONE_MEDIASERVER, &result);
    alone(mask, NETSERV_ITUNES, kITunes, a, NETSERV_DONE_ITUNES, &result);
    alone(mask, NETSERV_MEDIAINDEX, kMediaIndex, a, NETSERV_DONE_MEDIAINDEX, &result);
    if (has(mask, NETSERV_VOLUME_DAEMONS))
        volume_group(a, &result);
    if (has(mask, NETSERV_NETBKP))
        netbkp(a, &result);
    stop_or_start(mask, NETSERV_USERWEB, kUserWeb, a, NETSERV_DONE_USERWEB, &result);
    if (!has(mask, NETSERV_VOLUME_DAEMONS))
        stop_or_start(mask, NETSERV_DOWNLOAD, kDownload, a, NETSERV_DONE_DOWNLOAD, &result);
    stop_start(mask, NETSERV_PRINTER, kPrinter, a, NETSERV_DONE_PRINTER, &result);
    stop_start(mask, NETSERV_CROND, kCron, a, NETSERV_DONE_CROND, &result);
    stop_start(mask, NETSERV_THUMBD, kThumbd, a, NETSERV_DONE_THUMBD, &result);
    KLIBErrKLIBFileUnlock(kServiceLocks);
    return result;
}

int ErrServiceHup(void) { return KEDONetService(NETSERV_APPLETALK | NETSERV_SMB | NETSERV_FTP, ACTION_HUP); }

int KEDONetFileServiceRestart(unsigned int flags)
{
    int mask = 0;
    if (flags & 0x1)
        mask |= NETSERV_APPLETALK;
    if (flags & 0x2)
        mask |= NETSERV_MEDIASERVER;
    if (flags & 0x4)
        mask |= NETSERV_SMB;
    if (flags & 0x8)
        mask |= NETSERV_FTP;
    return KEDONetService(mask, ACTION_RESTART) == -1 ? -1 : 1;
}

int KEDONetFileServiceReload(int flags)
{
    if (flags < 0)
        return fail(kedo::kErrParam);
    int mask = 0;
    if (flags & 0x4)
        mask |= NETSERV_FTP;
    if (flags & 0x10)
        mask |= NETSERV_APPLETALK;
    return KEDONetService(mask, ACTION_HUP);
}

int ErrNetServiceStop(void) { return all_services(ACTION_STOP, "ErrNetServiceStop", __LINE__); }

int ErrNetServiceStart(void) { return all_services(ACTION_START, "ErrNetServiceStart", __LINE__); }

int KEDOFTPIsEnabled(void)
{
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 5, 10) < 0)
        return 0;
    char value[20] = "";
    int got = KLIBFileGetKeyValue(kInfo, "runftpd", value, sizeof value, 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
    return got > 0 && strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int KEDOIRunKeyGet(const char* szKey)
{
    if (!szKey || std::strncmp(szKey, "run", 3) != 0)
        return -1;
    char value[5] = "";
    if (KLIBFileGetKeyValue(kInfo, szKey, value, sizeof value, 0) <= 0)
        return -1;
    if (strcasecmp(value, "yes") == 0)
        return 1;
    if (strcasecmp(value, "no") == 0)
        return 0;
    return -1;
}

}  // extern "C"
