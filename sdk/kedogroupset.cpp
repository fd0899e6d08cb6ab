// Group changes: create, modify, rename (keeping a domain mapping on a line
// of its own) and delete, through the account commit; the group ids with
// the GID index line of /etc/group; the group listing and count; the group
// descriptions; the domain group listing; the create-parameter parser.
#include "kedoacct.h"
#include "kedoaccount.h"
#include "kedoacctcommit.h"
#include "kedochange.h"
#include "kedoacctwrite.h"
#include "kedomemberlist.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedowin.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

constexpr int kErrBadGroup = 0x1600;
constexpr int kErrGroupExists = 0x1700;
constexpr int kErrNoGroup = 0x1800;
constexpr int kErrNoGid = 0x1900;
constexpr int kErrCommitGroup = 0x8100;

constexpr long kFirstGid = 65536;
constexpr long kLastGid = 196607;
constexpr gid_t kUsersGid = 100;
constexpr size_t kMaxGroupName = 128;
constexpr size_t kMaxDesc = 1023;
constexpr int kEnumHashSize = 1024;
constexpr char kIndexWord[] = "_@GID__INDEX@_";

// One line of /etc/group split into its fields.
struct GrLine {
    std::vector<std::string_view> f;
    bool has_type() const { return f.size() >= 5; }
    long gid() const { return std::strtol(std::string(f[2]).c_str(), nullptr, 10); }
    int type() const { return has_type() ? static_cast<int>(std::strtol(std::string(f[4]).c_str(), nullptr, 10)) : 0; }
    bool mapped() const { return f.size() >= 7 && (type() & 2) && !f[5].empty(); }
};

bool split_group(std::string_view text, GrLine* g)
{
    if (text.empty() || text[0] == '#' || text[0] == '+' || text.find(':') == std::string_view::npos)
        return false;
    g->f = split(text, ':');
    return g->f.size() >= 4;
}

// The number of the GID index line, or 0 when the line is not one.
long index_number(std::string_view line)
{
    const std::string head = std::string("#$") + kIndexWord + "$";
    if (line.substr(0, head.size()) != head)
        return 0;
    std::string rest(line.substr(head.size()));
    char* end = nullptr;
    long n = std::strtol(rest.c_str(), &end, 10);
    return end != rest.c_str() && *end == '$' ? n : 0;
}

std::string index_line(long n) { return "#$" + std::string(kIndexWord) + "$" + std::to_string(n) + "$\n"; }

// Stores the GID index line of the group file text: replaced in place of
// the old one, or inserted first.  The caller holds the group lock.  0, or
// the code.
int store_gid_index(const std::string& text, long next)
{
    std::string out_text;
    bool replaced = false;
    for (const Line& l : lines_of(text)) {
        if (!replaced && !l.text.empty() && l.text[0] == '#' && index_number(l.text)) {
            out_text += index_line(next);
            replaced = true;
            continue;
        }
        out_text.append(l.text).append(l.end);
    }
    if (!replaced)
        out_text = index_line(next) + out_text;
    kedo::Rewrite w;
    struct stat st;
    bool have = kedo::sys_stat(kGroup, &st) == 0;
    if (w.begin(kGroup, have ? &st : nullptr) < 0)
        return KLIBErrGet();
    w.write(out_text);
    if (w.commit() < 0)
        return kedo::kErrWrite;
    return 0;
}

// Hands out a free group id: one pass over the used ids, then the index
// line stored at once (replaced in place of the old one, or first).  The
// caller holds the group lock.  0, or the code.
int allocate_gid(long* out)
{
    std::string text;
    if (read_file_or_empty(kGroup, &text) < 0)
        return KLIBErrGet();
    std::set<long> used;
    long start = 0;
    for (const Line& l : lines_of(text)) {
        if (!start && !l.text.empty() && l.text[0] == '#')
            start = index_number(l.text);
        GrLine g;
        if (split_group(l.text, &g))
            used.insert(g.gid());
    }
    if (start < kFirstGid || start > kLastGid)
        start = kFirstGid;
    long id = start;
    while (used.count(id)) {
        id = id == kLastGid ? kFirstGid : id + 1;
        if (id == start)
            return kErrNoGid;
    }
    long next = id == kLastGid ? kFirstGid : id + 1;
    int code = store_gid_index(text, next);
    if (code)
        return code;
    *out = id;
    return 0;
}

