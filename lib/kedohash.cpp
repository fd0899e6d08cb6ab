// String hash: header, slot array and string area in one zero-filled block.
//
// The slot order is part of stored file formats (section files are written
// in slot order), so the key hash is computed over unsigned bytes taken four
// at a time as big-endian words, whatever the host's byte order and char
// signedness, and the growth rule below must not change.
#include "kedohash.h"

#include "kedoerr.h"
#include "kedoutil.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using kedo::kErrNoMemory;
using kedo::kErrParam;

namespace {

constexpr int kMinArea = 512;
constexpr int kFirstSlots = 31;
constexpr int64_t kHeader = static_cast<int64_t>(offsetof(KLIBSZHASH, pPairs));
constexpr int64_t kSlot = static_cast<int64_t>(sizeof(KLIBSZPAIR));

// Sum of the key's bytes as big-endian 32-bit words, the last word padded
// with zero bytes on the right, with 32-bit wrap-around.
uint32_t key_sum(const char* key)
{
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    uint32_t sum = 0;
    while (*p) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word <<= 8;
            if (*p)
                word |= *p++;
        }
        sum += word;
    }
    return sum;
}

int home_slot(const KLIBSZHASH* h, const char* key)
{
    return static_cast<int>(key_sum(key) % static_cast<uint32_t>(h->nHash));
}

char* area_of(KLIBSZHASH* h) { return reinterpret_cast<char*>(&h->pPairs[h->nHash]); }

KLIBSZHASH* make_hash(int64_t slots, int64_t area)
{
    if (slots > INT_MAX || area > INT_MAX)
        return nullptr;
    int64_t total = kHeader + slots * kSlot + area;
    auto* h = static_cast<KLIBSZHASH*>(std::calloc(1, static_cast<size_t>(total)));
    if (!h)
        return nullptr;
    h->nSize = static_cast<int>(area);
    h->nFree = h->nSize;
    h->nHash = static_cast<int>(slots);
    h->nPair = 0;
    h->pNextFree = area_of(h);
    return h;
}

bool is_live(const KLIBSZPAIR& p) { return p.szKey != nullptr; }
bool is_free(const KLIBSZPAIR& p) { return p.szKey == nullptr && p.szVal == nullptr; }

// Slot of a live key, or -1.
int lookup(const KLIBSZHASH* h, const char* key)
{
    int home = home_slot(h, key);
    const KLIBSZPAIR& hp = h->pPairs[home];
    if (is_free(hp))
        return -1;
    if (is_live(hp) && std::strcmp(hp.szKey, key) == 0)
        return home;
    for (int i = (home + 1) % h->nHash; i != home; i = (i + 1) % h->nHash) {
        const KLIBSZPAIR& p = h->pPairs[i];
        if (is_free(p))
            return -1;
        if (is_live(p) && std::strcmp(p.szKey, key) == 0)
            return i;
    }
    return -1;
}

// Slot where a key is set: its live slot (*present) or the first slot
// without a key met on the probe.  The home slot is reused only when free.
// -1 when no slot is left (the growth rule keeps a tenth of the slots keyless).
int slot_for_set(const KLIBSZHASH* h, const char* key, bool* present)
{
    *present = false;
    int home = home_slot(h, key);
    const KLIBSZPAIR& hp = h->pPairs[home];
    if (is_free(hp))
        return home;
    if (is_live(hp) && std::strcmp(hp.szKey, key) == 0) {
        *present = true;
        return home;
    }
    int remembered = -1;
    for (int i = (home + 1) % h->nHash; i != home; i = (i + 1) % h->nHash) {
        const KLIBSZPAIR& p = h->pPairs[i];
        if (is_live(p)) {
            if (std::strcmp(p.szKey, key) == 0) {
                *present = true;
                return i;
            }
            continue;
        }
        if (remembered < 0)
            remembered = i;
        if (is_free(p))
            break;
    }
    return remembered;
}

// Copies a string (which may point into any block) at pNextFree.
char* put(KLIBSZHASH* h, const char* s, size_t len)
{
    char* dst = h->pNextFree;
    std::memmove(dst, s, len);
    dst[len] = '\0';
    h->pNextFree += len + 1;
    h->nFree -= static_cast<int>(len + 1);
    return dst;
}

// Adds a key known to be absent; the caller has made room.  -1 when no slot
// is left or a needed copy cannot be made.
int add_pair(KLIBSZHASH* h, const char* key, size_t klen, const char* val, size_t vlen)
{
    bool present;
    int slot = slot_for_set(h, key, &present);
    if (slot < 0)
        return -1;
    // The value may lie in the unused part of the area (text of a cleared
    // hash) just where the key is about to go: it is set aside first.
    auto at = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
    char* aside = nullptr;
    if (at(val) + vlen >= at(h->pNextFree) && at(val) < at(h->pNextFree) + klen + 1) {
        aside = static_cast<char*>(std::malloc(vlen + 1));
        if (!aside)
            return -1;
        std::memcpy(aside, val, vlen + 1);
        val = aside;
    }
    char* k = put(h, key, klen);
    char* v = put(h, val, vlen);
    std::free(aside);
    h->pPairs[slot].szKey = k;
    h->pPairs[slot].szVal = v;
    h->nPair += 1;
    return slot;
}

