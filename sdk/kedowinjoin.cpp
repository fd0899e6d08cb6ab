// The Windows domain join and leave: one road of steps from the backup of
// the configuration to the fetched domain listings.  Each step that fails
// names the state line the management pages show and what the restore has
// to restart; the restore puts the configuration back as it was.
#include "kedowin.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedonet.h"
#include "kedoseam.h"
#include "kedotime.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedowinint.h"
#include "kedowinparse.h"

#include <syslog.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kedo::fail;
using namespace kedo::win;

namespace {

const char kSrc[] = KEDO_SRC;
const char kJoin[] = "KEDOWinJoin1";
const char kErrSystem[] = "Error System.";
const char kSmbConfBak[] = "/usr/kedo/etc/smb.conf.bak";
const char kDomAccBak[] = "/usr/kedo/etc/private/domaccbak.dat";

// A file and its backup; `restored` is false for the one the restore
// leaves as it is.
struct Backup {
    const char* file;
    const char* backup;
    bool restored;
};
const Backup kBackups[] = {
    {kWorkgroupFile, "/usr/kedo/etc/private/workgroup.bak", true},
    {kDomainUser, "/usr/kedo/etc/private/domain_user.bak", true},
    {kDomainGroup, "/usr/kedo/etc/private/domain_group.bak", true},
    {kDomainMember, "/usr/kedo/etc/private/domain_group_member.bak", false},
};

bool exists(const char* path)
{
    struct stat st;
    return kedo::sys_lstat(path, &st) == 0;
}

void state(const char* key, const std::string& msg) { ErrWINIState1Set(key, msg.c_str()); }

// The join's own copy of the request.
struct Work {
    bool join = false;
    std::string domain;  // upper-cased; later the realm or the workgroup
    std::string user;
    std::string password;
    std::string kdc;     // the KDC address to use
    bool kdc_given = false;
    bool ads = false;
    bool workgroup_known = false;
    // What the restore restarts: set as the road goes.
    bool restart_service = false;
    bool restart_winbindd = false;
};

// ------------------------------------------------------------ backup, restore

int copy_file(const char* from, const char* to)
{
    int rc = kedo::run({"/bin/cp", "-f", from, to});
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "run system [/bin/cp -f %s %s] failed! return value is [%d]\n", from, to, rc);
        return -1;
    }
    return 0;
}

int backup_conf()
{
    for (const char* old : {kSmbConfBak, kDomAccBak})
        kedo::sys_unlink(old);
    for (const auto& b : kBackups)
        kedo::sys_unlink(b.backup);
    if (copy_file(kSmbConf, kSmbConfBak) < 0)
        return -1;
    for (const auto& b : kBackups)
        if (exists(b.file) && copy_file(b.file, b.backup) < 0)
            return -1;
    // The account holds a password: its backup is private from the start.
    std::string account;
    int r = load_file(kDomAcc, &account);
    if (r < 0 || (r > 0 && store_file(kDomAccBak, account, 0600) < 0))
        return -1;
    return 0;
}

bool global_header(const std::string& line)
{
    if (line.empty() || line[0] != '[')
        return false;
    size_t close = line.find(']');
    if (close == std::string::npos || strcasecmp(line.substr(1, close - 1).c_str(), "global") != 0)
        return false;
    return line.find_first_not_of(" \t\r\n", close + 1) == std::string::npos;
}

// Splits a configuration text into what comes before its [global]
// section, the section (header and body) and what follows.
void split_global(const std::string& text, std::string* before, std::string* global, std::string* after)
{
    before->clear();
    global->clear();
    after->clear();
    int part = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        if (part == 0 && global_header(line))
            part = 1;
        else if (part == 1 && line[0] == '[')
            part = 2;
        (part == 0 ? before : part == 1 ? global : after)->append(line);
    }
}