// The local group line of a name (case-insensitive) in the text.
bool find_group(const std::string& text, const char* name, GrLine* g, std::string* line)
{
    std::string want;
    if (!upper_key(name, &want))
        return false;
    std::string key;
    for (const Line& l : lines_of(text)) {
        if (split_group(l.text, g) && upper_key(g->f[0], &key) && key == want) {
            *line = std::string(l.text);
            split_group(*line, g);
            return true;
        }
    }
    return false;
}

// Whether a group of that name exists: same upper-cased key, or equal
// under collation.
bool group_exists(const std::string& text, const char* name)
{
    std::string want, key;
    if (!upper_key(name, &want))
        return false;
    GrLine g;
    for (const Line& l : lines_of(text)) {
        if (!split_group(l.text, &g))
            continue;
        std::string n(g.f[0]);
        if ((upper_key(n, &key) && key == want) || KLIBUnicodeUTF8StrCaseCmp(n.c_str(), name) == 0)
            return true;
    }
    return false;
}

// The members that are local users with a passwd and a shadow entry, in
// the given order, in their passwd spelling, each once, joined by ','.
int join_members(char* const* members, std::string* joined)
{
    joined->clear();
    if (!members || !members[0] || !*members[0])
        return 0;
    LocalUsers local;
    if (int code = local.load(true))
        return code;
    std::set<std::string> seen;
    std::string key;
    for (char* const* m = members; *m; ++m) {
        if (std::strcmp(*m, kNobody) == 0)
            continue;
        const PwEntry* pw = local.find(*m, &key);
        if (!pw || !local.shadowed.count(key) || !seen.insert(key).second)
            continue;
        if (!joined->empty())
            *joined += ',';
        *joined += pw->name;
    }
    return 0;
}

std::string member_field(const std::string& joined)
{
    return joined.empty() ? "nobody,nobody" : "nobody," + joined + ",nobody";
}

// Replaces whole "@old" items of the SMB list keys (case-insensitively).
int rename_in_smbconf(AccountCommit* c, const std::string& from, const std::string& to)
{
    std::string text, out;
    if (read_file_or_empty(kSmbConf, &text) < 0)
        return -1;
    std::string want;
    if (!upper_key(from, &want))
        return fail(kErrParam);
    ItemMap map = [&](std::string_view item, std::string* repl) {
        std::string key;
        if (item.empty() || item[0] != '@' || !upper_key(item.substr(1), &key) || key != want)
            return false;
        *repl = "@" + to;
        return item != *repl;
    };
    if (!rewrite_member_lists(text, ListFile::SmbConf, map, &out))
        return 0;
    return c->put(AcctFile::SmbConf, out);
}

// Rewrites /etc/group_desc with the lines of the names (upper-cased)
// renamed (to a new name) or dropped (empty).  Twin only on a change.
int edit_descs(AccountCommit* c, const std::unordered_map<std::string, std::string>& edits)
{
    std::string text;
    if (read_file_or_empty(kGroupDesc, &text) < 0)
        return -1;
    std::string out, key;
    bool changed = false;
    for (const Line& l : lines_of(text)) {
        size_t colon = l.text.find(':');
        auto it = edits.end();
        if (colon != std::string_view::npos && upper_key(l.text.substr(0, colon), &key))
            it = edits.find(key);
        if (it == edits.end()) {
            out.append(l.text).append(l.end);
            continue;
        }
        changed = true;
        if (!it->second.empty())
            out.append(it->second).append(l.text.substr(colon)).append(l.end);
    }
    if (!changed)
        return 0;
    return c->put(AcctFile::GroupDesc, out);
}

