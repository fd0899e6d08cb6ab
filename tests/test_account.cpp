// The account getters: one user's record, the user enumeration and count,
// the expiry test, one group's record with its members, and the switches.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedohash.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedounicase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "admin:x:1024:100:Admin;,Boss;;:/:/bin/csh\n"
    "guest:x:1025:100:guest:/:/bin/csh\n"
    "ann:x:1026:100:Ann:/:/bin/csh\n"
    "bob:x:1027:100::/:/bin/csh\n"
    "carl:x:1028:100:no shadow:/:/bin/csh\n";
const char kShadow[] =
    "root:*:10933:0:99999:7:::\n"
    "admin:$1$ad$minhash:10933:0:99999:7:::\n"
    "guest:*:10933:0:99999:7:::\n"
    "ann:$1$an$nhash:10933:0:99999:7::20000:\n"
    "bob:$1$bo$bhash:10933:0:99999:7:::\n";
const char kGroup[] =
    "root:x:0:\n"
    "users:x:100:nobody,nobody\n"
    "staff:x:1030:nobody,bob,ANN,ghost,carl,nobody\n";

// A block of exactly `size` bytes on the heap, so that the sanitizer build
// catches any write past it.
struct Block {
    explicit Block(int size) : bytes(new char[static_cast<size_t>(size)]), size(size) {}
    template <class T>
    T* as()
    {
        return reinterpret_cast<T*>(bytes.get());
    }
    std::unique_ptr<char[]> bytes;
    int size;
};

class Accounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc/passwd", kPasswd);
        write_file("/etc/shadow", kShadow, 0600);
        write_file("/etc/group", kGroup);
        write_file("/etc/mail", "ann=\"ann@example.com\"\n");
        Guest(true);
    }
    static void Guest(bool on) { write_file("/etc.defaults/kedoinfo.conf", std::string("guestsupport=\"") + (on ? "yes" : "no") + "\"\n"); }
    static void Joined(const std::string& users)
    {
        write_file("/etc/kedoinfo.conf", "domainjoined=\"yes\"\n");
        write_file("/usr/kedo/etc/private/domain_user", users);
    }

    // Reads a user through a size query and a block of exactly that size.
    static std::vector<std::string> User(const char* name, int* expire = nullptr)
    {
        int needed = -1;
        EXPECT_EQ(KEDOUserGet(1, name, nullptr, 0, &needed), 0);
        Block b(needed);
        EXPECT_EQ(KEDOUserGet(1, name, b.as<KEDOUSER1>(), b.size, &needed), 1);
        KEDOUSER1* u = b.as<KEDOUSER1>();
        if (expire)
            *expire = u->expire;
        return {u->szName, u->szPasswd, u->szFullname, u->szMail};
    }

    static std::vector<std::string> Enum(int flags, int* rc = nullptr)
    {
        int needed = -1;
        int r = KEDOUserEnum(flags, nullptr, 0, &needed);
        if (rc)
            *rc = r;
        if (r < 0)
            return {"error " + std::to_string(KLIBErrGet())};
        Block b(needed);
        char** names = b.as<char*>();
        r = KEDOUserEnum(flags, names, b.size, &needed);
        if (rc)
            *rc = r;
        std::vector<std::string> out;
        for (int i = 0; i < r; ++i)
            out.emplace_back(names[i]);
        EXPECT_EQ(names[r > 0 ? r : 0], nullptr);
        return out;
    }

    static std::vector<std::string> Group(int flags, const char* name, std::string* stored = nullptr)
    {
        int needed = -1;
        EXPECT_EQ(KEDOGroupGet(flags, 1, name, nullptr, 0, &needed), 0);
        Block b(needed);
        EXPECT_EQ(KEDOGroupGet(flags, 1, name, b.as<KEDOGROUP1>(), b.size, &needed), 1);
        KEDOGROUP1* g = b.as<KEDOGROUP1>();
        if (stored)
            *stored = g->szName;
        std::vector<std::string> out;
        for (char** m = g->pszMem; *m; ++m)
            out.emplace_back(*m);
        return out;
    }
};

}  // namespace

