// String utilities and string helpers: exact outputs, codes and buffer edges.
#include "kedocodepage.h"
#include "kedoerr.h"
#include "kedostr.h"
#include "kedotest.h"
#include "kedounicode.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A buffer with guard bytes behind `size`, to see that nothing is written
// past the size a function was given.
struct Guarded {
    explicit Guarded(size_t size, const char* init = "") : bytes(size + 8, '#'), size(size)
    {
        if (size > 0)
            std::memcpy(bytes.data(), init, std::strlen(init) + 1);
    }
    char* data() { return bytes.data(); }
    int isize() const { return static_cast<int>(size); }
    bool guard_intact() const { return std::string(bytes.begin() + size, bytes.end()) == std::string(8, '#'); }
    std::vector<char> bytes;
    size_t size;
};

}  // namespace

// ----------------------------------------------------------------- helpers

TEST(StrReplace, FirstOccurrenceIntoBufferAndInPlace)
{
    struct Case {
        const char* s;
        const char* find;
        const char* repl;
        int rc;
        const char* result;
    } cases[] = {
        {"a-b-c", "-", "+", 1, "a+b-c"},
        {"a-b-c", "-", "", 1, "ab-c"},
        {"a-b-c", "b", "long text", 1, "a-long text-c"},
        {"a-b-c", "x", "+", 0, "a-b-c"},
        {"abc", "", "<>", 1, "<>abc"},
        {"abc", "abc", "", 1, ""},
        {"", "", "z", 1, "z"},
    };
    for (const auto& c : cases) {
        // Into a separate buffer: the source is left alone.
        std::string src = c.s;
        Guarded out(64, "untouched");
        EXPECT_EQ(KLIBStrReplace(src.data(), c.find, c.repl, out.data(), out.isize()), c.rc) << c.s;
        EXPECT_STREQ(out.data(), c.rc == 1 ? c.result : "untouched") << c.s;
        EXPECT_EQ(src, c.s);
        // In place, with NULL and with out == s.
        for (bool same : {false, true}) {
            Guarded buf(64, c.s);
            EXPECT_EQ(KLIBStrReplace(buf.data(), c.find, c.repl, same ? buf.data() : nullptr, buf.isize()), c.rc);
            EXPECT_STREQ(buf.data(), c.result) << c.s << " same=" << same;
            EXPECT_TRUE(buf.guard_intact());
        }
    }
}

