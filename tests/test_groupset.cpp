// Group changes: ids and the index line, create, modify, rename with a
// domain mapping, delete with the share lists, listing and count,
// descriptions, the create-parameter parser; injected faults and hostile
// names leave every file as before.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char* kPasswd = "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/csh\nbob:x:1026:100::/:/bin/csh\n"
                      "eve:x:1027:100::/:/bin/csh\n";
const char* kShadow = "root:*:1:0:99999:7:::\nadmin:*:1:0:99999:7:::\nbob:*:1:0:99999:7:::\neve:*:1:0:99999:7:::\n";
const char* kFiles[] = {"/etc/group", "/usr/kedo/etc/smb.conf", "/etc/group_desc"};

std::map<std::string, std::string> Contents()
{
    std::map<std::string, std::string> m;
    for (const char* f : kFiles)
        m[f] = exists(f) ? read_file(f) : "(missing)";
    return m;
}

// A group record with its members, in storage of its own.
struct Group {
    std::vector<std::string> names;
    std::vector<char> block;
    Group(const std::string& name, std::vector<std::string> members) : names(std::move(members))
    {
        names.insert(names.begin(), name);
        block.resize(sizeof(KEDOGROUP1) + (names.size() + 1) * sizeof(char*));
        auto* g = rec();
        g->szName = names[0].data();
        for (size_t i = 1; i < names.size(); ++i)
            g->pszMem[i - 1] = names[i].data();
        g->pszMem[names.size() - 1] = nullptr;
    }
    PKEDOGROUP1 rec() { return reinterpret_cast<PKEDOGROUP1>(block.data()); }
};

int Delete(std::vector<std::string> names)
{
    std::vector<char*> list;
    for (auto& n : names)
        list.push_back(n.data());
    return KEDOGroupDelete(list.data(), static_cast<int>(list.size()));
}

class GroupSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc/passwd", kPasswd);
        write_file("/etc/shadow", kShadow, 0600);
        write_file("/etc/group", "users:x:100:nobody,nobody\nwheel:x:10:root\n");
        write_file("/usr/kedo/etc/smb.conf", "[pub]\n\twrite list=nobody,@staff,@staffers,bob,nobody\n"
                                             "\tcomment=@staff\n\tinvalid users=@STAFF\n");
        kedo::fault_arm(0);
    }
};

}  // namespace

TEST_F(GroupSetTest, IdsComeFromTheIndexLine)
{
    EXPECT_EQ(GROUPIGetFreeGid(), 65536);
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\nwheel:x:10:root\n");
    // At the end of the range and taken: wraps to the first free one.
    write_file("/etc/group", "#$_@GID__INDEX@_$196607$\nusers:x:100:nobody,nobody\nhi:x:196607:nobody,nobody\n"
                             "lo:x:65536:nobody,nobody\n");
    EXPECT_EQ(GROUPIGetFreeGid(), 65537);
    EXPECT_EQ(read_file("/etc/group").rfind("#$_@GID__INDEX@_$65538$\n", 0), 0u);
}

TEST_F(GroupSetTest, CreateModifyAndRename)
{
    Group staff("staff", {"bob", "ghost", "EVE", "bob"});
    ASSERT_EQ(KEDOGroupSet(1, 1, nullptr, staff.rec()), 1);
    // Only local users, in their passwd spelling, each once.
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\nwheel:x:10:root\n"
                                       "staff:x:65536:nobody,bob,eve,nobody\n");
    Group again("STAFF", {});
    EXPECT_EQ(KEDOGroupSet(1, 1, nullptr, again.rec()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1700);

    // Renaming replaces whole "@" items of the list keys only.
    Group crew("crew", {"ghost"});
    ASSERT_EQ(KEDOGroupSet(1, 1, "Staff", crew.rec()), 1);
    EXPECT_NE(read_file("/etc/group").find("\ncrew:x:65536:nobody,nobody\n"), std::string::npos);
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), "[pub]\n\twrite list=nobody,@crew,@staffers,bob,nobody\n"
                                                   "\tcomment=@staff\n\tinvalid users=@crew\n");
    // "users" is never written; an unknown group is 0x1800.
    Group users("users", {"bob"});
    std::string before = read_file("/etc/group");
    EXPECT_EQ(KEDOGroupSet(1, 1, "users", users.rec()), 1);
    EXPECT_EQ(read_file("/etc/group"), before);
    Group other("other", {});
    EXPECT_EQ(KEDOGroupSet(1, 1, "nosuch", other.rec()), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1800);
}

