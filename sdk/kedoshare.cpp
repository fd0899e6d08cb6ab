// The read side of the shared folders: share sections of smb.conf read into
// records, the enumerations, the share parameter text, the user tests on
// share lists and the path check.
#include "kedoshare.h"
#include "kedoshareint.h"

#include "kedoacct.h"
#include "kedoacctwrite.h"
#include "kedokeyline.h"
#include "kedovalid.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedorewrite.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrLock;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::kErrUnlock;
using kedo::acct::Hash;
using kedo::acct::List;
using kedo::acct::kSmbConf;

namespace {

using kedo::share::ascii_iequal;
using kedo::share::kErrNoShare;
using kedo::share::kErrRecord;
using kedo::share::Record;
using kedo::share::reserved;
using kedo::share::without_trailing_slash;

constexpr int kSectionHashSize = 1024;

bool usb_name(std::string_view n)
{
    if (n == "usbbackup")
        return true;
    if (n.size() < 8 || !ascii_iequal(n.substr(0, 8), "usbshare"))
        return false;
    return n.find_first_not_of("0123456789", 8) == std::string_view::npos;
}

bool sata_name(std::string_view n) { return n == "satashare" || n == "satabackup"; }

int kind_of(std::string_view name)
{
    if (usb_name(name))
        return SHARE_KIND_USB;
    if (sata_name(name))
        return SHARE_KIND_SATA;
    return SHARE_KIND_NORMAL;
}

// A stored list value as the readers hand it out: its entries as Samba
// reads them, every "nobody" and empty entry dropped, joined with ','.
std::string clean_list(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    kedo::share::StoredEntries entries(value);
    for (std::string e; entries.next(&e);) {
        if (e.empty() || ascii_iequal(e, kedo::acct::kNobody))
            continue;
        if (!out.empty())
            out += ',';
        out += e;
    }
    return out;
}

// Whether a stored list value holds the entry "@users" (ASCII case ignored).
bool holds_users(std::string_view list)
{
    if (list.find('@') == std::string_view::npos)
        return false;
    kedo::share::StoredEntries entries(list);
    for (std::string e; entries.next(&e);)
        if (ascii_iequal(e, "@users"))
            return true;
    return false;
}

// The record of a section from its pairs (`get` answers a key's value or
// nullptr).
template <class Get>
Record record_from(const char* name, Get get, bool with_lists = true)
{
    Record rec;
    rec.name = name;
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    rec.comment = opt(get("comment"));
    rec.path = opt(get("path"));
    const char* keys[] = {"invalid users", "write list", "read list"};
    const int types[] = {SHARE_NA, SHARE_RW, SHARE_RO};
    std::optional<std::string>* lists[] = {&rec.deny, &rec.rw, &rec.ro};
    for (int i = 0; i < 3; ++i) {
        const char* v = get(keys[i]);
        if (!v)
            continue;
        if (!rec.type && holds_users(v))
            rec.type = types[i];
        if (with_lists)
            *lists[i] = clean_list(v);
    }
    if (!rec.type) {
        const char* guest = get("guest ok");
        const char* write = get("writeable");
        std::string_view g = guest ? guest : "", w = write ? write : "";
        if (guest && write && g == "yes" && w == "yes")
            rec.type = SHARE_RW;
        else if (guest && write && g == "yes" && w == "no")
            rec.type = SHARE_RO;
        else if (guest && write && g == "no" && w == "no")
            rec.type = SHARE_NA;
        else if (!ascii_iequal(name, "global"))
            // Samba's own settings section is no share: nothing to report.
            kedo::syslogf(LOG_ERR, "%s (%d) unknown error!, szTempName:%s szTempName2:%s", KEDO_SRC, __LINE__,
                          guest ? guest : "NULL", write ? write : "NULL");
    }
    const char* b = get("browseable");
    rec.browseable = (b && std::strcmp(b, "no") == 0) ? 0 : 1;
    return rec;
}

// Reads the section of the share (names compared with case): 1 read, 0 no
// such section or an empty one, -1 with the code (0x200).  The caller holds
// the smb lock when it needs one.
int read_record(const char* name, Record* rec)
{
    PKLIBSZHASH raw = PshKLIBSzHashAlloc(kSectionHashSize);
    if (!raw)
        return fail(kErrNoMemory);
    int n = KLIBFileGetSection(kSmbConf, name, &raw);
    Hash h(raw);
    if (n < 0 && KLIBErrGet() == kErrNoMemory)
        return -1;
    if (n <= 0)
        return 0;
    *rec = record_from(name, [&](const char* key) -> const char* { return SzKLIBSzHashGetValue(h.get(), key); });
    return 1;
}

// Packs a record into the caller's block: strings from the end, the last
// byte kept as the NUL that absent strings point at.  1 filled, 0 size
// query, -1 too small (no code); needed always set.
int pack_record(const Record& rec, PKEDOSHARE1 out, int size, int* needed)
{
    const std::optional<std::string>* strings[] = {&rec.comment, &rec.path, &rec.deny, &rec.rw, &rec.ro};
    kedo::PackSize need(sizeof(KEDOSHARE1) + 1);
    need.string(rec.name);
    for (const auto* s : strings)
        if (*s)
            need.string(**s);
    if (!need.to_int(needed))
        return fail(kErrNoMemory);
    if (!out)
        return 0;
    if (size < *needed)
        return -1;
    char* block = reinterpret_cast<char*>(out);
    kedo::Packer pack(block, static_cast<size_t>(size) - 1, sizeof(KEDOSHARE1));
    char* last = block + size - 1;
    *last = '\0';
    char** fields[] = {&out->szComment, &out->szPath, &out->szDeny, &out->szRW, &out->szRO};
    out->szName = pack.back(rec.name);
    for (size_t i = 0; i < 5; ++i)
        *fields[i] = *strings[i] ? pack.back(**strings[i]) : last;
    out->fType = static_cast<SHARE_ACCESS>(rec.type);
    out->fBrowseable = rec.browseable;
    return 1;
}

// The share section names of smb.conf's text in file order, the reserved
// ones and those of other kinds left out (views into the text).  0, or -1
// with the code.
int share_names_in(std::string_view text, int kinds, std::vector<std::string_view>* names)
{
    int sections = 0;
    if (kedo::for_each_section_name(text, [&](std::string_view name) {
            ++sections;
            if (!name.empty() && !reserved(name) && (kind_of(name) & kinds))
                names->push_back(name);
            return true;
        }) < 0)
        return -1;
    return sections == 0 ? fail(kErrNoShare) : 0;
}

// The same read from smb.conf into `text`.
int share_names(int kinds, std::string* text, std::vector<std::string_view>* names)
{
    return kedo::share::read_conf(text) < 0 ? -1 : share_names_in(*text, kinds, names);
}

// The member tests of one top-level call: the domain group member file is
// refreshed once, at the first group test that needs it.
class Members {
public:
    bool user_in_list(const char* user, std::string_view list);

private:
    bool refreshed_ = false;
    bool refresh_ok_ = false;
};

bool Members::user_in_list(const char* user, std::string_view list)
{
    if (!refreshed_) {
        refreshed_ = true;
        refresh_ok_ = KEDOWriteDGroupMember() >= 0;
    }
    if (!refresh_ok_)
        return false;
    const bool domain_user = IsDomainUG(user) == 2;
    bool answer = false;
    for (std::string_view e : kedo::share::caller_entries(list)) {
        if (e[0] != '@') {
            if (KLIBUnicodeUTF8StrCaseCmp(std::string(e).c_str(), user) == 0)
                return true;
            continue;
        }
        std::string group(e.substr(1));
        const bool domain_group = IsDomainUG(group.c_str()) == 2;
        if (domain_user || domain_group) {
            if (domain_user && domain_group &&
                (kedo::acct::is_domain_users(group) || KEDOIsDUserInDGroup(user, group.c_str()) == 1))
                answer = true;
            continue;
        }
        if (ascii_iequal(group, "users")) {
            kedo::acct::PwEntry pw;
            if (kedo::acct::lookup_pw(user, &pw) != 0)
                return answer;
            if (pw.gid == 0 || pw.gid == 100)
                answer = true;
            continue;
        }
        PKLIBGROUP g = PgrpKLIBGetLocalGrName(group.c_str());
        if (!g)
            continue;
        for (char** m = g->grpUnixInfo.gr_mem; m && *m; ++m)
            if (KLIBUnicodeUTF8StrCaseCmp(*m, user) == 0) {
                answer = true;
                break;
            }
    }
    return answer;
}

// The records of the shares of the kinds, smb.conf read once (the caller
// holds the lock); sections without pairs are left out, an unreadable
// access pair leaves type 0.  0, or -1 with the code (0x1400: no section).
int read_shares(int kinds, std::vector<Record>* records)
{
    bool any = false;
    int r = kedo::share::for_each_section([&](const std::string& n, const Record* rec) {
        any = true;
        if (!n.empty() && !reserved(n) && (kind_of(n) & kinds) && rec)
            records->push_back(*rec);
    });
    if (r < 0)
        return -1;
    return any ? 0 : fail(kErrNoShare);
}

}  // namespace

