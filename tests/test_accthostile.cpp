// The account lookups over the hostile-input corpus: each entry gets the
// lookup's own "not found" answer or a refusal (0xd00), never another
// account ("a" stands in the files for prefix and field attacks to find);
// no file changes but the lock files, and a domain name reaches the winbind
// tool as exactly one argument, or not at all.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <string>
#include <vector>

using namespace kedotest;

namespace {

constexpr int kErrParam = 0xd00;
using Lines = std::vector<std::string>;

// Names a lookup must refuse: they would reach into another field, list
// entry or line, or are not UTF-8.
bool must_refuse(const HostileName& h)
{
    return h.breaks(kHostileLine | kHostileControl | kHostileEncoding) ||
           h.value.find_first_of(":,") != std::string::npos;
}

// Files changed since the snapshot, the lock files aside.
Lines changed(const RootSnapshot& before)
{
    Lines out;
    for (const std::string& f : before.changed_files())
        if (f.rfind("/tmp/lock/", 0) != 0)
            out.push_back(f);
    return out;
}

class AccountHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc/passwd", "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/csh\na:x:1026:100:A:/:/bin/csh\n");
        write_file("/etc/shadow", "root:*:1:0:99999:7:::\nadmin:*:1:0:99999:7:::\na:$1$aa$hash:1:0:99999:7:::\n", 0600);
        write_file("/etc/group", "users:x:100:nobody,nobody\na:x:1030:nobody,a,nobody\n");
        write_file("/usr/kedo/etc/private/domain_group_member", "DOM\\a = \"DOM\\a\"\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tsecurity=domain\n\tworkgroup=DOM\n");
        install_program("/usr/kedo/bin/wbinfo", "printf '%s\\n' \"$#\" \"$@\" >> \"$KEDO_ROOT/argv\"\n"
                                                "case \"$1\" in -n) echo S-1-5-21-1;; *) echo 20000;; esac\n");
    }
};

}  // namespace

TEST_F(AccountHostile, LocalLookupsFindNothingOrRefuse)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const char* name = h.value.c_str();
        const bool refuse = must_refuse(h);
        RootSnapshot before;
        int needed = 0;

        EXPECT_EQ(KEDOUserGet(1, name, nullptr, 0, &needed), -1);
        EXPECT_EQ(KLIBErrGet(), refuse ? kErrParam : 0x1d00);
        EXPECT_EQ(KEDOUserCheckExpired(name), -1);
        EXPECT_EQ(KEDOGroupGet(1, 1, name, nullptr, 0, &needed), -1);
        EXPECT_EQ(KLIBErrGet(), refuse ? kErrParam : 0x1800);

        // A name over 64 characters is no user's: null without a code.
        const int pwCode = refuse ? kErrParam : h.breaks(kHostileLength) ? 0 : 0x1d00;
        KLIBErrSet(0);
        EXPECT_EQ(PpwKLIBGetLocalPwName(name), nullptr);
        EXPECT_EQ(KLIBErrGet(), pwCode);
        KLIBErrSet(0);
        EXPECT_EQ(PpwKLIBGetLocalShadow(name), nullptr);
        EXPECT_EQ(KLIBErrGet(), pwCode);
        EXPECT_EQ(PpwGetUserPwNam(name), nullptr);
        KLIBErrSet(0);
        EXPECT_EQ(PgrpKLIBGetLocalGrName(name), nullptr);
        EXPECT_EQ(KLIBErrGet(), refuse ? kErrParam : 0);
        EXPECT_EQ(KLIBGetLocalGrEntry(name, nullptr, 0, &needed), -1);
        // Plain group names are shorter than 16 characters.
        EXPECT_EQ(KLIBErrGet(), refuse || h.value.size() > 15 ? kErrParam : 0x1d00);

        EXPECT_EQ(changed(before), Lines{});
        EXPECT_EQ(before.new_trace("commands"), Lines{});
    }
}

TEST_F(AccountHostile, DomainNamesReachTheToolAsOneArgumentOrNotAtAll)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const std::string name = "DOM\\" + h.value;
        const bool refuse = h.breaks(kHostileLine | kHostileControl);
        kedo::sys_unlink("/argv");
        RootSnapshot before;

        int gid = KEDOGetDUserGid(name.c_str());
        if (refuse) {
            EXPECT_EQ(gid, -1);
            EXPECT_EQ(KLIBErrGet(), kErrParam);
            EXPECT_EQ(before.new_trace("commands"), Lines{});
            EXPECT_EQ(KEDOGetDUserUid(name.c_str()), -1);
            EXPECT_EQ(PpwGetDomainPwNam(name.c_str()), nullptr);
        } else {
            EXPECT_EQ(gid, 20000);
            EXPECT_EQ(before.new_trace("commands").size(), 1u);
            EXPECT_EQ(read_file("/argv"), "2\n-r\n" + name + "\n");
            kedo::sys_unlink("/argv");
            char sid[64];
            EXPECT_EQ(KEDOGetDUserSid(name.c_str(), sid, sizeof sid), 0);
            EXPECT_EQ(read_file("/argv"), "2\n-n\n" + h.value + "\n");
        }
        EXPECT_EQ(KEDOIsDUserInDGroup(name.c_str(), "DOM\\a"), refuse ? -1 : 0);
        EXPECT_EQ(KEDOGetDGroupMember(name.c_str(), nullptr, nullptr), -1);
        EXPECT_EQ(KLIBErrGet(), refuse ? kErrParam : 0x1800);
        EXPECT_NE(IsDomainUG(h.value.c_str()), 2);

        Lines files = changed(before);
        EXPECT_TRUE(files.empty() || files == Lines{"/argv"}) << files.size();
    }
}

// A hostile crypt setting never reaches the hash: the salt of the result
// holds only salt characters, whatever the setting was.
TEST_F(AccountHostile, CryptSettingsGiveOnlySaltCharacters)
{
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const char* r = SDKIPwdCrypt("pw", h.value.c_str());
        ASSERT_NE(r, nullptr);
        std::string hash = r;
        ASSERT_EQ(hash.rfind("$1$", 0), 0u) << hash;
        std::string salt = hash.substr(3, hash.find('$', 3) - 3);
        EXPECT_FALSE(salt.empty());
        EXPECT_LE(salt.size(), 8u);
        EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << hash;
    }
}