// Puts the [global] lines of the backup in place of the present ones; the
// other sections stay as they are now, so shares made or removed during the
// join survive.  smb.conf is rewritten only when [global] differs.
int restore_global()
{
    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive, 10);
    if (!lock.held())
        return -1;
    std::string saved, now;
    if (load_file(kSmbConfBak, &saved) <= 0 || load_file(kSmbConf, &now) < 0)
        return -1;
    std::string b1, saved_global, a1, b2, now_global, a2;
    split_global(saved, &b1, &saved_global, &a1);
    split_global(now, &b2, &now_global, &a2);
    int r = 0;
    if (saved_global != now_global) {
        if (!now_global.empty() || b2.empty())
            r = store_file(kSmbConf, b2 + saved_global + a2);
        else
            r = store_file(kSmbConf, saved_global + b2);
    }
    if (r == 0)
        kedo::sys_unlink(kSmbConfBak);
    return r;
}

void restore_conf()
{
    if (exists(kSmbConfBak) && restore_global() < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) restore of %s failed", kSrc, __LINE__, kSmbConf);
    auto put_back = [](const char* file, const char* backup) {
        if (exists(backup))
            kedo::sys_rename(backup, file);
        else
            kedo::sys_unlink(file);
    };
    for (const auto& b : kBackups)
        if (b.restored)
            put_back(b.file, b.backup);
    put_back(kDomAcc, kDomAccBak);
}

// ------------------------------------------------------------------- [global]

int smb_conf_modify(const Work& w)
{
    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive, 10);
    if (!lock.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d) lock file failed\n", kSrc, __LINE__);
        return -1;
    }
    char mode[1024];
    int domain_mode = 0;
    if (WINIQuery1(mode, sizeof mode, &domain_mode) < 0)
        return -1;
    std::vector<GlobalChange> changes;
    if (w.join && w.ads) {
        changes.emplace_back("realm", w.domain);
        changes.emplace_back("security", "ads");
    } else if (w.join) {
        changes.emplace_back("realm", "*");
        changes.emplace_back("security", "domain");
    } else if (domain_mode) {
        if (WINIIsADS() == 1)
            changes.emplace_back("realm", "*");
        changes.emplace_back("security", "user");
    }
    std::string workgroup = w.domain;
    if (w.join && w.ads) {
        char wg[64];
        if (WINIReadADSWorkgroup(wg, sizeof wg) < 0)
            return -1;
        workgroup = wg;
    }
    if (!workgroup_ok(workgroup) || (w.join && w.ads && !realm_ok(w.domain)))
        return fail(kedo::kErrParam);
    changes.emplace_back("workgroup", workgroup);
    kedo::syslogf(LOG_ERR, "%s(%d) set hash workgroup to %s", kSrc, __LINE__, workgroup.c_str());
    int r = set_global("ErrWINISmbConfModify1", changes);
    if (r == 0) {
        kedo::syslogf(LOG_ERR, "(%d) ErrKLIBFileSetSection error [no glbal section]!!", __LINE__);
        return fail(kedo::kErrNotFound);
    }
    return r < 0 ? -1 : 0;
}

// ------------------------------------------------------------ finding the DC

// Runs a lookup into its file: 1 found (exit 0), 0 not.
int lookup(const char* what, const std::string& name, const char* file)
{
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    kedo::syslogf(LOG_ERR, "%d %s lookup %s %s 1>%s", __LINE__, kNet, what, name.c_str(), file);
    int rc = kedo::run({kNet, "lookup", what, name}, opt);
    if (rc != 0 || store_file(file, out) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) net lookup %s fail.", kSrc, __LINE__, what);
        return 0;
    }
    kedo::syslogf(LOG_ERR, "%s(%d) net lookup %s success.", kSrc, __LINE__, what);
    return 1;
}

