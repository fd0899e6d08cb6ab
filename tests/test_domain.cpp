// Domain accounts: the listings, the group member file and the winbind
// tool (a fake under the root that prints canned answers and records the
// arguments it was given).
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kWbinfo[] = "/usr/kedo/bin/wbinfo";

// The fake tool: -n prints a SID line, -S the uid answer, -r the gid
// answer; each run appends its argument count and arguments to /argv.
void FakeWbinfo(const std::string& uid = "12345678", const std::string& gid = "10000513")
{
    install_program(kWbinfo, "printf '%s\\n' \"$#\" \"$@\" >> \"$KEDO_ROOT/argv\"\n"
                             "case \"$1\" in\n"
                             "-n) echo 'S-1-5-21-1-2-3-1104 SID_USER (1)';;\n"
                             "-S) printf '%s\\n' '" + uid + "';;\n"
                             "-r) printf '%s\\n%s\\n' '" + gid + "' 10000514;;\n"
                             "esac\n");
}

std::vector<std::string> Pushed(PKLIBSZLIST list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i)
        out.emplace_back(list->pszItem[i]);
    return out;
}

const char kMembers[] = "/usr/kedo/etc/private/domain_group_member";

}  // namespace

TEST(DomainUsers, ListingLinesLoseTheirLineEndOnly)
{
    write_file("/usr/kedo/etc/private/domain_user", "DOM\\ann\nDOM\\bob\r\nHOST$\r\n\nDOM\\ann\n");
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    KLIBSzListPush(&list, "DOM\\bob");
    EXPECT_EQ(KEDOPushDUser(&list), 3);
    EXPECT_EQ(Pushed(list), (std::vector<std::string>{"DOM\\bob", "DOM\\ann"}));
    KLIBSzListFree(list);
    EXPECT_EQ(KEDOPushDUser(nullptr), 3);
    // A missing listing is asked of the domain-membership module.
    kedo::sys_unlink("/usr/kedo/etc/private/domain_user");
    EXPECT_EQ(KEDOPushDUser(nullptr), -1);
}