TEST(StrReplace, RoomIsCheckedBeforeSearching)
{
    // "a-b-c" with "-" -> "+++" needs 8 bytes.
    Guarded exact(8, "a-b-c");
    EXPECT_EQ(KLIBStrReplace(exact.data(), "-", "+++", nullptr, exact.isize()), 1);
    EXPECT_STREQ(exact.data(), "a+++b-c");
    EXPECT_TRUE(exact.guard_intact());

    Guarded small(7, "a-b-c");
    KLIBErrSet(0);
    EXPECT_EQ(KLIBStrReplace(small.data(), "-", "+++", nullptr, small.isize()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_STREQ(small.data(), "a-b-c");
    // The text does not occur, but the would-be result does not fit: -1.
    KLIBErrSet(0);
    EXPECT_EQ(KLIBStrReplace(small.data(), "x", "+++", nullptr, small.isize()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);

    char s[] = "abc";
    for (auto rc : {KLIBStrReplace(nullptr, "a", "b", nullptr, 4), KLIBStrReplace(s, nullptr, "b", nullptr, 4),
                    KLIBStrReplace(s, "a", nullptr, nullptr, 4), KLIBStrReplace(s, "a", "b", nullptr, -1)}) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
}

TEST(StrRemove, RemovesFirstOccurrence)
{
    char s[16] = "a--b--c";
    EXPECT_EQ(KLIBStrRemove(s, "--", nullptr, sizeof s), 1);
    EXPECT_STREQ(s, "ab--c");
    EXPECT_EQ(KLIBStrRemove(s, "x", nullptr, sizeof s), 0);
}

TEST(StrInsert, AtPositionBeforeAndAfter)
{
    Guarded in(16, "hello");
    EXPECT_EQ(KLIBStrInsert(in.data(), in.data() + 2, "XY", nullptr, in.isize()), 1);
    EXPECT_STREQ(in.data(), "heXYllo");
    char out[16];
    char src[] = "hello";
    EXPECT_EQ(KLIBStrInsert(src, src + 5, "!", out, sizeof out), 1);
    EXPECT_STREQ(out, "hello!");
    EXPECT_STREQ(src, "hello");

    char a[32] = "key=value";
    EXPECT_EQ(KLIBStrInsertBefore(a, "=", " ", nullptr, sizeof a), 1);
    EXPECT_STREQ(a, "key =value");
    EXPECT_EQ(KLIBStrInsertAfter(a, "=", " ", nullptr, sizeof a), 1);
    EXPECT_STREQ(a, "key = value");
    EXPECT_EQ(KLIBStrInsertAfter(a, "#", " ", nullptr, sizeof a), 0);
    EXPECT_STREQ(a, "key = value");
    // A NULL text to insert is refused once the text to find is found.
    EXPECT_EQ(KLIBStrInsertBefore(a, "=", nullptr, nullptr, sizeof a), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(StrInsert, RefusesPositionOutsideTheStringAndShortBuffers)
{
    char buf[32] = "abc";
    char other[8] = "zzz";
    EXPECT_EQ(KLIBStrInsert(buf, buf + 4, "x", nullptr, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBStrInsert(buf + 1, buf, "x", nullptr, sizeof buf - 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBStrInsert(buf, other, "x", nullptr, sizeof buf), -1);
    EXPECT_STREQ(buf, "abc");

    Guarded small(5, "abc");
    EXPECT_EQ(KLIBStrInsert(small.data(), small.data(), "xy", nullptr, small.isize()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_STREQ(small.data(), "abc");
    EXPECT_EQ(KLIBStrInsert(small.data(), small.data(), "x", nullptr, small.isize()), 1);
    EXPECT_STREQ(small.data(), "xabc");
    EXPECT_TRUE(small.guard_intact());
}

TEST(StrToLower, InPlaceIntoBufferAndSizes)
{
    char s[] = "MiXeD \xC3\x89";
    EXPECT_EQ(KLIBStrToLower(s, 0, nullptr, sizeof s), s);
    EXPECT_STREQ(s, "mixed \xC3\x89");  // bytes above 0x7f unchanged
    char out[4];
    char src[] = "ABC";
    EXPECT_EQ(KLIBStrToLower(src, 0, out, sizeof out), out);
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(src, "ABC");
    EXPECT_EQ(KLIBStrToLower(src, 0, out, 3), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBStrToLower(nullptr, 0, out, 3), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(StrHex, EncodeAndDecodeTable)
{
    char out[32];
    EXPECT_EQ(KLIBStrHexEncode("AZ", out, sizeof out), 4);
    EXPECT_STREQ(out, "415A");
    EXPECT_EQ(KLIBStrHexEncode("\xff\x01", out, sizeof out), 4);
    EXPECT_STREQ(out, "FF01");
    EXPECT_EQ(KLIBStrHexEncode("AZ", out, 4), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBStrHexEncode(out, out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    struct Case {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"415A", 2, "AZ"}, {"41a", 1, "A"},   {"414", 1, "A"}, {"x41", 1, "A"},
        {"41x42", 2, "AB"}, {"0x41", 0, ""}, {"", 0, ""},     {"G1", 0, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_EQ(KLIBStrHexDecode(c.in, buf, sizeof buf), c.rc) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char buf[4];
    EXPECT_EQ(KLIBStrHexDecode("4100", buf, sizeof buf), 2);  // a zero byte is a byte
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(KLIBStrHexDecode("41424344", buf, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBStrHexDecode("", buf, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST(StrColon, EncodeDecodeAndEdges)
{
    char out[32];
    EXPECT_EQ(KLIBStrEncodeColon("a:b;c", out, sizeof out), 7);
    EXPECT_STREQ(out, "a;,b;;c");
    char back[32];
    EXPECT_EQ(KLIBStrDecodeColon(out, back, sizeof back), 5);
    EXPECT_STREQ(back, "a:b;c");
    EXPECT_EQ(KLIBStrDecodeColon(";,x;;y", back, sizeof back), 4);
    EXPECT_STREQ(back, ":x;y");
    EXPECT_EQ(KLIBStrDecodeColon("a;b", back, sizeof back), 1);
    EXPECT_STREQ(back, "a");
    EXPECT_EQ(KLIBStrDecodeColon("ab;", back, sizeof back), 2);
    EXPECT_STREQ(back, "ab");
    EXPECT_EQ(KLIBStrDecodeColon("abc", back, 3), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBStrDecodeColon(back, back, sizeof back), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    // Exactly enough room, then one byte short: the output stays terminated
    // within the buffer and holds what fitted.
    Guarded exact(8);
    EXPECT_EQ(KLIBStrEncodeColon("a:b;c", exact.data(), exact.isize()), 7);
    EXPECT_TRUE(exact.guard_intact());
    Guarded shorter(7);
    EXPECT_EQ(KLIBStrEncodeColon("a:b;c", shorter.data(), shorter.isize()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_STREQ(shorter.data(), "a;,b;;");
    Guarded mid(6);
    EXPECT_EQ(KLIBStrEncodeColon("a:b;c", mid.data(), mid.isize()), -1);
    EXPECT_STREQ(mid.data(), "a;,b");  // a pair is never split
    EXPECT_TRUE(mid.guard_intact());
    EXPECT_TRUE(shorter.guard_intact());
    Guarded none(0);
    EXPECT_EQ(KLIBStrEncodeColon("a", none.data(), 0), -1);
    EXPECT_TRUE(none.guard_intact());
}

// --------------------------------------------------------------- utilities

TEST(StrNextToken, SkipsEmptyTokens)
{
    char s[] = ",a,,b,";
    char* cur = s;
    EXPECT_STREQ(SzKLIBStrNextToken(&cur, ","), "a");
    EXPECT_STREQ(SzKLIBStrNextToken(&cur, ","), "b");
    EXPECT_EQ(SzKLIBStrNextToken(&cur, ","), nullptr);
    EXPECT_EQ(SzKLIBStrNextToken(&cur, ","), nullptr);
    EXPECT_EQ(SzKLIBStrNextToken(nullptr, ","), nullptr);
    EXPECT_EQ(SzKLIBStrNextToken(&cur, nullptr), nullptr);
}

TEST(StrBackslashEscape, FitsOrStopsTerminated)
{
    Guarded five(5);
    EXPECT_EQ(KLIBStrBackslashEscape("ab", five.data(), five.isize()), 0);
    EXPECT_STREQ(five.data(), "\\a\\b");
    Guarded four(4);
    EXPECT_EQ(KLIBStrBackslashEscape("ab", four.data(), four.isize()), -1);
    EXPECT_STREQ(four.data(), "\\a");
    EXPECT_TRUE(four.guard_intact());
    EXPECT_EQ(KLIBStrBackslashEscape(nullptr, four.data(), 4), -1);
}

TEST(StrHtmlLatin1, DecodesKnownEntitiesOnly)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"A&amp;B", "A&amp;B"},
        {"&eacute;t&eacute;", "\xE9t\xE9"},
        {"&nbsp;&yuml;", "\xA0\xFF"},
        {"&frac14;&frac34;", "\xBC\xBE"},
        {"&Eacute;&EACUTE;", "\xC9&EACUTE;"},
        {"&&eacute;", "&\xE9"},
        {"&eacute", "&eacute"},
        {"&;", "&;"},
        {"&toolongx;", "&toolongx;"},
        {"x&", "x&"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(KLIBStrHtmlLatin1Decode(s.data()), 0);
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    EXPECT_EQ(KLIBStrHtmlLatin1Decode(nullptr), -1);
}

TEST(StrSjisVendor, RemapsKnownPairsBothWays)
{
    struct Case {
        const char* cp932;
        const char* vendor;
    } cases[] = {
        {"a\x87\x40z", "a\x85\x40z"},
        {"\xF0\x40\xF1\x74", "\x85\x5E\xED\x96"},
        {"\xFA\x40\xFA\x49", "\x85\xB3\x85\xBC"},
        {"\x82\xA0", "\x82\xA0"},  // ordinary kana: untouched
    };
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(KLIBStrCP932ToSJISVendor(const_cast<char*>(c.cp932), buf), c.vendor);
        std::string back = c.vendor;
        EXPECT_EQ(KLIBStrSJISVendorToCP932(back.data(), nullptr), back.data());
        EXPECT_EQ(back, c.cp932);
    }
    // A lead byte before the terminator is a single byte; a trail byte in the
    // lead range is not re-read as a lead.
    std::string tail = "x\x87";
    EXPECT_STREQ(KLIBStrCP932ToSJISVendor(tail.data(), nullptr), "x\x87");
    std::string pair = "\x81\x87\x40";
    EXPECT_STREQ(KLIBStrCP932ToSJISVendor(pair.data(), nullptr), "\x81\x87\x40");
}

namespace {

std::string sjis(unsigned code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

std::string page_text(KLIB_CODEPAGE cp, const std::string& bytes)
{
    char out[64];
    const int n = KLIBUnicodeStrCPToUTF8(cp, bytes.c_str(), out, sizeof out);
    return n < 0 ? "<failed>" : std::string(out, static_cast<size_t>(n));
}

// The lead bytes the vendor-to-CP932 remapping looks at.
bool vendor_lead(unsigned code)
{
    const unsigned lead = code >> 8;
    return (lead >= 0x85 && lead <= 0x88) || (lead >= 0xEB && lead <= 0xED) || lead == 0xF0;
}

}  // namespace

TEST(StrSjisVendor, TableHoldsItsThreeRangesInOrder)
{
    int nec = 0, user = 0, ibm = 0;
    std::set<unsigned> vendor;
    for (size_t i = 0; i < kedo::KLIBCP932VendorTableSize; ++i) {
        const auto& p = kedo::KLIBCP932VendorTable[i];
        if (i > 0) {
            EXPECT_LT(kedo::KLIBCP932VendorTable[i - 1].cp932, p.cp932);
        }
        EXPECT_TRUE(vendor.insert(p.vendor).second) << std::hex << p.vendor;
        nec += p.cp932 >= 0x8740 && p.cp932 <= 0x8799;
        user += p.cp932 >= 0xF040 && p.cp932 <= 0xF174;
        ibm += p.cp932 >= 0xFA40 && p.cp932 <= 0xFA49;
    }
    EXPECT_EQ(nec, 79);
    EXPECT_EQ(user, 2);
    EXPECT_EQ(ibm, 10);
    EXPECT_EQ(static_cast<size_t>(nec + user + ibm), kedo::KLIBCP932VendorTableSize);
}

TEST(StrSjisVendor, EveryPairRemapsBothWaysToTheSameCharacter)
{
    ASSERT_TRUE(kedotest::install_icu_package());
    std::string all_cp932, all_vendor, all_back;
    for (size_t i = 0; i < kedo::KLIBCP932VendorTableSize; ++i) {
        const auto& p = kedo::KLIBCP932VendorTable[i];
        SCOPED_TRACE(testing::Message() << std::hex << p.cp932 << " " << p.vendor);
        std::string text = "a" + sjis(p.cp932) + "z";
        EXPECT_EQ(KLIBStrCP932ToSJISVendor(text.data(), nullptr), text.data());
        EXPECT_EQ(text, "a" + sjis(p.vendor) + "z");
        EXPECT_EQ(KLIBStrSJISVendorToCP932(text.data(), nullptr), text.data());
        // Six NEC codes pair with JIS codes that CP932 itself reads as the
        // same characters: the way back leaves those alone.
        const unsigned back = vendor_lead(p.vendor) ? p.cp932 : p.vendor;
        EXPECT_EQ(text, "a" + sjis(back) + "z");
        all_cp932 += sjis(p.cp932);
        all_vendor += sjis(p.vendor);
        all_back += sjis(back);

        const std::string windows = page_text(KLIB_CP_WIN_932, sjis(p.cp932));
        const std::string mac = page_text(KLIB_CP_MAC_932, sjis(p.vendor));
        if (p.cp932 >= 0xF040 && p.cp932 <= 0xF9FC) {
            // A user-defined code stands for a character only the Macintosh
            // has, which CP932 cannot write.
            EXPECT_TRUE(windows.size() == 3 && windows[0] == '\xEE') << windows;  // private use, U+E000-U+EFFF
            char out[16];
            EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_932, mac.c_str(), out, sizeof out), -1) << mac;
            EXPECT_EQ(KLIBErrGet(), 0x8000) << mac;
        } else {
            EXPECT_EQ(windows, mac);
            EXPECT_EQ(page_text(KLIB_CP_WIN_932, sjis(back)), windows);
        }
    }
    // A whole string of every code in one pass each way.
    std::string text = all_cp932;
    std::vector<char> out(text.size() + 1);
    EXPECT_STREQ(KLIBStrCP932ToSJISVendor(text.data(), out.data()), all_vendor.c_str());
    EXPECT_STREQ(KLIBStrSJISVendorToCP932(out.data(), nullptr), all_back.c_str());
    // Codes of the ranges without a pair stay as they are: N-ARY SUMMATION
    // (no Macintosh code), a user-defined code inside the range.
    std::string rest = "\x87\x94\xF0\x41";
    EXPECT_STREQ(KLIBStrCP932ToSJISVendor(rest.data(), nullptr), "\x87\x94\xF0\x41");
}

// ------------------------------------------------------------ into lists

namespace {

std::vector<std::string> items(PKLIBSZLIST list)
{
    std::vector<std::string> v;
    for (int i = 0; i < list->nItem; ++i)
        v.push_back(SzKLIBSzListGet(list, i));
    return v;
}

using Items = std::vector<std::string>;

}  // namespace

TEST(StrLists, SepKeepsEmptyTokensSplitSkipsThem)
{
    PKLIBSZLIST list = PslKLIBSzListAlloc(64);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KLIBStrSep("a,,b", ",", &list), 3);
    EXPECT_EQ(items(list), (Items{"a", "", "b"}));
    EXPECT_EQ(KLIBStrSep("", ",", &list), 1);
    EXPECT_EQ(items(list), (Items{"a", "", "b", ""}));
    KLIBSzListClear(list);
    EXPECT_EQ(KLIBStrSplit("a,,b", ",", &list), 2);
    EXPECT_EQ(KLIBStrSplit("", ",", &list), 0);
    EXPECT_EQ(KLIBStrSplit(" x ;y", "; ", &list), 2);
    EXPECT_EQ(items(list), (Items{"a", "b", "x", "y"}));
    // Many fields grow the list beyond its first block.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "field" + std::to_string(i) + ":";
    EXPECT_EQ(KLIBStrSplit(many.c_str(), ":", &list), 200);
    EXPECT_EQ(list->nItem, 204);
    EXPECT_STREQ(SzKLIBSzListGet(list, 203), "field199");

    EXPECT_EQ(KLIBStrSplit(nullptr, ",", &list), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBStrSep("a", nullptr, &list), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBStrSplit("a", ",", nullptr), -1);
    KLIBSzListFree(list);
}

TEST(StrLists, SplitKeyValue)
{
    struct Case {
        const char* line;
        int rc;
        Items pushed;
    } cases[] = {
        {"key=value", 0, {"key", "value"}},
        {"  key = \"a b\" \n", 0, {"key", "a b"}},
        {"k=v=w", 0, {"k", "v=w"}},
        {"k=", 0, {"k", ""}},
        {"novalue", -1, {}},
        {" =v", -1, {}},
        {"", -1, {}},
    };
    for (const auto& c : cases) {
        PKLIBSZLIST list = PslKLIBSzListAlloc(64);
        KLIBErrSet(0);
        EXPECT_EQ(KLIBStrSplitKeyValue(c.line, &list), c.rc) << c.line;
        EXPECT_EQ(items(list), c.pushed) << c.line;
        if (c.rc < 0) {
            EXPECT_EQ(KLIBErrGet(), 0xd00);
        }
        KLIBSzListFree(list);
    }
}