// The controller's NetBIOS workgroup into the workgroup file: 0, -1.
int find_workgroup(const std::string& server)
{
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    kedo::run({kNmblookup, "-A", server}, opt);
    std::string wg = group_workgroup(out);
    if (wg.empty()) {
        state("WINIWorkgroup", "Can't get domain workgroup.");
        kedo::syslogf(LOG_ERR, "didn't find real workgroup!! cmd:%s -A %s", kNmblookup, server.c_str());
        return -1;
    }
    if (store_file(kWorkgroupFile, "Workgroup: " + wg + "\n") < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) failed to write %s", kSrc, __LINE__, kWorkgroupFile);
        state("WINIWorkgroup", kErrSystem);
        return -1;
    }
    kedo::syslogf(LOG_ERR, "get domain workgroup:%s", wg.c_str());
    return 0;
}

// The realm from "net ads info": 0 with the work record's domain set, -1.
int get_realm(Work* w)
{
    std::vector<std::string> argv;
    if (w->kdc_given) {
        char wg[64];
        if (WINIReadADSWorkgroup(wg, sizeof wg) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) Failed to read workgroup", kSrc, __LINE__);
            state("WINIGetRealm", kErrSystem);
            return -1;
        }
        argv = {kNet, "ads", "info", "-w", wg};
    } else {
        argv = {kNet, "ads", "info", "-S", w->domain};
    }
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    int rc = kedo::run(argv, opt);
    if (rc != 0 || store_file(kAdsInfo, out) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) can't get ads info, error is [%d]", kSrc, __LINE__, rc);
        return -1;
    }
    std::string realm;
    if (!ads_info_value(out, "Realm", &realm) || !realm_ok(realm)) {
        kedo::syslogf(LOG_ERR, "%s(%d) can't open file adsinfo, error is [%d]", kSrc, __LINE__, 0);
        return -1;
    }
    if (strcasecmp(realm.c_str(), w->domain.c_str()) != 0)
        w->domain = realm;
    kedo::syslogf(LOG_ERR, "write realm = %s", w->domain.c_str());
    kedo::sys_unlink(kSmbAds);
    return 0;
}

// --------------------------------------------------------------- Kerberos

int create_krb5_conf(const Work& w)
{
    std::vector<std::string> kdcs;
    if (w.kdc_given) {
        kdcs.push_back(w.kdc);
    } else {
        char list[1024];
        if (KEDOWinIGetKDCIP(list, sizeof list) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) can't get kdc ip %s\n", kSrc, __LINE__, kKdcIp);
            return -1;
        }
        std::string all = list;
        for (size_t pos = 0; pos <= all.size();) {
            size_t comma = all.find(',', pos);
            std::string a = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (ipv4_ok(a))
                kdcs.push_back(a);
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    std::string text = "[libdefaults]\n\tdefault_realm = " + w.domain + "\n\n[realms]\n\t" + w.domain + " = {\n";
    for (const auto& k : kdcs)
        text += "\tkdc = " + k + "\n";
    text += "\t}\n";
    return store_file(kKrb5Conf, text) < 0 ? fail(kedo::kErrOpen) : 1;
}

int adjust_time()
{
    std::string info, value;
    time_t t = 0;
    if (load_file(kAdsInfo, &info) <= 0 || !ads_info_value(info, "Server_time", &value) ||
        !parse_server_time(value, &t)) {
        kedo::syslogf(LOG_ERR, "%s(%d) get Server_time fail\n", kSrc, __LINE__);
        return -1;
    }
    struct timeval tv = {t, 0};
    if (kedo::sys_settimeofday(&tv) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) set time fail\n", kSrc, __LINE__);
        return -1;
    }
    if (KEDORtcTimeSet(t) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) set rtc time fail\n", kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int krb5_login(const Work& w)
{
    if (create_krb5_conf(w) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) can't create krb5 conf", kSrc, __LINE__);
        state("WINIDoKrb5Login", kErrSystem);
        return -1;
    }
    if (adjust_time() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) can't adjust system time\n", kSrc, __LINE__);
        state("WINIDoKrb5Login", kErrSystem);
        return -1;
    }
    // The password reaches kinit on its standard input, never in its
    // arguments; only kinit's complaints (standard error) are read.
    std::string err;
    const std::string input = w.password + "\n";
    kedo::RunOptions opt;
    opt.stdin_data = &input;
    opt.capture = &err;
    opt.capture_stderr = true;
    int rc = kedo::run({kKinit, w.user + "@" + w.domain}, opt);
    std::vector<std::string> lines = text_lines(err);
    if (rc != 0 || !lines.empty()) {
        std::string first = lines.empty() ? std::string(kErrSystem) : lines[0];
        kedo::syslogf(LOG_ERR, "%s(%d) kinit failed %s", kSrc, __LINE__, first.c_str());
        state("WINIDoKrb5Login", first);
        return -1;
    }
    kedo::syslogf(LOG_ERR, "kinit success");
    return 0;
}

