// User deletion (KEDOUserDelete): the users' lines leave passwd, shadow,
// the SMB password file and /etc/mail, and their entries every member
// list, in one account commit; then their quotas are cleared and their SMB
// sessions ended.
#include "kedoacct.h"
#include "kedoaccount.h"
#include "kedoacctcommit.h"
#include "kedoacctwrite.h"
#include "kedomemberlist.h"
#include "kedoquotaid.h"
#include "kedosvcconf.h"

#include "kedoerr.h"
#include "kedokeyline.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <syslog.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;
constexpr int kErrNoOne = 0x1a00;
constexpr int kErrRename = 0x2800;
constexpr int kPidBuf = 1024;

// The comma-separated SMB session pids of a user: true, or false when they
// could not be asked for.
bool session_pids(const std::string& name, std::string* pids)
{
    char buf[kPidBuf] = "";
    if (KEDOGetUserConnOfSmb(name.c_str(), 0, buf, sizeof buf) < 0)
        return false;
    *pids = buf;
    return true;
}

// Drops the lines whose first field (upper-cased) is in the set; empty and
// '#' lines are copied.  Twin only when a line went.
int drop_lines(AccountCommit* c, AcctFile f, const std::set<std::string>& keys)
{
    std::string text;
    if (read_file_or_empty(acct_path(f), &text) < 0)
        return -1;
    std::string out;
    bool changed = false;
    for (const Line& l : lines_of(text)) {
        std::string key;
        size_t colon = l.text.find(':');
        if (!l.text.empty() && l.text[0] != '#' && colon != std::string_view::npos &&
            upper_key(l.text.substr(0, colon), &key) && keys.count(key)) {
            changed = true;
            continue;
        }
        out.append(l.text).append(l.end);
    }
    if (!changed)
        return 0;
    return c->put(f, out);
}

// Drops the mail keys of the deleted users (a missing /etc/mail holds none).
int drop_mail(AccountCommit* c, const std::vector<std::string>& names)
{
    std::string text;
    if (read_file_or_empty(kMail, &text) < 0)
        return -1;
    std::string out;
    bool changed = false;
    for (const Line& l : lines_of(text)) {
        bool gone = false;
        for (const std::string& n : names)
            gone = gone || kedo::line_has_key(l.text, n);
        if (gone) {
            changed = true;
            continue;
        }
        out.append(l.text).append(l.end);
    }
    if (!changed)
        return 0;
    return c->put(AcctFile::Mail, out);
}

}  // namespace

extern "C" int KEDOUserDelete(char** pszList, int nItem)
{
    if (!pszList || nItem < 1) {
        kedo::syslogf(LOG_ERR, "kedouser: KEDOUserDelete(): Bad arguments; nItem = [%d], pszList = [%p]\n", nItem,
                      static_cast<void*>(pszList));
        return fail(kErrParam);
    }
    // Names that would reach into other fields or lines are refused before
    // any file is read for them.
    for (int i = 0; i < nItem; ++i) {
        if (pszList[i] && !name_ok(pszList[i])) {
            kedo::syslogf(LOG_ERR, "kedouser: KEDOUserDelete(): bad name at [%d]", i);
            return fail(kErrParam);
        }
    }
    return kedo::guarded([&]() -> int {
        AccountCommit commit(kLockPasswd | kLockGroup | kLockSmb);
        if (!commit.held())
            return fail(kedo::kErrLock);
        if (commit.clean_stale() < 0)
            return -1;
        LocalUsers local;
        if (int code = local.load(false))
            return fail(code);
        const bool guest_on = KEDOIsGuestSupported() != 0;
        std::set<std::string> keys;
        std::vector<std::string> names;  // stored spellings
        std::vector<uid_t> uids;
        for (int i = 0; i < nItem; ++i) {
            const char* n = pszList[i];
            if (!n || !BlKLIBIsUserName(n))
                continue;
            if (KLIBUnicodeUTF8StrCaseCmp(n, "root") == 0 || KLIBUnicodeUTF8StrCaseCmp(n, "admin") == 0 ||
                (guest_on && KLIBUnicodeUTF8StrCaseCmp(n, "guest") == 0))
                continue;
            std::string key;
            const PwEntry* pw = local.find(n, &key);
            if (!pw || keys.count(key))
                continue;
            // The sessions are asked for first: when that fails nothing changes.
            std::string pids;
            if (!session_pids(pw->name, &pids)) {
                kedo::syslogf(LOG_ERR, "%s(%d): sessions of %s not read", kSrc, __LINE__, pw->name.c_str());
                return -1;
            }
            keys.insert(key);
            names.push_back(pw->name);
            uids.push_back(pw->uid);
        }
        if (keys.empty())
            return KLIBErrSet(kErrNoOne), 0;
        const struct {
            AcctFile f;
            const char* step;
        } files[] = {{AcctFile::Passwd, "SDKIDelPasswd"}, {AcctFile::Shadow, "SDKIDelShadow"},
                     {AcctFile::SmbPasswd, "SDKIDelSmbPasswd"}};
        for (const auto& f : files) {
            if (drop_lines(&commit, f.f, keys) < 0) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserDelete(): %s() returned -1!\n", f.step);
                return -1;
            }
        }
        if (drop_mail(&commit, names) < 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) remove mail failed", kSrc, __LINE__);
            return -1;
        }
        ItemMap drop = [&](std::string_view item, std::string* out) {
            std::string key;
            if (!upper_key(item, &key) || !keys.count(key))
                return false;
            out->clear();
            return true;
        };
        const struct {
            AcctFile f;
            ListFile kind;
            const char* step;
        } lists[] = {{AcctFile::SmbConf, ListFile::SmbConf, "SDKIModifySmbConf"},
                     {AcctFile::Group, ListFile::Group, "SDKIModifyGroup"}};
        for (const auto& l : lists) {
            std::string text, out;
            if (read_file_or_empty(acct_path(l.f), &text) < 0) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserDelete(): %s() returned -1!\n", l.step);
                return -1;
            }
            if (!rewrite_member_lists(text, l.kind, drop, &out))
                continue;
            if (commit.put(l.f, out) < 0)
                return -1;
        }
        // A twin that could not be written: -1 with its 0xb00; a failed
        // rename: -2 with 0x2800.
        if (const int r = commit.commit(); r < 0) {
            if (r == -1)
                return -1;
            KLIBErrSet(kErrRename);
            return -2;
        }
        if (!commit.release())
            kedo::syslogf(LOG_ERR, "%s(%d): unlock failed after a complete commit", kSrc, __LINE__);
        signal_scheduler();
        if (quota_clean_uids(uids) < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): Quota Clean error.", kSrc, __LINE__);
        // Sessions found now belong to the deleted users: a pid read before
        // the commit may have been reused since.
        for (const std::string& n : names) {
            std::string pids;
            if (session_pids(n, &pids) && !pids.empty() && KEDOKillUserConnOfSmb(pids.data()) < 0)
                kedo::syslogf(LOG_ERR, "%s(%d): sessions of %s not ended", kSrc, __LINE__, n.c_str());
        }
        return static_cast<int>(keys.size());
    });
}
