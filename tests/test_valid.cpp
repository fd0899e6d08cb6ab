// Validators of names and addresses, and the IPv4 text helpers.
#include "kedoerr.h"
#include "kedotest.h"
#include "kedovalid.h"

#include <string>

namespace {

std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

const std::string kHan = "\xE4\xB8\xAD";  // one Chinese character, 3 bytes

}  // namespace

TEST(ValidNames, AccountNameRules)
{
    struct Case {
        std::string name;
        BOOL user, group, share;
    } cases[] = {
        {"alice", 1, 1, 1},
        {"a b", 1, 1, 1},
        {"a.b-c_d", 1, 1, 1},
        {"", 0, 0, 0},
        {"-alice", 0, 0, 0},
        {" alice", 0, 0, 0},
        {"alice ", 0, 0, 0},
        {"al:ice", 0, 0, 0},
        {"al/ice", 0, 0, 0},
        {"al\tice", 0, 0, 0},
        {"al-", 1, 1, 1},
        {repeat(kHan, 64), 1, 0, 0},
        {repeat(kHan, 65), 0, 0, 0},
        {repeat("a", 15), 1, 1, 1},
        {repeat("a", 16), 1, 0, 1},
        {repeat("a", 32), 1, 0, 1},
        {repeat("a", 33), 1, 0, 0},
        // Not valid UTF-8: not countable, so never a name.
        {"ab\xC3", 0, 0, 0},
        {"\xFF\xFE", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlKLIBIsUserName(c.name.c_str()), c.user) << c.name;
        EXPECT_EQ(BlKLIBIsGroupName(c.name.c_str()), c.group) << c.name;
        EXPECT_EQ(BlKLIBIsShareName(c.name.c_str()), c.share) << c.name;
    }
    EXPECT_EQ(BlKLIBIsUserName(nullptr), FALSE);
}

TEST(ValidNames, WindowsAndIdentifierNames)
{
    struct Case {
        const char* name;
        BOOL ok;
    } win[] = {
        {"PC-01", 1}, {"my pc", 1}, {"\xC3\xA9t\xC3\xA9", 1}, {"", 0},    {" pc", 0},   {"pc ", 0},
        {"a*b", 0},   {"a+b", 0},   {"a\\b", 0},              {"a|b", 0}, {"a\x7f", 0}, {"a\x1f", 0},
        {"a\"b", 0},  {"a=b", 0},   {"a[b]", 0},
    };
    for (const auto& c : win)
        EXPECT_EQ(BlKLIBIsWinName(c.name), c.ok) << c.name;
    EXPECT_EQ(BlKLIBIsWinName(nullptr), FALSE);

    Case ident[] = {
        {"", 1},    {"_x", 1},    {"abc-1_2", 1}, {"123456789012345", 0}, {"a23456789012345", 1},
        {"a234567890123456", 0}, {"1a", 0}, {"-a", 0}, {"a.b", 0}, {"a b", 0},
    };
    for (const auto& c : ident)
        EXPECT_EQ(BlKLIBIsIdentName(c.name), c.ok) << c.name;
    EXPECT_EQ(BlKLIBIsIdentName(nullptr), FALSE);
}