extern "C" {

BOOL BlSHAREIIsUSBShare(const char* szName) { return szName && usb_name(szName) ? 1 : 0; }

BOOL BlSHAREIIsSATAShare(const char* szName) { return szName && sata_name(szName) ? 1 : 0; }

int KEDOPathIsDir(const char* szPath)
{
    if (!szPath || std::strlen(szPath) < 2 || szPath[0] != '/')
        return fail(kErrParam);
    struct stat st;
    if (kedo::sys_stat(szPath, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int KEDOShareEnum1(char** pszNames, int cbBuf, int* pcbNeeded, int kinds)
{
    return kedo::guarded([&]() -> int {
        if (!pcbNeeded || (cbBuf != 0 && !pszNames) || (pszNames && cbBuf < 1))
            return fail(kErrParam);
        *pcbNeeded = 0;
        kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
        if (!lock.held())
            return fail(kErrLock);
        std::string text;
        std::vector<std::string_view> names;
        if (share_names(kinds, &text, &names) < 0)
            return -1;
        kedo::PackSize need(sizeof(char*));
        for (std::string_view n : names)
            need.item(n);
        if (!need.to_int(pcbNeeded))
            return fail(kErrNoMemory);
        if (pszNames) {
            if (cbBuf < *pcbNeeded)
                return fail(kErrBufferSmall);
            kedo::Packer pack(pszNames, static_cast<size_t>(cbBuf), (names.size() + 1) * sizeof(char*));
            for (size_t i = 0; i < names.size(); ++i)
                pszNames[i] = pack.back(names[i]);
            pszNames[names.size()] = nullptr;
        }
        if (!lock.release())
            return fail(kErrUnlock);
        return pszNames ? static_cast<int>(names.size()) : 0;
    });
}

int KEDOShareEnum(char** pszNames, int cbBuf, int* pcbNeeded) { return KEDOShareEnum1(pszNames, cbBuf, pcbNeeded, 7); }

int KEDOShareEnumByVol(int vol, char** pszBuf, int cbBuf, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        const bool query = !pszBuf && cbBuf == 0 && pcbNeeded;
        if (KEDOVolIdIsValid(vol) != 1 || (!query && (!pszBuf || cbBuf < 1))) {
            kedo::syslogf(LOG_ERR, "%s (%d) Bad parameter. ", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        if (pcbNeeded)
            *pcbNeeded = 0;
        kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to lock LOCK_SMB", KEDO_SRC, __LINE__);
            return fail(kErrLock);
        }
        std::vector<std::string> found;
        bool any = false;
        const bool read = kedo::share::for_each_section([&](const std::string& n, const Record* rec) {
            any = true;
            if (n.empty() || reserved(n) || kind_of(n) != SHARE_KIND_NORMAL)
                return;
            if (!rec || !rec->type) {
                kedo::syslogf(LOG_ERR, "%s (%d) Failed to get share [%s]", KEDO_SRC, __LINE__, n.c_str());
                return;
            }
            if (rec->path && KEDOVolIdGetByPath(rec->path->c_str()) == vol)
                found.push_back(n);
        }, false) == 0;
        if (!read || !any) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to enum section", KEDO_SRC, __LINE__);
            return read ? fail(kErrNoShare) : -1;
        }
        KLIBErrSet(0);
        kedo::PackSize need;
        for (const std::string& n : found)
            need.item(n);
        int total = 0;
        if (!need.to_int(&total))
            return fail(kErrNoMemory);
        if (pcbNeeded)
            *pcbNeeded = total;
        int count = 0;
        if (query) {
            count = static_cast<int>(found.size());
        } else {
            // Pointers from the front, names from the end, as far as they fit.
            size_t fit = 0, used = 0;
            while (fit < found.size() && used + sizeof(char*) + found[fit].size() + 1 <= static_cast<size_t>(cbBuf))
                used += sizeof(char*) + found[fit++].size() + 1;
            kedo::Packer pack(pszBuf, static_cast<size_t>(cbBuf), fit * sizeof(char*));
            for (size_t i = 0; i < fit; ++i)
                pszBuf[i] = pack.back(found[i]);
            count = static_cast<int>(fit);
            if (fit < found.size()) {
                kedo::syslogf(LOG_ERR, "%s (%d) Buffer not enough.", KEDO_SRC, __LINE__);
                KLIBErrSet(kErrBufferSmall);
            }
        }
        if (!lock.release())
            return fail(kErrUnlock);
        return count;
    });
}

int KEDOShareGet(int type, const char* szName, PKEDOSHARE1 pShare, int cbShare, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        if (type != 1 || !szName || !kedo::pack_args_ok(pShare, cbShare, pcbNeeded)) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareGet: bad parameters!");
            return fail(kErrParam);
        }
        if (!*szName || reserved(szName)) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareGet: no such share; szName=%s!", szName);
            return fail(kErrNoShare);
        }
        kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareGet: lock smb.conf failed!");
            return fail(kErrLock);
        }
        Record rec;
        int r = read_record(szName, &rec);
        if (r < 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareGet: out of memory!");
            return -1;
        }
        if (r == 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareGet: KLIBFileGetSection() failed, szName=%s", szName);
            return fail(kErrNoShare);
        }
        if (!rec.type)
            return fail(kErrRecord);
        r = pack_record(rec, pShare, cbShare, pcbNeeded);
        if (!lock.release())
            return fail(kErrUnlock);
        return r;
    });
}