// ------------------------------------------------------------------ joining

int check_and_join(const Work& w)
{
    const char* key = "WINICheckAndJoinDomain";
    std::string out, message;
    kedo::RunOptions opt;
    opt.capture = &out;
    int rc;
    bool ok = false;
    if (w.ads) {
        char wg[64], host[80], upper[256];
        if (WINIReadADSWorkgroup(wg, sizeof wg) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) Failed to read workgroup", kSrc, __LINE__);
            state(key, kErrSystem);
            return -1;
        }
        if (store_file(kSmbAds, "[global]\nsecurity=ads\nworkgroup=" + std::string(wg) + "\nrealm=" + w.domain + "\n") <
            0) {
            kedo::syslogf(LOG_ERR, "%s(%d) write smb.ads fail", kSrc, __LINE__);
            state(key, kErrSystem);
            return -1;
        }
        if (KEDOLnxGetHostname(host) <= 0 || KLIBUnicodeUTF8StrUpper(host, upper, sizeof upper) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) get host name fail", kSrc, __LINE__);
            state(key, kErrSystem);
            kedo::sys_unlink(kSmbAds);
            return -1;
        }
        rc = kedo::run({kNet, "ads", "join", "-s", kSmbAds}, opt);
        std::string expected = "Joined '" + std::string(upper) + "' to realm '" + w.domain + "'";
        int answer = ads_join_answer(out, expected, &message);
        ok = rc == 0 && answer >= 0;
        if (answer < 0)
            state(key, message);
        else if (!ok)
            state(key, kErrSystem);
        else
            kedo::syslogf(LOG_ERR, "joined domain");
    } else {
        if (store_file(kSmbAds, "[global]\nsecurity=domain\nworkgroup=" + w.domain + "\nrealm=*\n") < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) write smb.ads fail\n", kSrc, __LINE__);
            state(key, kErrSystem);
            return -1;
        }
        opt.stderr_to_stdout = true;
        opt.env.push_back("PASSWD=" + w.password);
        rc = kedo::run({kNet, "rpc", "join", "-U", w.user, "-s", kSmbAds}, opt);
        bool joined = rpc_join_answer(out, w.domain, &message);
        ok = rc == 0 && joined;
        if (!ok) {
            kedo::syslogf(LOG_ERR, "%s(%d) rpc join failed", kSrc, __LINE__);
            state(key, joined || message.empty() ? std::string(kErrSystem) : message);
        }
    }
    kedo::sys_unlink(kSmbAds);
    return ok ? 0 : -1;
}

// ------------------------------------------------------------------- the road

// One step of the road: what it does, what it logs and writes to the state
// file when it fails (no message: the step wrote its own), and what the
// restore has to do after it failed.
struct Step {
    const char* name;
    std::function<int(Work&)> run;
    const char* log;
    const char* message;
    enum { kNoRestore, kRestore } restore;
};

int run_road(Work& w, const std::vector<Step>& road)
{
    for (const auto& step : road) {
        if (step.run(w) >= 0)
            continue;
        if (step.log)
            kedo::syslogf(LOG_ERR, "%s(%d) %s: %s", kSrc, __LINE__, step.name, step.log);
        if (step.message)
            state(kJoin, step.message);
        if (step.restore == Step::kNoRestore)
            return -1;
        kedo::syslogf(LOG_ERR, "%s(%d), Restore", kSrc, __LINE__);
        restore_conf();
        if (w.restart_service)
            KedoWinNetwork(1);
        if (w.restart_winbindd)
            KEDOWinWinbindd(1);
        return -1;
    }
    return 0;
}

