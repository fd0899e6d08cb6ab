// Per-service switches and settings of /etc/kedoinfo.conf: FTP with its
// settings record, database, media service, telnet, web, photo album, the
// HTTP port and redirects.
#include "kedosvcconf.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetcfg.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <signal.h>
#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kInfo[] = "/etc/kedoinfo.conf";
const char kInetdPid[] = "/var/run/inetd.pid";


// A switch key "yes" or "no"; the script, when named, runs after the key
// is stored.  `code_for_bad` 0 leaves the error code alone for a bad value.
int switch_key(const char* key, int on, const char* script, int code_for_bad = kedo::kErrParam)
{
    if (on != 0 && on != 1) {
        if (code_for_bad)
            KLIBErrSet(code_for_bad);
        return -1;
    }
    if (KEDOINFOSetKeyValue(key, on ? "yes" : "no") < 0)
        return -1;
    if (script && kedo::run_failed(KLIBExecWait(script, on ? "start" : "stop", nullptr, nullptr, nullptr)))
        return fail(kedo::kErrProgram);
    return 0;
}

// Whole decimal digits in lo..hi.
bool number_in(const char* text, long lo, long hi)
{
    if (!text || !*text || std::strlen(text) > 6)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    long v = std::strtol(text, nullptr, 10);
    return v >= lo && v <= hi;
}

// A key of kedoinfo.conf read into `size` bytes: false only on a read
// error (a missing key reads as empty).
bool read_key(const char* key, char* buf, int size)
{
    buf[0] = '\0';
    int got = KLIBFileGetKeyValue(kInfo, key, buf, size, 0);
    if (got <= 0)
        buf[0] = '\0';
    return got >= 0;
}

// 1 when a key of kedoinfo.conf reads "yes" (any case) under the lock
// taken shared, 0 when not, -1 when the lock fails.
int key_is_yes_locked(const char* key)
{
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 5, 5) < 0)
        return -1;
    char value[64];
    bool yes = read_key(key, value, sizeof value) && strcasecmp(value, "yes") == 0;
    if (KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) < 0)
        return -1;
    return yes ? 1 : 0;
}

int write_locked(const char* key, const std::string& value)
{
    return KLIBFileSetKeyValue(kInfo, key, value.c_str(), "%s=\"%s\"\n") < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int KEDOFTPConfGet(KEDO_FTP_CONF* pConf)
{
    if (!pConf)
        return fail(kedo::kErrParam);
    std::memset(pConf, 0, sizeof *pConf);
    if (!read_key("ftpport", pConf->szPort, sizeof pConf->szPort))
        return -1;
    if (!pConf->szPort[0])
        std::strcpy(pConf->szPort, "21");
    struct Field {
        const char* key;
        int* out;
        bool flag;
    } fields[] = {
        {"ftpflowcontrol", &pConf->FlowControl, true},
        {"ftpmaxuploadrate", &pConf->MaxUploadRate, false},
        {"ftpmaxdownloadrate", &pConf->MaxDownloadRate, false},
        {"ftpanonymouslogin", &pConf->AnonymousLogin, true},
        {"ftpipautodeny", &pConf->IpAutoDeny, true},
        {"ftplowport", &pConf->LowPort, false},
        {"ftphighport", &pConf->HighPort, false},
    };
    for (const Field& f : fields) {
        char value[16];
        if (!read_key(f.key, value, sizeof value))
            return -1;
        *f.out = f.flag ? (std::strcmp(value, "yes") == 0) : static_cast<int>(std::strtol(value, nullptr, 10));
    }
    return 0;
}

int KEDOFTPConfSet(KEDO_FTP_CONF conf)
{
    char port[sizeof conf.szPort + 1] = "";
    std::memcpy(port, conf.szPort, sizeof conf.szPort);
    if (!port[0])
        std::strcpy(port, "21");
    if (!number_in(port, 1, 65535))
        return fail(kedo::kErrParam);
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) < 0)
        return -1;
    bool range = conf.LowPort > 1024 && conf.LowPort <= conf.HighPort && conf.HighPort <= 65535;
    std::string low = range ? std::to_string(conf.LowPort) : "0";
    std::string high = range ? std::to_string(conf.HighPort) : "0";
    struct {
        const char* key;
        std::string value;
    } writes[] = {
        {"ftpport", port},
        {"ftpflowcontrol", conf.FlowControl ? "yes" : "no"},
        {"ftpmaxuploadrate", std::to_string(conf.MaxUploadRate)},
        {"ftpmaxdownloadrate", std::to_string(conf.MaxDownloadRate)},
        {"ftpanonymouslogin", conf.AnonymousLogin ? "yes" : "no"},
        {"ftpipautodeny", conf.IpAutoDeny ? "yes" : "no"},
        {"ftplowport", low},
        {"ftphighport", high},
    };
    int result = 0;
    for (const auto& w : writes)
        if (write_locked(w.key, w.value) < 0) {
            result = -1;
            break;
        }
    int code = KLIBErrGet();
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
    if (result < 0)
        KLIBErrSet(code);
    return result;
}