TEST(ValidNames, MailAddresses)
{
    struct Case {
        std::string addr;
        BOOL ok;
    } cases[] = {
        {"a@b", 1},
        {"first.last@mail.example.com", 1},
        {"\xC3\xA9@example.com", 1},
        {"a@b@c", 0},
        {"a..b@c", 0},
        {".a@c", 0},
        {"a.@c", 0},
        {"a@c.", 0},
        {"a@.c", 0},
        {"@c", 0},
        {"a@", 0},
        {"abc", 0},
        {"a\x7f@c", 0},
        {"a b@c", 0},
        {"a(b)@c", 0},
        {"a@[1.2.3.4]", 0},
        {repeat("a", 509) + "@b", 1},   // 511 bytes
        {repeat("a", 510) + "@b", 0},   // 512 bytes
        {repeat("a", 5000) + "@b", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlKLIBIsMailAddr(c.addr.c_str()), c.ok) << c.addr.substr(0, 40);
    EXPECT_EQ(BlKLIBIsMailAddr(nullptr), FALSE);
}

TEST(ValidIPv4, ParseCountsParts)
{
    struct Case {
        const char* text;
        int rc;
        int parts[4];
    } cases[] = {
        {"1.2.3.4", 4, {1, 2, 3, 4}},
        {"010.0x10.255.-1", 4, {8, 16, 255, -1}},
        {"300.1.1.1", 4, {300, 1, 1, 1}},
        {"1.2.3", 2, {1, 2, 0, 0}},  // the third part lacks its dot
        {"1.2.3.4.", 3, {1, 2, 3, 0}},
        {"1..3.4", 1, {1, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0}},
        {"a.b.c.d", 0, {0, 0, 0, 0}},
        {"99999999999999999999.1.1.1", 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        int parts[4] = {0, 0, 0, 0};
        KLIBErrSet(0);
        EXPECT_EQ(KLIBIPv4Parse(c.text, parts), c.rc) << c.text;
        EXPECT_EQ(KLIBErrGet(), c.rc == 4 ? 0 : 0x1000) << c.text;
        for (int i = 0; i < c.rc; ++i)
            EXPECT_EQ(parts[i], c.parts[i]) << c.text;
    }
}

TEST(ValidIPv4, HostAddressesAreRewritten)
{
    struct Case {
        const char* text;
        BOOL ok;
        const char* after;
    } cases[] = {
        {"010.1.1.1", 1, "8.1.1.1"},
        {"0xC0.0250.1.0x1", 1, "192.168.1.1"},
        {"223.255.255.254", 1, "223.255.255.254"},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"0.1.2.3", 0, "0.1.2.3"},
        {"224.0.0.1", 0, "224.0.0.1"},
        {"1.2.3.0", 0, "1.2.3.0"},
        {"1.2.3.255", 0, "1.2.3.255"},
        {"1.256.3.4", 0, "1.256.3.4"},
        {"1.2.3", 0, "1.2.3"},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        KLIBErrSet(0);
        EXPECT_EQ(BlKLIBIsIPv4Addr(s.data()), c.ok) << c.text;
        EXPECT_STREQ(s.c_str(), c.after);
        EXPECT_EQ(KLIBErrGet(), c.ok ? 0 : 0x1000) << c.text;
    }
}

TEST(ValidIPv4, MasksAndNetworks)
{
    const int m24[4] = {255, 255, 255, 0};
    const int holes[4] = {255, 0, 255, 0};
    const int zero[4] = {0, 0, 0, 0};
    const int all[4] = {255, 255, 255, 255};
    const int wild[4] = {256, 0, 0, 0};
    EXPECT_EQ(KLIBIPv4MaskLen(m24), 24);
    EXPECT_EQ(KLIBIPv4MaskLen(all), 32);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBIPv4MaskLen(holes), 0);
    EXPECT_EQ(KLIBErrGet(), 0x1000);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBIPv4MaskLen(zero), 0);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(KLIBIPv4MaskLen(wild), 0);
    EXPECT_EQ(KLIBErrGet(), 0x1000);

    std::string mask = "0xff.255.0377.0";
    EXPECT_EQ(BlKLIBIsNetmask(mask.data()), TRUE);
    EXPECT_STREQ(mask.c_str(), "255.255.255.0");
    std::string none = "0.0.0.0";
    KLIBErrSet(0);
    EXPECT_EQ(BlKLIBIsNetmask(none.data()), FALSE);
    EXPECT_EQ(KLIBErrGet(), 0);

    struct Case {
        const char* net;
        const char* mask;
        BOOL ok;
        const char* after;
    } nets[] = {
        {"192.168.1.0", "255.255.255.0", 1, "192.168.1.0"},
        {"192.168.1.1", "255.255.255.0", 0, "192.168.1.1"},
        {"10.0.0.0", "255.255.255.255", 1, "10.0.0.0"},
        {"10.0.0.1", "255.255.255.255", 1, "10.0.0.1"},
        {"10.0.0.128", "255.255.255.128", 1, "10.0.0.128"},
        {"10.0.0.64", "255.255.255.128", 0, "10.0.0.64"},
        {"012.0.0.0", "255.0.0.0", 1, "10.0.0.0"},
        {"0.0.0.0", "0.0.0.0", 1, "0.0.0.0"},
        {"0.0.0.0", "255.0.0.0", 0, "0.0.0.0"},
        // Only the all-zero pair is the default route.
        {"0.0.0.5", "0.0.0.255", 0, "0.0.0.5"},
        {"0.0.0.0", "0.0.0.255", 0, "0.0.0.0"},
        {"10.0.0.0", "255.0.255.0", 0, "10.0.0.0"},
        {"10.0.1", "255.0.0.0", 0, "10.0.1"},
    };
    for (const auto& c : nets) {
        std::string s = c.net;
        EXPECT_EQ(BlKLIBIsNetworkAddr(s.data(), c.mask), c.ok) << c.net << "/" << c.mask;
        EXPECT_STREQ(s.c_str(), c.after);
    }
}

