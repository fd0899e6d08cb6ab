// Windows-domain accounts: the domain user and group listings, the group
// member file, and the SID, uid and gid of a domain user through the
// winbind tool.
#include "kedoacct.h"

#include "kedoacctdb.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedowin.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

bool exists(const char* path)
{
    struct stat st;
    return kedo::sys_stat(path, &st) == 0;
}

// Makes a listing file when it is missing (kind 0 users, 1 groups).
int ensure_listing(const char* path, int kind)
{
    return exists(path) || KEDOWinGetDomainUG(kind) == 0 ? 0 : -1;
}

// Pushes each name once: names already in the list, or pushed before,
// are skipped.
class Pusher {
public:
    explicit Pusher(PKLIBSZLIST* list) : list_(list)
    {
        if (list_ && *list_)
            for (int i = 0; i < (*list_)->nItem; ++i)
                seen_.insert((*list_)->pszItem[i]);
    }
    // False when the push failed (code set).
    bool add(std::string_view name)
    {
        if (!seen_.emplace(name).second || !list_ || !*list_)
            return true;
        std::string s(name);
        return KLIBSzListPush(list_, s.c_str()) >= 0;
    }
    bool seen(std::string_view name) const { return seen_.count(std::string(name)) != 0; }

private:
    PKLIBSZLIST* list_;
    std::unordered_set<std::string> seen_;
};

// The first word of the winbind tool's answer as a positive id: -1 for
// zero, overflow or anything after the digits.
int parse_id(const std::string& word)
{
    if (word.empty() || word[0] < '0' || word[0] > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (errno || *end || v == 0 || v > static_cast<unsigned long>(INT_MAX))
        return -1;
    return static_cast<int>(v);
}

// A domain name "DOMAIN\user" fit for the winbind tool: 0, or -1 logged
// with 0xd00.
int check_domain_name(const char* fn, const char* name)
{
    if (!name || !text_ok(name) || !std::strchr(name, '\\')) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter\n", fn, __LINE__);
        return fail(kErrParam);
    }
    return 0;
}

int get_sid(const char* fn, const char* name, std::string* sid)
{
    if (check_domain_name(fn, name) < 0)
        return -1;
    return wbinfo_word(fn, {"-n", std::strchr(name, '\\') + 1}, sid);
}

// Whether a member file line may be written for the name and members:
// nothing that would break the line or its quoting.
bool member_line_ok(const struct group* g)
{
    if (!g->gr_name || !*g->gr_name || std::strpbrk(g->gr_name, "\r\n\"="))
        return false;
    for (char** m = g->gr_mem; m && *m; ++m)
        if (std::strpbrk(*m, "\r\n\",") || !**m)
            return false;
    return true;
}

}  // namespace

extern "C" int KEDOPushDUser(PKLIBSZLIST* ppList)
{
    return kedo::guarded([&]() -> int {
        if (ensure_listing(kDomainUser, 0) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) get domain user list fail\n", __func__, __LINE__);
            return -1;
        }
        std::vector<std::string> names;
        if (read_listing(kDomainUser, true, &names) < 0)
            return -1;
        Pusher pusher(ppList);
        for (const std::string& n : names)
            if (!pusher.add(n))
                return -1;
        return static_cast<int>(names.size());
    });
}

extern "C" int KEDOPushDUserUsed(PKLIBSZLIST* ppList)
{
    const char* fn = "KEDOPushDUserUsed";
    int rc = kedo::guarded([&]() -> int {
        if (ensure_listing(kDomainUser, 0) < 0 || ensure_listing(kDomainGroup, 1) < 0 ||
            (!exists(kDomainMember) && KEDOWriteDGroupMember() < 0)) {
            kedo::syslogf(LOG_ERR, "%s(%d) domain listing files not made", fn, __LINE__);
            return -1;
        }
        std::vector<std::string> userList, groupList;
        std::unordered_map<std::string, std::string> members;
        if (read_listing(kDomainUser, false, &userList) < 0 || read_listing(kDomainGroup, false, &groupList) < 0 ||
            read_member_file(&members) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) domain listing files not read (%X)", fn, __LINE__, KLIBErrGet());
            return -1;
        }
        std::unordered_set<std::string> users(userList.begin(), userList.end());
        std::unordered_set<std::string> groups(groupList.begin(), groupList.end());

        int needed = 0;
        if (KEDOShareEnum(nullptr, 0, &needed) < 0 || needed < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) share enumeration fail (%X)", fn, __LINE__, KLIBErrGet());
            return -1;
        }
        std::vector<char*> shareNames(static_cast<size_t>(needed) / sizeof(char*) + 1);
        int count = needed > 0 ? KEDOShareEnum(shareNames.data(), needed, &needed) : 0;
        if (count < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) share enumeration fail (%X)", fn, __LINE__, KLIBErrGet());
            return -1;
        }
        Pusher pusher(ppList);
        int pushed = 0;
        auto add = [&](std::string_view name) {
            if (pusher.seen(name))
                return true;
            ++pushed;
            return pusher.add(name);
        };
        for (int i = 0; i < count; ++i) {
            int size = 0;
            if (KEDOShareGet(1, shareNames[static_cast<size_t>(i)], nullptr, 0, &size) < 0 || size <= 0) {
                kedo::syslogf(LOG_ERR, "%s(%d) share %s not read (%X)", fn, __LINE__, shareNames[i], KLIBErrGet());
                return -1;
            }
            std::vector<std::max_align_t> block(static_cast<size_t>(size) / sizeof(std::max_align_t) + 1);
            PKEDOSHARE1 share = reinterpret_cast<PKEDOSHARE1>(block.data());
            if (KEDOShareGet(1, shareNames[static_cast<size_t>(i)], share, size, &size) != 1) {
                kedo::syslogf(LOG_ERR, "%s(%d) share %s not read (%X)", fn, __LINE__, shareNames[i], KLIBErrGet());
                return -1;
            }
            for (std::string_view item : split(share->szRW ? share->szRW : "", ',')) {
                if (!item.empty() && item[0] == '@') {
                    std::string group(item.substr(1));
                    if (!groups.count(group))
                        continue;
                    if (is_domain_users(group)) {
                        // Every domain user: the walk ends here.
                        for (const std::string& u : userList)
                            if (u.find('$') == std::string::npos && !add(u))
                                return -1;
                        return pushed;
                    }
                    auto it = members.find(group);
                    if (it == members.end())
                        continue;
                    for (std::string_view m : member_items(it->second))
                        if (!add(m))
                            return -1;
                } else if (users.count(std::string(item)) && !add(item)) {
                    return -1;
                }
            }
        }
        return pushed;
    });
    if (rc < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) failed (%X)", fn, __LINE__, KLIBErrGet());
    return rc;
}

