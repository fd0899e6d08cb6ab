// String hash: key hash and slot order, growth, replacement, removal and
// clearing.  (Random sequences against the model run in test_list.)
#include "kedotest.h"

#include "kedoerr.h"
#include "kedohash.h"
#include "kedolist.h"

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

Strings keys_in_slot_order(PKLIBSZHASH h)
{
    Strings v;
    for (int i = 0; i < h->nHash; ++i)
        if (h->pPairs[i].szKey)
            v.emplace_back(h->pPairs[i].szKey);
    return v;
}

TEST(Hash, AllocHas31SlotsAndMinimumArea)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nHash, 31);
    EXPECT_EQ(h->nSize, 512);
    EXPECT_EQ(h->nFree, 512);
    EXPECT_EQ(h->pNextFree, reinterpret_cast<char*>(&h->pPairs[31]));
    KLIBSzHashFree(h);
}

TEST(Hash, KeyHashIsBigEndianWordSum)
{
    // "abc" is the word 0x61626300; slots among 31 as stored files rely on.
    struct Case {
        const char* key;
        int slot;
    } cases[] = {{"abc", 29}, {"abcd", 5}, {"abcde", 9}, {"", 0},
                 // High bytes count as unsigned: 0x61ff0000 % 31 = 16 (a
                 // sign-extended 0xff would give 0xffff0000, slot 2).
                 {"a\xff", 16}};
    for (const auto& c : cases) {
        PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
        EXPECT_EQ(KLIBSzHashSetValue(&h, c.key, "v"), c.slot) << c.key;
        KLIBSzHashFree(h);
    }
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    KLIBSzHashSetValue(&h, "abc", "1");
    KLIBSzHashSetValue(&h, "abcd", "2");
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    EXPECT_EQ(KLIBSzHashEnumKey(h, &l), 2);
    ASSERT_EQ(l->nItem, 2);
    EXPECT_STREQ(l->pszItem[0], "abcd");
    EXPECT_STREQ(l->pszItem[1], "abc");
    KLIBSzListFree(l);
    KLIBSzHashFree(h);
}

TEST(Hash, CollisionsProbeLinearlyAndSurviveRemoval)
{
    // Keys whose words add up to the same sum share a home slot: the same
    // two words in either order, or the same byte sums per column.
    const char* twin_a = "abcdefgh";
    const char* twin_b = "efghabcd";
    const char* twin_c = "bbcddfgh";
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    int s1 = KLIBSzHashSetValue(&h, twin_a, "A");
    int s2 = KLIBSzHashSetValue(&h, twin_b, "B");
    EXPECT_EQ(s2, (s1 + 1) % 31);
    EXPECT_STREQ(SzKLIBSzHashRemoveKey(h, twin_a), "A");
    // The removed home slot is passed over: the twin is still found.
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, twin_b), "B");
    EXPECT_EQ(SzKLIBSzHashGetValue(h, twin_a), nullptr);
    EXPECT_EQ(h->pPairs[s1].szKey, nullptr);
    EXPECT_NE(h->pPairs[s1].szVal, nullptr);
    // A removed home slot is not reused: the next twin goes past the live one.
    EXPECT_EQ(KLIBSzHashSetValue(&h, twin_c, "C"), (s1 + 2) % 31);
    // Setting the removed key again reuses no slot ahead of its live twin.
    EXPECT_EQ(KLIBSzHashSetValue(&h, twin_b, "B2"), s2);
    EXPECT_EQ(KLIBSzHashGetCount(h), 2);
    KLIBSzHashFree(h);
}

TEST(Hash, GrowsTo119SlotsAtThe29thKey)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    for (int i = 0; i < 28; ++i)
        ASSERT_GE(KLIBSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), std::to_string(i).c_str()), 0);
    EXPECT_EQ(h->nHash, 31);
    PKLIBSZHASH before = h;
    ASSERT_GE(KLIBSzHashSetValue(&h, "key28", "28"), 0);
    EXPECT_NE(h, before);
    EXPECT_EQ(h->nHash, 119);
    for (int i = 0; i <= 28; ++i)
        EXPECT_STREQ(SzKLIBSzHashGetValue(h, ("key" + std::to_string(i)).c_str()), std::to_string(i).c_str());
    // Enumeration follows the new slot order.
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    EXPECT_EQ(KLIBSzHashEnumKey(h, &l), 29);
    Strings listed;
    for (int i = 0; i < l->nItem; ++i)
        listed.emplace_back(l->pszItem[i]);
    EXPECT_EQ(listed, keys_in_slot_order(h));
    KLIBSzListFree(l);
    // The growth sequence 31, 119, 471, 1879.
    for (int i = 29; i < 1500; ++i)
        ASSERT_GE(KLIBSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(h->nHash, 1879);
    KLIBSzHashFree(h);
}