// A description in its stored form (':' encoded), within its limit.
bool encode_desc(const char* desc, std::string* esc)
{
    if (!field_text_ok(desc))
        return false;
    std::vector<char> buf(std::strlen(desc) * 2 + 1);
    if (KLIBStrEncodeColon(desc, buf.data(), static_cast<int>(buf.size())) < 0 || std::strlen(buf.data()) > kMaxDesc)
        return false;
    esc->assign(buf.data());
    return true;
}

int group_set(const char* cur, PKEDOGROUP1 group)
{
    AccountCommit commit(kLockPasswd | kLockGroup | kLockSmb);
    if (!commit.held()) {
        kedo::syslogf(LOG_ERR, "kedogrp: KEDOGroupSet(): ErrKLIBFileLock() failed");
        return fail(kedo::kErrLock);
    }
    if (commit.clean_stale() < 0)
        return -1;
    const char* name = group->szName;
    if (!group_name_settable(name)) {
        kedo::syslogf(LOG_ERR, "kedogrp: KEDOGroupSet(): invalid group name");
        return fail(kErrBadGroup);
    }
    bool same = false;
    if (cur) {
        int c = KLIBUnicodeUTF8StrCaseCmp(cur, name);
        if (c == -2)
            return -1;
        same = c == 0;
    }
    std::string text;
    if (read_file_or_empty(kGroup, &text) < 0)
        return -1;
    if ((!cur || !same) && group_exists(text, name)) {
        kedo::syslogf(LOG_ERR, "kedogrp: KEDOGroupSet(): group [%s] exists", name);
        return fail(kErrGroupExists);
    }
    std::string joined;
    if (int code = join_members(group->pszMem, &joined))
        return fail(code);

    if (!cur) {
        long gid;
        if (int code = allocate_gid(&gid))
            return fail(code == kErrNoGid ? kErrNoGid : code);
        if (read_file_or_empty(kGroup, &text) < 0)
            return -1;
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += std::string(name) + ":x:" + std::to_string(gid) + ":" + member_field(joined) + "\n";
    } else {
        GrLine g;
        std::string line;
        if (!find_group(text, cur, &g, &line)) {
            kedo::syslogf(LOG_ERR, "kedogrp: KEDOGroupSet(): no such group!!");
            return fail(kErrNoGroup);
        }
        const long gid = g.gid();
        if (gid == static_cast<long>(kUsersGid))
            return commit.release() ? 1 : fail(kedo::kErrUnlock);
        const std::string old_name(g.f[0]);
        const bool renamed = old_name != name;
        const bool mapped = g.mapped();
        const std::string dname = mapped ? std::string(g.f[5]) : "";
        const std::string dgid = mapped ? std::string(g.f[6]) : "";
        const int type = g.type();
        long placeholder = 0;
        if (mapped && !same) {
            // The mapping moves to a line of its own, under a fresh id.
            if (int code = allocate_gid(&placeholder))
                return fail(code);
            if (read_file_or_empty(kGroup, &text) < 0)
                return -1;
        }
        std::string fresh = std::string(name) + ":x:" + std::to_string(gid) + ":" + member_field(joined);
        if (mapped && same)
            fresh += ":" + std::to_string(type | 1) + ":" + dname + ":" + dgid;
        std::string out;
        bool done = false;
        std::string want, key;
        upper_key(cur, &want);
        for (const Line& l : lines_of(text)) {
            GrLine x;
            if (!done && split_group(l.text, &x) && upper_key(x.f[0], &key) && key == want && x.gid() == gid) {
                out += fresh;
                out += l.end.empty() ? "\n" : std::string(l.end);
                done = true;
                continue;
            }
            out.append(l.text).append(l.end);
        }
        if (!done)
            return fail(kedo::kErrWrite);
        if (placeholder) {
            if (!out.empty() && out.back() != '\n')
                out += '\n';
            out += dname + ":x:" + std::to_string(placeholder) + ":nobody,nobody:" + std::to_string(type & ~1) + ":" +
                   dname + ":" + dgid + "\n";
        }
        text = out;
        if (renamed) {
            if (rename_in_smbconf(&commit, old_name, name) < 0)
                return -1;
            std::string okey;
            upper_key(old_name, &okey);
            if (edit_descs(&commit, {{okey, name}}) < 0)
                return -1;
        }
    }
    if (commit.put(AcctFile::Group, text) < 0)
        return -1;
    if (commit.commit() < 0)
        return fail(kedo::kErrWrite);
    if (!commit.release())
        kedo::syslogf(LOG_ERR, "%s(%d): unlock failed after a complete commit", kSrc, __LINE__);
    return 1;
}