PKEDOSHARE1 KEDOShareGetCaseLess(const char* szName)
{
    PKEDOSHARE1 result = nullptr;
    kedo::guarded([&]() -> int {
        if (!szName || !*szName)
            return fail(kErrParam);
        std::string text;
        std::vector<std::string_view> names;
        {
            kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
            if (!lock.held() || share_names(7, &text, &names) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareEnum", KEDO_SRC, __LINE__, KLIBErrGet());
                return -1;
            }
        }
        if (names.empty()) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] No shares or failed to enum shares : %d", KEDO_SRC, __LINE__,
                          KLIBErrGet(), 0);
            return -1;
        }
        for (std::string_view view : names) {
            const std::string n(view);
            if (KLIBUnicodeUTF8StrCaseCmp(n.c_str(), szName) != 0)
                continue;
            int needed = 0;
            if (KEDOShareGet(1, n.c_str(), nullptr, 0, &needed) < 0 || needed <= 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareGet : Original name = %s, Case Name = %s",
                              KEDO_SRC, __LINE__, KLIBErrGet(), szName, n.c_str());
                return -1;
            }
            void* block = std::calloc(1, static_cast<size_t>(needed));
            if (!block) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to allocate memory, errno=%s", KEDO_SRC, __LINE__,
                              kErrNoMemory, std::strerror(ENOMEM));
                return fail(kErrNoMemory);
            }
            if (KEDOShareGet(1, n.c_str(), static_cast<PKEDOSHARE1>(block), needed, &needed) != 1) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareGet : Original name = %s, Case Name = %s",
                              KEDO_SRC, __LINE__, KLIBErrGet(), szName, n.c_str());
                std::free(block);
                return -1;
            }
            result = static_cast<PKEDOSHARE1>(block);
            return 0;
        }
        return -1;
    });
    return result;
}

