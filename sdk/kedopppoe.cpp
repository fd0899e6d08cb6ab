// The PPPoE account (pppoe.conf and pap-secrets) and the connection.
#include "kedosetcheck.h"
#include "kedosvcconf.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetparse.h"
#include "kedoprocmatch.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kInfo[] = "/etc/kedoinfo.conf";
const char kPppoeConf[] = "/etc/ppp/pppoe.conf";
const char kPapSecrets[] = "/etc/ppp/pap-secrets";
const char kAdslStart[] = "/usr/sbin/adsl-start";
const char kAdslStop[] = "/usr/sbin/adsl-stop";
constexpr int kAdslStartBusy = 19;

// adsl-start reads pppoe.conf as a shell script: the user name goes there
// unquoted, so nothing in it may mean anything to the shell or split the
// pap-secrets line.
bool user_ok(const char* user)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(user); *p; ++p)
        if (*p < 0x20 || *p == 0x7f || std::strchr(" \"'$`\\;*", *p))
            return false;
    return true;
}

bool password_ok(const char* password) { return std::strpbrk(password, "\r\n") == nullptr; }

bool adsl_connected(bool* failed)
{
    std::vector<pid_t> pids;
    *failed = kedo::pids_by_name("adsl-connect", &pids) < 0;
    return !pids.empty();
}

void adsl_stop() { kedo::run({kAdslStop}); }

}  // namespace

namespace kedo {

bool pppoe_account_ok(const char* user, const char* password)
{
    return user && password && std::strlen(user) < sizeof(PPPOECONFIG::szUser) &&
           std::strlen(password) < sizeof(PPPOECONFIG::szPassword) && user_ok(user) && password_ok(password);
}

}  // namespace kedo

extern "C" {

int KEDOPPPoEConfGet(PPPOECONFIG* pConf)
{
    if (!pConf) {
        kedo::syslogf(LOG_ERR, "%s (%d) bad parameter PPPoEConf", kSrc, __LINE__);
        return fail(kedo::kErrParam);
    }
    std::memset(pConf, 0, sizeof *pConf);
    kedo::File in(kedo::sys_fopen(kPapSecrets, "r"));
    if (!in) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to open %s", kSrc, __LINE__, kPapSecrets);
        return fail(kedo::kErrOpen);
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
        text.append(buf, n);
    if (std::ferror(in.get()))
        return fail(kedo::kErrRead);
    kedo::parse_pap_secrets(text, pConf);
    return 0;
}

int KEDOPPPoEConfSet(PPPOECONFIG conf)
{
    return kedo::guarded([&]() -> int {
        if (strnlen(conf.szUser, sizeof conf.szUser) == sizeof conf.szUser ||
            strnlen(conf.szPassword, sizeof conf.szPassword) == sizeof conf.szPassword ||
            !kedo::pppoe_account_ok(conf.szUser, conf.szPassword))
            return fail(kedo::kErrParam);
        if (KLIBFileSetKeyValue(kPppoeConf, "USER", conf.szUser, "%s=%s\n") < 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to edit %s", kSrc, __LINE__, kPppoeConf);
            return -1;
        }
        // The secrets file is written anew, private from the moment its
        // copy exists (whatever mode an earlier file had).
        kedo::Rewrite rw;
        if (rw.begin(kPapSecrets, static_cast<const struct stat*>(nullptr), kedo::kPrivateFileMode) < 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to open tmp file to write PPPoE setting (%s)", kSrc, __LINE__,
                          std::strerror(errno));
            return -1;
        }
        rw.write(std::string(conf.szUser) + "\t*\t" + conf.szPassword + "\n");
        if (rw.commit() < 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to write PPPoE setting (%s)", kSrc, __LINE__, std::strerror(errno));
            return -1;
        }
        return 0;
    });
}

int KEDOPPPoEStatusGet(void)
{
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 5, 5) < 0)
        return -1;
    char value[64] = "";
    int got = KLIBFileGetKeyValue(kInfo, "pppoe_enable", value, sizeof value, 0);
    int result = 0;
    bool failed = false;
    if (got < 0) {
        result = -1;
    } else if (got > 0 && strcasecmp(value, "yes") != 0) {
        if (adsl_connected(&failed))
            adsl_stop();
    } else if (got > 0) {
        if (adsl_connected(&failed))
            result = 1;
        else if (failed)
            result = -1;
        else if (KLIBFileSetKeyValue(kInfo, "pppoe_enable", "no", "%s=\"%s\"\n") < 0)
            result = -1;
    }
    if (KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) < 0)
        return -1;
    return result;
}

int KEDOPPPoEEnable(int on)
{
    if (on == 0) {
        if (KEDOINFOSetKeyValue("pppoe_enable", "no") < 0)
            return -1;
        adsl_stop();
        return 0;
    }
    if (on != 1)
        return fail(kedo::kErrParam);
    pid_t pid = kedo::spawn({kAdslStart});
    int status = 0;
    if (pid < 0 || kedo::wait_raw(pid, &status) != 0)
        return fail(kedo::kErrProgram);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kAdslStartBusy)
        return status;
    if (status != 0)
        return fail(kedo::kErrProgram);
    KEDOINFOSetKeyValue("pppoe_enable", "yes");
    return 0;
}

}  // extern "C"
