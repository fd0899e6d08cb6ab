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