void KEDOShareFree(PKEDOSHARE1 pShare) { std::free(pShare); }

int KEDOSharePathGet(const char* szName, char* szPath, int cbPath)
{
    return kedo::guarded([&]() -> int {
        if (!szName || !szPath || cbPath < 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): Bad parameters!", __func__, __LINE__);
            return fail(kErrParam);
        }
        PKLIBSZHASH raw = PshKLIBSzHashAlloc(kSectionHashSize);
        if (!raw)
            return fail(kErrNoMemory);
        int n = KLIBFileGetSection(kSmbConf, szName, &raw);
        Hash h(raw);
        if (n <= 0) {
            if (n == 0)
                KLIBErrSet(kErrNoShare);
            kedo::syslogf(LOG_ERR, "KLIBFileGetSection failed [%X]!!", KLIBErrGet());
            return -1;
        }
        const char* path = SzKLIBSzHashGetValue(h.get(), "path");
        if (!path) {
            kedo::syslogf(LOG_ERR, "key [path] not found or error!!");
            return fail(kErrNoShare);
        }
        // A path is never handed out cut short.
        if (std::strlen(path) >= static_cast<size_t>(cbPath))
            return fail(kErrBufferSmall);
        std::memcpy(szPath, path, std::strlen(path) + 1);
        return 0;
    });
}

