// The small pieces around the Windows domain: the join state file, the
// Samba switch and winbindd, the domain listings, the machine account, the
// join test, the KDC setting, the stored join account and the [global]
// writer of the settings import.
#include "kedowin.h"

#include "kedoacctwrite.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohash.h"
#include "kedolockhold.h"
#include "kedonetserv.h"
#include "kedoproc.h"
#include "kedoseam.h"
#include "kedoutil.h"
#include "kedoutf8cut.h"
#include "kedowinint.h"
#include "kedowinparse.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;
using namespace kedo::win;

namespace {

const char kNsswitch[] = "/etc/nsswitch.conf";
const char kNsswitchDomain[] = "/etc/nsswitch.conf.domain";
const char kNsswitchWorkgroup[] = "/etc/nsswitch.conf.workgroup";

// Runs a tool and stores its standard output in `file` when it exits 0:
// the exit code, or -1 (not started, or the file not written).
int run_into(const std::vector<std::string>& argv, const char* file)
{
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    int rc = kedo::run(argv, opt);
    if (rc != 0)
        return rc;
    return store_file(file, out) < 0 ? -1 : 0;
}

// The addresses of a lookup file joined by ',' (cut to the buffer): 1, -1.
int lookup_list(const char* file, char* buf, int size)
{
    if (!buf || size < 1)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        buf[0] = '\0';
        std::string text;
        if (load_file(file, &text) <= 0)
            return -1;
        std::string joined;
        for (const auto& a : lookup_addresses(text))
            joined += (joined.empty() ? "" : ",") + a;
        if (joined.empty())
            return -1;
        kedo::utf8_copy(buf, static_cast<size_t>(size), joined);
        return 1;
    });
}

}  // namespace

extern "C" {

int ErrWINIState1Set(const char* szKey, const char* szMsg)
{
    if (!szKey || !szMsg)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        // One line: a line end inside the message would hide the rest.
        std::string msg = szMsg;
        for (char& c : msg)
            if (c == '\n' || c == '\r')
                c = ' ';
        if (store_file(kState, std::string(szKey) + "=" + msg + "\n") < 0)
            return fail(kedo::kErrOpen);
        return 0;
    });
}

int ErrWINIState1Get(char* szKey, int cbKey, char* szMsg, int cbMsg)
{
    if (!szKey || cbKey < 1 || !szMsg || cbMsg < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        std::string text;
        int r = load_file(kState, &text);
        if (r <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) open %s failed", __func__, __LINE__, kState);
            return r == 0 ? fail(kedo::kErrOpen) : -1;
        }
        std::string line = text.substr(0, text.find('\n'));
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            kedo::syslogf(LOG_ERR, "%s(%d) %s type error", __func__, __LINE__, kState);
            return fail(kedo::kErrRead);
        }
        kedo::utf8_copy(szKey, static_cast<size_t>(cbKey), line.substr(0, eq));
        kedo::utf8_copy(szMsg, static_cast<size_t>(cbMsg), line.substr(eq + 1));
        return 0;
    });
}

int KEDOWinWinbindd(int start)
{
    int result = 0;
    if (start) {
        if (KLIBExecWait(kWinbindd, "-D", nullptr, nullptr, nullptr) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) %s fail\n", __func__, __LINE__, kWinbindd);
            return -1;
        }
    } else {
        // SIGTERM first, so winbindd can leave its caches consistent.
        result = KLIBProcKillByName("winbindd", 0);
        if (result < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) stop winbindd fail\n", __func__, __LINE__);
            return -1;
        }
    }
    int rc = kedo::run({"/bin/cp", start ? kNsswitchDomain : kNsswitchWorkgroup, kNsswitch});
    if (rc != 0)
        kedo::syslogf(LOG_ERR, "run system [/bin/cp %s %s] failed! return value is [%d]\n",
                      start ? kNsswitchDomain : kNsswitchWorkgroup, kNsswitch, rc);
    return result;
}

