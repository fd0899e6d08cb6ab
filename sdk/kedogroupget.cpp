// The read side of the groups: one group's record with its members, local
// or from the Windows domain.
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

constexpr int kMemberHashSize = 8192;

// Adds a name to the member hash under its upper-cased key (one entry per
// name whatever its case), the passwd spelling as value.
bool add_member(Hash* hash, const std::string& key, const std::string& spelling)
{
    if (SzKLIBSzHashGetValue(hash->get(), key.c_str()))
        return true;
    PKLIBSZHASH h = hash->release();
    int r = KLIBSzHashSetValue(&h, key.c_str(), spelling.c_str());
    hash->reset(h);
    return r >= 0;
}

}  // namespace

namespace kedo::acct {

int GROUPIGetLocalMember(const char* group, gid_t gid, char* const* members, PKLIBSZLIST* list)
{
    return kedo::guarded([&]() -> int {
        LocalUsers local;
        if (int code = local.load(true))
            return fail(code);
        PKLIBSZHASH raw = PshKLIBSzHashAlloc(kMemberHashSize);
        if (!raw)
            return -1;
        Hash hash(raw);
        std::string key;
        if (KLIBUnicodeUTF8StrCaseCmp(group, "users") == 0) {
            const bool guest = KEDOIsGuestSupported() != 0;
            for (const PwEntry& pw : local.users) {
                if (pw.gid != gid || (!guest && pw.name == "guest"))
                    continue;
                if (upper_key(pw.name, &key) && !add_member(&hash, key, pw.name))
                    return -1;
            }
        }
        for (char* const* m = members; m && *m; ++m) {
            if (std::strcmp(*m, kNobody) == 0)
                continue;
            const PwEntry* pw = local.find(*m, &key);
            if (!pw || !local.shadowed.count(key))
                continue;
            if (!add_member(&hash, key, pw->name))
                return -1;
        }
        int n = 0;
        const KLIBSZHASH* h = hash.get();
        for (int i = 0; i < h->nHash; ++i) {
            const KLIBSZPAIR& p = h->pPairs[i];
            if (!p.szKey || !p.szVal)
                continue;
            if (KLIBSzListPush(list, p.szVal) < 0)
                return -1;
            ++n;
        }
        return n;
    });
}

}  // namespace kedo::acct

extern "C" int KEDOGroupGet(int flags, int type, const char* szName, PKEDOGROUP1 pGroup, int cbGroup, int* pcbNeeded)
{
    const bool flagsOk = flags == 0 || (flags & (KEDO_GROUP_LOCAL | KEDO_GROUP_DOMAIN));
    // A name that would reach into other fields or lines is a bad argument.
    if (szName && *szName && !name_ok(szName))
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        if (!flagsOk || type != 1 || !szName || !*szName || !kedo::pack_args_ok(pGroup, cbGroup, pcbNeeded))
            return fail(kErrGroup);
        kedo::LockHold lock(KLIB_LOCK_PW | KLIB_LOCK_GR, kedo::kLockShared);
        if (!lock.held())
            return fail(kErrGroup);
        PKLIBSZLIST raw = PslKLIBSzListAlloc(1024);
        if (!raw)
            return fail(kErrGroup);
        List members(raw);
        std::string name;
        PKLIBSZLIST l = members.release();
        int n;
        PKLIBGROUP local = PgrpKLIBGetLocalGrName(szName);
        if (local) {
            name = local->grpUnixInfo.gr_name;
            n = GROUPIGetLocalMember(name.c_str(), local->grpUnixInfo.gr_gid, local->grpUnixInfo.gr_mem, &l);
        } else if (flags == 0 || (flags & KEDO_GROUP_DOMAIN)) {
            name = szName;
            n = KEDOGetDGroupMember(szName, &l, nullptr);
        } else {
            n = -1;
        }
        members.reset(l);
        if (n < 0)
            return fail(kErrGroup);

        kedo::PackSize need(sizeof(KEDOGROUP1) + sizeof(char*));
        need.string(name);
        for (int i = 0; i < members->nItem; ++i)
            need.item(members->pszItem[i]);
        if (!need.to_int(pcbNeeded))
            return fail(kErrGroup);
        if (!pGroup || static_cast<size_t>(cbGroup) < need.bytes()) {
            // A size query, or a block too small: 0 without an error code.
            return lock.release() ? 0 : fail(kedo::kErrUnlock);
        }
        const size_t head = sizeof(KEDOGROUP1) + (static_cast<size_t>(members->nItem) + 1) * sizeof(char*);
        kedo::Packer pack(pGroup, static_cast<size_t>(cbGroup), head);
        pGroup->szName = pack.back(name);
        int slot = 0;
        for (int i = 0; i < members->nItem; ++i) {
            // "nobody" keeps the room counted for it, unused.
            if (std::strcmp(members->pszItem[i], kNobody) == 0)
                continue;
            pGroup->pszMem[slot++] = pack.back(members->pszItem[i]);
        }
        return lock.release() ? 1 : fail(kedo::kErrUnlock);
    });
}
