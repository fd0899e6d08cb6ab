// Account lookups: the static group reader and its type defaults, the
// lookup of one plain group into a block, the passwd and shadow lookups,
// and the domain status queries.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

std::vector<std::string> Members(const KLIBGROUP* g)
{
    std::vector<std::string> out;
    for (char** m = g->grpUnixInfo.gr_mem; m && *m; ++m)
        out.emplace_back(*m);
    return out;
}

// Every entry of a group file through the next-entry walk.
std::vector<std::string> Walk(const std::string& content)
{
    write_file("/tmp/groupfile", content);
    EXPECT_EQ(KLIBISetGrFile("/tmp/groupfile"), 0);
    std::vector<std::string> names;
    while (PKLIBGROUP g = PgrpKLIBGetLocalGrEnt())
        names.push_back(std::string(g->grpUnixInfo.gr_name) + "/" + std::to_string(g->iType));
    KLIBIEndGrEnt();
    return names;
}

void Smb(const std::string& global)
{
    write_file("/usr/kedo/etc/smb.conf", "[global]\n" + global + "[share]\n\tpath=/volume1/share\n");
}

}  // namespace

TEST(GroupReader, ByNameIgnoresCaseAndKeepsTheStoredSpelling)
{
    write_file("/etc/group", "# comment\n\n+nis\nroot:x:0:\nstaff:x:1030:nobody,,ann,bob,nobody\n");
    PKLIBGROUP g = PgrpKLIBGetLocalGrName("Staff");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->grpUnixInfo.gr_name, "staff");
    EXPECT_EQ(g->grpUnixInfo.gr_gid, 1030u);
    EXPECT_EQ(Members(g), (std::vector<std::string>{"nobody", "ann", "bob", "nobody"}));
    g = PgrpKLIBGetLocalGrGid(0);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->grpUnixInfo.gr_name, "root");
    EXPECT_TRUE(Members(g).empty());
    EXPECT_EQ(PgrpKLIBGetLocalGrName("staf"), nullptr);
    EXPECT_EQ(PgrpKLIBGetLocalGrGid(7), nullptr);
    EXPECT_EQ(PgrpKLIBGetLocalGrName("staff:x"), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(GroupReader, TypesAndSkippedLines)
{
    EXPECT_EQ(Walk("sys:x:50:\n"
                   "users:x:100:nobody,nobody\n"
                   "big:x:65536:\n"
                   "g31:x:31:\n"
                   "wheel:x:0:\n"
                   "root:x:0:\n"
                   "mapped:x:1040:nobody,nobody:2:DOM\\Staff:0x10\n"
                   "seven:x:1041::7:DOM\\x:1\n"
                   "nosixth:x:1042::1\n"
                   "nogid:x\n"
                   "last:x:1043:\n"),
              (std::vector<std::string>{"sys/0", "users/1", "big/1", "g31/1", "wheel/0", "root/1", "mapped/2",
                                        "last/0"}));
    write_file("/etc/group", "mapped:x:1040:nobody,nobody:3:DOM\\Staff:0x10\n");
    PKLIBGROUP g = PgrpKLIBGetLocalGrName("mapped");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->iType, 3);
    EXPECT_STREQ(g->pdcgrpInfo.szName, "DOM\\Staff");
    EXPECT_EQ(g->pdcgrpInfo.ulGid, 16ul);
    // A line without its password field ends the scan.
    EXPECT_EQ(Walk("a:x:1:\nb\nc:x:2:\n"), (std::vector<std::string>{"a/0"}));
}

TEST(GroupReader, LongLinesGrowTheBufferUpToTheLimit)
{
    std::string many = "many:x:1050:";
    for (int i = 0; i < 5000; ++i)
        many += "user" + std::to_string(i) + ",";
    many += "\n";
    write_file("/etc/group", "a:x:1:\n" + many);
    PKLIBGROUP g = PgrpKLIBGetLocalGrName("many");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Members(g).size(), 5000u);
    EXPECT_EQ(Members(g).back(), "user4999");
    // A line longer than 262144 bytes ends the scan there.
    EXPECT_EQ(Walk("a:x:1:\nhuge:x:2:" + std::string(262144, 'm') + "\nb:x:3:\n"), (std::vector<std::string>{"a/0"}));
}

TEST(GroupEntry, PlainGroupIntoABlock)
{
    write_file("/etc/group", "staff:x:1030:nobody,ann,,nobody\nmapped:x:1040:nobody,nobody:2:DOM\\g:5\n");
    int needed = 0;
    ASSERT_EQ(KLIBGetLocalGrEntry("STAFF", nullptr, 0, &needed), 0);
    EXPECT_EQ(static_cast<size_t>(needed), sizeof(struct group) + 5 * sizeof(char*) + 6 + 2 + 7 + 4 + 1 + 7);
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
    auto* g = reinterpret_cast<struct group*>(block.get());
    ASSERT_EQ(KLIBGetLocalGrEntry("STAFF", g, needed, &needed), 4);
    EXPECT_STREQ(g->gr_name, "staff");
    EXPECT_STREQ(g->gr_passwd, "x");
    EXPECT_EQ(g->gr_gid, 1030u);
    EXPECT_STREQ(g->gr_mem[1], "ann");
    EXPECT_STREQ(g->gr_mem[2], "");
    EXPECT_EQ(g->gr_mem[4], nullptr);
    struct Case {
        const char* name;
        int size;
        int code;
    } cases[] = {
        {"staff", needed - 1, 0x100}, {"mapped", 0, 0x4000}, {"nosuch", 0, 0x1d00},
        {"", 0, 0xd00},               {"abcdefghijklmnop", 0, 0xd00}, {"st,aff", 0, 0xd00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KLIBGetLocalGrEntry(c.name, c.size ? g : nullptr, c.size, &needed), -1) << c.name;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.name;
    }
}