TEST_F(Accounts, UserRecordFillsExactlyTheBlockItAskedFor)
{
    int expire = -1;
    EXPECT_EQ(User("ANN", &expire), (std::vector<std::string>{"ann", "$1$an$nhash", "Ann", "ann@example.com"}));
    EXPECT_EQ(expire, 20000);
    // The stored name, the decoded full name, no mail key: empty.
    EXPECT_EQ(User("Admin", &expire), (std::vector<std::string>{"admin", "$1$ad$minhash", "Admin:Boss;", ""}));
    EXPECT_EQ(expire, 0);

    int needed = 0;
    ASSERT_EQ(KEDOUserGet(1, "ann", nullptr, 0, &needed), 0);
    EXPECT_EQ(static_cast<size_t>(needed), sizeof(KEDOUSER1) + 4 + 12 + 4 + 16);
    Block small(needed - 1);
    EXPECT_EQ(KEDOUserGet(1, "ann", small.as<KEDOUSER1>(), small.size, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST_F(Accounts, UserMailOfAnyLengthReadsWhole)
{
    const std::string mail = std::string(300, 'm') + "@example.com";
    write_file("/etc/mail", "ann=\"" + mail + "\"\n");
    EXPECT_EQ(User("ann")[3], mail);
}

TEST_F(Accounts, UserGetFailures)
{
    write_file("/etc/shadow", std::string(kShadow) + "carl:$1$x$y:1:0:99999:7::\n");
    struct Case {
        int type;
        const char* name;
        int code;
    } cases[] = {
        {2, "ann", 0xd00},    {1, nullptr, 0xd00},  {1, "nobody", 0x1d00}, {1, "ann:x", 0xd00},
        {1, "an", 0x1d00},    {1, "carl", 0x4000},  {1, "ann,bob", 0xd00},  {1, "", 0xd00},
    };
    for (const Case& c : cases) {
        int needed = 0;
        EXPECT_EQ(KEDOUserGet(c.type, c.name, nullptr, 0, &needed), -1) << (c.name ? c.name : "(null)");
        EXPECT_EQ(KLIBErrGet(), c.code) << (c.name ? c.name : "(null)");
    }
    // The eight-field shadow line is logged with its field count.
    bool logged = false;
    for (const std::string& l : trace("syslog"))
        logged = logged || l.find("has 8 entries format error") != std::string::npos;
    EXPECT_TRUE(logged);
    int needed = 0;
    char buf[64];
    EXPECT_EQ(KEDOUserGet(1, "ann", reinterpret_cast<KEDOUSER1*>(buf), 0, &needed), -1);
    EXPECT_EQ(KEDOUserGet(1, "ann", nullptr, 10, &needed), -1);
    EXPECT_EQ(KEDOUserGet(1, "ann", nullptr, 0, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(Accounts, ExpiryEndsAtLocalMidnightAfterTheDay)
{
    const char* tz = std::getenv("TZ");
    std::string saved = tz ? tz : "";
    struct Case {
        const char* tz;
        long long now;
        int expired;
    } cases[] = {
        {"UTC", 20001LL * 86400 - 1, 0},
        {"UTC", 20001LL * 86400, 1},
        {"EST5", 20001LL * 86400 + 5 * 3600 - 1, 0},
        {"EST5", 20001LL * 86400 + 5 * 3600, 1},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        write_file("/.fixture/time", std::to_string(c.now) + "\n");
        EXPECT_EQ(KEDOUserCheckExpired("ann"), c.expired) << c.tz << " " << c.now;
    }
    // No expiry day: never expired.
    EXPECT_EQ(KEDOUserCheckExpired("bob"), 0);
    EXPECT_EQ(KEDOUserCheckExpired("nosuch"), -1);
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

TEST_F(Accounts, EnumerationAndCountFollowTheFlags)
{
    const std::vector<std::string> all = {"admin", "guest", "ann", "bob", "carl"};
    const std::vector<std::string> noGuest = {"admin", "ann", "bob", "carl"};
    struct Case {
        bool guest;
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {true, 0x1, all}, {false, 0x1, noGuest}, {true, 0x0, all}, {true, 0x21, all}, {true, 0x20, {}},
    };
    for (const Case& c : cases) {
        Guest(c.guest);
        EXPECT_EQ(Enum(c.flags), c.names) << c.flags;
    }
    struct Count {
        bool guest;
        int flags, total;
    } counts[] = {{true, 0x1, 5}, {false, 0x1, 4}, {true, 0x0, 5}, {true, 0x7, 5}, {false, 0x7, 4}, {true, 0x2, 0}};
    for (const Count& c : counts) {
        Guest(c.guest);
        EXPECT_EQ(KEDOUserTotalNum(c.flags), c.total) << c.flags;
    }
    int needed = 0;
    for (int bad : {0x2, 0x40}) {
        EXPECT_EQ(KEDOUserEnum(bad, nullptr, 0, &needed), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    for (int bad : {0x10, 0x40}) {
        EXPECT_EQ(KEDOUserTotalNum(bad), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
}

TEST_F(Accounts, EnumerationFillsExactlyTheBlockItAskedFor)
{
    int needed = 0;
    ASSERT_EQ(KEDOUserEnum(1, nullptr, 0, &needed), 0);
    EXPECT_EQ(static_cast<size_t>(needed), sizeof(char*) + 5 * sizeof(char*) + 6 + 6 + 4 + 4 + 5);
    Block exact(needed);
    EXPECT_EQ(KEDOUserEnum(1, exact.as<char*>(), exact.size, &needed), 5);
    Block small(needed - 1);
    EXPECT_EQ(KEDOUserEnum(1, small.as<char*>(), small.size, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST_F(Accounts, DamagedPasswdFile)
{
    struct Case {
        const char* passwd;
        bool guest;
        int rc;
    } cases[] = {
        {"root:x:0:0::/:/bin/sh\n", false, -1},
        {"root:x:0:0::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n", true, -1},
        {"root:x:0:0::/:/bin/sh\nguest:x:1025:100::/:/bin/csh\n", false, 0},
    };
    for (const Case& c : cases) {
        write_file("/etc/passwd", c.passwd);
        Guest(c.guest);
        int needed = 0;
        EXPECT_EQ(KEDOUserEnum(1, nullptr, 0, &needed), c.rc) << c.passwd;
        EXPECT_EQ(KEDOUserTotalNum(1), c.rc) << c.passwd;
        if (c.rc < 0) {
            EXPECT_EQ(KLIBErrGet(), 0x8100);
        }
    }
    kedo::sys_unlink("/etc/passwd");
    int needed = 0;
    EXPECT_EQ(KEDOUserEnum(1, nullptr, 0, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST_F(Accounts, EnumerationTakesPasswdLinesAsTheSystemReaderDoes)
{
    // Blank, comment and malformed lines are no entries; a number with
    // blanks or a sign before it counts; one beyond 32 bits, with text
    // after it, empty, or missing does not; '+' and '-' entries may leave
    // their ids empty (uid 0).  The last line lacks its newline.
    write_file("/etc/passwd", std::string("root:x:0:0::/:/bin/sh\n\n   \n#c:x:1030:100:::\n"
                                          "  a:x:1031:100:::\n") +
                                  "b:x: 1032:100:::\nc:x:+1033:100:::\nd:x:-1:100:::\ne:x:4294967296:100:::\n"
                                  "f:x:1034x:100:::\ng:x::100:::\nh:x:1035\ni:x:1036:\n+:\n+j:x:::::\n"
                                  "k:x:1037:100:::\n" + std::string("l:x:1038:1\0junk:::\n", 19) +
                                  "m:x:4294967295:100:::");
    Guest(false);
    EXPECT_EQ(Enum(1), (std::vector<std::string>{"a", "b", "c", "k", "l", "m"}));
    EXPECT_EQ(KEDOUserTotalNum(1), 6);
}

TEST_F(Accounts, DomainUsersJoinTheListWhileJoined)
{
    Joined("DOM\\dan\r\nDOM\\eve\nHOST$\r\n");
    EXPECT_EQ(Enum(0x11), (std::vector<std::string>{"admin", "guest", "ann", "bob", "carl", "DOM\\dan", "DOM\\eve"}));
    EXPECT_EQ(Enum(0x10), (std::vector<std::string>{"DOM\\dan", "DOM\\eve"}));
    EXPECT_EQ(KEDOUserTotalNum(0), 7);
    // The account limit counts local users only.
    EXPECT_EQ(KEDOUserTotalNum(7), 5);

    // A domain list that cannot be read fails the listing; it never
    // turns into local users alone.
    kedo::sys_unlink("/usr/kedo/etc/private/domain_user");
    make_dir("/usr/kedo/etc/private/domain_user");
    int rc = 0;
    Enum(0x11, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KEDOUserTotalNum(0), -1);
    // Not joined: the domain flags add nothing.
    write_file("/etc/kedoinfo.conf", "domainjoined=\"no\"\n");
    EXPECT_EQ(Enum(0x11).size(), 5u);
}

TEST_F(Accounts, GroupUsersHoldsEveryUserOfItsGid)
{
    std::string stored;
    std::vector<std::string> members = Group(1, "USERS", &stored);
    EXPECT_EQ(stored, "users");
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"admin", "ann", "bob", "carl", "guest"}));
    // The order is the slot order of the string hash keyed by upper case.
    PKLIBSZHASH h = PshKLIBSzHashAlloc(8192);
    for (const char* n : {"ADMIN", "GUEST", "ANN", "BOB", "CARL"})
        KLIBSzHashSetValue(&h, n, n);
    std::vector<std::string> order;
    for (int i = 0; i < h->nHash; ++i)
        if (h->pPairs[i].szKey && h->pPairs[i].szVal) {
            std::string v = h->pPairs[i].szVal;
            std::transform(v.begin(), v.end(), v.begin(), ::tolower);
            order.push_back(v);
        }
    KLIBSzHashFree(h);
    EXPECT_EQ(members, order);

    Guest(false);
    members = Group(1, "users");
    EXPECT_EQ(std::count(members.begin(), members.end(), "guest"), 0);
}

TEST_F(Accounts, GroupListsMembersWithPasswdAndShadowUnderTheirSpelling)
{
    std::vector<std::string> members = Group(0, "Staff");
    std::sort(members.begin(), members.end());
    // ghost has no passwd entry and carl no shadow line; ANN is ann.
    EXPECT_EQ(members, (std::vector<std::string>{"ann", "bob"}));

    int needed = 0;
    ASSERT_EQ(KEDOGroupGet(1, 1, "staff", nullptr, 0, &needed), 0);
    EXPECT_EQ(static_cast<size_t>(needed), sizeof(KEDOGROUP1) + sizeof(char*) + 6 + 2 * sizeof(char*) + 4 + 4);
    // One byte short: 0 and no error code.
    Block small(needed - 1);
    KLIBErrSet(0);
    EXPECT_EQ(KEDOGroupGet(1, 1, "staff", small.as<KEDOGROUP1>(), small.size, &needed), 0);
    EXPECT_EQ(KLIBErrGet(), 0);
}

TEST_F(Accounts, GroupFailures)
{
    int needed = 0;
    struct Case {
        int flags, type;
        const char* name;
        int code;
    } cases[] = {
        {1, 1, "nosuch", 0x1800}, {0x4, 1, "staff", 0x1800}, {1, 2, "staff", 0x1800},
        {1, 1, nullptr, 0x1800},  {1, 1, "sta:ff", 0xd00},   {0, 1, "nosuch", 0x1800},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KEDOGroupGet(c.flags, c.type, c.name, nullptr, 0, &needed), -1) << (c.name ? c.name : "(null)");
        EXPECT_EQ(KLIBErrGet(), c.code) << (c.name ? c.name : "(null)");
    }
}

TEST_F(Accounts, DomainGroupMembersLeaveRoomForNobodyUnused)
{
    write_file("/usr/kedo/etc/private/domain_group_member",
               "DOM\\staff = \"nobody,DOM\\dan,HOST$,,DOM\\eve\"\n");
    int needed = 0;
    ASSERT_EQ(KEDOGroupGet(2, 1, "DOM\\staff", nullptr, 0, &needed), 0);
    EXPECT_EQ(static_cast<size_t>(needed),
              sizeof(KEDOGROUP1) + sizeof(char*) + 10 + 3 * sizeof(char*) + 7 + 8 + 8);
    std::string stored;
    EXPECT_EQ(Group(2, "DOM\\staff", &stored), (std::vector<std::string>{"DOM\\dan", "DOM\\eve"}));
    EXPECT_EQ(stored, "DOM\\staff");
}

TEST_F(Accounts, Switches)
{
    struct Case {
        const char* file;
        int guest, anonymous;
    } cases[] = {
        {"", 1, 0},
        {"guestsupport=\"no\"\nallowanonymous=\"yes\"\n", 0, 1},
        {"guestsupport=\"No\"\nallowanonymous=\"YES\"\n", 1, 0},
    };
    for (const Case& c : cases) {
        write_file("/etc.defaults/kedoinfo.conf", c.file);
        EXPECT_EQ(KEDOIsGuestSupported(), c.guest) << c.file;
        EXPECT_EQ(KEDOIsAnonymousAllowed(), c.anonymous) << c.file;
    }
}
