// String list: header, item pointers and packed strings in one heap block.
//
// Layout of a block of nSize bytes:
//   [header][pszItem[0..nItem-1]][ free gap of nFree bytes ][packed strings][NUL]
// Strings are packed downward from the block's end; pchEndOfFree is the
// lowest packed byte.  The block's last byte is a NUL of its own: pchEnd
// always reads as "" and is the shared empty item.  It belongs to no string,
// so that a copied empty string (even the first one packed) never lands on
// it and is never mistaken for an empty item.  nFree always equals the gap
// between the end of the pointer array and pchEndOfFree.
#include "kedolist.h"

#include "kedoerr.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::fail;

namespace {

constexpr int kMinBlock = 512;
constexpr int kNewResult = KLIB_LIST_NEW_RESULT;
constexpr int64_t kHeader = static_cast<int64_t>(offsetof(KLIBSZLIST, pszItem));
constexpr int64_t kPtr = static_cast<int64_t>(sizeof(char*));


template <typename T>
T* fail_null(int code)
{
    KLIBErrSet(code);
    return nullptr;
}

bool is_sorted_mode(int mode) { return mode == OP_SORTED || mode == OP_UNICODE_SORTED; }

bool is_empty_item(const KLIBSZLIST* l, const char* item) { return item == l->pchEnd; }

// Three-way comparison in a list order.  A collation failure is reported
// through *error (when given) and compares as equal.
int compare(const char* a, const char* b, bool collate, bool* error)
{
    if (!collate) {
        int c = std::strcmp(a, b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    int c = KLIBUnicodeUTF8StrCaseCmp(a, b);
    if (c == -2) {
        if (error)
            *error = true;
        return 0;
    }
    return c;
}

// Makes an empty list in a raw block of `size` bytes.
void init_block(KLIBSZLIST* l, int size, int mode)
{
    char* base = reinterpret_cast<char*>(l);
    l->nSize = size;
    l->nItem = 0;
    l->nFree = static_cast<int>(size - kHeader - 1);
    l->fMode = static_cast<LIST_SORT_OP>(mode);
    l->pchEnd = base + size - 1;
    *l->pchEnd = '\0';
    l->pchEndOfFree = l->pchEnd;
}

KLIBSZLIST* alloc_block(int64_t size, int mode)
{
    if (size < kMinBlock)
        size = kMinBlock;
    if (size > INT_MAX)
        return nullptr;
    auto* l = static_cast<KLIBSZLIST*>(std::malloc(static_cast<size_t>(size)));
    if (l)
        init_block(l, static_cast<int>(size), mode);
    return l;
}

// Copies a string (which may lie anywhere, also inside this block) just
// below pchEndOfFree and returns where it went.  The caller has checked the
// room and accounts nFree.
char* pack(KLIBSZLIST* l, const char* s, size_t len)
{
    char* dst = l->pchEndOfFree - (len + 1);
    std::memmove(dst, s, len);
    dst[len] = '\0';
    l->pchEndOfFree = dst;
    return dst;
}

// Bytes a list needs once its dead string bytes are dropped.
int64_t compact_size(const KLIBSZLIST* l)
{
    int64_t used = kHeader + static_cast<int64_t>(l->nItem) * kPtr + 1;
    for (int i = 0; i < l->nItem; ++i)
        if (!is_empty_item(l, l->pszItem[i]))
            used += static_cast<int64_t>(std::strlen(l->pszItem[i])) + 1;
    return used;
}

// A copy of the list in a block doubled until `cost` more bytes fit.  The
// old block is left alone: the caller still copies its argument (which may
// point into the old block) before freeing it.  Null with the error code set.
KLIBSZLIST* grown_copy(const KLIBSZLIST* l, int64_t cost)
{
    int64_t compact = compact_size(l);
    if (compact + cost > INT_MAX) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    int64_t size = static_cast<int64_t>(l->nSize) * 2;
    while (size - compact < cost)
        size *= 2;
    if (size > INT_MAX) {
        KLIBErrSet(kErrNoMemory);
        return nullptr;
    }
    KLIBSZLIST* n = alloc_block(size, l->fMode);
    if (!n) {
        KLIBErrSet(kErrNoMemory);
        return nullptr;
    }
    for (int i = 0; i < l->nItem; ++i) {
        const char* item = l->pszItem[i];
        n->pszItem[i] = is_empty_item(l, item) ? n->pchEnd : pack(n, item, std::strlen(item));
    }
    n->nItem = l->nItem;
    n->nFree = static_cast<int>(n->pchEndOfFree - reinterpret_cast<char*>(&n->pszItem[n->nItem]));
    return n;
}

// The list that has room for `cost` more bytes: the list itself, or a grown
// copy (returned in *fresh; the caller frees the old block after copying).
KLIBSZLIST* room_for(KLIBSZLIST* l, int64_t cost, KLIBSZLIST** fresh)
{
    *fresh = nullptr;
    if (l->nFree >= cost)
        return l;
    *fresh = grown_copy(l, cost);
    return *fresh;
}

void replace_block(KLIBSZLIST** pp, KLIBSZLIST* fresh)
{
    if (!fresh)
        return;
    std::free(*pp);
    *pp = fresh;
}

// Bisection over items low..high.  Returns an equal item's index or
// -(insertion point) - 1; a collation error ends it at the current point.
int bisect(const KLIBSZLIST* l, int high, int low, const char* s, bool collate, bool* error)
{
    if (high == -1)
        return -1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        bool err = false;
        int c = compare(s, l->pszItem[mid], collate, &err);
        if (err) {
            if (error)
                *error = true;
            break;
        }
        if (c < 0)
            high = mid - 1;
        else if (c > 0)
            low = mid + 1;
        else
            return mid;
    }
    return -low - 1;
}

// Lowest index of an item equal to s in a list sorted by the given order; -1
// when none.
int lower_equal(const KLIBSZLIST* l, const char* s, bool collate)
{
    int lo = 0, hi = l->nItem;
    bool err = false;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = compare(l->pszItem[mid], s, collate, &err);
        if (err)
            return -1;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < l->nItem && compare(l->pszItem[lo], s, collate, &err) == 0 && !err)
        return lo;
    return -1;
}

// Lowest index of an item equal to s in byte order or collation order: a
// list sorted in that order is bisected, an unsorted one scanned (empty items
// skipped); a list sorted in the other order is refused (0xd00).  -1 without
// an error code when nothing is equal.
int find_item(const KLIBSZLIST* l, const char* s, bool collate)
{
    int other = collate ? OP_SORTED : OP_UNICODE_SORTED;
    if (!l || !s || l->fMode == other)
        return fail(kErrParam);
    if (is_sorted_mode(l->fMode))
        return lower_equal(l, s, collate);
    for (int i = 0; i < l->nItem; ++i) {
        bool err = false;
        if (!is_empty_item(l, l->pszItem[i]) && compare(l->pszItem[i], s, collate, &err) == 0 && !err)
            return i;
    }
    return -1;
}

// Stable sort of the item pointers in an order; empty items sort first.
void sort_items(KLIBSZLIST* l, bool collate)
{
    std::stable_sort(l->pszItem, l->pszItem + l->nItem, [l, collate](const char* a, const char* b) {
        bool ea = is_empty_item(l, a), eb = is_empty_item(l, b);
        if (ea || eb)
            return ea && !eb;
        return compare(a, b, collate, nullptr) < 0;
    });
}

void remove_empty(KLIBSZLIST* l)
{
    int kept = 0;
    for (int i = 0; i < l->nItem; ++i)
        if (!is_empty_item(l, l->pszItem[i]))
            l->pszItem[kept++] = l->pszItem[i];
    l->nFree += static_cast<int>((l->nItem - kept) * kPtr);
    l->nItem = kept;
}

int insert_at(KLIBSZLIST** pp, int idx, const char* s)
{
    KLIBSZLIST* l = *pp;
    size_t len = std::strlen(s);
    int64_t slots = idx < l->nItem ? 1 : static_cast<int64_t>(idx) - l->nItem + 1;
    int64_t cost = static_cast<int64_t>(len) + 1 + slots * kPtr;
    if (cost > INT_MAX)
        return fail(kErrParam);
    KLIBSZLIST* fresh = nullptr;
    KLIBSZLIST* t = room_for(l, cost, &fresh);
    if (!t)
        return -1;
    char* dst = pack(t, s, len);
    if (idx < t->nItem) {
        std::memmove(&t->pszItem[idx + 1], &t->pszItem[idx], static_cast<size_t>(t->nItem - idx) * sizeof(char*));
        t->pszItem[idx] = dst;
        t->nItem += 1;
    } else {
        for (int k = t->nItem; k < idx; ++k)
            t->pszItem[k] = t->pchEnd;
        t->pszItem[idx] = dst;
        t->nItem = idx + 1;
    }
    t->nFree -= static_cast<int>(cost);
    replace_block(pp, fresh);
    return idx;
}

// Order in which two lists are compared for the set operations: the sorted
// list's order; byte order when neither is sorted.  -1 when both are sorted
// in different orders.
int set_order(const KLIBSZLIST* a, const KLIBSZLIST* b)
{
    bool sa = is_sorted_mode(a->fMode), sb = is_sorted_mode(b->fMode);
    if (sa && sb && a->fMode != b->fMode)
        return -1;
    if (sa)
        return a->fMode;
    if (sb)
        return b->fMode;
    return OP_SORTED;
}

// Membership test against the non-empty items of a list, in one order.
class ItemIndex {
public:
    ItemIndex(const KLIBSZLIST* l, bool collate) : collate_(collate)
    {
        items_.reserve(static_cast<size_t>(l->nItem));
        for (int i = 0; i < l->nItem; ++i)
            if (!is_empty_item(l, l->pszItem[i]))
                items_.push_back(l->pszItem[i]);
        bool already = l->fMode == (collate ? OP_UNICODE_SORTED : OP_SORTED);
        if (!already)
            std::stable_sort(items_.begin(), items_.end(),
                             [this](const char* a, const char* b) { return compare(a, b, collate_, &error_) < 0; });
    }
    bool contains(const char* s)
    {
        auto it = std::lower_bound(items_.begin(), items_.end(), s,
                                   [this](const char* a, const char* b) { return compare(a, b, collate_, &error_) < 0; });
        return it != items_.end() && compare(*it, s, collate_, &error_) == 0;
    }
    bool error() const { return error_; }

private:
    std::vector<const char*> items_;
    bool collate_;
    bool error_ = false;
};

std::vector<const char*> live_items(const KLIBSZLIST* l)
{
    std::vector<const char*> v;
    v.reserve(static_cast<size_t>(l->nItem));
    for (int i = 0; i < l->nItem; ++i)
        if (!is_empty_item(l, l->pszItem[i]))
            v.push_back(l->pszItem[i]);
    return v;
}

int used_bytes(const KLIBSZLIST* l) { return l->nSize - l->nFree; }

// Builds a new list from item texts; null (error set) when an insertion fails.
KLIBSZLIST* build_list(const std::vector<const char*>& items, int64_t size, int mode)
{
    KLIBSZLIST* n = alloc_block(std::min<int64_t>(size, INT_MAX), OP_UNSORTED);
    if (!n)
        return fail_null<KLIBSZLIST>(kErrNoMemory);
    for (const char* s : items)
        if (insert_at(&n, n->nItem, s) < 0) {
            std::free(n);
            return nullptr;
        }
    n->fMode = static_cast<LIST_SORT_OP>(mode);
    return n;
}

// Intersection (keep_equal) or difference (!keep_equal) of two lists.
KLIBSZLIST* filter(KLIBSZLIST* l1, KLIBSZLIST* l2, int flags, bool keep_equal)
{
    if (!l1 || !l2 || flags < 0)
        return fail_null<KLIBSZLIST>(kErrParam);
    int order = set_order(l1, l2);
    if (order < 0)
        return fail_null<KLIBSZLIST>(kErrParam);
    try {
        ItemIndex other(l2, order == OP_UNICODE_SORTED);
        std::vector<const char*> kept;
        for (const char* s : live_items(l1))
            if (other.contains(s) == keep_equal)
                kept.push_back(s);
        if (flags & kNewResult) {
            if (other.error())
                return nullptr;
            bool both = is_sorted_mode(l1->fMode) && is_sorted_mode(l2->fMode);
            return build_list(kept, used_bytes(l1), both ? l1->fMode : OP_UNSORTED);
        }
        if (other.error())
            return l1;
        // In place: the kept items are a subsequence of the list's own, so
        // rewriting the pointer array keeps the strings where they are.
        remove_empty(l1);
        int n = 0;
        for (const char* s : kept)
            l1->pszItem[n++] = const_cast<char*>(s);
        l1->nFree += static_cast<int>((l1->nItem - n) * kPtr);
        l1->nItem = n;
        return l1;
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kErrNoMemory);
        return (flags & kNewResult) ? nullptr : l1;
    }
}

}  // namespace