TEST(PasswdLookup, LocalEntriesAndShadowHashes)
{
    write_file("/etc/passwd", "ann:x:1026:100:Ann;,A:/:/bin/csh\nshort:x:1:1:/:/bin/sh\nnoshadow:x:1030:100::/:/bin/csh\n");
    write_file("/etc/shadow", "ann:$1$an$nhash:1:0:99999:7:::\n", 0600);
    struct passwd* pw = PpwKLIBGetLocalPwName("ANN");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "ann");
    EXPECT_STREQ(pw->pw_passwd, "x");
    EXPECT_EQ(pw->pw_uid, 1026u);
    EXPECT_EQ(pw->pw_gid, 100u);
    EXPECT_STREQ(pw->pw_gecos, "Ann;,A");
    pw = PpwKLIBGetLocalShadow("ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_passwd, "$1$an$nhash");

    struct Case {
        const char* name;
        int code;  // 0: null without a code
    } cases[] = {
        {"short", 0x4000}, {"nobody", 0x1d00}, {"ann:x", 0xd00}, {"", 0xd00}, {"a\nb", 0xd00},
    };
    for (const Case& c : cases) {
        KLIBErrSet(0);
        EXPECT_EQ(PpwKLIBGetLocalPwName(c.name), nullptr) << c.name;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.name;
    }
    KLIBErrSet(0);
    EXPECT_EQ(PpwKLIBGetLocalPwName(std::string(65, 'a').c_str()), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(PpwKLIBGetLocalShadow("noshadow"), nullptr);
}

TEST(DomainStatus, WorkgroupRealmAndFlag)
{
    char buf[64];
    int domain = -1;
    struct Case {
        const char* global;
        const char* name;
        int domain;
    } cases[] = {
        {"\tsecurity=user\n\tworkgroup=WORKGROUP\n", "WORKGROUP", 0},
        {"\tsecurity=domain\n\tworkgroup=DOM\n", "DOM", 1},
        {"\tsecurity=ads\n\tworkgroup=DOM\n\trealm=DOM.EXAMPLE.COM\n", "DOM.EXAMPLE.COM", 1},
    };
    for (const Case& c : cases) {
        Smb(c.global);
        ASSERT_EQ(WINIQuery1(buf, sizeof buf, &domain), 0) << c.global;
        EXPECT_STREQ(buf, c.name);
        EXPECT_EQ(domain, c.domain);
    }
    EXPECT_EQ(WINIIsADS(), 1);
    char small[4];
    ASSERT_EQ(WINIQuery1(small, sizeof small, &domain), 0);
    EXPECT_STREQ(small, "DOM");
    Smb("\tworkgroup=DOM\n");
    EXPECT_EQ(WINIQuery1(buf, sizeof buf, &domain), -1);
    EXPECT_EQ(WINIIsADS(), 0);
}

TEST(DomainStatus, AdsWorkgroupFile)
{
    char buf[64];
    for (const char* line : {"Workgroup: DOM\n", "Workgroup: DOM\r\n", "Workgroup: DOM"}) {
        write_file("/usr/kedo/etc/private/workgroup", line);
        ASSERT_EQ(WINIReadADSWorkgroup(buf, sizeof buf), 0) << line;
        EXPECT_STREQ(buf, "DOM");
    }
    for (const char* line : {"Workgroup:\n", "Workgroup: \n", ""}) {
        write_file("/usr/kedo/etc/private/workgroup", line);
        EXPECT_EQ(WINIReadADSWorkgroup(buf, sizeof buf), -1) << line;
        EXPECT_EQ(KLIBErrGet(), 0x8000);
    }
    kedo::sys_unlink("/usr/kedo/etc/private/workgroup");
    EXPECT_EQ(WINIReadADSWorkgroup(buf, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
}

TEST(DomainStatus, DomainAccountNames)
{
    struct Case {
        const char* global;
        const char* workgroupFile;
        const char* name;
        int answer;
    } cases[] = {
        {"\tsecurity=domain\n\tworkgroup=DOM\n", nullptr, "dom\\alice", 2},
        {"\tsecurity=domain\n\tworkgroup=DOM\n", nullptr, "alice", 1},
        {"\tsecurity=domain\n\tworkgroup=DOM\n", nullptr, "DOMAIN\\alice", 1},
        {"\tsecurity=user\n\tworkgroup=DOM\n", nullptr, "dom\\alice", 1},
        {"\tsecurity=ads\n\trealm=DOM.EXAMPLE.COM\n", "Workgroup: SHORT\n", "short\\alice", 2},
        {"\tsecurity=ads\n\trealm=DOM.EXAMPLE.COM\n", "Workgroup: SHORT\n", "DOM.EXAMPLE.COM\\alice", 1},
    };
    for (const Case& c : cases) {
        Smb(c.global);
        if (c.workgroupFile)
            write_file("/usr/kedo/etc/private/workgroup", c.workgroupFile);
        EXPECT_EQ(IsDomainUG(c.name), c.answer) << c.global << c.name;
    }
    write_file("/usr/kedo/etc/smb.conf", "");
    EXPECT_EQ(IsDomainUG("alice"), -1);
}