TEST(DomainUsers, UsedUsersNeedTheShareList)
{
    write_file("/usr/kedo/etc/private/domain_user", "DOM\\ann\n");
    write_file("/usr/kedo/etc/private/domain_group", "DOM\\staff\n");
    write_file(kMembers, "DOM\\staff = \"DOM\\ann\"\n");
    // No share list: the walk fails.
    EXPECT_EQ(KEDOPushDUserUsed(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    // Write lists name the group and a user that is no domain user.
    write_file("/usr/kedo/etc/smb.conf", "[global]\n[a]\n\tpath=/volume1/a\n\twrite list=nobody,@DOM\\staff,"
                                         "DOM\\zed,nobody\n\tguest ok=no\n\twriteable=no\n");
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    EXPECT_EQ(KEDOPushDUserUsed(&list), 1);
    EXPECT_EQ(Pushed(list), (std::vector<std::string>{"DOM\\ann"}));
    KLIBSzListFree(list);
}

TEST(DomainGroups, MemberFileValues)
{
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += (i ? "," : "") + std::string("DOM\\user") + std::to_string(i);
    write_file(kMembers, "DOM\\staff = \"DOM\\ann,,HOST$,DOM\\bob,DOM\\ann\"\nDOM\\many = \"" + many +
                             "\"\nDOM\\empty = \"\"\n");
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    PKLIBSZHASH hash = PshKLIBSzHashAlloc(256);
    KLIBSzHashSetValue(&hash, "DOM\\bob", "DOM\\bob");
    EXPECT_EQ(KEDOGetDGroupMember("DOM\\staff", &list, &hash), 3);
    EXPECT_EQ(Pushed(list), (std::vector<std::string>{"DOM\\ann"}));
    KLIBSzListClear(list);
    EXPECT_EQ(KEDOGetDGroupMember("DOM\\staff", &list, nullptr), 3);
    EXPECT_EQ(Pushed(list), (std::vector<std::string>{"DOM\\ann", "DOM\\bob", "DOM\\ann"}));
    // A value far longer than any fixed buffer reads whole.
    EXPECT_EQ(KEDOGetDGroupMember("DOM\\many", nullptr, nullptr), 20000);
    KLIBSzListFree(list);
    KLIBSzHashFree(hash);

    EXPECT_EQ(KEDOGetDGroupMember("DOM\\none", nullptr, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1800);
    kedo::sys_unlink(kMembers);
    EXPECT_EQ(KEDOGetDGroupMember("DOM\\staff", nullptr, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(DomainGroups, MembershipTest)
{
    write_file(kMembers, "DOM\\staff = \"DOM\\Ann,DOM\\bob\"\n");
    struct Case {
        const char* user;
        const char* group;
        int answer;
    } cases[] = {
        {"dom\\ann", "DOM\\staff", 1},
        {"DOM\\carl", "DOM\\staff", 0},
        {"DOM\\carl", "DOM\\Domain Users", 1},
        {"DOM\\carl", "dom\\DOMAIN USERS", 1},
        {"DOM\\ann", "DOM\\none", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KEDOIsDUserInDGroup(c.user, c.group), c.answer) << c.user << " " << c.group;
}

TEST(DomainGroups, MemberFileIsRewrittenWholeFromTheGroupDatabase)
{
    write_file("/etc/group", "root:x:0:\nstaff:x:1030:nobody,ann,nobody\nbad\"name:x:1031:ann\n");
    write_file(kMembers, "old = \"x\"\n", 0640);
    EXPECT_EQ(KEDOWriteDGroupMember(), 0);
    EXPECT_EQ(read_file(kMembers), "root = \"\"\nstaff = \"nobody,ann,nobody\"\n");
    EXPECT_EQ(file_mode(kMembers), 0640u);
    EXPECT_FALSE(exists(std::string(kMembers) + ".tmp"));
    EXPECT_EQ(KEDOIsDUserInDGroup("ANN", "staff"), 1);
}

TEST(Winbind, SidUidAndGidOfADomainUser)
{
    FakeWbinfo();
    char sid[64];
    ASSERT_EQ(KEDOGetDUserSid("DOM\\ann lee", sid, sizeof sid), 0);
    EXPECT_STREQ(sid, "S-1-5-21-1-2-3-1104");
    EXPECT_EQ(KEDOGetDUserUid("DOM\\ann lee"), 12345678);
    EXPECT_EQ(KEDOGetDUserGid("DOM\\ann lee"), 10000513);
    EXPECT_EQ(trace("commands"),
              (std::vector<std::string>{"/usr/kedo/bin/wbinfo -n ann lee", "/usr/kedo/bin/wbinfo -n ann lee",
                                        "/usr/kedo/bin/wbinfo -S S-1-5-21-1-2-3-1104",
                                        "/usr/kedo/bin/wbinfo -r DOM\\ann lee"}));
    // Each name reaches the tool as one argument, blanks and backslash intact.
    std::string argv = read_file("/argv");
    EXPECT_NE(argv.find("2\n-n\nann lee\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("2\n-r\nDOM\\ann lee\n"), std::string::npos) << argv;

    char small[8];
    EXPECT_EQ(KEDOGetDUserSid("DOM\\ann", small, sizeof small), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);

    struct passwd* pw = PpwGetDomainPwNam("DOM\\ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "DOM\\ann");
    EXPECT_STREQ(pw->pw_gecos, "DOM\\ann");
    EXPECT_EQ(pw->pw_uid, 12345678u);
    EXPECT_EQ(pw->pw_gid, 10000513u);
    EXPECT_STREQ(pw->pw_dir, "/");
    EXPECT_STREQ(pw->pw_shell, "/bin/csh");
}

TEST(Winbind, IdAnswersAreReadWholeOrRefused)
{
    struct Case {
        const char* answer;
        int id;
    } cases[] = {
        {"12345678", 12345678}, {"1000", 1000}, {"0", -1}, {"99999999999", -1},
        {"123abc", -1},         {"", -1},       {"-5", -1}, {"2147483648", -1},
    };
    for (const Case& c : cases) {
        FakeWbinfo(c.answer, c.answer);
        EXPECT_EQ(KEDOGetDUserUid("DOM\\ann"), c.id) << c.answer;
        EXPECT_EQ(KEDOGetDUserGid("DOM\\ann"), c.id) << c.answer;
    }
    // The tool missing or failing.
    kedo::sys_unlink(kWbinfo);
    EXPECT_EQ(KEDOGetDUserUid("DOM\\ann"), -1);
    EXPECT_EQ(KEDOGetDUserGid("DOM\\ann"), -1);
}

TEST(Winbind, LocalAndDomainEntriesByName)
{
    FakeWbinfo();
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tsecurity=domain\n\tworkgroup=DOM\n");
    write_file("/etc/passwd", "ann:x:1026:100:Ann:/:/bin/csh\n");
    write_file("/etc/shadow", "ann:$1$an$nhash:1:0:99999:7:::\n", 0600);
    struct passwd* pw = PpwGetUserPwNam("ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_passwd, "$1$an$nhash");
    pw = PpwGetUserPwNam("dom\\ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 12345678u);
}