int ParseShareParam(const char* szParam, PKEDOSHARE1 pShare, int cbShare)
{
    return kedo::guarded([&]() -> int {
        if (!szParam || !pShare || cbShare < 1 || !std::strchr(szParam, ':'))
            return -1;
        std::vector<std::string_view> fields = kedo::acct::split(szParam, ':');
        if (fields.size() < 8)
            return fail(kErrParam);
        Record rec;
        rec.name = std::string(fields[0]);
        std::optional<std::string>* slots[] = {&rec.comment, &rec.path, &rec.deny, &rec.rw, &rec.ro};
        for (size_t i = 0; i < 5; ++i)
            if (!fields[i + 1].empty())
                *slots[i] = std::string(fields[i + 1]);
        std::string_view token = fields[6];
        size_t us = token.find('_');
        rec.type = SHARE_NA;
        if (us != std::string_view::npos) {
            std::string_view t = token.substr(us + 1);
            if (ascii_iequal(t, "RW"))
                rec.type = SHARE_RW;
            else if (ascii_iequal(t, "RO"))
                rec.type = SHARE_RO;
        }
        std::string b(fields[7]);
        rec.browseable = static_cast<int>(std::strtol(b.c_str(), nullptr, 10));
        // An empty name points at the last byte too.
        int needed = 0;
        int r = pack_record(rec, pShare, cbShare, &needed);
        if (r < 0)
            return fail(kErrBufferSmall);
        if (rec.name.empty())
            pShare->szName = reinterpret_cast<char*>(pShare) + cbShare - 1;
        return 1;
    });
}

int BlSHAREIUserInList(const char* szUser, const char* szList)
{
    if (!szUser || !szList)
        return 0;
    return kedo::guarded([&]() -> int {
        Members m;
        return m.user_in_list(szUser, szList) ? 1 : 0;
    });
}

int KEDOShareIsUnderValidPath(const char* szUser, const char* szPath)
{
    return kedo::guarded([&]() -> int {
        if (!szUser || !szPath)
            return fail(kErrParam);
        char resolved[PATH_MAX];
        if (!kedo::sys_realpath(szPath, resolved))
            return 0;
        std::string_view real(resolved);
        size_t second = real.find('/', 1);
        if (real.size() <= 1 || second == std::string_view::npos)
            return 0;
        std::string_view volume = real.substr(0, second), tail = real.substr(second);
        std::string examined(real);
        if (tail.rfind("/.snapshot/", 0) == 0) {
            std::string_view rest = tail.substr(11);
            size_t slash = rest.find('/');
            if (slash != 10)
                return 0;
            std::string_view snap = rest.substr(0, 10), after = rest.substr(11);
            std::string_view share = after.substr(0, after.find('/'));
            if (share.empty() || share.size() > 492)
                return 0;
            examined = std::string(volume) + "/" + std::string(share) + ".snap/" + std::string(snap) + "/";
        } else if (tail.rfind("/home", 0) == 0) {
            std::string_view rest = tail.substr(5);
            if (!rest.empty() && rest[0] == 's')
                rest.remove_prefix(1);
            if (rest.empty() || rest[0] == '/') {
                if (std::strcmp(szUser, "root") == 0)
                    return 1;
                std::string_view who = rest.empty() ? rest : rest.substr(1);
                who = who.substr(0, who.find('/'));
                if (who.empty())
                    return 0;
                return KLIBUnicodeUTF8StrCaseCmp(std::string(who).c_str(), szUser) == 0 ? 1 : 0;
            }
        }
        // The share with the longest path that holds the examined path decides.
        std::optional<Record> best;
        size_t best_len = 0;
        {
            kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
            if (!lock.held())
                return fail(kErrLock);
            bool any = false;
            int r = kedo::share::for_each_section([&](const std::string& n, const Record* rec) {
                any = true;
                if (n.empty() || reserved(n) || !rec || !rec->path)
                    return;
                std::string_view p = without_trailing_slash(*rec->path);
                if (p.empty() || examined.compare(0, p.size(), p) != 0)
                    return;
                if (examined.size() != p.size() && examined[p.size()] != '/' && p != "/")
                    return;
                if (!best || p.size() > best_len) {
                    best = *rec;
                    best_len = p.size();
                }
            });
            if (r < 0 || !any) {
                kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareIsUnderValidPath: failed to enumerate shares!");
                return r < 0 && KLIBErrGet() == kErrNoMemory ? -1 : fail(kErrRecord);
            }
        }
        if (!best)
            return 0;
        if (!best->type) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareIsUnderValidPath: failed to get share [%s] in details!",
                          best->name.c_str());
            return 0;
        }
        Members m;
        if (best->deny && m.user_in_list(szUser, *best->deny))
            return 0;
        if ((best->rw && m.user_in_list(szUser, *best->rw)) || (best->ro && m.user_in_list(szUser, *best->ro)))
            return 1;
        return 0;
    });
}