int KedoWinNetwork(int on)
{
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO | KLIB_LOCK_RC, kedo::kLockExclusive);
    if (!lock.held())
        return -1;
    if (KLIBFileSetKeyValueEx(kInfo, "runsamba", on ? "yes" : "no", kInfoFormat) < 0)
        return -1;
    return KEDONetService(NETSERV_SMB, on ? ACTION_START : ACTION_STOP) == NETSERV_DONE_SMB ? 1 : -1;
}

int KEDOWinGetDomainUG(int kind)
{
    if (kind < 0 || kind > 1) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter\n", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        if (run_into({kWbinfo, kind ? "-g" : "-u"}, kind ? kDomainGroup : kDomainUser) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) get domain user or group fail\n", __func__, __LINE__);
            return fail(kedo::kErrProgram);
        }
        return 0;
    });
}

int WINIGetNTData(const KEDOWIN2* pWork, int ads)
{
    if (!pWork || (ads && (!pWork->szDomain || !realm_ok(pWork->szDomain))))
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        if (ads && store_file(kSmbAds, std::string("[global]\nsecurity=ads\nrealm=") + pWork->szDomain + "\n") < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) can't open smb.ads\n", __func__, __LINE__);
            return -1;
        }
        int result = 0;
        struct {
            const char* flag;
            const char* file;
            int code2;
            const char* what;
        } lists[] = {{"-u", kDomainUser, 0x1f00, "user"}, {"-g", kDomainGroup, 0x1900, "group"}};
        for (const auto& l : lists) {
            int rc = run_into({kWbinfo, l.flag}, l.file);
            if (rc == 0)
                continue;
            int code = 0x8000;
            if (!ads && rc == 1)
                code = 0x1100;
            else if (!ads && rc == 2)
                code = l.code2;
            kedo::syslogf(LOG_ERR, "%s(%d) net rpc %s failed (%d)\n", __func__, __LINE__, l.what, rc);
            KLIBErrSet(code);
            result = -1;
            break;
        }
        kedo::sys_unlink(kSmbAds);
        return result;
    });
}

int KEDOWinDelMachineAcc(const KEDOWIN2* pAccount, const char* szSmbConf)
{
    if (!pAccount || !szSmbConf || szSmbConf[0] != '/' || !pAccount->szUser || !pAccount->szPasswd ||
        !account_ok(pAccount->szUser) || !password_ok(pAccount->szPasswd))
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        std::string security;
        if (get_global("security", &security, szSmbConf) <= 0)
            return -1;
        if (security != "ads")
            return security == "domain" ? 1 : 0;
        kedo::RunOptions opt;
        opt.env.push_back(std::string("PASSWD=") + pAccount->szPasswd);
        if (kedo::run({kNet, "ads", "leave", "-U", pAccount->szUser, "-s", szSmbConf}, opt) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) ads leave fail", __func__, __LINE__);
            return fail(kedo::kErrProgram);
        }
        return 1;
    });
}

int KEDOWinTestJoin(const void* pAds)
{
    return kedo::guarded([&]() -> int {
        std::string joined;
        if (read_key(kInfo, "domainjoined", &joined) <= 0 || joined != "yes")
            return -1;
        return kedo::run({kNet, pAds ? "ads" : "rpc", "testjoin"}) == 0 ? 0 : -1;
    });
}

int KEDOWinConfKDCSet(const char* szAddr)
{
    if (!szAddr || !ipv4_ok(szAddr)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    if (KEDOINFOSetKeyValue("kdc_ip", szAddr) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) set kdc ip fail", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int KEDOWinConfKDCGet(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        szBuf[0] = '\0';
        std::string v;
        if (read_key(kInfo, "kdc_ip", &v) < 0)
            return -1;
        kedo::utf8_copy(szBuf, static_cast<size_t>(cbBuf), kedo::utf8_cut(v, 15));
        return 0;
    });
}

int KEDOWinDomainJoinedSet(const void* pJoined) { return KEDOINFOSetKeyValue("domainjoined", pJoined ? "yes" : "no"); }