TEST(Hash, AreaGrowthRule)
{
    // No pairs yet: the area grows to nSize + need * nHash + need.
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    std::string big(600, 'v');
    ASSERT_GE(KLIBSzHashSetValue(&h, "k", big.c_str()), 0);
    int need = 1 + 600 + 2;
    EXPECT_EQ(h->nSize, 512 + need * 31 + need);
    EXPECT_EQ(h->nFree, h->nSize - need);
    KLIBSzHashFree(h);
    // With pairs: nSize + (nSize / nPair) * (nHash - nPair) + need.
    h = PshKLIBSzHashAlloc(0);
    ASSERT_GE(KLIBSzHashSetValue(&h, "a", std::string(200, 'x').c_str()), 0);
    ASSERT_GE(KLIBSzHashSetValue(&h, "b", std::string(200, 'y').c_str()), 0);
    ASSERT_GE(KLIBSzHashSetValue(&h, "c", std::string(200, 'z').c_str()), 0);
    EXPECT_EQ(h->nSize, 512 + (512 / 2) * (31 - 2) + 203);
    EXPECT_EQ(h->nFree, h->nSize - 3 * 203);
    KLIBSzHashFree(h);
}

TEST(Hash, ReplaceShorterInPlaceLongerCosts)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    KLIBSzHashSetValue(&h, "k", "hello");
    int free_before = h->nFree;
    char* where = SzKLIBSzHashGetValue(h, "k");
    KLIBSzHashSetValue(&h, "k", "hi");
    EXPECT_EQ(h->nFree, free_before);
    EXPECT_EQ(SzKLIBSzHashGetValue(h, "k"), where);
    // Overlapping source: a tail of the value itself.
    KLIBSzHashSetValue(&h, "k", where + 1);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "k"), "i");
    KLIBSzHashSetValue(&h, "k", "longer value");
    EXPECT_EQ(h->nFree, free_before - 13);
    EXPECT_EQ(KLIBSzHashGetCount(h), 1);
    KLIBSzHashFree(h);
}

TEST(Hash, ArgumentsFromInsideAGrowingBlock)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    std::string big(400, 'b');
    KLIBSzHashSetValue(&h, big.c_str(), "x");
    // The key and value passed in lie in the block that is about to move.
    char* key = h->pPairs[KLIBSzHashSetValue(&h, big.c_str(), "x")].szKey;
    PKLIBSZHASH before = h;
    ASSERT_GE(KLIBSzHashSetValue(&h, key + 1, key), 0);
    EXPECT_NE(h, before);
    EXPECT_EQ(std::string(SzKLIBSzHashGetValue(h, big.c_str() + 1)), big);
    KLIBSzHashFree(h);
}

TEST(Hash, ClearLeavesRemovedSlots)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    for (const char* k : {"a", "b", "c"})
        KLIBSzHashSetValue(&h, k, "v");
    KLIBSzHashClear(h);
    EXPECT_EQ(h->nFree, h->nSize);
    EXPECT_EQ(KLIBSzHashCount(h), 0);
    for (const char* k : {"a", "b", "c"})
        EXPECT_EQ(SzKLIBSzHashGetValue(h, k), nullptr);
    EXPECT_EQ(KLIBSzHashEnumKey(h, nullptr), 0);
    EXPECT_GE(KLIBSzHashSetValue(&h, "b", "again"), 0);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "b"), "again");
    KLIBSzHashFree(h);
}

TEST(Hash, NullArgumentsSetNoCode)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    PKLIBSZHASH none = nullptr;
    KLIBErrSet(0);
    EXPECT_EQ(KLIBSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(KLIBSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(KLIBSzHashSetValue(&h, nullptr, "v"), -1);
    EXPECT_EQ(KLIBSzHashSetValue(&h, "k", nullptr), -1);
    EXPECT_EQ(SzKLIBSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(SzKLIBSzHashRemoveKey(h, nullptr), nullptr);
    EXPECT_EQ(KLIBSzHashEnumKey(nullptr, nullptr), -1);
    EXPECT_EQ(KLIBSzHashCount(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(KLIBSzHashGetCount(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBSzHashClear(nullptr);
    KLIBSzHashFree(nullptr);
    KLIBSzHashFree(h);
}

}  // namespace
