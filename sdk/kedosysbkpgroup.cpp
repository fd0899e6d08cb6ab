// The groups' block of the settings backup file: the exporter that writes
// every local group with its gid, description and members, and the
// importer that checks every stored group as the group writer would, then
// creates the new ones within the model's limit and, with overwrite,
// rewrites the existing ones.  The group of gid 100 is never imported.
#include "kedosysbkp.h"

#include "kedoacct.h"
#include "kedoacctwrite.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedosysbkpint.h"
#include "kedoutil.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace kedo::sysbkp {

bool name_key(const std::string& name, std::string* key)
{
    return kedo::acct::upper_key(name, key) && key->size() <= kNameKeyMax;
}

namespace {

constexpr uint32_t kEventExportFailed = 0x12100013;
constexpr uint32_t kEventImportFailed = 0x12100014;
constexpr uint32_t kEventGroupLimit = 0x12100053;
constexpr long kUsersGid = 100;

// One stored group, in the order of its records (the type is not used).
struct StoredGroup {
    int32_t type = 0;
    std::string name;
    int32_t gid = 0;
    std::string desc;
    std::vector<std::string> members;
};

bool read_group(RecordReader* rr, StoredGroup* g, std::string* why)
{
    int32_t count = 0;
    if (!rr->number(&g->type, why) || !rr->string(&g->name, why) || !rr->number(&g->gid, why) ||
        !rr->string(&g->desc, why) || !rr->number(&count, why))
        return false;
    if (count < 0) {
        *why = "negative member count of group " + g->name;
        return false;
    }
    g->members.clear();
    for (int32_t i = 0; i < count; ++i) {
        std::string m;
        if (!rr->string(&m, why))
            return false;
        g->members.push_back(std::move(m));
    }
    return true;
}

// The member array of a group record: the names and a NULL.
std::vector<char*> member_array(const std::vector<std::string>& members)
{
    std::vector<char*> out;
    for (const std::string& m : members)
        out.push_back(const_cast<char*>(m.c_str()));
    out.push_back(nullptr);
    return out;
}

// The stored fields as KEDOGroupSet and KEDOGroupSetDesc check them.
bool check_group(const StoredGroup& g, std::string* why)
{
    if (!kedo::acct::group_name_settable(g.name.c_str()) || !kedo::acct::name_ok(g.name.c_str())) {
        *why = "bad group name";
        return false;
    }
    // An empty name would end the member list there and drop the members
    // after it.
    if (std::find(g.members.begin(), g.members.end(), std::string()) != g.members.end() ||
        !kedo::acct::group_members_ok(member_array(g.members).data())) {
        *why = "bad member of group " + g.name;
        return false;
    }
    if (!kedo::acct::group_desc_ok(g.desc.c_str())) {
        *why = "bad description of group " + g.name;
        return false;
    }
    return true;
}

// Reads the count and every stored group, and checks every group that is
// to be applied (all but gid 100): a name twice (in any case) would fail
// only once the first one is applied.
bool read_groups(RecordReader* rr, std::vector<StoredGroup>* out, std::string* why)
{
    out->clear();
    int32_t count = 0;
    if (!rr->number(&count, why)) {
        *why = "group count: " + *why;
        return false;
    }
    std::unordered_set<std::string> seen;
    for (int32_t i = 0; i < count; ++i) {
        StoredGroup g;
        if (!read_group(rr, &g, why))
            return false;
        if (g.gid != kUsersGid) {
            std::string key;
            if (!check_group(g, why))
                return false;
            if (!name_key(g.name, &key) || !seen.insert(key).second) {
                *why = "group " + g.name + " stored twice";
                return false;
            }
        }
        out->push_back(std::move(g));
    }
    return true;
}

// The group's description, "" when it cannot be read (logged).
std::string description(const char* name)
{
    int needed = 0;
    if (KEDOGroupGetDesc(name, nullptr, 0, &needed) == 0 && needed > 0) {
        std::vector<char> buf(static_cast<size_t>(needed));
        if (KEDOGroupGetDesc(name, buf.data(), needed, &needed) == 1)
            return buf.data();
    }
    kedo::syslogf(LOG_ERR, "%s(%d): KEDOGroupGetDesc failed for [%s].(%X)", "IMSIWriteGroup", __LINE__, name,
                  KLIBErrGet());
    return "";
}

int group_export(int fd)
{
    static const char kFn[] = "KEDOSysbkpGroupExport";
    if (fd < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    const int total = KEDOGroupTotalNum(KEDO_GROUP_LOCAL);
    if (total <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDOGroupTotalNum return err, errno =%d", kFn, __LINE__, KLIBErrGet());
        return -1;
    }
    return write_block(fd, 0x200, kFn, [&]() -> int {
        if (KEDOSysbkpIWriteLong(fd, total) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to write group count", kFn, __LINE__);
            return -1;
        }
        return IMSIGroupRead(fd, KEDO_GROUP_LOCAL);
    });
}

// Applies one checked group: 0, -1 (logged).
int group_set(const StoredGroup& g, int overwrite, int* remaining)
{
    static const char kFn[] = "IMCIGroupSet";
    std::string cur;
    if (PKLIBGROUP here = PgrpKLIBGetLocalGrName(g.name.c_str()))
        cur = here->grpUnixInfo.gr_name;
    if (!cur.empty() && !overwrite)
        return 0;
    std::vector<char*> members = member_array(g.members);
    std::vector<char> block(sizeof(KEDOGROUP1) + members.size() * sizeof(char*));
    auto* rec = reinterpret_cast<PKEDOGROUP1>(block.data());
    rec->szName = const_cast<char*>(g.name.c_str());
    std::memcpy(rec->pszMem, members.data(), members.size() * sizeof(char*));
    if (!cur.empty()) {
        if (KEDOGroupSet(1, 1, cur.c_str(), rec) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail from KEDOGroupSet, setting [%s]", kFn, __LINE__, g.name.c_str());
            return -1;
        }
    } else {
        if (*remaining <= 0) {
            kedo::syslogf(LOG_ERR, "while group[%s] importing, count exceed [%d]", g.name.c_str(), *remaining);
            handler_event(kEventGroupLimit, g.name.c_str());
            return -1;
        }
        if (KEDOGroupSet(1, 1, nullptr, rec) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail from KEDOGroupSet, adding [%s]", kFn, __LINE__, g.name.c_str());
            return -1;
        }
        --*remaining;
    }
    if (KEDOGroupSetDesc(g.name.c_str(), g.desc.c_str()) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail from KEDOGroupSetDesc, setting [%s]", kFn, __LINE__, g.name.c_str());
        return -1;
    }
    return 0;
}

// Reads and checks every stored group, then applies them: 0, -1.
int group_merge(int fd, int overwrite, int remaining)
{
    static const char kFn[] = "IMCIGroupMerge";
    const int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (left < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return kedo::fail(kedo::kErrParam);
    }
    std::vector<StoredGroup> stored;
    std::string why;
    RecordReader rr(fd, left);
    if (!read_groups(&rr, &stored, &why)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to read groups: %s", kFn, __LINE__, why.c_str());
        return kedo::fail(kedo::kErrParam);
    }
    bool failed = false;
    for (const StoredGroup& g : stored) {
        if (g.gid == kUsersGid)
            continue;
        if (group_set(g, overwrite, &remaining) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail from IMCIGroupSet", kFn, __LINE__);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}


}  // namespace

int model_limit(const char* key, int existing)
{
    if (existing < 0)
        return -1;
    char value[16] = "";
    const int r = KLIBFileGetKeyValue("/etc.defaults/kedoinfo.conf", key, value, sizeof value, 0);
    if (r < 0)
        return -1;
    char* end = nullptr;
    const long max = r > 0 && *value ? std::strtol(value, &end, 10) : 0;
    if ((end && *end) || max < 0 || max > INT_MAX)
        return kedo::fail(kedo::kErrParam);
    return max > existing ? static_cast<int>(max - existing) : 0;
}

bool read_check_groups(RecordReader* rr, std::string* why)
{
    std::vector<StoredGroup> stored;
    return read_groups(rr, &stored, why);
}

bool groups_fit(RecordReader* rr, int, std::string* why)
{
    std::vector<StoredGroup> stored;
    if (!read_groups(rr, &stored, why))
        return false;
    size_t fresh = 0;
    for (const StoredGroup& g : stored)
        if (g.gid != kUsersGid && !PgrpKLIBGetLocalGrName(g.name.c_str()))
            ++fresh;
    if (!fresh)
        return true;
    const int room = IMCIGroupGetLimit();
    if (room < 0 || fresh > static_cast<size_t>(room)) {
        *why = room < 0 ? std::string("group limit not readable")
                        : std::to_string(fresh) + " new groups, room for " + std::to_string(room);
        return false;
    }
    return true;
}

}  // namespace kedo::sysbkp

using kedo::sysbkp::RecordReader;

extern "C" int KEDOSysbkpGroupExport(int fd)
{
    return kedo::guarded([&] {
        if (kedo::sysbkp::group_export(fd) == 0)
            return 0;
        kedo::sysbkp::handler_event(kedo::sysbkp::kEventExportFailed);
        return -1;
    });
}

extern "C" int KEDOSysbkpGroupImport(int fd, long, int overwrite)
{
    return kedo::guarded([&] {
        const int remaining = IMCIGroupGetLimit();
        if (remaining < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get limit", "KEDOSysbkpGroupImport", __LINE__);
        } else if (kedo::sysbkp::group_merge(fd, overwrite, remaining) == 0) {
            return 0;
        }
        kedo::sysbkp::handler_event(kedo::sysbkp::kEventImportFailed);
        return -1;
    });
}

extern "C" int IMCIGroupMerge(int fd, int overwrite)
{
    return kedo::guarded([&] {
        const int remaining = IMCIGroupGetLimit();
        return remaining < 0 ? -1 : kedo::sysbkp::group_merge(fd, overwrite, remaining);
    });
}

extern "C" int IMSIGroupRead(int fd, int flags)
{
    static const char kFn[] = "IMSIGroupRead";
    return kedo::guarded([&]() -> int {
        int needed = 0;
        if (KEDOGroupEnum(flags, 1, nullptr, 0, &needed) < 0)
            return -1;
        if (needed <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): get no group?  cbAlloc is 0", kFn, __LINE__);
            return kedo::fail(kedo::kErrNotFound);
        }
        std::vector<char*> buf(static_cast<size_t>(needed) / sizeof(char*) + 1);
        const int n = KEDOGroupEnum(flags, 1, buf.data(), needed, &needed);
        if (n < 0)
            return -1;
        const std::vector<std::string> names(buf.begin(), buf.begin() + n);
        for (const std::string& name : names)
            if (IMSIWriteGroup(fd, 1, name.c_str()) != 1) {
                kedo::syslogf(LOG_ERR, "%s(%d): call IMSIWriteGroup return non 0", kFn, __LINE__);
                return -1;
            }
        return 0;
    });
}

extern "C" int IMSIWriteGroup(int fd, int type, const char* szName)
{
    static const char kFn[] = "IMSIWriteGroup";
    return kedo::guarded([&]() -> int {
        if (fd < 0 || !szName) {
            kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        if (type != 1)
            return 0;
        PKLIBGROUP g = PgrpKLIBGetLocalGrName(szName);
        if (!g) {
            kedo::syslogf(LOG_ERR, "%s(%d): no group [%s]", kFn, __LINE__, szName);
            return -1;
        }
        // The entry is overwritten by the next read: copy it first.
        const std::string name = g->grpUnixInfo.gr_name;
        const long gid = static_cast<long>(g->grpUnixInfo.gr_gid);
        std::vector<std::string> members;
        for (char** m = g->grpUnixInfo.gr_mem; m && *m; ++m)
            members.emplace_back(*m);
        // The "nobody" entries that frame a stored member list are no
        // members; a list without the frame loses none.
        if (!members.empty() && members.front() == kedo::acct::kNobody)
            members.erase(members.begin());
        if (!members.empty() && members.back() == kedo::acct::kNobody)
            members.pop_back();
        const std::string desc = kedo::sysbkp::description(name.c_str());
        if (KEDOSysbkpIWriteLong(fd, 1) < 0 || KEDOSysbkpIWriteString(fd, name.c_str()) < 0 ||
            KEDOSysbkpIWriteLong(fd, gid) < 0 || KEDOSysbkpIWriteString(fd, desc.c_str()) < 0 ||
            KEDOSysbkpIWriteLong(fd, static_cast<long>(members.size())) < 0)
            return -1;
        for (const std::string& m : members)
            if (KEDOSysbkpIWriteString(fd, m.c_str()) < 0)
                return -1;
        return 1;
    });
}

extern "C" int IMCIGroupGet(int fd, char** pszName, long* pGid, char** pszDesc, PKLIBSZLIST* ppMembers)
{
    static const char kFn[] = "IMCIGroupGet";
    return kedo::guarded([&]() -> int {
        const int64_t left = fd < 0 ? -1 : kedo::sysbkp::bytes_left(fd);
        if (!pszName || !pGid || !pszDesc || !ppMembers || !*ppMembers || left < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        kedo::sysbkp::StoredGroup g;
        std::string why;
        RecordReader rr(fd, left);
        if (!kedo::sysbkp::read_group(&rr, &g, &why)) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to read group: %s", kFn, __LINE__, why.c_str());
            return kedo::fail(kedo::kErrParam);
        }
        KLIBSzListClear(*ppMembers);
        for (const std::string& m : g.members)
            if (KLIBSzListPush(ppMembers, m.c_str()) < 0)
                return -1;
        char* name = strdup(g.name.c_str());
        char* desc = strdup(g.desc.c_str());
        if (!name || !desc) {
            std::free(name);
            std::free(desc);
            return kedo::fail(kedo::kErrNoMemory);
        }
        *pszName = name;
        *pszDesc = desc;
        *pGid = g.gid;
        return 0;
    });
}

extern "C" int IMCIGroupSet(const char* szName, const char* szDesc, PKLIBSZLIST pMembers, int overwrite,
                            int* pRemaining)
{
    static const char kFn[] = "IMCIGroupSet";
    return kedo::guarded([&]() -> int {
        if (!szName || !pRemaining) {
            kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        kedo::sysbkp::StoredGroup g;
        g.name = szName;
        g.desc = szDesc ? szDesc : "";
        for (int i = 0; pMembers && i < pMembers->nItem; ++i)
            g.members.emplace_back(pMembers->pszItem[i]);
        std::string why;
        if (!kedo::sysbkp::check_group(g, &why)) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s", kFn, __LINE__, why.c_str());
            return kedo::fail(kedo::kErrParam);
        }
        return kedo::sysbkp::group_set(g, overwrite, pRemaining);
    });
}

extern "C" int IMCIGroupGetLimit(void)
{
    return kedo::guarded([] { return kedo::sysbkp::model_limit("maxgroups", KEDOGroupTotalNum(KEDO_GROUP_LOCAL)); });
}
