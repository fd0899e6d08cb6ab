// Download service settings: the download_* keys of /etc/kedoinfo.conf as
// one record, and the hang-up that makes the add-on's scheduler reread them.
#include "kedodownload.h"

#include "kedofile.h"
#include "kedolockhold.h"
#include "kedoprocmatch.h"
#include "kedoutil.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kFormat = "%s=\"%s\"\n";
constexpr const char* kDoingDefault = "/tmp/doingdefault.chk";
constexpr const char* kSchedulerPid = "/var/run/scheduler.pid";
constexpr const char* kNoWindow = "00:00-00:00";

// Reads one key into `buf`; a missing key reads as empty.  False when the
// key cannot be read (the file is unreadable or the value is too long).
bool read_key(const char* key, char* buf, int size)
{
    buf[0] = '\0';
    int r = KLIBFileGetKeyValue(kInfo, key, buf, size, 0);
    if (r < 0)
        return false;
    if (r == 0)
        buf[0] = '\0';
    return true;
}

int to_int(const char* text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

bool write_key(const char* key, const char* value)
{
    return KLIBFileSetKeyValue(kInfo, key, value, kFormat) >= 0;
}

}  // namespace

extern "C" int KEDODownloadInfoGet(KEDO_FETCHPORT_CONF* pConf)
{
    if (!pConf)
        return kedo::fail(kedo::kErrParam);
    std::memset(pConf, 0, sizeof *pConf);
    char value[16];
    auto get = [&](const char* key, int line) {
        if (read_key(key, value, sizeof value))
            return true;
        kedo::syslogf(LOG_ERR, "%s (%d) There is an error here.", KEDO_SRC, line);
        return false;
    };
    if (!get("download_enabled", __LINE__))
        return -1;
    pConf->DLEnabled = std::strcmp(value, "yes") == 0;
    if (!read_key("download_when", pConf->szDLTime, sizeof pConf->szDLTime)) {
        kedo::syslogf(LOG_ERR, "%s (%d) There is an error here.", KEDO_SRC, __LINE__);
        return -1;
    }
    if (pConf->szDLTime[0] == '\0')
        std::strcpy(pConf->szDLTime, kNoWindow);
    if (!get("download_order", __LINE__))
        return -1;
    pConf->DLOrder = std::strcmp(value, "user") == 0;
    if (!get("download_ul_rate", __LINE__))
        return -1;
    pConf->DLUploadRate = to_int(value);
    if (!get("download_dl_rate", __LINE__))
        return -1;
    pConf->DLDownloadRate = to_int(value);
    if (!get("download_start_port", __LINE__))
        return -1;
    pConf->DLStartPort = to_int(value);
    if (!get("download_end_port", __LINE__))
        return -1;
    pConf->DLEndPort = to_int(value);
    if (!get("download_port_map_enabled", __LINE__))
        return -1;
    pConf->DLPortMapEnabled = std::strcmp(value, "yes") == 0;
    return 0;
}

extern "C" int KEDODownloadInfoSet(const KEDO_FETCHPORT_CONF* pConf)
{
    return kedo::guarded([&]() -> int {
        if (!pConf)
            return kedo::fail(kedo::kErrParam);
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "%s (%d) There is an error here.", KEDO_SRC, __LINE__);
            return -1;
        }
        // The time window may not be terminated in a caller's record.
        std::string when(pConf->szDLTime, strnlen(pConf->szDLTime, sizeof pConf->szDLTime));
        struct Key {
            const char* key;
            std::string value;
            int line;
        };
        const Key keys[] = {
            {"download_enabled", pConf->DLEnabled ? "yes" : "no", __LINE__},
            {"download_order", pConf->DLOrder == 1 ? "user" : "request", __LINE__},
            {"download_when", when, __LINE__},
            {"download_ul_rate", std::to_string(pConf->DLUploadRate), __LINE__},
            {"download_dl_rate", std::to_string(pConf->DLDownloadRate), __LINE__},
            {"download_start_port", std::to_string(pConf->DLStartPort), __LINE__},
            {"download_end_port", std::to_string(pConf->DLEndPort), __LINE__},
            {"download_port_map_enabled", pConf->DLPortMapEnabled ? "yes" : "no", __LINE__},
        };
        for (const Key& k : keys) {
            if (!write_key(k.key, k.value.c_str())) {
                kedo::syslogf(LOG_ERR, "%s (%d) There is an error here.", KEDO_SRC, k.line);
                return -1;
            }
        }
        if (kedo::sys_access(kDoingDefault, F_OK) != 0 && KEDODownloadSchedulerHup() != 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) There is an error here.", KEDO_SRC, __LINE__);
            return -1;
        }
        if (!lock.release())
            return -1;
        return 0;
    });
}

extern "C" int KEDODownloadSchedulerHup(void)
{
    // The scheduler's process name is the add-on's own: the pid file's
    // process is taken when it started no later than the file was written.
    if (SDKISignalPidFile(kSchedulerPid, nullptr, SIGHUP) == 0)
        return 0;
    int code = KLIBErrGet();
    if (code == kedo::kErrOpen || code == kedo::kErrNotFound)
        return 0;  // no live scheduler: nothing to tell
    kedo::syslogf(LOG_ERR, "%s (%d) Failed to signal the download scheduler", KEDO_SRC, __LINE__);
    return -1;
}