int KEDOFTPStatusGet(void)
{
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 5, 5) < 0)
        return -1;
    char value[64];
    int result = 0;
    if (read_key("runftpd", value, sizeof value) && strcasecmp(value, "yes") == 0) {
        std::vector<pid_t> pids;
        result = kedo::pids_by_name("ftpd", &pids) < 0 ? -1 : !pids.empty();
    }
    if (KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) < 0)
        return -1;
    return result;
}

int KEDOTelnetIsEnabled(void) { return key_is_yes_locked("runtelnet"); }

int KEDOHttpRedirectGet(void) { return key_is_yes_locked("httpredirect"); }

int KEDOFTPIService(int on) { return switch_key("runftpd", on, "/usr/kedo/etc/rc.d/S99ftpd.sh"); }

int KEDOMySQLService(int on) { return switch_key("runmysql", on, "/usr/kedo/etc/rc.d/S21mysql.sh"); }

int KEDOMediaService(int on) { return switch_key("runmediaservice", on, "/usr/kedo/etc/rc.d/S86kedodms.sh"); }

int KEDOTelnetService(int on)
{
    if (switch_key("runtelnet", on, nullptr, 0) < 0)
        return -1;
    // inetd rereads its configuration; a missing inetd does not fail the switch.
    SDKISignalPidFile(kInetdPid, "inetd", SIGHUP);
    return 0;
}

int KEDOHttpRedirectSet(int on) { return switch_key("httpredirect", on, nullptr); }

int KEDOHttpsService(int on) { return switch_key("runHTTPS", on, nullptr); }

int KEDOHttpsRedirectSet(int on) { return switch_key("redirectHTTPS", on, nullptr); }

int KEDOPhotoService(int on) { return switch_key("runphoto", on, nullptr); }

int KEDOAlbumDefRightSet(int on) { return switch_key("albumdefpublic", on, nullptr); }

int KEDOWebService(int on) { return switch_key("runweb", on, nullptr); }

int KEDOHttpConfigSet(int on)
{
    if (KEDOINFOSetKeyValue("addport", on ? "yes" : "no") < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) system failed", kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int KEDOHttpPortSet(const char* szPort)
{
    if (!number_in(szPort, 1, 65535))
        return fail(kedo::kErrParam);
    if (KEDOINFOSetKeyValue("httpport", szPort) < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) set /etc/kedoinfo.conf failed", kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int KEDOMediaCodepageSet(const char* szCodepage)
{
    if (!szCodepage)
        return fail(kedo::kErrParam);
    return KEDOINFOSetKeyValue("codepage_mediaservice", szCodepage) < 0 ? -1 : 0;
}

int KEDOMediaLanguageSet(const char* szLanguage)
{
    if (!szLanguage)
        return fail(kedo::kErrParam);
    return KEDOINFOSetKeyValue("language_mediaservice", szLanguage) < 0 ? -1 : 0;
}

}  // extern "C"