TEST(ValidIPv4, PrefixConversions)
{
    char out[64];
    char a[] = "192.168.1.77/255.255.255.0";
    EXPECT_EQ(KLIBIPv4MaskToPrefix(a, out), 0);
    EXPECT_STREQ(out, "192.168.1.0/24");
    EXPECT_EQ(KLIBIPv4MaskToPrefix(a, nullptr), 0);
    EXPECT_STREQ(a, "192.168.1.0/24");

    char b[] = "192.168.1.77/24";
    EXPECT_EQ(KLIBIPv4PrefixToMask(b, out), 0);
    EXPECT_STREQ(out, "192.168.1.77/255.255.255.0");
    char zero[] = "1.2.3.4/0";
    EXPECT_EQ(KLIBIPv4PrefixToMask(zero, out), 0);
    EXPECT_STREQ(out, "1.2.3.4/0.0.0.0");

    struct Bad {
        const char* text;
        int code;
    } to_mask[] = {
        {"1.2.3.4/32", 0x1000}, {"1.2.3.4/", 0x1000},   {"1.2.3.4/2x", 0x1000}, {"1.2.3.4/-1", 0x1000},
        {"1.2.3.255/8", 0x1000}, {"1.2.3/8", 0x1000}, {"1.2.3.4", 0xd00},
    };
    for (const auto& c : to_mask) {
        std::string s = c.text;
        KLIBErrSet(0);
        EXPECT_EQ(KLIBIPv4PrefixToMask(s.data(), out), -1) << c.text;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.text;
    }
    Bad to_prefix[] = {
        {"1.2.3.4/255.0.255.0", 0x1000}, {"1.2.3.4/0.0.0.0", 0x1000}, {"1.2.255.4/255.0.0.0", 0x1000},
        {"1.2.3.4", 0xd00},
    };
    for (const auto& c : to_prefix) {
        std::string s = c.text;
        KLIBErrSet(0);
        EXPECT_EQ(KLIBIPv4MaskToPrefix(s.data(), out), -1) << c.text;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.text;
    }

    for (auto fn : {KLIBIPv4MaskToPrefix, KLIBIPv4PrefixToMask}) {
        KLIBErrSet(0);
        EXPECT_EQ(fn(nullptr, out), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }

    // In place only when the result fits the text's own length.
    char tight[] = "1.2.3.4/8";
    KLIBErrSet(0);
    EXPECT_EQ(KLIBIPv4PrefixToMask(tight, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_STREQ(tight, "1.2.3.4/8");
    char roomy[] = "0x01.0x02.0x03.0x04/0000008";
    EXPECT_EQ(KLIBIPv4PrefixToMask(roomy, nullptr), 0);
    EXPECT_STREQ(roomy, "1.2.3.4/255.0.0.0");
}