int KEDOWinIGetKDCIP(char* szBuf, int cbBuf)
{
    int r = lookup_list(kKdcIp, szBuf, cbBuf);
    if (r < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) got file %s but missing kdc ip", __func__, __LINE__, kKdcIp);
    return r;
}

int KEDOWinIGetPDCIP(char* szBuf, int cbBuf)
{
    int r = lookup_list(kPdcIp, szBuf, cbBuf);
    if (r < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) get pdc ip fail", __func__, __LINE__);
    return r;
}

int WINIGetAccount(KEDOWIN2* pOut)
{
    static std::string user, password;
    if (!pOut)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        std::string text;
        int r = load_file(kDomAcc, &text);
        if (r <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) open %s fail", __func__, __LINE__, kDomAcc);
            return r == 0 ? fail(kedo::kErrOpen) : -1;
        }
        std::string line = text.substr(0, text.find('\n'));
        size_t pct = line.find('%');
        if (pct == std::string::npos) {
            kedo::syslogf(LOG_ERR, "%s(%d) get account fail", __func__, __LINE__);
            return fail(kedo::kErrRead);
        }
        user = line.substr(0, pct);
        password = line.substr(pct + 1);
        pOut->szUser = user.data();
        pOut->szPasswd = password.data();
        return 0;
    });
}

char* WINIMapNameList(const char* szList, PKLIBSZHASH pUsers, PKLIBSZHASH pGroups)
{
    if (!szList || !pUsers || !pGroups)
        return nullptr;
    try {
        std::string list = szList, out;
        bool replaced = false;
        size_t pos = 0;
        for (;;) {
            size_t comma = list.find(',', pos);
            std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            const char* mapped =
                entry.empty() ? nullptr : SzKLIBSzHashGetValue(entry[0] == '@' ? pGroups : pUsers, entry.c_str());
            if (mapped) {
                entry = mapped;
                replaced = true;
            }
            out += entry;
            if (comma == std::string::npos)
                break;
            out += ',';
            pos = comma + 1;
        }
        const std::string& result = replaced ? out : list;
        char* copy = static_cast<char*>(std::malloc(result.size() + 1));
        if (!copy) {
            KLIBErrSet(kedo::kErrNoMemory);
            return nullptr;
        }
        std::memcpy(copy, result.c_str(), result.size() + 1);
        return copy;
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kedo::kErrNoMemory);
        return nullptr;
    }
}

int WINISmbGlobalSet(int apply, const KEDOWINSMBGLOBAL* pSet)
{
    if (!apply)
        return 0;
    if (!pSet)
        return fail(kedo::kErrParam);
    std::string security(pSet->szSecurity, strnlen(pSet->szSecurity, sizeof pSet->szSecurity));
    std::string realm(pSet->szRealm, strnlen(pSet->szRealm, sizeof pSet->szRealm));
    std::string workgroup(pSet->szWorkgroup, strnlen(pSet->szWorkgroup, sizeof pSet->szWorkgroup));
    if (security.size() == sizeof pSet->szSecurity || realm.size() == sizeof pSet->szRealm ||
        workgroup.size() == sizeof pSet->szWorkgroup || !security_ok(security) ||
        (realm != "*" && !realm_ok(realm)) || !workgroup_ok(workgroup))
        return fail(kedo::kErrParam);
    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive, 10);
    if (!lock.held())
        return -1;
    int r = set_global(__func__, {{"security", security}, {"realm", realm}, {"workgroup", workgroup}});
    if (r <= 0) {
        kedo::syslogf(LOG_ERR, "(%d) ErrKLIBFileSetSection() failed! (returned value = %d) [%X]!!", __LINE__, r,
                      KLIBErrGet());
        return -1;
    }
    return 1;
}

int WINISetGidIndex(int nNext)
{
    kedo::LockHold lock(KLIB_LOCK_GR, kedo::kLockExclusive);
    if (!lock.held())
        return -1;
    return kedo::guarded([&] { return kedo::acct::set_gid_index(nNext); });
}

}  // extern "C"