int KEDOShareWritableListGet(const char* szUser, char** pszOut)
{
    return kedo::guarded([&]() -> int {
        if (!szUser || !pszOut)
            return fail(kErrParam);
        *pszOut = nullptr;
        std::vector<Record> records;
        {
            kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
            if (!lock.held())
                return fail(kErrLock);
            if (read_shares(7, &records) < 0)
                return -1;
        }
        Members m;
        std::string out;
        int count = 0;
        for (const Record& rec : records) {
            if (!rec.path || rec.path->empty() || !rec.rw || !m.user_in_list(szUser, *rec.rw))
                continue;
            if (KEDOPathIsDir(rec.path->c_str()) != 1)
                continue;
            out += ':';
            out += rec.name;
            ++count;
        }
        char* s = static_cast<char*>(std::calloc(1, std::max<size_t>(493, out.size() + 1)));
        if (!s)
            return fail(kErrNoMemory);
        std::memcpy(s, out.c_str(), out.size() + 1);
        *pszOut = s;
        return count;
    });
}

int SHAREIRightConflictCheck(const char* szDeny, const char* szRW, const char* szRO)
{
    return kedo::guarded([&]() -> int {
        std::unordered_map<std::string, int> seen;
        int answer = 0;
        auto note = [&](const std::string& user, int right) {
            std::string key;
            if (!kedo::acct::upper_key(user, &key))
                key = user;
            auto [it, fresh] = seen.emplace(key, right);
            if (!fresh)
                answer = std::max(answer, it->second == right ? 1 : 2);
        };
        const char* lists[] = {szDeny, szRW, szRO};
        for (int right = 0; right < 3; ++right) {
            std::string_view list = lists[right] ? lists[right] : "";
            std::vector<std::string_view> entries = kedo::acct::split(list, ',');
            for (std::string_view e : entries) {
                if (e.find('@') == std::string_view::npos)
                    continue;
                std::string group(e.substr(e[0] == '@' ? 1 : 0));
                int needed = 0;
                if (KEDOGroupGet(KEDO_GROUP_LOCAL | KEDO_GROUP_DOMAIN, 1, group.c_str(), nullptr, 0, &needed) < 0 ||
                    needed <= 0)
                    continue;
                std::vector<std::max_align_t> block(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1);
                PKEDOGROUP1 g = reinterpret_cast<PKEDOGROUP1>(block.data());
                if (KEDOGroupGet(KEDO_GROUP_LOCAL | KEDO_GROUP_DOMAIN, 1, group.c_str(), g, needed, &needed) != 1)
                    continue;
                for (char** m = g->pszMem; *m; ++m)
                    note(*m, right);
            }
            for (std::string_view e : entries)
                if (!e.empty() && e.find('@') == std::string_view::npos)
                    note(std::string(e), right);
        }
        return answer;
    });
}

int KEDOShareRightListSplit(char* szList, char** pszDeny, char** pszRW, char** pszRO)
{
    return kedo::guarded([&]() -> int {
        if (!szList || !pszDeny || !pszRW || !pszRO)
            return fail(kErrParam);
        *pszDeny = *pszRW = *pszRO = nullptr;
        List lists[3];
        for (auto& l : lists) {
            l.reset(PslKLIBSzListAlloc(1024));
            if (!l)
                return fail(kErrNoMemory);
        }
        for (std::string_view e : kedo::acct::split(szList, ',')) {
            if (e.size() < 5)
                continue;
            std::string_view suffix = e.substr(e.size() - 5), name = e.substr(0, e.size() - 5);
            int which = suffix == " - NA" ? 0 : suffix == " - RW" ? 1 : suffix == " - RO" ? 2 : -1;
            if (which < 0 || name.empty())
                continue;
            if (!kedo::acct::push(&lists[which], name))
                return -1;
        }
        std::string joined[3];
        for (int i = 0; i < 3; ++i) {
            KLIBSzListSort(lists[i].get(), OP_UNICODE_SORTED);
            for (int k = 0; k < lists[i]->nItem; ++k) {
                joined[i] += lists[i]->pszItem[k];
                joined[i] += ',';
            }
        }
        int check = SHAREIRightConflictCheck(joined[0].c_str(), joined[1].c_str(), joined[2].c_str());
        if (check < 0)
            return -1;
        char* outs[3] = {};
        for (int i = 0; i < 3; ++i) {
            outs[i] = static_cast<char*>(std::calloc(1, joined[i].size() + 1));
            if (!outs[i]) {
                for (char* o : outs)
                    std::free(o);
                return fail(kErrNoMemory);
            }
            std::memcpy(outs[i], joined[i].c_str(), joined[i].size() + 1);
        }
        *pszDeny = outs[0];
        *pszRW = outs[1];
        *pszRO = outs[2];
        return check ? 1 : 0;
    });
}

}  // extern "C"