// The stored names of the groups the flags select, keyed by upper-cased
// name in a hash, in its slot order.  0, or -1 with the code.
int enum_groups(int flags, std::vector<std::string>* names)
{
    if (flags == 0)
        flags = KEDO_GROUP_LOCAL | KEDO_GROUP_DOMAIN;
    kedo::LockHold lock(KLIB_LOCK_PW | KLIB_LOCK_GR, kedo::kLockShared);
    if (!lock.held())
        return fail(kedo::kErrLock);
    PKLIBSZHASH raw = PshKLIBSzHashAlloc(kEnumHashSize);
    if (!raw)
        return -1;
    Hash hash(raw);
    auto add = [&](const std::string& name) {
        std::string key;
        if (!upper_key(name, &key))
            return true;
        PKLIBSZHASH h = hash.release();
        int r = SzKLIBSzHashGetValue(h, key.c_str()) ? 0 : KLIBSzHashSetValue(&h, key.c_str(), name.c_str());
        hash.reset(h);
        return r >= 0;
    };
    if (flags & KEDO_GROUP_LOCAL) {
        std::string text;
        if (read_file_or_empty(kGroup, &text) < 0)
            return -1;
        for (const Line& l : lines_of(text)) {
            GrLine g;
            if (!split_group(l.text, &g))
                continue;
            // Lines that only keep a domain mapping are no local groups.
            if (g.has_type() && (g.type() & 3) == 2)
                continue;
            if ((g.gid() >= kFirstGid || g.f[0] == "users") && !add(std::string(g.f[0])))
                return -1;
        }
    }
    if ((flags & KEDO_GROUP_DOMAIN) && domain_joined()) {
        PKLIBSZHASH h = hash.release();
        int n = KEDOPushDGroup(&h);
        hash.reset(h);
        if (n < 0)
            return -1;
    }
    const KLIBSZHASH* h = hash.get();
    for (int i = 0; i < h->nHash; ++i)
        if (h->pPairs[i].szKey && h->pPairs[i].szVal)
            names->emplace_back(h->pPairs[i].szVal);
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    return 0;
}

}  // namespace

bool kedo::acct::group_name_settable(const char* name)
{
    return name && std::strlen(name) <= kMaxGroupName && BlKLIBIsGroupName(name) && new_name_form_ok(name) &&
           KLIBUnicodeUTF8StrCaseCmp(name, kNobody) != 0;
}

bool kedo::acct::group_members_ok(char* const* members)
{
    for (char* const* m = members; m && *m && **m; ++m)
        if (!name_ok(*m))
            return false;
    return true;
}

bool kedo::acct::group_desc_ok(const char* desc)
{
    std::string esc;
    return desc && encode_desc(desc, &esc);
}

int kedo::acct::set_gid_index(long next)
{
    std::string text;
    if (read_file_or_empty(kGroup, &text) < 0)
        return -1;
    int code = store_gid_index(text, next);
    return code ? kedo::fail(code) : 1;
}