TEST_F(GroupSetTest, RenamingAMappedGroupKeepsTheMappingOnItsOwnLine)
{
    write_file("/etc/group", "#$_@GID__INDEX@_$65540$\nusers:x:100:nobody,nobody\n"
                             "ops:x:65537:nobody,bob,nobody:3:DOM\\ops:4294967295\n");
    Group ops("ops", {"eve"});
    ASSERT_EQ(KEDOGroupSet(1, 1, "ops", ops.rec()), 1);
    EXPECT_NE(read_file("/etc/group").find("\nops:x:65537:nobody,eve,nobody:3:DOM\\ops:4294967295\n"),
              std::string::npos);
    Group team("team", {"eve"});
    ASSERT_EQ(KEDOGroupSet(1, 1, "ops", team.rec()), 1);
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$65541$\nusers:x:100:nobody,nobody\n"
                                       "team:x:65537:nobody,eve,nobody\n"
                                       "DOM\\ops:x:65540:nobody,nobody:2:DOM\\ops:4294967295\n");
    // The mapping-only line is no local group.
    EXPECT_EQ(KEDOGroupTotalNum(1), 2);
}

TEST_F(GroupSetTest, DeleteRemovesLinesListItemsAndDescriptions)
{
    write_file("/etc/group", "users:x:100:nobody,nobody\nwheel:x:50:root\nstaff:x:65536:nobody,bob,nobody\n"
                             "ops:x:65537:nobody,nobody:3:DOM\\ops:7\nbroken:x\n");
    write_file("/etc/group_desc", "staff:the staff\nother:x\n");
    EXPECT_EQ(Delete({"STAFF", "ops", "staff"}), 2);
    EXPECT_EQ(read_file("/etc/group"), "users:x:100:nobody,nobody\nwheel:x:50:root\n"
                                       "DOM\\ops:x:65537:nobody,nobody:2:DOM\\ops:7\nbroken:x\n");
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), "[pub]\n\twrite list=nobody,@staffers,bob,nobody\n"
                                                   "\tcomment=@staff\n\tinvalid users=\n");
    EXPECT_EQ(read_file("/etc/group_desc"), "other:x\n");
    // A system group is left alone.
    auto before = Contents();
    EXPECT_EQ(Delete({"wheel"}), 0);
    EXPECT_EQ(Contents(), before);
}