std::vector<Step> leave_road()
{
    return {
        {"KedoWinNetwork(0)", [](Work&) { return KedoWinNetwork(0); }, "win network error", kErrSystem,
         Step::kNoRestore},
        {"KEDOWinWinbindd(0)",
         [](Work& w) {
             KEDOWinWinbindd(0);
             w.restart_service = w.restart_winbindd = true;
             return 0;
         },
         nullptr, nullptr, Step::kRestore},
        {"ErrWINISmbConfModify1", smb_conf_modify, "modify smb failed", kErrSystem, Step::kRestore},
    };
}

int find_controller(Work& w)
{
    if (!w.kdc_given) {
        if (lookup("ldap", w.domain, kKdcIp) == 1) {
            char list[1024];
            if (KEDOWinIGetKDCIP(list, sizeof list) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d) can't get kdc ip %s", kSrc, __LINE__, kKdcIp);
                state(kJoin, kErrSystem);
                return -1;
            }
            w.kdc = std::string(list).substr(0, std::string(list).find(','));
            w.ads = true;
        }
    } else {
        w.ads = true;
    }
    if (w.ads) {
        if (find_workgroup(w.kdc) < 0)
            return -1;
        w.workgroup_known = true;
        if (get_realm(&w) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) change to rpc join", kSrc, __LINE__);
            w.ads = false;
        }
    }
    if (w.ads)
        return krb5_login(w);
    kedo::syslogf(LOG_ERR, "%s(%d) use domain mode", kSrc, __LINE__);
    bool found;
    if (w.workgroup_known) {
        char wg[64];
        if (WINIReadADSWorkgroup(wg, sizeof wg) < 0 || !workgroup_ok(wg)) {
            state(kJoin, kErrSystem);
            return -1;
        }
        kedo::syslogf(LOG_ERR, "%s(%d) use domain workgroup %s to join", kSrc, __LINE__, wg);
        found = lookup("dc", wg, kPdcIp) == 1;
        if (found)
            w.domain = wg;
    } else {
        size_t dot = w.domain.find('.');
        if (dot != std::string::npos) {
            w.domain = w.domain.substr(0, std::min<size_t>(dot, 15));
            kedo::syslogf(LOG_ERR, "%s(%d) use short name %s to join", kSrc, __LINE__, w.domain.c_str());
        }
        found = lookup("dc", w.domain, kPdcIp) == 1;
    }
    if (!found) {
        state(kJoin, "Neither LDAP server nor PDC can be found.");
        kedo::syslogf(LOG_ERR, "%s(%d) search pdc fail", kSrc, __LINE__);
        return -1;
    }
    // The workgroup an RPC join writes: at most 15 bytes.
    if (!workgroup_ok(w.domain)) {
        state(kJoin, kErrSystem);
        return fail(kedo::kErrParam);
    }
    return 0;
}

std::vector<Step> join_road()
{
    return {
        {"find controller", find_controller, nullptr, nullptr, Step::kRestore},
        {"WINICheckAndJoinDomain", check_and_join, "check and join failed", nullptr, Step::kRestore},
        {"KedoWinNetwork(0)",
         [](Work& w) {
             int r = KedoWinNetwork(0);
             w.restart_service = r >= 0;
             return r;
         },
         "stop samba service failed", kErrSystem, Step::kRestore},
        {"KEDOWinWinbindd(0)",
         [](Work& w) {
             w.restart_winbindd = KEDOWinWinbindd(0) > 0;
             return 0;
         },
         nullptr, nullptr, Step::kRestore},
        {"ErrWINISmbConfModify1",
         [](Work& w) {
             kedo::sleep_us(1000000);
             return smb_conf_modify(w);
         },
         "modify configuration failed", kErrSystem, Step::kRestore},
        {"KEDOWinWinbindd(1)",
         [](Work& w) {
             w.restart_winbindd = true;
             return KEDOWinWinbindd(1);
         },
         "start winbindd failed", kErrSystem, Step::kRestore},
    };
}