extern "C" {

int GROUPIGetFreeGid(void)
{
    return kedo::guarded([]() -> int {
        kedo::LockHold lock(KLIB_LOCK_GR, kedo::kLockExclusive);
        if (!lock.held())
            return fail(kedo::kErrLock);
        long gid;
        if (int code = allocate_gid(&gid))
            return fail(code);
        return static_cast<int>(gid);
    });
}

int KEDOGroupSet(int flags, int type, const char* szCurName, PKEDOGROUP1 pGroup)
{
    if (flags < 0 || flags > 3 || type != 1 || !pGroup || (szCurName && !name_ok(szCurName)) ||
        !group_members_ok(pGroup->pszMem)) {
        kedo::syslogf(LOG_ERR, "kedogrp: KEDOGroupSet(): Bad arguments");
        return fail(kErrParam);
    }
    return kedo::guarded([&]() -> int { return group_set(szCurName, pGroup); });
}

int KEDOGroupDelete(char** pszList, int nItem)
{
    if (!pszList || nItem < 1)
        return fail(kErrParam);
    for (int i = 0; i < nItem; ++i)
        if (!name_ok(pszList[i]))
            return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        // The passwd bit too: only a holder of every account bit can tell
        // whether a commit that died had made all its renames.
        AccountCommit commit(kLockPasswd | kLockGroup | kLockSmb);
        if (!commit.held())
            return fail(kedo::kErrLock);
        if (commit.clean_stale() < 0)
            return -1;
        std::unordered_map<std::string, std::string> del;  // upper name -> "", "L" or "N"
        for (int i = 0; i < nItem; ++i) {
            std::string key;
            if (!upper_key(pszList[i], &key))
                return fail(kErrParam);
            if (!del.emplace(key, "").second)
                kedo::syslogf(LOG_ERR, "kedogroup: duplicate group name [%s]\n", pszList[i]);
        }
        kedo::syslogf(LOG_INFO, "kedogroup: iNumDel = [%d]\n", static_cast<int>(del.size()));
        std::string text;
        if (read_file_or_empty(kGroup, &text) < 0)
            return -1;
        std::string out, key;
        int count = 0;
        std::unordered_map<std::string, std::string> descs;
        for (const Line& l : lines_of(text)) {
            GrLine g;
            if (l.text.empty() || l.text[0] == '#' || l.text[0] == '+' || l.text.find(':') == std::string_view::npos) {
                out.append(l.text).append(l.end);
                continue;
            }
            // A malformed line is reported and kept as it is.
            if (!split_group(l.text, &g) || (g.has_type() && (!(g.type() & 2) || g.f.size() < 7 || g.f[5].empty()))) {
                kedo::syslogf(LOG_ERR, "kedogroup: SDKIModifyGroupFile(): format error; [szBuf] == [%.*s]\n",
                              static_cast<int>(l.text.size()), l.text.data());
                out.append(l.text).append(l.end);
                continue;
            }
            auto it = upper_key(g.f[0], &key) ? del.find(key) : del.end();
            if (it == del.end()) {
                out.append(l.text).append(l.end);
                continue;
            }
            if (g.mapped()) {
                it->second = "N";
                descs[key] = "";
                if (g.type() & 1) {
                    out += std::string(g.f[5]) + ":x:" + std::string(g.f[2]) + ":" + std::string(g.f[3]) + ":" +
                           std::to_string(g.type() & ~1) + ":" + std::string(g.f[5]) + ":" + std::string(g.f[6]);
                    out += l.end.empty() ? "\n" : std::string(l.end);
                    ++count;
                } else {
                    out.append(l.text).append(l.end);
                }
                continue;
            }
            if (g.gid() >= kFirstGid) {
                it->second = "L";
                descs[key] = "";
                ++count;
                continue;
            }
            kedo::syslogf(LOG_ERR, "kedogroup: SDKIModifyGroupFile(): Can't delete domain group; [szName] == [%s]\n",
                          std::string(g.f[0]).c_str());
            out.append(l.text).append(l.end);
        }
        if (count > 0) {
            if (commit.put(AcctFile::Group, out) < 0)
                return -1;
            std::string smb, smbout;
            if (read_file_or_empty(kSmbConf, &smb) < 0)
                return -1;
            ItemMap drop = [&](std::string_view item, std::string* repl) {
                std::string k;
                if (item.empty() || item[0] != '@' || !upper_key(item.substr(1), &k))
                    return false;
                auto d = del.find(k);
                if (d == del.end() || d->second.empty())
                    return false;
                repl->clear();
                return true;
            };
            if (rewrite_member_lists(smb, ListFile::SmbConf, drop, &smbout)) {
                kedo::Rewrite* s = commit.twin(AcctFile::SmbConf);
                if (!s)
                    return -1;
                s->write(smbout);
            }
            if (edit_descs(&commit, descs) < 0)
                return -1;
            if (commit.commit() < 0) {
                kedo::syslogf(LOG_ERR, "kedgroup: KEDOGroupDelete(): SDKIDelRenameTmpFile() returned -1!\n");
                return fail(kErrCommitGroup);
            }
        }
        if (!commit.release())
            kedo::syslogf(LOG_ERR, "%s(%d): unlock failed after a complete commit", kSrc, __LINE__);
        return count;
    });
}

