// String list and string hash against simple reference models.
//
// The input is read as a sequence of operations on one list and one hash.
// Each operation is applied to the real block structure and to a model made
// of plain vectors that follows the same rules (slot order, growth, byte
// accounting); after every operation the two must agree exactly, and the
// block's own invariants must hold.  Arguments sometimes point into the
// block itself, which catches a grown block freed before its argument was
// copied.
//
// The test programs include this file to run the same checks over a fixed
// set of inputs in every build; LISTHASH_NO_FUZZ_ENTRY leaves out the
// libFuzzer entry point there.
#include "kedohash.h"
#include "kedolist.h"
#include "kedounicase.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace listhash_model {

[[noreturn]] inline void mismatch(const char* what, int line)
{
    std::fprintf(stderr, "list/hash model mismatch: %s (line %d)\n", what, line);
    std::abort();
}
#define LH_CHECK(cond)                           \
    do {                                         \
        if (!(cond))                             \
            listhash_model::mismatch(#cond, __LINE__); \
    } while (0)

// ------------------------------------------------------------------ input

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    unsigned byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned below(unsigned n) { return n ? byte() % n : 0; }

    // Strings for lists are valid UTF-8 built from a few tokens, so that the
    // collation never fails; the tokens make case-only and accent
    // differences frequent.
    std::string text()
    {
        static const char* const kTokens[] = {"",  "a",   "A",    "b",     "B",  "ab", "Ab", "\xc3\xa9",
                                              "\xc3\x89", "z", "key", "abc", "abcd", "abcde", "-", "0"};
        std::string s;
        unsigned n = below(4);
        for (unsigned i = 0; i < n; ++i)
            s += kTokens[below(16)];
        if (below(16) == 0)
            s += std::string(below(200) + 1, static_cast<char>('a' + below(3)));
        return s;
    }
    // Hash keys and values: arbitrary bytes (no NUL), short.
    std::string bytes()
    {
        if (below(2))
            return text();
        std::string s;
        unsigned n = below(9);
        for (unsigned i = 0; i < n; ++i) {
            unsigned c = byte();
            s += static_cast<char>(c ? c : 'x');
        }
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// ------------------------------------------------------------ list model

constexpr int64_t kListHeader = static_cast<int64_t>(offsetof(KLIBSZLIST, pszItem));
constexpr int64_t kPtr = static_cast<int64_t>(sizeof(char*));

inline int cmp(const std::string& a, const std::string& b, bool collate)
{
    if (collate)
        return KLIBUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
    int c = std::strcmp(a.c_str(), b.c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct Item {
    bool empty = true;
    std::string text;
    int id = 0;
};

struct ListModel {
    std::vector<Item> items;
    int mode = OP_UNSORTED;
    int64_t size = 512;
    int64_t free = 512 - kListHeader - 1;
    int next_id = 1;

    bool sorted() const { return mode == OP_SORTED || mode == OP_UNICODE_SORTED; }
    bool collate() const { return mode == OP_UNICODE_SORTED; }

    static ListModel make(int64_t request)
    {
        ListModel m;
        m.size = std::max<int64_t>(request, 512);
        m.free = m.size - kListHeader - 1;
        return m;
    }
    int64_t compact() const
    {
        int64_t used = kListHeader + static_cast<int64_t>(items.size()) * kPtr + 1;
        for (const auto& it : items)
            if (!it.empty)
                used += static_cast<int64_t>(it.text.size()) + 1;
        return used;
    }
    // False when the list could not take the cost (too large for an int).
    bool charge(int64_t cost)
    {
        if (free < cost) {
            int64_t c = compact();
            if (c + cost > INT_MAX)
                return false;
            int64_t s = size * 2;
            while (s - c < cost)
                s *= 2;
            if (s > INT_MAX)
                return false;
            size = s;
            free = s - c;
        }
        free -= cost;
        return true;
    }
    int bisect(const std::string& s) const
    {
        int low = 0, high = static_cast<int>(items.size()) - 1;
        if (high == -1)
            return -1;
        while (low <= high) {
            int mid = low + (high - low) / 2;
            int c = cmp(s, items[static_cast<size_t>(mid)].text, collate());
            if (c < 0)
                high = mid - 1;
            else if (c > 0)
                low = mid + 1;
            else
                return mid;
        }
        return -low - 1;
    }
    int insert(int idx, const std::string& s)
    {
        if (sorted()) {
            idx = bisect(s);
            if (idx < 0)
                idx = -idx - 1;
        }
        int n = static_cast<int>(items.size());
        int64_t slots = idx < n ? 1 : static_cast<int64_t>(idx) - n + 1;
        int64_t cost = static_cast<int64_t>(s.size()) + 1 + slots * kPtr;
        if (cost > INT_MAX || !charge(cost))
            return -1;
        Item it{false, s, next_id++};
        if (idx < n) {
            items.insert(items.begin() + idx, it);
        } else {
            items.resize(static_cast<size_t>(idx));
            items.push_back(it);
        }
        return idx;
    }
    void stable_sort_items(bool coll)
    {
        std::stable_sort(items.begin(), items.end(), [coll](const Item& a, const Item& b) {
            if (a.empty || b.empty)
                return a.empty && !b.empty;
            return cmp(a.text, b.text, coll) < 0;
        });
    }
    int set(int idx, const std::string& s)
    {
        Item& it = items[static_cast<size_t>(idx)];
        if (it.empty || s.size() > it.text.size()) {
            if (!charge(static_cast<int64_t>(s.size()) + 1))
                return -1;
            it.empty = false;
            it.id = next_id++;
        }
        it.text = s;
        int id = it.id;
        if (!sorted())
            return idx;
        stable_sort_items(collate());
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].id == id)
                return static_cast<int>(i);
        return -1;
    }
    void remove(int idx)
    {
        items.erase(items.begin() + idx);
        free += kPtr;
    }
    void remove_empty()
    {
        size_t before = items.size();
        items.erase(std::remove_if(items.begin(), items.end(), [](const Item& i) { return i.empty; }), items.end());
        free += static_cast<int64_t>(before - items.size()) * kPtr;
    }
    void sort(int flags)
    {
        int target = (flags & 1) ? OP_SORTED : ((flags & 16) ? OP_UNICODE_SORTED : OP_UNSORTED);
        if (target != OP_UNSORTED && target != mode) {
            remove_empty();
            stable_sort_items(target == OP_UNICODE_SORTED);
        }
        mode = target;
    }
    void clear()
    {
        items.clear();
        free = size - kListHeader - 1;
    }
    int find(const std::string& s, bool coll) const
    {
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].empty && cmp(items[i].text, s, coll) == 0)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> live() const
    {
        std::vector<std::string> v;
        for (const auto& it : items)
            if (!it.empty)
                v.push_back(it.text);
        return v;
    }
    int64_t used() const { return size - free; }
};

inline bool contains(const std::vector<std::string>& v, const std::string& s, bool coll)
{
    for (const auto& x : v)
        if (cmp(x, s, coll) == 0)
            return true;
    return false;
}

inline ListModel model_from(const std::vector<std::string>& texts, int64_t size, int mode)
{
    ListModel m = ListModel::make(std::min<int64_t>(size, INT_MAX));
    for (const auto& s : texts)
        m.insert(static_cast<int>(m.items.size()), s);
    m.mode = mode;
    return m;
}

inline void check_list(const KLIBSZLIST* l, const ListModel& m)
{
    LH_CHECK(l->nSize == m.size);
    LH_CHECK(l->nFree == m.free);
    LH_CHECK(static_cast<int>(l->fMode) == m.mode);
    LH_CHECK(l->nItem == static_cast<int>(m.items.size()));
    const char* base = reinterpret_cast<const char*>(l);
    LH_CHECK(l->pchEnd == base + l->nSize - 1);
    LH_CHECK(*l->pchEnd == '\0');
    LH_CHECK(l->pchEndOfFree - reinterpret_cast<const char*>(&l->pszItem[l->nItem]) == l->nFree);
    for (int i = 0; i < l->nItem; ++i) {
        const Item& it = m.items[static_cast<size_t>(i)];
        const char* p = l->pszItem[i];
        LH_CHECK((p == l->pchEnd) == it.empty);
        LH_CHECK(p >= l->pchEndOfFree && p <= l->pchEnd);
        if (!it.empty)
            LH_CHECK(it.text == p);
    }
}

// ------------------------------------------------------------ hash model


struct Slot {
    enum State { kFree, kLive, kRemoved } state = kFree;
    std::string key, val;
};

struct HashModel {
    std::vector<Slot> slots = std::vector<Slot>(31);
    int64_t size = 512;
    int64_t free = 512;
    int pairs = 0;

    static uint32_t sum(const std::string& k)
    {
        uint32_t total = 0;
        for (size_t i = 0; i < k.size(); i += 4) {
            uint32_t w = 0;
            for (size_t j = 0; j < 4; ++j)
                w = (w << 8) | (i + j < k.size() ? static_cast<unsigned char>(k[i + j]) : 0u);
            total += w;
        }
        return total;
    }
    int n() const { return static_cast<int>(slots.size()); }
    int home(const std::string& k) const { return static_cast<int>(sum(k) % static_cast<uint32_t>(n())); }
    int lookup(const std::string& k) const
    {
        int h = home(k);
        for (int step = 0; step < n(); ++step) {
            const Slot& s = slots[static_cast<size_t>((h + step) % n())];
            if (s.state == Slot::kFree)
                return -1;
            if (s.state == Slot::kLive && s.key == k)
                return (h + step) % n();
        }
        return -1;
    }
    int slot_for_set(const std::string& k, bool* present) const
    {
        *present = false;
        int h = home(k);
        const Slot& hs = slots[static_cast<size_t>(h)];
        if (hs.state == Slot::kFree)
            return h;
        if (hs.state == Slot::kLive && hs.key == k) {
            *present = true;
            return h;
        }
        int remembered = -1;
        for (int step = 1; step < n(); ++step) {
            int i = (h + step) % n();
            const Slot& s = slots[static_cast<size_t>(i)];
            if (s.state == Slot::kLive) {
                if (s.key == k) {
                    *present = true;
                    return i;
                }
                continue;
            }
            if (remembered < 0)
                remembered = i;
            if (s.state == Slot::kFree)
                break;
        }
        return remembered;
    }
    // The growth rule; false when the new table would be too large.
    bool reserve(int64_t need)
    {
        bool short_of = static_cast<float>(n() - pairs) / static_cast<float>(n()) < 0.1f;
        int64_t nslots = short_of ? 4 * static_cast<int64_t>(n()) - 5 : n();
        int64_t nsize = size;
        if (free > need) {
            if (!short_of)
                return true;
        } else if (pairs == 0) {
            nsize = size + need * n() + need;
        } else {
            auto a = static_cast<int64_t>(static_cast<float>(size) / static_cast<float>(pairs));
            nsize = size + a * (n() - pairs) + need;
        }
        if (nsize > INT_MAX || nslots > INT_MAX)
            return false;
        HashModel fresh;
        fresh.slots.assign(static_cast<size_t>(nslots), Slot{});
        fresh.size = fresh.free = nsize;
        for (const auto& s : slots)
            if (s.state == Slot::kLive)
                fresh.add(s.key, s.val);
        *this = fresh;
        return true;
    }
    int add(const std::string& k, const std::string& v)
    {
        bool present;
        int i = slot_for_set(k, &present);
        Slot& s = slots[static_cast<size_t>(i)];
        s.state = Slot::kLive;
        s.key = k;
        s.val = v;
        free -= static_cast<int64_t>(k.size() + v.size()) + 2;
        ++pairs;
        return i;
    }
    int set(const std::string& k, const std::string& v)
    {
        bool present;
        int i = slot_for_set(k, &present);
        if (present && slots[static_cast<size_t>(i)].val.size() >= v.size()) {
            slots[static_cast<size_t>(i)].val = v;
            return i;
        }
        int64_t need = present ? static_cast<int64_t>(v.size()) + 1 : static_cast<int64_t>(k.size() + v.size()) + 2;
        if (!reserve(need))
            return -1;
        if (!present)
            return add(k, v);
        i = slot_for_set(k, &present);
        slots[static_cast<size_t>(i)].val = v;
        free -= need;
        return i;
    }
    bool remove(const std::string& k, std::string* val)
    {
        int i = lookup(k);
        if (i < 0)
            return false;
        slots[static_cast<size_t>(i)].state = Slot::kRemoved;
        *val = slots[static_cast<size_t>(i)].val;
        --pairs;
        return true;
    }
    void clear()
    {
        for (auto& s : slots)
            if (s.state == Slot::kLive)
                s.state = Slot::kRemoved;
        pairs = 0;
        free = size;
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> v;
        for (const auto& s : slots)
            if (s.state == Slot::kLive)
                v.push_back(s.key);
        return v;
    }
};

inline void check_hash(const KLIBSZHASH* h, const HashModel& m)
{
    LH_CHECK(h->nHash == m.n());
    LH_CHECK(h->nSize == m.size);
    LH_CHECK(h->nFree == m.free);
    LH_CHECK(h->nPair == m.pairs);
    const char* area = reinterpret_cast<const char*>(&h->pPairs[h->nHash]);
    LH_CHECK(h->pNextFree - area == h->nSize - h->nFree);
    for (int i = 0; i < h->nHash; ++i) {
        const KLIBSZPAIR& p = h->pPairs[i];
        const Slot& s = m.slots[static_cast<size_t>(i)];
        switch (s.state) {
        case Slot::kFree:
            LH_CHECK(!p.szKey && !p.szVal);
            break;
        case Slot::kLive:
            LH_CHECK(p.szKey && p.szVal);
            LH_CHECK(p.szKey >= area && p.szKey < h->pNextFree);
            LH_CHECK(p.szVal >= area && p.szVal < h->pNextFree);
            LH_CHECK(s.key == p.szKey);
            LH_CHECK(s.val == p.szVal);
            break;
        case Slot::kRemoved:
            LH_CHECK(!p.szKey && p.szVal);
            break;
        }
    }
}

// ------------------------------------------------------------ driver

struct Lists {
    PKLIBSZLIST list = nullptr;
    ListModel model;
};

inline void list_op(Input& in, Lists& s, unsigned op)
{
    PKLIBSZLIST& l = s.list;
    ListModel& m = s.model;
    int n = static_cast<int>(m.items.size());
    switch (op) {
    case 0: {  // push
        std::string t = in.text();
        LH_CHECK(KLIBSzListPush(&l, t.c_str()) == m.insert(n, t));
        break;
    }
    case 1: {  // insert, now and then far past the end
        int idx = in.below(32) == 0 ? INT_MAX - static_cast<int>(in.below(4)) : static_cast<int>(in.below(static_cast<unsigned>(n) + 4));
        std::string t = in.text();
        int want = m.insert(idx, t);
        LH_CHECK(KLIBSzListInsert(&l, idx, t.c_str()) == want);
        break;
    }
    case 2: {  // unshift
        std::string t = in.text();
        LH_CHECK(KLIBSzListUnshift(&l, t.c_str()) == m.insert(0, t));
        break;
    }
    case 3: {  // set, sometimes to a piece of an item of the list itself
        if (n == 0)
            break;
        int idx = static_cast<int>(in.below(static_cast<unsigned>(n)));
        if (in.below(3) == 0) {
            int src = static_cast<int>(in.below(static_cast<unsigned>(n)));
            const char* p = l->pszItem[src];
            size_t off = in.below(static_cast<unsigned>(std::strlen(p)) + 1);
            // Keep the piece valid UTF-8: start on a character boundary.
            while ((static_cast<unsigned char>(p[off]) & 0xc0) == 0x80)
                ++off;
            std::string t(p + off);
            int want = m.set(idx, t);
            LH_CHECK(KLIBSzListSet(&l, idx, p + off) == want);
        } else {
            std::string t = in.text();
            int want = m.set(idx, t);
            LH_CHECK(KLIBSzListSet(&l, idx, t.c_str()) == want);
        }
        break;
    }
    case 4: {  // remove, shift, pop
        if (n == 0) {
            LH_CHECK(SzKLIBSzListPop(l) == nullptr);
            break;
        }
        unsigned how = in.below(3);
        int idx = how == 0 ? 0 : (how == 1 ? n - 1 : static_cast<int>(in.below(static_cast<unsigned>(n))));
        std::string want = m.items[static_cast<size_t>(idx)].text;
        char* got = how == 0 ? SzKLIBSzListShift(l) : (how == 1 ? SzKLIBSzListPop(l) : SzKLIBSzListRemove(l, idx));
        LH_CHECK(got && want == got);
        m.remove(idx);
        break;
    }
    case 5: {  // get, in and out of range
        int idx = static_cast<int>(in.below(static_cast<unsigned>(n) + 2)) - 1;
        char* got = SzKLIBSzListGet(l, idx);
        if (idx < 0 || idx >= n)
            LH_CHECK(got == nullptr);
        else
            LH_CHECK(got && m.items[static_cast<size_t>(idx)].text == got);
        break;
    }
    case 6: {  // find, both flavours
        std::string t = in.text();
        int want = m.mode == OP_UNICODE_SORTED ? -1 : m.find(t, false);
        LH_CHECK(KLIBSzListFind(l, t.c_str()) == want);
        want = m.mode == OP_SORTED ? -1 : m.find(t, true);
        LH_CHECK(KLIBSzListFindNoCase(l, t.c_str()) == want);
        break;
    }
    case 7: {  // sort
        static const int kFlags[] = {0, 1, 16, 17};
        int f = kFlags[in.below(4)];
        KLIBSzListSort(l, f);
        m.sort(f);
        break;
    }
    case 8:
        KLIBSzListRemoveEmpty(l);
        m.remove_empty();
        break;
    case 9:
        if (in.below(4) == 0) {
            KLIBSzListClear(l);
            m.clear();
        }
        break;
    case 10: {  // bisection over the whole list of a sorted list
        if (!m.sorted())
            break;
        std::string t = in.text();
        LH_CHECK(KLIBSzListBSearch(l, n - 1, 0, t.c_str(), m.collate()) == m.bisect(t));
        break;
    }
    case 11: {  // push an item of the list itself (its block may move)
        if (n == 0)
            break;
        int src = static_cast<int>(in.below(static_cast<unsigned>(n)));
        std::string t = l->pszItem[src];
        int want = m.insert(static_cast<int>(m.items.size()), t);
        LH_CHECK(KLIBSzListPush(&l, l->pszItem[src]) == want);
        break;
    }
    case 12: {  // set operations against a second list or the list itself
        unsigned kind = in.below(3);
        bool fresh = in.below(2);
        bool self = in.below(4) == 0;
        ListModel m2;
        PKLIBSZLIST l2 = nullptr;
        if (self) {
            m2 = m;
            l2 = l;
        } else {
            static const int kModes[] = {OP_UNSORTED, OP_SORTED, OP_UNICODE_SORTED};
            l2 = PslKLIBSzListAlloc(0);
            m2 = ListModel::make(0);
            int mode2 = kModes[in.below(3)];
            unsigned count = in.below(8);
            for (unsigned i = 0; i < count; ++i) {
                std::string t = in.text();
                KLIBSzListPush(&l2, t.c_str());
                m2.insert(static_cast<int>(m2.items.size()), t);
            }
            KLIBSzListSort(l2, mode2);
            m2.sort(mode2);
        }
        bool s1 = m.sorted(), s2 = m2.sorted();
        bool bad = s1 && s2 && m.mode != m2.mode;
        bool coll = (s1 ? m.mode : (s2 ? m2.mode : OP_SORTED)) == OP_UNICODE_SORTED;
        int flags = fresh ? KLIB_LIST_NEW_RESULT : 0;
        std::vector<std::string> a = m.live(), b = m2.live();
        PKLIBSZLIST got = nullptr;
        if (kind == 0)
            got = PslKLIBSzListUnion(&l, l2, flags);
        else if (kind == 1)
            got = PslKLIBSzListIntersect(l, l2, flags);
        else
            got = PslKLIBSzListSubtract(l, l2, flags);
        if (self)
            l2 = nullptr;
        if (bad) {
            LH_CHECK(got == nullptr);
        } else {
            ListModel want;
            if (kind == 0) {
                std::vector<std::string> extra;
                for (const auto& x : b)
                    if (!contains(a, x, coll))
                        extra.push_back(x);
                if (fresh) {
                    std::vector<std::string> all = a;
                    int mode = OP_UNSORTED;
                    if (s1 && s2) {
                        all.clear();
                        std::merge(a.begin(), a.end(), extra.begin(), extra.end(), std::back_inserter(all),
                                   [coll](const std::string& x, const std::string& y) { return cmp(x, y, coll) < 0; });
                        mode = m.mode;
                    } else {
                        all.insert(all.end(), extra.begin(), extra.end());
                    }
                    want = model_from(all, m.used() + m2.used(), mode);
                } else {
                    want = m;
                    want.remove_empty();
                    int mode = want.mode;
                    want.mode = OP_UNSORTED;
                    for (const auto& x : extra)
                        want.insert(static_cast<int>(want.items.size()), x);
                    want.sort(mode);
                }
            } else {
                std::vector<std::string> kept;
                for (const auto& x : a)
                    if (contains(b, x, coll) == (kind == 1))
                        kept.push_back(x);
                if (fresh) {
                    want = model_from(kept, m.used(), s1 && s2 ? m.mode : OP_UNSORTED);
                } else {
                    want = m;
                    want.remove_empty();
                    std::vector<Item> items;
                    for (const auto& it : want.items)
                        if (contains(b, it.text, coll) == (kind == 1))
                            items.push_back(it);
                    want.free += static_cast<int64_t>(want.items.size() - items.size()) * kPtr;
                    want.items = items;
                }
            }
            LH_CHECK(got != nullptr);
            if (fresh) {
                check_list(got, want);
                KLIBSzListFree(got);
            } else {
                LH_CHECK(got == l);
                m = want;
            }
        }
        KLIBSzListFree(l2);
        break;
    }
    default:
        break;
    }
    check_list(l, m);
}

struct Hashes {
    PKLIBSZHASH hash = nullptr;
    HashModel model;
};

inline void hash_op(Input& in, Hashes& s, PKLIBSZLIST* scratch, unsigned op)
{
    PKLIBSZHASH& h = s.hash;
    HashModel& m = s.model;
    switch (op) {
    case 0:
    case 1: {  // set
        std::string k = in.bytes(), v = in.bytes();
        int want = m.set(k, v);
        LH_CHECK(KLIBSzHashSetValue(&h, k.c_str(), v.c_str()) == want);
        break;
    }
    case 2: {  // set from a value or key inside the block (it may move)
        std::vector<std::string> keys = m.keys();
        if (keys.empty())
            break;
        const std::string& src = keys[in.below(static_cast<unsigned>(keys.size()))];
        char* val = SzKLIBSzHashGetValue(h, src.c_str());
        LH_CHECK(val != nullptr);
        unsigned off = in.below(static_cast<unsigned>(std::strlen(val)) + 1);
        std::string k = in.below(2) ? in.bytes() : src;
        std::string v(val + off);
        int want = m.set(k, v);
        LH_CHECK(KLIBSzHashSetValue(&h, k.c_str(), val + off) == want);
        break;
    }
    case 3: {  // get
        std::vector<std::string> keys = m.keys();
        std::string k = (!keys.empty() && in.below(2)) ? keys[in.below(static_cast<unsigned>(keys.size()))] : in.bytes();
        int i = m.lookup(k);
        char* got = SzKLIBSzHashGetValue(h, k.c_str());
        if (i < 0)
            LH_CHECK(got == nullptr);
        else
            LH_CHECK(got && m.slots[static_cast<size_t>(i)].val == got);
        break;
    }
    case 4: {  // remove
        std::vector<std::string> keys = m.keys();
        std::string k = (!keys.empty() && in.below(2)) ? keys[in.below(static_cast<unsigned>(keys.size()))] : in.bytes();
        std::string want;
        bool had = m.remove(k, &want);
        char* got = SzKLIBSzHashRemoveKey(h, k.c_str());
        LH_CHECK(had == (got != nullptr));
        if (had)
            LH_CHECK(want == got);
        break;
    }
    case 5:
        if (in.below(4) == 0) {
            KLIBSzHashClear(h);
            m.clear();
        }
        break;
    case 6: {  // enumerate into a list
        KLIBSzListClear(*scratch);
        std::vector<std::string> keys = m.keys();
        LH_CHECK(KLIBSzHashEnumKey(h, scratch) == static_cast<int>(keys.size()));
        LH_CHECK(KLIBSzHashEnumKey(h, nullptr) == static_cast<int>(keys.size()));
        LH_CHECK((*scratch)->nItem == static_cast<int>(keys.size()));
        for (size_t i = 0; i < keys.size(); ++i)
            LH_CHECK(keys[i] == (*scratch)->pszItem[i]);
        LH_CHECK(KLIBSzHashGetCount(h) == m.pairs && KLIBSzHashCount(h) == m.pairs);
        break;
    }
    default:
        break;
    }
    check_hash(h, m);
}

inline void run(const uint8_t* data, size_t size)
{
    Input in(data, size);
    Lists lists;
    Hashes hashes;
    int request = static_cast<int>(in.below(4)) * 300;
    lists.list = PslKLIBSzListAlloc(request);
    lists.model = ListModel::make(request);
    hashes.hash = PshKLIBSzHashAlloc(request);
    hashes.model.size = hashes.model.free = std::max(request, 512);
    PKLIBSZLIST scratch = PslKLIBSzListAlloc(0);
    LH_CHECK(lists.list && hashes.hash && scratch);
    check_list(lists.list, lists.model);
    check_hash(hashes.hash, hashes.model);
    for (int steps = 0; !in.done() && steps < 400; ++steps) {
        unsigned op = in.byte();
        if (op & 0x80)
            hash_op(in, hashes, &scratch, op % 7);
        else
            list_op(in, lists, op % 13);
    }
    KLIBSzListFree(lists.list);
    KLIBSzHashFree(hashes.hash);
    KLIBSzListFree(scratch);
}

}  // namespace listhash_model

#ifndef LISTHASH_NO_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    listhash_model::run(data, size);
    return 0;
}
#endif