// The growth rule, run before adding `need` bytes.  Returns the old hash
// when it has room and enough keyless slots, else a rebuilt copy (the old
// block is left for the caller to free after copying its arguments); null
// when the new block cannot be made.
KLIBSZHASH* reserve(KLIBSZHASH* h, int64_t need, bool* rebuilt)
{
    *rebuilt = false;
    bool short_of_slots = static_cast<float>(h->nHash - h->nPair) / static_cast<float>(h->nHash) < 0.1f;
    int64_t slots = short_of_slots ? 4 * static_cast<int64_t>(h->nHash) - 5 : h->nHash;
    int64_t area = h->nSize;
    if (h->nFree > need) {
        if (!short_of_slots)
            return h;
    } else if (h->nPair == 0) {
        area = h->nSize + need * h->nHash + need;
    } else {
        auto per_pair = static_cast<int64_t>(static_cast<float>(h->nSize) / static_cast<float>(h->nPair));
        area = h->nSize + per_pair * (h->nHash - h->nPair) + need;
    }
    KLIBSZHASH* n = make_hash(slots, area);
    if (!n)
        return nullptr;
    for (int i = 0; i < h->nHash; ++i) {
        const KLIBSZPAIR& p = h->pPairs[i];
        if (is_live(p) && add_pair(n, p.szKey, std::strlen(p.szKey), p.szVal, std::strlen(p.szVal)) < 0) {
            std::free(n);
            return nullptr;
        }
    }
    *rebuilt = true;
    return n;
}

}  // namespace

extern "C" {

PKLIBSZHASH PshKLIBSzHashAlloc(int cbSize)
{
    // Any request below the minimum, a negative one included, is raised to it.
    KLIBSZHASH* h = make_hash(kFirstSlots, cbSize < kMinArea ? kMinArea : cbSize);
    if (!h)
        KLIBErrSet(kErrNoMemory);
    return h;
}

void KLIBSzHashFree(PKLIBSZHASH pHash)
{
    std::free(pHash);
}

char* SzKLIBSzHashGetValue(PKLIBSZHASH pHash, const char* szKey)
{
    if (!pHash || !szKey)
        return nullptr;
    int slot = lookup(pHash, szKey);
    return slot < 0 ? nullptr : pHash->pPairs[slot].szVal;
}

int KLIBSzHashSetValue(PKLIBSZHASH* ppHash, const char* szKey, const char* szValue)
{
    if (!ppHash || !*ppHash || !szKey || !szValue)
        return -1;
    KLIBSZHASH* h = *ppHash;
    size_t klen = std::strlen(szKey);
    size_t vlen = std::strlen(szValue);
    bool present;
    int slot = slot_for_set(h, szKey, &present);
    if (slot < 0) {
        KLIBErrSet(kErrNoMemory);
        return -1;
    }
    if (present && std::strlen(h->pPairs[slot].szVal) >= vlen) {
        std::memmove(h->pPairs[slot].szVal, szValue, vlen + 1);
        return slot;
    }
    int64_t need = present ? static_cast<int64_t>(vlen) + 1 : static_cast<int64_t>(klen) + static_cast<int64_t>(vlen) + 2;
    if (need > INT_MAX) {
        KLIBErrSet(kErrNoMemory);
        return -1;
    }
    bool rebuilt;
    KLIBSZHASH* t = reserve(h, need, &rebuilt);
    if (!t) {
        KLIBErrSet(kErrNoMemory);
        return -1;
    }
    if (present) {
        if (rebuilt)
            slot = slot_for_set(t, szKey, &present);
        t->pPairs[slot].szVal = put(t, szValue, vlen);
    } else {
        slot = add_pair(t, szKey, klen, szValue, vlen);
    }
    if (rebuilt) {
        std::free(h);
        *ppHash = t;
    }
    if (slot < 0)
        KLIBErrSet(kErrNoMemory);
    return slot;
}

char* SzKLIBSzHashRemoveKey(PKLIBSZHASH pHash, const char* szKey)
{
    if (!pHash || !szKey)
        return nullptr;
    int slot = lookup(pHash, szKey);
    if (slot < 0)
        return nullptr;
    pHash->pPairs[slot].szKey = nullptr;
    pHash->nPair -= 1;
    return pHash->pPairs[slot].szVal;
}

int KLIBSzHashEnumKey(PKLIBSZHASH pHash, PKLIBSZLIST* ppList)
{
    if (!pHash)
        return -1;
    if (pHash->nPair == 0)
        return 0;
    int count = 0;
    for (int i = 0; i < pHash->nHash; ++i) {
        const KLIBSZPAIR& p = pHash->pPairs[i];
        if (!is_live(p))
            continue;
        ++count;
        if (ppList && KLIBSzListPush(ppList, p.szKey) < 0)
            return -1;
    }
    return count;
}

void KLIBSzHashClear(PKLIBSZHASH pHash)
{
    if (!pHash)
        return;
    for (int i = 0; i < pHash->nHash; ++i)
        pHash->pPairs[i].szKey = nullptr;
    pHash->nPair = 0;
    pHash->nFree = pHash->nSize;
    pHash->pNextFree = area_of(pHash);
}

int KLIBSzHashGetCount(PKLIBSZHASH pHash)
{
    if (!pHash) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    return pHash->nPair;
}

int KLIBSzHashCount(PKLIBSZHASH pHash)
{
    return pHash ? pHash->nPair : -1;
}

}  // extern "C"