int KEDOGroupEnum(int flags, int type, char** pszNames, int cbBuf, int* pcbNeeded)
{
    if (flags < 0 || flags > 3 || type != 1 ||
        !kedo::pack_args_ok(pszNames, cbBuf, pcbNeeded, static_cast<int>(sizeof(char*))))
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        std::vector<std::string> names;
        if (enum_groups(flags, &names) < 0)
            return -1;
        std::vector<char*> items;
        for (std::string& n : names)
            items.push_back(n.data());
        int n = kedo::pack_names(items.data(), static_cast<int>(items.size()), pszNames, cbBuf, pcbNeeded);
        return n < 0 ? -1 : pszNames ? n : 0;
    });
}

int KEDOGroupTotalNum(int flags)
{
    if (flags < 0 || flags > 3)
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        std::vector<std::string> names;
        if (enum_groups(flags, &names) < 0)
            return -1;
        return static_cast<int>(names.size());
    });
}

int KEDOGroupGetDesc(const char* szName, char* szBuf, int cbBuf, int* pcbNeeded)
{
    if (!name_ok(szName) || !kedo::pack_args_ok(szBuf, cbBuf, pcbNeeded))
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        kedo::LockHold lock(KLIB_LOCK_GR, kedo::kLockShared);
        if (!lock.held())
            return fail(kedo::kErrLock);
        std::string line;
        int r = find_colon_line(kGroupDesc, szName, &line);
        if (r < 0)
            return KLIBErrGet() == kedo::kErrOpen ? fail(kedo::kErrNotFound) : -1;
        if (r == 0)
            return fail(kedo::kErrNotFound);
        std::vector<std::string_view> f = split(line, ':');
        if (f.size() != 2)
            return fail(kErrFormat);
        std::string desc(f[1]);
        std::vector<char> plain(desc.size() + 1);
        int n = KLIBStrDecodeColon(desc.c_str(), plain.data(), static_cast<int>(plain.size()));
        if (n < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): description of %s not decoded", kSrc, __LINE__, szName);
        else
            desc.assign(plain.data(), static_cast<size_t>(n));
        *pcbNeeded = static_cast<int>(desc.size() + 1);
        if (!szBuf)
            return lock.release() ? 0 : fail(kedo::kErrUnlock);
        if (static_cast<size_t>(cbBuf) < desc.size() + 1)
            return fail(kedo::kErrBufferSmall);
        std::memcpy(szBuf, desc.c_str(), desc.size() + 1);
        return lock.release() ? 1 : fail(kedo::kErrUnlock);
    });
}

