// String list: layout, growth, sorted modes, set operations, and random
// operation sequences against the reference model of the fuzz target.
#include "kedotest.h"

#include "kedoerr.h"
#include "kedolist.h"

#define LISTHASH_NO_FUZZ_ENTRY
#include "../fuzz/fuzz_listhash.cpp"

#include <climits>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kHeader = static_cast<int>(offsetof(KLIBSZLIST, pszItem));
constexpr int kPtr = static_cast<int>(sizeof(char*));

std::vector<std::string> items(PKLIBSZLIST l)
{
    std::vector<std::string> v;
    for (int i = 0; i < l->nItem; ++i)
        v.push_back(l->pszItem[i] == l->pchEnd ? "<empty>" : l->pszItem[i]);
    return v;
}

PKLIBSZLIST make(std::initializer_list<const char*> texts, int mode = OP_UNSORTED)
{
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    for (const char* t : texts)
        EXPECT_GE(KLIBSzListPush(&l, t), 0);
    KLIBSzListSort(l, mode);
    return l;
}

using Strings = std::vector<std::string>;

TEST(List, AllocRaisesToMinimumAndChargesRealHeader)
{
    PKLIBSZLIST l = PslKLIBSzListAlloc(100);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->nSize, 512);
    // The last byte is the shared empty string, no string's terminator.
    EXPECT_EQ(l->nFree, 512 - kHeader - 1);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->pchEnd, reinterpret_cast<char*>(l) + 511);
    EXPECT_EQ(*l->pchEnd, '\0');
    KLIBSzListFree(l);
    KLIBErrSet(0);
    EXPECT_EQ(PslKLIBSzListAlloc(-1), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(List, InsertPastEndFillsGapWithEmptyItems)
{
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    int before = l->nFree;
    EXPECT_EQ(KLIBSzListInsert(&l, 5, "x"), 5);
    EXPECT_EQ(l->nItem, 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(l->pszItem[i], l->pchEnd) << i;
    EXPECT_EQ(before - l->nFree, 2 + 6 * kPtr);
    // Empty items are skipped by searches; a copied empty string is not one,
    // also when it is the first string packed into the block.
    EXPECT_EQ(KLIBSzListFind(l, ""), -1);
    PKLIBSZLIST e = PslKLIBSzListAlloc(0);
    KLIBSzListPush(&e, "");
    EXPECT_NE(e->pszItem[0], e->pchEnd);
    EXPECT_EQ(KLIBSzListFind(e, ""), 0);
    KLIBSzListFree(e);
    EXPECT_EQ(KLIBSzListPush(&l, ""), 6);
    EXPECT_EQ(KLIBSzListFind(l, ""), 6);
    KLIBSzListRemoveEmpty(l);
    EXPECT_EQ(items(l), (Strings{"x", ""}));
    KLIBSzListFree(l);
}

TEST(List, SortedInsertionAndFind)
{
    PKLIBSZLIST l = make({}, OP_SORTED);
    for (const char* t : {"b", "a", "c"})
        KLIBSzListPush(&l, t);
    EXPECT_EQ(items(l), (Strings{"a", "b", "c"}));
    EXPECT_EQ(KLIBSzListPush(&l, "a"), 0);
    KLIBSzListPush(&l, "b");
    KLIBSzListPush(&l, "b");
    EXPECT_EQ(items(l), (Strings{"a", "a", "b", "b", "b", "c"}));
    // The lowest equal index, whatever the bisection meets first.
    EXPECT_EQ(KLIBSzListFind(l, "b"), 2);
    EXPECT_EQ(KLIBSzListFind(l, "bb"), -1);
    EXPECT_EQ(KLIBSzListBSearch(l, l->nItem - 1, 0, "bb", 0), -6);
    EXPECT_EQ(KLIBSzListBSearch(l, -1, 0, "a", 0), -1);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBSzListFindNoCase(l, "a"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzListFree(l);
}

TEST(List, CollationSortedListIgnoresCase)
{
    PKLIBSZLIST l = make({"Bob", "alice", "carol"}, OP_UNICODE_SORTED);
    EXPECT_EQ(items(l), (Strings{"alice", "Bob", "carol"}));
    EXPECT_EQ(KLIBSzListFindNoCase(l, "BOB"), 1);
    EXPECT_EQ(KLIBSzListFindNoCase(l, "ALICE"), 0);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBSzListFind(l, "Bob"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // Unsorted lists are scanned in either order.
    KLIBSzListSort(l, 0);
    EXPECT_EQ(KLIBSzListFindNoCase(l, "CAROL"), 2);
    EXPECT_EQ(KLIBSzListFind(l, "carol"), 2);
    KLIBSzListFree(l);
}

TEST(List, GrowthKeepsItemsEmptiesAndCopiesArgumentFirst)
{
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    KLIBSzListInsert(&l, 2, "first");
    PKLIBSZLIST before = l;
    std::string big(300, 'q');
    KLIBSzListPush(&l, big.c_str());
    // The next pushes copy an item of the list while the list moves.
    int grew = 0;
    for (int i = 0; i < 20; ++i) {
        PKLIBSZLIST old = l;
        ASSERT_GE(KLIBSzListPush(&l, l->pszItem[3]), 0);
        grew += old != l;
    }
    EXPECT_NE(l, before);
    EXPECT_GE(grew, 1);
    ASSERT_EQ(l->nItem, 24);
    EXPECT_EQ(l->pszItem[0], l->pchEnd);
    EXPECT_EQ(l->pszItem[1], l->pchEnd);
    EXPECT_STREQ(l->pszItem[2], "first");
    for (int i = 3; i < 24; ++i)
        EXPECT_EQ(l->pszItem[i], big) << i;
    // Doubling only: 512 -> ... a power-of-two multiple.
    EXPECT_EQ(l->nSize % 512, 0);
    EXPECT_EQ(l->nSize & (l->nSize - 1), 0);
    KLIBSzListFree(l);
}

TEST(List, SetReusesBytesOrGrows)
{
    PKLIBSZLIST l = make({"abcdef", "x"});
    int free_before = l->nFree;
    char* where = l->pszItem[0];
    EXPECT_EQ(KLIBSzListSet(&l, 0, "abc"), 0);
    EXPECT_EQ(l->pszItem[0], where);
    EXPECT_EQ(l->nFree, free_before);
    // Overlapping source: a tail of the item itself.
    EXPECT_EQ(KLIBSzListSet(&l, 0, l->pszItem[0] + 1), 0);
    EXPECT_STREQ(l->pszItem[0], "bc");
    // Longer text in a full list: the list doubles.
    std::string big(static_cast<size_t>(l->nFree), 'z');
    EXPECT_EQ(KLIBSzListSet(&l, 1, big.c_str()), 1);
    EXPECT_EQ(l->nSize, 1024);
    EXPECT_EQ(items(l), (Strings{"bc", big}));
    // Setting an empty item gives it its own string.
    KLIBSzListInsert(&l, 3, "y");
    EXPECT_EQ(KLIBSzListSet(&l, 2, ""), 2);
    EXPECT_NE(l->pszItem[2], l->pchEnd);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBSzListSet(&l, 4, "z"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzListFree(l);
}

TEST(List, SetInSortedListResorts)
{
    PKLIBSZLIST l = make({"a", "c", "e"}, OP_SORTED);
    EXPECT_EQ(KLIBSzListSet(&l, 0, "f"), 2);
    EXPECT_EQ(items(l), (Strings{"c", "e", "f"}));
    KLIBSzListFree(l);
}

TEST(List, SortModesAndRelabel)
{
    // Byte order puts capitals first; collation ignores case.
    PKLIBSZLIST l = make({"b", "B", "a", "C"}, OP_SORTED);
    EXPECT_EQ(items(l), (Strings{"B", "C", "a", "b"}));
    KLIBSzListSort(l, OP_UNICODE_SORTED);
    EXPECT_EQ(KLIBSzListGetMode(l), OP_UNICODE_SORTED);
    EXPECT_EQ(items(l), (Strings{"a", "B", "b", "C"}));
    KLIBSzListSort(l, OP_SORTED);
    EXPECT_EQ(items(l), (Strings{"B", "C", "a", "b"}));
    // Flags 0 relabels without moving; 0x11 means byte order.
    KLIBSzListSort(l, 0);
    EXPECT_EQ(KLIBSzListGetMode(l), OP_UNSORTED);
    EXPECT_EQ(items(l), (Strings{"B", "C", "a", "b"}));
    KLIBSzListPush(&l, "A");
    KLIBSzListSort(l, 0x11);
    EXPECT_EQ(KLIBSzListGetMode(l), OP_SORTED);
    EXPECT_EQ(items(l), (Strings{"A", "B", "C", "a", "b"}));
    // Sorting drops the empty items.
    KLIBSzListSort(l, 0);
    KLIBSzListInsert(&l, 7, "0");
    KLIBSzListSort(l, OP_SORTED);
    EXPECT_EQ(items(l), (Strings{"0", "A", "B", "C", "a", "b"}));
    KLIBSzListFree(l);
}

TEST(List, RemoveShiftPopClear)
{
    PKLIBSZLIST l = make({"a", "b", "c", "d"});
    int free_before = l->nFree;
    EXPECT_STREQ(SzKLIBSzListRemove(l, 1), "b");
    EXPECT_EQ(l->nFree, free_before + kPtr);
    EXPECT_STREQ(SzKLIBSzListShift(l), "a");
    EXPECT_STREQ(SzKLIBSzListPop(l), "d");
    EXPECT_EQ(items(l), (Strings{"c"}));
    KLIBSzListClear(l);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->nFree, l->nSize - kHeader - 1);
    KLIBErrSet(0);
    EXPECT_EQ(SzKLIBSzListPop(l), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzListFree(l);
}

TEST(List, BadArgumentsAndAbsurdSizes)
{
    PKLIBSZLIST l = make({"a"});
    PKLIBSZLIST null_list = nullptr;
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"null address", KLIBSzListPush(nullptr, "x")},
        {"null list", KLIBSzListPush(&null_list, "x")},
        {"null string", KLIBSzListPush(&l, nullptr)},
        {"negative index", KLIBSzListInsert(&l, -1, "x")},
        {"absurd index", KLIBSzListInsert(&l, INT_MAX, "x")},
        {"absurd index 2", KLIBSzListInsert(&l, INT_MAX / kPtr, "x")},
        {"get out of range", SzKLIBSzListGet(l, 1) ? 0 : -1},
        {"mode of null", KLIBSzListGetMode(nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(items(l), (Strings{"a"}));
    EXPECT_EQ(l->nSize, 512);
    KLIBSzListFree(l);
    KLIBSzListFree(nullptr);
    KLIBSzListClear(nullptr);
}

struct SetCase {
    const char* name;
    std::vector<const char*> a;
    int mode_a;
    std::vector<const char*> b;
    int mode_b;
    int op;  // 0 union, 1 intersection, 2 difference
    Strings want;
    int want_mode_new;
};

PKLIBSZLIST apply(int op, PKLIBSZLIST* a, PKLIBSZLIST b, int flags)
{
    if (op == 0)
        return PslKLIBSzListUnion(a, b, flags);
    if (op == 1)
        return PslKLIBSzListIntersect(*a, b, flags);
    return PslKLIBSzListSubtract(*a, b, flags);
}

TEST(List, SetOperations)
{
    const SetCase cases[] = {
        {"union unsorted", {"x", "a", "x"}, 0, {"a", "b", "b"}, 0, 0, {"x", "a", "x", "b", "b"}, 0},
        {"union sorted merge", {"a", "c"}, 1, {"b", "c", "d"}, 1, 0, {"a", "b", "c", "d"}, 1},
        {"union collation", {"Alice", "bob"}, 16, {"ALICE", "Carl"}, 16, 0, {"Alice", "bob", "Carl"}, 16},
        {"union first sorted", {"c", "a"}, 1, {"b", "a"}, 0, 0, {"a", "c", "b"}, 0},
        {"union second collation", {"bob"}, 0, {"BOB", "amy"}, 16, 0, {"bob", "amy"}, 0},
        {"intersect", {"d", "a", "c"}, 0, {"c", "d", "e"}, 0, 1, {"d", "c"}, 0},
        {"intersect sorted", {"a", "c", "d"}, 1, {"c", "d", "e"}, 1, 1, {"c", "d"}, 1},
        {"intersect collation", {"Amy", "bob"}, 16, {"AMY"}, 0, 1, {"Amy"}, 0},
        {"subtract", {"d", "a", "c"}, 0, {"c", "x"}, 0, 2, {"d", "a"}, 0},
        {"subtract byte order is case-sensitive", {"Amy", "bob"}, 1, {"AMY"}, 0, 2, {"Amy", "bob"}, 0},
    };
    for (const auto& c : cases) {
        for (int flags : {KLIB_LIST_NEW_RESULT, 0}) {
            PKLIBSZLIST a = PslKLIBSzListAlloc(0), b = PslKLIBSzListAlloc(0);
            for (const char* t : c.a)
                KLIBSzListPush(&a, t);
            for (const char* t : c.b)
                KLIBSzListPush(&b, t);
            KLIBSzListSort(a, c.mode_a);
            KLIBSzListSort(b, c.mode_b);
            Strings a_before = items(a);
            PKLIBSZLIST r = apply(c.op, &a, b, flags);
            ASSERT_NE(r, nullptr) << c.name;
            Strings got = items(r);
            if (flags) {
                EXPECT_EQ(items(a), a_before) << c.name;
                EXPECT_EQ(r->fMode, c.want_mode_new) << c.name;
                KLIBSzListFree(r);
            } else {
                EXPECT_EQ(r, a) << c.name;
                EXPECT_EQ(r->fMode, c.mode_a) << c.name;
            }
            // In place, a sorted first list is sorted again after a union.
            Strings want = c.want;
            if (!flags && c.op == 0 && c.mode_a != 0)
                std::stable_sort(want.begin(), want.end(), [&](const std::string& x, const std::string& y) {
                    return listhash_model::cmp(x, y, c.mode_a == OP_UNICODE_SORTED) < 0;
                });
            EXPECT_EQ(got, want) << c.name << " flags " << flags;
            KLIBSzListFree(a);
            KLIBSzListFree(b);
        }
    }
}

TEST(List, SetOperationEdges)
{
    // Mixed sorted orders are refused.
    PKLIBSZLIST a = make({"a"}, OP_SORTED), b = make({"a"}, OP_UNICODE_SORTED);
    KLIBErrSet(0);
    EXPECT_EQ(PslKLIBSzListIntersect(a, b, 0), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzListFree(b);
    // Union of a list with itself in place adds nothing, also when it has gaps.
    KLIBSzListSort(a, 0);
    KLIBSzListInsert(&a, 3, "b");
    EXPECT_EQ(PslKLIBSzListUnion(&a, a, 0), a);
    EXPECT_EQ(items(a), (Strings{"a", "b"}));
    // A growing in-place union with the second list pointing into the first.
    std::string big(600, 'u');
    PKLIBSZLIST c = make({big.c_str(), "v"});
    PKLIBSZLIST old = a;
    EXPECT_NE(PslKLIBSzListUnion(&a, c, 0), nullptr);
    EXPECT_NE(a, old);
    EXPECT_EQ(items(a), (Strings{"a", "b", big, "v"}));
    KLIBSzListFree(c);
    KLIBSzListFree(a);
}

TEST(List, DumpFormat)
{
    PKLIBSZLIST l = make({"one"});
    testing::internal::CaptureStdout();
    KLIBSzListDump(l);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" start address \n"), std::string::npos);
    EXPECT_NE(out.find(" pszItem[0]=one\n"), std::string::npos);
    EXPECT_NE(out.find("nSize =512 \t nItem =1 \t nFree ="), std::string::npos);
    KLIBSzListFree(l);
}

// Random operation sequences on a list and a hash, checked after every step
// against plain-vector models (the fuzz target's checks).
TEST(ListHashModel, RandomSequences)
{
    std::mt19937 rng(20261212);
    for (int run = 0; run < 1500; ++run) {
        std::vector<uint8_t> data(static_cast<size_t>(rng() % 4000));
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        listhash_model::run(data.data(), data.size());
    }
}

}  // namespace