extern "C" int KEDOGetDGroupMember(const char* szGroup, PKLIBSZLIST* ppList, PKLIBSZHASH* ppHash)
{
    return kedo::guarded([&]() -> int {
        if (!szGroup || !*szGroup || !text_ok(szGroup) || !exists(kDomainMember))
            return fail(kErrParam);
        std::unordered_map<std::string, std::string> members;
        if (read_member_file(&members) < 0)
            return -1;
        auto it = members.find(szGroup);
        if (it == members.end())
            return fail(kErrGroup);
        int n = 0;
        for (std::string_view m : member_items(it->second)) {
            ++n;
            std::string name(m);
            if (ppHash && *ppHash) {
                if (SzKLIBSzHashGetValue(*ppHash, name.c_str()))
                    continue;
                if (KLIBSzHashSetValue(ppHash, name.c_str(), name.c_str()) < 0)
                    return -1;
            }
            if (ppList && *ppList && KLIBSzListPush(ppList, name.c_str()) < 0)
                return -1;
        }
        return n;
    });
}

extern "C" int KEDOWriteDGroupMember(void)
{
    return kedo::guarded([&]() -> int {
        FILE* raw = nullptr;
        int opened = kedo::open_original(kDomainMember, &raw);
        if (opened < 0)
            return -1;
        kedo::File old(raw);
        kedo::Rewrite rw;
        if (rw.begin(kDomainMember, old.get()) < 0)
            return fail(kedo::kErrOpen);
        old.reset();
        kedo::db_setgrent();
        std::string line;
        for (struct group* g; (g = kedo::db_getgrent()) != nullptr;) {
            if (!member_line_ok(g)) {
                kedo::syslogf(LOG_ERR, "%s(%d) group %s skipped: its name or members do not fit a line", kSrc,
                              __LINE__, g->gr_name ? g->gr_name : "");
                continue;
            }
            line.assign(g->gr_name).append(" = \"");
            for (char** m = g->gr_mem; m && *m; ++m)
                line.append(m == g->gr_mem ? "" : ",").append(*m);
            line.append("\"\n");
            rw.write(line);
        }
        kedo::db_endgrent();
        return rw.commit() == 0 ? 0 : -1;
    });
}

extern "C" int KEDOIsDUserInDGroup(const char* szUser, const char* szGroup)
{
    return kedo::guarded([&]() -> int {
        if (!szUser || !*szUser || !szGroup || !*szGroup || !text_ok(szUser) || !text_ok(szGroup))
            return fail(kErrParam);
        if (is_domain_users(szGroup))
            return 1;
        std::unordered_map<std::string, std::string> members;
        if (read_member_file(&members) < 0)
            return fail(kErrGroup);
        auto it = members.find(szGroup);
        if (it == members.end())
            return fail(kErrGroup);
        for (std::string_view m : split(it->second, ',')) {
            if (m.empty())
                continue;
            if (KLIBUnicodeUTF8StrCaseCmp(std::string(m).c_str(), szUser) == 0)
                return 1;
        }
        return 0;
    });
}

extern "C" int KEDOGetDUserSid(const char* szName, char* szSid, int cbSid)
{
    return kedo::guarded([&]() -> int {
        if (!szSid || cbSid <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad parameter\n", __func__, __LINE__);
            return fail(kErrParam);
        }
        std::string sid;
        if (get_sid(__func__, szName, &sid) < 0)
            return -1;
        if (sid.size() >= static_cast<size_t>(cbSid))
            return fail(kedo::kErrBufferSmall);
        std::memcpy(szSid, sid.c_str(), sid.size() + 1);
        return 0;
    });
}

extern "C" int KEDOGetDUserUid(const char* szName)
{
    return kedo::guarded([&]() -> int {
        std::string sid, word;
        if (get_sid(__func__, szName, &sid) < 0 || wbinfo_word(__func__, {"-S", sid}, &word) < 0)
            return -1;
        int uid = parse_id(word);
        if (uid < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) error uid\n", __func__, __LINE__);
            return fail(kedo::kErrProgram);
        }
        return uid;
    });
}

extern "C" int KEDOGetDUserGid(const char* szName)
{
    return kedo::guarded([&]() -> int {
        if (check_domain_name(__func__, szName) < 0)
            return -1;
        std::string word;
        if (wbinfo_word(__func__, {"-r", szName}, &word) < 0)
            return -1;
        int gid = parse_id(word);
        if (gid < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) error gid\n", __func__, __LINE__);
            return fail(kedo::kErrProgram);
        }
        return gid;
    });
}
