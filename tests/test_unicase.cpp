// Upper-casing and case-insensitive comparison of UTF-8 text.
#include "kedoerr.h"
#include "kedoicu.h"
#include "kedotest.h"
#include "kedounicase.h"

#include <unicode/putil.h>

#include <cstdlib>
#include <cstring>
#include <string>

TEST(Upper, ResultsAndOutputConvention)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc", "ABC"}, {"Straße", "STRASSE"}, {"ärger", "ÄRGER"}, {"ﬁx", "FIX"}, {"日本", "日本"}, {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64] = "x";
        int n = static_cast<int>(std::strlen(c.out));
        EXPECT_EQ(KLIBUnicodeUTF8StrUpper(c.in, nullptr, 0), n) << c.in;
        EXPECT_EQ(KLIBUnicodeUTF8StrUpper(c.in, buf, sizeof buf), n) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    // A result that does not fit leaves out empty and reports its length.
    char small[4] = "zzz";
    EXPECT_EQ(KLIBUnicodeUTF8StrUpper("abcd", small, 4), 4);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(KLIBUnicodeUTF8StrUpper("abc", small, 4), 3);
    EXPECT_STREQ(small, "ABC");
    // Upper-cased in place, in a buffer the result grows in.
    char same[32] = "Straße ärger";
    EXPECT_EQ(KLIBUnicodeUTF8StrUpper(same, same, sizeof same), 14);
    EXPECT_STREQ(same, "STRASSE ÄRGER");
}

TEST(Upper, Failures)
{
    char buf[8];
    const struct {
        const char* in;
        char* out;
        int size;
        int code;
    } cases[] = {
        {nullptr, buf, 8, 0xd00}, {"a", buf, -1, 0xd00}, {"a", nullptr, 8, 0xd00}, {"a\xff", buf, 8, 0x8000},
        {"\xc3", buf, 8, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBUnicodeUTF8StrUpper(c.in, c.out, c.size), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
    }
}

std::string repeat(const std::string& piece, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s;
}

// Text longer than a name: more bytes than the stack holds, an upper case
// that grows past it, and a result that just fits or just does not.
TEST(Upper, LongTextAndOutputSizesAtTheEdge)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {repeat("a", 300), repeat("A", 300)},
        {repeat("\u00df", 200), repeat("SS", 200)},
        {repeat("\u65e5\u00e9", 150), repeat("\u65e5\u00c9", 150)},
        {repeat("x", 255), repeat("X", 255)},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.out.size());
        EXPECT_EQ(KLIBUnicodeUTF8StrUpper(c.in.c_str(), nullptr, 0), n);
        for (int size : {n, n + 1, 3 * n + 4}) {
            std::string buf(static_cast<size_t>(size), 'z');
            EXPECT_EQ(KLIBUnicodeUTF8StrUpper(c.in.c_str(), buf.data(), size), n) << size;
            EXPECT_STREQ(buf.c_str(), size > n ? c.out.c_str() : "") << size;
        }
    }
    char buf[8];
    EXPECT_EQ(KLIBUnicodeUTF8StrUpper((repeat("a", 300) + "\xff").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
}

TEST(CaseCmp, OrderIgnoringCase)
{
    const struct {
        const char* a;
        const char* b;
        int r;
    } cases[] = {
        {"abc", "ABC", 0}, {"a", "b", -1}, {"B", "a", 1}, {"straße", "STRASSE", 0},
        {"élan", "ELAN", 1}, {"", "", 0}, {"Ärger", "ärger", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp(c.a, c.b), c.r) << c.a << " " << c.b;
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // Text longer than a name.
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp(repeat("\u00df", 200).c_str(), repeat("ss", 200).c_str()), 0);
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp((repeat("a", 300) + "b").c_str(), (repeat("A", 300) + "C").c_str()), -1);
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp("a", (repeat("a", 300) + "\xff").c_str()), -2);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp("a", "\xff"), -2);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
    // A freed collator is opened again on the next comparison.
    kedo::collator_free();
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp("x", "X"), 0);
}

TEST(Icu, DataDirectoryIsUsrLibUnderTheRootUnlessIcuDataIsSet)
{
    ASSERT_TRUE(kedo::icu_ready());
    if (std::getenv("ICU_DATA"))
        GTEST_SKIP() << "ICU_DATA set";
    EXPECT_EQ(std::string(u_getDataDirectory()), kedotest::root() + "/usr/lib");
}