namespace kedo::share {

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

bool reserved(std::string_view name)
{
    using namespace std::string_view_literals;
    for (std::string_view r : {"global"sv, "homes"sv, "printers"sv, "home"sv})
        if (ascii_iequal(name, r))
            return true;
    return false;
}

std::string_view without_trailing_slash(std::string_view p)
{
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    return p;
}

std::string default_switch(const char* key)
{
    char buf[64] = "";
    if (KLIBFileGetKeyValue(kedo::acct::kInfoDefaults, key, buf, sizeof buf, 0) <= 0)
        return "";
    return buf;
}

bool text_ok(std::string_view text, bool comment)
{
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && !(comment && c == '\t')) || c == 0x7f)
            return false;
    }
    if (text.empty())
        return true;
    // Samba drops blanks around a value: a path or name with them would be
    // read back as another one.
    if (!comment && (text.front() == ' ' || text.back() == ' '))
        return false;
    return text.back() != '\\';
}

bool new_name_ok(const char* name)
{
    if (!BlKLIBIsShareName(name) || reserved(name) || !kedo::acct::new_name_form_ok(name) ||
        std::strstr(name, "  "))
        return false;
    return std::strspn(name, ".") != std::strlen(name);
}

bool name_key(std::string_view name, std::string* key)
{
    key->clear();
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == ' ' && i > 0 && name[i - 1] == ' ')
            continue;
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        key->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    if (ascii)
        return true;
    const std::string collapsed = std::move(*key);
    return kedo::acct::upper_key(collapsed, key);
}

bool has_name_key(std::string_view name, std::string_view key)
{
    size_t k = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::string full;
            return name_key(name, &full) && full == key;
        }
        if (c == ' ' && i > 0 && name[i - 1] == ' ')
            continue;
        if (k == key.size() || key[k++] != (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c))
            return false;
    }
    return k == key.size();
}

int share_path_volume(std::string_view path)
{
    if (path.size() > kPathMax || path.empty() || path[0] != '/' || path.back() == '/')
        return -1;
    std::vector<std::string_view> parts = kedo::acct::split(path.substr(1), '/');
    if (parts.size() < 2)
        return -1;
    for (std::string_view c : parts)
        if (c.empty() || c == "." || c == "..")
            return -1;
    std::string_view root = parts[0];
    if (root.substr(0, 6) != "volume")
        return -1;
    std::string_view rest = root.substr(6);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4')
        return rest[0] - '0';
    if (rest == "SATA")
        return 0;
    if (rest.substr(0, 3) == "USB" && rest.size() > 3 &&
        rest.find_first_not_of("0123456789", 3) == std::string_view::npos)
        return 0;
    return -1;
}

bool no_link_on_way(const std::string& path, bool* missing)
{
    if (missing)
        *missing = false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/')
            continue;
        struct stat st;
        if (kedo::sys_lstat(path.substr(0, pos).c_str(), &st) != 0) {
            if (missing)
                *missing = errno == ENOENT;
            return true;
        }
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The section a header line names: '[' first, ']' its last character other
// than white space, the name between them.
bool header_name(std::string_view line, std::string_view* name)
{
    if (line.empty() || line[0] != '[')
        return false;
    size_t end = line.size();
    while (end > 0 && is_space(line[end - 1]))
        --end;
    if (end < 2 || line[end - 1] != ']')
        return false;
    *name = line.substr(1, end - 2);
    return true;
}

}  // namespace