TEST_F(GroupSetTest, ListingCountAndDescriptions)
{
    write_file("/etc/group", "users:x:100:nobody,nobody\nwheel:x:50:root\nb:x:65537:nobody,nobody\n"
                             "A:x:65536:nobody,nobody\n");
    EXPECT_EQ(KEDOGroupTotalNum(0), 3);
    int needed = 0;
    ASSERT_EQ(KEDOGroupEnum(1, 1, nullptr, 0, &needed), 0);
    std::vector<char*> block(static_cast<size_t>(needed) / sizeof(char*) + 1);
    ASSERT_EQ(KEDOGroupEnum(1, 1, block.data(), needed, &needed), 3);
    std::vector<std::string> names(block.data(), block.data() + 3);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "users"}));
    EXPECT_EQ(block[3], nullptr);

    ASSERT_EQ(KEDOGroupSetDesc("A", "a:b;c"), 0);
    EXPECT_EQ(read_file("/etc/group_desc"), "A:a;,b;;c\n");
    char desc[16];
    ASSERT_EQ(KEDOGroupGetDesc("a", desc, sizeof desc, &needed), 1);
    EXPECT_STREQ(desc, "a:b;c");
    EXPECT_EQ(KEDOGroupSetDesc("A", "bad\n"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    ASSERT_EQ(KEDOGroupSetDesc("a", nullptr), 0);
    EXPECT_EQ(read_file("/etc/group_desc"), "");
    EXPECT_EQ(KEDOGroupSetDesc("a", nullptr), -1);
    EXPECT_EQ(KEDOGroupGetDesc("a", desc, sizeof desc, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
}

TEST_F(GroupSetTest, CreateParameterParser)
{
    std::vector<char*> block(32);
    auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
    const int size = static_cast<int>(block.size() * sizeof(char*));
    ASSERT_EQ(GROUPParseCreateParam("staff:bob,,eve", g, size), 1);
    EXPECT_STREQ(g->szName, "staff");
    EXPECT_STREQ(g->pszMem[0], "bob");
    EXPECT_STREQ(g->pszMem[1], "eve");
    EXPECT_EQ(g->pszMem[2], nullptr);
    const int need = static_cast<int>(sizeof(KEDOGROUP1) + 3 * sizeof(char*) + 6 + 4 + 4);
    EXPECT_EQ(GROUPParseCreateParam("staff:bob,eve", g, 8), -need);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(GROUPParseCreateParam("no colon", g, size), -1);
}

TEST_F(GroupSetTest, EveryInjectedFaultLeavesTheFilesAsBefore)
{
    write_file("/etc/group", "#$_@GID__INDEX@_$65540$\nusers:x:100:nobody,nobody\n"
                             "staff:x:65536:nobody,bob,nobody\nops:x:65537:nobody,nobody:3:DOM\\ops:7\n");
    write_file("/etc/group_desc", "staff:desc\n");
    kedo::set_fake_sleep(true);
    const struct {
        const char* what;
        std::function<int()> call;
    } requests[] = {
        {"rename", [] { Group g("crew", {"eve"}); return KEDOGroupSet(1, 1, "staff", g.rec()); }},
        {"mapped rename", [] { Group g("team", {}); return KEDOGroupSet(1, 1, "ops", g.rec()); }},
        {"delete", [] { return Delete({"staff", "ops"}); }},
    };
    for (const auto& req : requests) {
        const auto original = Contents();
        int failed = 0;
        for (unsigned long k = 1;; ++k) {
            SCOPED_TRACE(std::string(req.what) + " fault " + std::to_string(k));
            kedo::fault_arm(k);
            int rc = req.call();
            bool done = kedo::fault_count() < k;
            kedo::fault_arm(0);
            for (const char* f : kFiles) {
                EXPECT_FALSE(exists(std::string(f) + ".tmp"));
                EXPECT_FALSE(exists(std::string(f) + ".old"));
            }
            if (rc < 0) {
                ++failed;
                auto now = Contents();
                // An id handed out stays handed out: the index line may move.
                std::string g = now["/etc/group"], o = original.at("/etc/group");
                now["/etc/group"] = g.substr(g.find('\n'));
                auto want = original;
                want["/etc/group"] = o.substr(o.find('\n'));
                EXPECT_EQ(now, want);
            }
            for (const auto& [f, text] : original)
                write_file(f, text);
            if (done)
                break;
            ASSERT_LT(k, 5000u);
        }
        EXPECT_GT(failed, 3) << req.what;
    }
    kedo::set_fake_sleep(false);
}

TEST_F(GroupSetTest, HostileNamesAreRefused)
{
    write_file("/etc/group", "users:x:100:nobody,nobody\nstaff:x:65536:nobody,nobody\n");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        auto before = Contents();
        Group bad(h.value, {});
        EXPECT_EQ(KEDOGroupSet(1, 1, nullptr, bad.rec()), -1);
        Group member("staff", {h.value});
        int rc = KEDOGroupSet(1, 1, "staff", member.rec());
        if (rc == 1) {  // a harmless name that is no user: left out
            EXPECT_EQ(read_file("/etc/group"), "users:x:100:nobody,nobody\nstaff:x:65536:nobody,nobody\n");
        } else {
            EXPECT_EQ(KLIBErrGet(), 0xd00);
        }
        EXPECT_EQ(KEDOGroupSet(1, 1, h.value.c_str(), bad.rec()), -1);
        int del = Delete({h.value});
        EXPECT_TRUE(del == 0 || del == -1);
        int desc = KEDOGroupSetDesc(h.value.c_str(), "d");
        EXPECT_EQ(desc == 0, exists("/etc/group_desc"));
        if (desc == 0) {
            EXPECT_EQ(read_file("/etc/group_desc"), h.value + ":d\n");
        }
        kedo::sys_unlink("/etc/group_desc");
        EXPECT_EQ(Contents(), before);
        EXPECT_TRUE(trace("commands").empty());
    }
}