std::vector<Step> common_end()
{
    return {
        {"KedoWinNetwork(1)",
         [](Work& w) {
             w.restart_service = true;
             return KedoWinNetwork(1);
         },
         "KedoWinNetwork fail", kErrSystem, Step::kRestore},
        {"WINISetAccount",
         [](Work& w) { return store_file(kDomAcc, w.user + "%" + w.password, 0600); },
         "write account fail", kErrSystem, Step::kRestore},
        {"KEDOWinGetDomainUG",
         [](Work& w) { return !w.join || (KEDOWinGetDomainUG(0) == 0 && KEDOWinGetDomainUG(1) == 0) ? 0 : -1; },
         "get domain users and groups fail", "Wbinfo fail. It might be domain name error.", Step::kRestore},
    };
}

// The checks of the request before anything is written: 0, or -1 with the
// state message set.
int check_request(const KEDOWIN2* p, Work* w)
{
    if (!p || !p->szDomain || !p->szUser || !p->szPasswd) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameters", kSrc, __LINE__);
        state(kJoin, kErrSystem);
        return fail(kedo::kErrParam);
    }
    if (p->szKDCIP && !ipv4_ok(p->szKDCIP)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad kdc ip", kSrc, __LINE__);
        state(kJoin, "Invalid KDC ip.");
        return fail(kedo::kErrParam);
    }
    char upper[1024];
    if (KLIBUnicodeUTF8StrUpper(p->szDomain, upper, sizeof upper) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBUnicodeUTF8StrUpper error:%x\n", kSrc, __LINE__, KLIBErrGet());
        state(kJoin, kErrSystem);
        return -1;
    }
    w->join = p->blDomain != 0;
    w->domain = upper;
    w->user = p->szUser;
    w->password = p->szPasswd;
    if (p->szKDCIP) {
        w->kdc = p->szKDCIP;
        w->kdc_given = true;
    }
    if (!w->join) {
        static const char kForbidden[] = ";=\"><*+:\\|?,";
        if (w->domain.find_first_of(kForbidden) != std::string::npos || !workgroup_ok(w->domain)) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad parameters\n", kSrc, __LINE__);
            state(kJoin, "Invalid workgroup name.");
            return fail(kedo::kErrParam);
        }
    } else if (!domain_ok(w->domain)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameters", kSrc, __LINE__);
        state(kJoin, kErrSystem);
        return fail(kedo::kErrParam);
    }
    if (!account_ok(w->user) || !password_ok(w->password)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameters", kSrc, __LINE__);
        state(kJoin, kErrSystem);
        return fail(kedo::kErrParam);
    }
    return 0;
}

}  // namespace

extern "C" int KEDOWinJoin1(const KEDOWIN2* pWin)
{
    return kedo::guarded([&]() -> int {
        // One join at a time: the state file and the backups are shared.
        kedo::LockHold lock(KLIB_LOCK_WIN, kedo::kLockExclusive, 0);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "%s(%d) another join is running", kSrc, __LINE__);
            state(kJoin, kErrSystem);
            return -1;
        }
        state(kJoin, "start");
        Work w;
        if (check_request(pWin, &w) < 0)
            return -1;
        if (backup_conf() < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) backup files failed\n", kSrc, __LINE__);
            state(kJoin, kErrSystem);
            return -1;
        }
        std::vector<Step> road = w.join ? join_road() : leave_road();
        for (auto& s : common_end())
            road.push_back(std::move(s));
        if (run_road(w, road) < 0)
            return -1;
        state(kJoin, "success");
        return 0;
    });
}