int read_conf_for_rewrite(std::string* text, struct stat* st)
{
    const int fd = kedo::sys_open(kSmbConf, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(kedo::kErrOpen);
    kedo::Fd in(fd);
    if (::fstat(fd, st) != 0 || !kedo::read_to_end(fd, st, text))
        return fail(kedo::kErrRead);
    return 0;
}

int for_each_section(const std::function<void(const std::string& name, Record* rec)>& visit, bool lists)
{
    // The whole file in one read, its lines found in memory.
    std::string text;
    struct stat st;
    if (read_conf_for_rewrite(&text, &st) < 0)
        return -1;
    return for_each_section_in(text, visit, lists);
}

namespace {

// Walks the lines of smb.conf's text: each first section of a name opens
// with on_header(name) (any other header line gives on_header(nullopt) and
// ends the open section), each line inside one goes to on_line(line).  A
// header line ends at its first NUL, as the C string functions see it.
template <class Header, class Line>
void walk_sections(std::string_view text, Header on_header, Line on_line)
{
    // The names point into the text, which outlives the walk.
    std::unordered_set<std::string_view> seen;
    bool open = false;
    for (std::string_view rest(text); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        if (!line.empty() && line[0] == '[') {
            size_t nul = line.find('\0');
            if (nul != std::string_view::npos)
                line = line.substr(0, nul);
            std::string_view name;
            open = header_name(line, &name) && seen.insert(name).second;
            if (open)
                on_header(name);
            else
                on_header(std::nullopt);
            continue;
        }
        if (open)
            on_line(line);
    }
}

}  // namespace

void for_each_header_in(std::string_view text, bool (*visit)(std::string_view name, void* arg), void* arg)
{
    kedo::for_each_bracket_line(text, [&](std::string_view, std::string_view line) {
        std::string_view name;
        return !header_name(line, &name) || visit(name, arg);
    });
}

int for_each_section_in(std::string_view text, const std::function<void(const std::string& name, Record* rec)>& visit,
                        bool lists)
{
    // Only the keys a record is made of are kept (the last line of a key
    // wins, as in the section reader); their strings are reused.
    static constexpr std::string_view kKeys[] = {"comment",    "path",      "browseable", "invalid users",
                                                 "write list", "read list", "guest ok",   "writeable"};
    constexpr size_t kCount = sizeof kKeys / sizeof kKeys[0];
    std::string values[kCount];
    bool present[kCount] = {};
    bool any_pair = false;
    std::string current;
    bool open = false;  // a section whose pairs are being read
    auto flush = [&]() {
        if (!open)
            return;
        open = false;
        if (!any_pair) {
            visit(current, nullptr);
            return;
        }
        Record rec = record_from(current.c_str(), [&](const char* key) -> const char* {
            const std::string_view want(key);
            for (size_t i = 0; i < kCount; ++i)
                if (want == kKeys[i])
                    return present[i] ? values[i].c_str() : nullptr;
            return nullptr;
        }, lists);
        visit(current, &rec);
    };
    walk_sections(
        text,
        [&](std::optional<std::string_view> name) {
            flush();
            if (!name)
                return;
            current.assign(*name);
            std::fill(std::begin(present), std::end(present), false);
            any_pair = false;
            open = true;
        },
        [&](std::string_view line) {
            const size_t nul = line.find('\0');
            if (nul != std::string_view::npos)
                line = line.substr(0, nul);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                return;
            const std::string_view k = kedo::trim_space(line.substr(0, eq));
            if (k.empty())
                return;
            any_pair = true;
            for (size_t i = 0; i < kCount; ++i)
                if (k == kKeys[i]) {
                    values[i].assign(kedo::trim_space(line.substr(eq + 1)));
                    present[i] = true;
                    break;
                }
        });
    flush();
    return 0;
}

int names_of_kinds(int kinds, std::vector<std::string>* names)
{
    std::string text;
    if (read_conf(&text) < 0) {
        names->clear();
        return -1;
    }
    return names_of_kinds_in(text, kinds, names);
}

int names_of_kinds_in(std::string_view text, int kinds, std::vector<std::string>* names)
{
    names->clear();
    std::vector<std::string_view> views;
    const int r = share_names_in(text, kinds, &views);
    if (r == 0)
        names->assign(views.begin(), views.end());
    return r;
}

int read_conf(std::string* text)
{
    const int opened = kedo::key_file_text(kSmbConf, text);
    return opened > 0 ? 0 : opened == 0 ? fail(kedo::kErrOpen) : -1;
}

}  // namespace kedo::share