int KEDOGroupSetDesc(const char* szName, const char* szDesc)
{
    if (!name_ok(szName) || (szDesc && !field_text_ok(szDesc)))
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        std::string esc;
        if (szDesc && !encode_desc(szDesc, &esc))
            return fail(kErrParam);
        kedo::LockHold lock(KLIB_LOCK_GR, kedo::kLockExclusive);
        if (!lock.held())
            return fail(kedo::kErrLock);
        // A killed group change is completed before its descriptions are
        // read: the description written here goes over the completed file.
        if (kedo::change_settle() < 0)
            return -1;
        std::string text;
        if (read_file_or_empty(kGroupDesc, &text) < 0)
            return -1;
        std::string want, key, out;
        upper_key(szName, &want);
        bool found = false;
        for (const Line& l : lines_of(text)) {
            size_t colon = l.text.find(':');
            if (!found && colon != std::string_view::npos && upper_key(l.text.substr(0, colon), &key) && key == want) {
                found = true;
                if (szDesc)
                    out += std::string(l.text.substr(0, colon)) + ":" + esc + "\n";
                continue;
            }
            out.append(l.text).append(l.end);
        }
        if (!found && !szDesc) {
            kedo::syslogf(LOG_ERR, "%d: %s can not delete line (szNameKey=%s) (%X)", __LINE__, __func__, szName,
                          static_cast<unsigned>(kedo::kErrNotFound));
            return fail(kedo::kErrNotFound);
        }
        if (!found)
            out = std::string(szName) + ":" + esc + "\n" + out;
        kedo::Rewrite w;
        struct stat st;
        bool have = kedo::sys_stat(kGroupDesc, &st) == 0;
        if (w.begin(kGroupDesc, have ? &st : nullptr) < 0)
            return -1;
        w.write(out);
        if (w.commit() < 0)
            return -1;
        return lock.release() ? 0 : fail(kedo::kErrUnlock);
    });
}

int KEDOPushDGroup(PKLIBSZHASH* ppHash)
{
    return kedo::guarded([&]() -> int {
        struct stat st;
        if (kedo::sys_stat(kDomainGroup, &st) != 0 && KEDOWinGetDomainUG(1) < 0)
            return -1;
        std::vector<std::string> names;
        if (read_listing(kDomainGroup, true, &names) < 0)
            return -1;
        if (ppHash) {
            std::string key;
            for (const std::string& n : names) {
                if (!upper_key(n, &key) || KLIBSzHashSetValue(ppHash, key.c_str(), n.c_str()) < 0)
                    return -1;
            }
        }
        return static_cast<int>(names.size());
    });
}

int GROUPParseCreateParam(const char* szText, PKEDOGROUP1 pGroup, int cbGroup)
{
    if (!szText || cbGroup < 0)
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        std::string_view text(szText);
        size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return fail(kErrParam);
        std::string_view name = text.substr(0, colon);
        std::vector<std::string_view> members;
        std::string_view rest = text.substr(colon + 1);
        if (!rest.empty())
            for (std::string_view m : split(rest, ','))
                if (!m.empty())
                    members.push_back(m);
        kedo::PackSize need(sizeof(KEDOGROUP1) + sizeof(char*));
        need.string(name);
        for (std::string_view m : members)
            need.item(m);
        int needed;
        if (!need.to_int(&needed))
            return fail(kedo::kErrNoMemory);
        if (!pGroup || static_cast<size_t>(cbGroup) < need.bytes()) {
            if (cbGroup > 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): buffer of %d bytes, %d needed", kSrc, __LINE__, cbGroup, needed);
                KLIBErrSet(kedo::kErrBufferSmall);
            }
            return -needed;
        }
        const size_t head = sizeof(KEDOGROUP1) + (members.size() + 1) * sizeof(char*);
        kedo::Packer pack(pGroup, static_cast<size_t>(cbGroup), head);
        pGroup->szName = pack.back(name);
        for (size_t i = 0; i < members.size(); ++i)
            pGroup->pszMem[i] = pack.back(members[i]);
        pGroup->pszMem[members.size()] = nullptr;
        return 1;
    });
}

}  // extern "C"