extern "C" {

PKLIBSZLIST PslKLIBSzListAlloc(int cbSize)
{
    // Any request below the minimum, a negative one included, is raised to it.
    KLIBSZLIST* l = alloc_block(cbSize, OP_UNSORTED);
    if (!l)
        return fail_null<KLIBSZLIST>(kErrNoMemory);
    return l;
}

void KLIBSzListFree(PKLIBSZLIST pList)
{
    std::free(pList);
}

void KLIBSzListClear(PKLIBSZLIST pList)
{
    if (pList)
        init_block(pList, pList->nSize, pList->fMode);
}

int KLIBSzListInsert(PKLIBSZLIST* ppList, int nIndex, const char* szItem)
{
    if (!ppList || !*ppList || !szItem || nIndex < 0)
        return fail(kErrParam);
    KLIBSZLIST* l = *ppList;
    if (is_sorted_mode(l->fMode)) {
        nIndex = bisect(l, l->nItem - 1, 0, szItem, l->fMode == OP_UNICODE_SORTED, nullptr);
        if (nIndex < 0)
            nIndex = -nIndex - 1;
    }
    return insert_at(ppList, nIndex, szItem);
}

int KLIBSzListPush(PKLIBSZLIST* ppList, const char* szItem)
{
    if (!ppList || !*ppList)
        return fail(kErrParam);
    return KLIBSzListInsert(ppList, (*ppList)->nItem, szItem);
}

int KLIBSzListUnshift(PKLIBSZLIST* ppList, const char* szItem)
{
    return KLIBSzListInsert(ppList, 0, szItem);
}

int KLIBSzListSet(PKLIBSZLIST* ppList, int nIndex, const char* szItem)
{
    if (!ppList || !*ppList || !szItem || nIndex < 0 || nIndex >= (*ppList)->nItem)
        return fail(kErrParam);
    KLIBSZLIST* l = *ppList;
    char* cur = l->pszItem[nIndex];
    size_t len = std::strlen(szItem);
    char* placed;
    // An empty item shares the list's empty string and is always given a
    // string of its own, so that it becomes an ordinary item.
    if (!is_empty_item(l, cur) && len <= std::strlen(cur)) {
        std::memmove(cur, szItem, len + 1);
        placed = cur;
    } else {
        int64_t cost = static_cast<int64_t>(len) + 1;
        KLIBSZLIST* fresh = nullptr;
        KLIBSZLIST* t = room_for(l, cost, &fresh);
        if (!t)
            return -1;
        placed = pack(t, szItem, len);
        t->pszItem[nIndex] = placed;
        t->nFree -= static_cast<int>(cost);
        replace_block(ppList, fresh);
        l = *ppList;
    }
    if (!is_sorted_mode(l->fMode))
        return nIndex;
    sort_items(l, l->fMode == OP_UNICODE_SORTED);
    for (int i = 0; i < l->nItem; ++i)
        if (l->pszItem[i] == placed)
            return i;
    return fail(kErrParam);  // not reached: the item is in the list
}

char* SzKLIBSzListGet(PKLIBSZLIST pList, int nIndex)
{
    if (!pList || nIndex < 0 || nIndex >= pList->nItem)
        return fail_null<char>(kErrParam);
    return pList->pszItem[nIndex];
}

char* SzKLIBSzListRemove(PKLIBSZLIST pList, int nIndex)
{
    if (!pList || nIndex < 0 || nIndex >= pList->nItem)
        return fail_null<char>(kErrParam);
    char* s = pList->pszItem[nIndex];
    std::memmove(&pList->pszItem[nIndex], &pList->pszItem[nIndex + 1],
                 static_cast<size_t>(pList->nItem - nIndex - 1) * sizeof(char*));
    pList->nItem -= 1;
    pList->nFree += static_cast<int>(kPtr);
    return s;
}

char* SzKLIBSzListShift(PKLIBSZLIST pList)
{
    return SzKLIBSzListRemove(pList, 0);
}

char* SzKLIBSzListPop(PKLIBSZLIST pList)
{
    if (!pList)
        return fail_null<char>(kErrParam);
    return SzKLIBSzListRemove(pList, pList->nItem - 1);
}

int KLIBSzListBSearch(PKLIBSZLIST pList, int nHigh, int nLow, const char* szItem, int blCollate)
{
    if (!pList || !szItem || nLow < 0 || nHigh < -1 || nHigh >= pList->nItem)
        return fail(kErrParam);
    return bisect(pList, nHigh, nLow, szItem, blCollate != 0, nullptr);
}

int KLIBSzListFind(PKLIBSZLIST pList, const char* szItem)
{
    return find_item(pList, szItem, false);
}

int KLIBSzListFindNoCase(PKLIBSZLIST pList, const char* szItem)
{
    return find_item(pList, szItem, true);
}

void KLIBSzListSort(PKLIBSZLIST pList, int flags)
{
    if (!pList || flags < 0) {
        KLIBErrSet(kErrParam);
        return;
    }
    // Byte order wins when both order bits are given.
    int target = (flags & OP_SORTED) ? OP_SORTED : ((flags & OP_UNICODE_SORTED) ? OP_UNICODE_SORTED : OP_UNSORTED);
    // Flags 0 only relabels: the set operations append to a sorted list that
    // way before sorting it again.
    if (target != OP_UNSORTED && target != pList->fMode) {
        remove_empty(pList);
        sort_items(pList, target == OP_UNICODE_SORTED);
    }
    pList->fMode = static_cast<LIST_SORT_OP>(target);
}

void KLIBSzListRemoveEmpty(PKLIBSZLIST pList)
{
    if (!pList) {
        KLIBErrSet(kErrParam);
        return;
    }
    remove_empty(pList);
}

int KLIBSzListGetMode(PKLIBSZLIST pList)
{
    if (!pList)
        return fail(kErrParam);
    return pList->fMode;
}

PKLIBSZLIST PslKLIBSzListUnion(PKLIBSZLIST* ppList, PKLIBSZLIST pList2, int flags)
{
    if (!ppList || !*ppList || !pList2 || flags < 0)
        return fail_null<KLIBSZLIST>(kErrParam);
    KLIBSZLIST* l1 = *ppList;
    int order = set_order(l1, pList2);
    if (order < 0)
        return fail_null<KLIBSZLIST>(kErrParam);
    bool collate = order == OP_UNICODE_SORTED;
    bool in_place = !(flags & kNewResult);
    try {
        ItemIndex first(l1, collate);
        // Copies: the second list may be the first one, which moves as it grows.
        std::vector<std::string> added;
        for (const char* s : live_items(pList2))
            if (!first.contains(s))
                added.emplace_back(s);
        if (first.error())
            return in_place ? l1 : nullptr;
        std::vector<const char*> extra;
        extra.reserve(added.size());
        for (const auto& s : added)
            extra.push_back(s.c_str());

        if (!in_place) {
            std::vector<const char*> items = live_items(l1);
            bool both = is_sorted_mode(l1->fMode) && is_sorted_mode(pList2->fMode);
            int mode = OP_UNSORTED;
            if (both) {
                // Both in one order: merge, the first list's item first on ties.
                std::vector<const char*> merged;
                merged.reserve(items.size() + extra.size());
                std::merge(items.begin(), items.end(), extra.begin(), extra.end(), std::back_inserter(merged),
                           [collate](const char* a, const char* b) { return compare(a, b, collate, nullptr) < 0; });
                items.swap(merged);
                mode = l1->fMode;
            } else {
                items.insert(items.end(), extra.begin(), extra.end());
            }
            int64_t size = static_cast<int64_t>(used_bytes(l1)) + used_bytes(pList2);
            return build_list(items, size, mode);
        }

        remove_empty(l1);
        int mode = l1->fMode;
        l1->fMode = OP_UNSORTED;
        for (const char* s : extra)
            if (insert_at(ppList, (*ppList)->nItem, s) < 0)
                break;
        KLIBSzListSort(*ppList, mode);
        return *ppList;
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kErrNoMemory);
        return in_place ? *ppList : nullptr;
    }
}

PKLIBSZLIST PslKLIBSzListIntersect(PKLIBSZLIST pList, PKLIBSZLIST pList2, int flags)
{
    return filter(pList, pList2, flags, true);
}

PKLIBSZLIST PslKLIBSzListSubtract(PKLIBSZLIST pList, PKLIBSZLIST pList2, int flags)
{
    return filter(pList, pList2, flags, false);
}

void KLIBSzListDump(PKLIBSZLIST pList)
{
    if (!pList) {
        KLIBErrSet(kErrParam);
        return;
    }
    std::printf("%p start address \n", static_cast<void*>(pList));
    for (int i = 0; i < pList->nItem; ++i)
        std::printf("%p ,%p pszItem[%i]=%s\n", static_cast<void*>(&pList->pszItem[i]),
                    static_cast<void*>(pList->pszItem[i]), i, pList->pszItem[i]);
    std::printf("nSize =%i \t nItem =%i \t nFree =%i \t fMode =%i \t EndofFree=%p\n", pList->nSize, pList->nItem,
                pList->nFree, static_cast<int>(pList->fMode), static_cast<void*>(pList->pchEndOfFree));
}

}  // extern "C"
