// User create, rename, modify and delete: the exact lines written, the
// validation and its codes, the member lists, the uid allocation, and the
// account commit under injected faults (every file as before, no twin or
// backup left).
#include "kedoaccount.h"
#include "kedochange.h"
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedoprinter.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedosysbkp.h"
#include "kedotest.h"
#include "kedowin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char* kPasswd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/csh\n"
                      "guest:x:1025:100::/:/bin/csh\nbob:x:1026:100:Bob;,B:/:/bin/csh\n"
                      "eve:x:1027:100::/:/bin/csh\n";
const char* kShadow = "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                      "guest:$1$gu$X:10933:0:99999:7:::\nbob:$1$bo$X:10933:0:99999:7::20500:\n"
                      "eve:$1$ev$X:10933:0:99999:7:::\n";
const std::string kLm(32, 'A'), kNt(32, 'B');
const std::string kSmb = "bob:1026:" + kLm + ":" + kNt + ":[U          ]:LCT-00000001:\n" +
                         "eve:1027:" + kLm + ":" + kNt + ":[U          ]:LCT-00000002:\n";
const char* kGroup = "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n"
                     "staff:x:65536:nobody,bob,eve,nobody\nwheel:x:10:root\n";
const char* kSmbConf = "[global]\n\tworkgroup=W\n[pub]\n\tpath=/volume1/pub\n"
                       "\twrite list=nobody,bob,@staff,eve,nobody\n\tread list=nobody,BOB,nobody";
constexpr long kDay = 20100;

// The account files a request may change, and their contents.
const char* kFiles[] = {"/etc/passwd", "/etc/shadow", "/usr/kedo/etc/private/smbpasswd", "/etc/group",
                        "/usr/kedo/etc/smb.conf", "/etc/mail", "/usr/kedo/etc/.htpasswd",
                        "/usr/kedo/etc/afpd.conf", "/etc/group_desc"};

std::map<std::string, std::string> Contents()
{
    std::map<std::string, std::string> m;
    for (const char* f : kFiles)
        m[f] = exists(f) ? read_file(f) : "(missing)";
    return m;
}

void ExpectNoLeftovers(const std::string& where)
{
    for (const char* f : kFiles) {
        EXPECT_FALSE(exists(std::string(f) + ".tmp")) << f << " " << where;
        EXPECT_FALSE(exists(std::string(f) + ".old")) << f << " " << where;
    }
}

// One request entry; the strings live in the test's own storage.
struct Req {
    std::string cur, name, pass, full, mail;
    bool new_user = false, null_pass = false, null_mail = false;
    int expire = 0;
};

int UserSet(std::vector<Req>& reqs)
{
    std::vector<KEDOUSERSET1> set(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        Req& r = reqs[i];
        set[i].type = 1;
        set[i].szName = r.new_user ? nullptr : r.cur.data();
        set[i].kedouserData.szName = r.name.data();
        set[i].kedouserData.szPasswd = r.null_pass ? nullptr : r.pass.data();
        set[i].kedouserData.szFullname = r.full.data();
        set[i].kedouserData.szMail = r.null_mail ? nullptr : r.mail.data();
        set[i].kedouserData.expire = r.expire;
    }
    return KEDOUserSet(1, set.data(), static_cast<int>(set.size()));
}

std::string Hex32(const char* pass, int (*fn)(const char*, char*))
{
    char out[64];
    fn(pass, out);
    return out;
}

class UserSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/.fixture/time", std::to_string(kDay * 86400 + 3600));
        write_file("/etc/passwd", kPasswd);
        write_file("/etc/shadow", kShadow, 0600);
        write_file("/usr/kedo/etc/private/smbpasswd", kSmb, 0600);
        write_file("/etc/group", kGroup);
        write_file("/usr/kedo/etc/smb.conf", kSmbConf);
        write_file("/etc/mail", "bob=\"bob@example.com\"\n");
        write_file("/etc/curUID.conf", "UID=1027\n");
        write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\n");
        install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
        kedo::fault_arm(0);
    }
};

}  // namespace

TEST_F(UserSetTest, CreateWritesEveryFileInItsFormat)
{
    std::vector<Req> r = {{"", "carol", "secret", "Carol:C", "c@example.com", true, false, false, 20600}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_EQ(read_file("/etc/passwd"), std::string(kPasswd) + "carol:x:1028:100:Carol;,C:/:/bin/csh\n");
    std::string shadow = read_file("/etc/shadow");
    ASSERT_EQ(shadow.rfind(kShadow, 0), 0u);
    std::string line = shadow.substr(std::strlen(kShadow));
    ASSERT_EQ(line.rfind("carol:$1$", 0), 0u) << line;
    std::string hash = line.substr(6, line.find(':', 6) - 6);
    EXPECT_EQ(line, "carol:" + hash + ":20100:0:99999:7::20600:\n");
    EXPECT_STREQ(SDKIPwdCrypt("secret", hash.c_str()), hash.c_str());
    char lct[16];
    std::snprintf(lct, sizeof lct, "LCT-%08X", static_cast<unsigned>(kDay * 86400 + 3600));
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd"),
              kSmb + "carol:1028:" + Hex32("secret", SDKILMPwdEncrypt) + ":" + Hex32("secret", SDKINTPwdEncrypt) +
                  ":[U          ]:" + lct + ":\n");
    EXPECT_EQ(read_file("/etc/mail"), "bob=\"bob@example.com\"\ncarol=\"c@example.com\"\n");
    EXPECT_EQ(read_file("/etc/curUID.conf"), "UID=1028\n");
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
    EXPECT_EQ(file_mode("/usr/kedo/etc/private/smbpasswd"), 0600u);
    EXPECT_EQ(read_file("/etc/group"), kGroup);
    ExpectNoLeftovers("create");

    // The user reads back as written.
    char buf[512];
    int needed = 0;
    ASSERT_EQ(KEDOUserGet(1, "carol", reinterpret_cast<PKEDOUSER1>(buf), sizeof buf, &needed), 1);
    auto* u = reinterpret_cast<PKEDOUSER1>(buf);
    EXPECT_STREQ(u->szFullname, "Carol:C");
    EXPECT_STREQ(u->szMail, "c@example.com");
    EXPECT_EQ(u->expire, 20600);
}

TEST_F(UserSetTest, ModifyOnlyTheFullNameKeepsHashesAndStamp)
{
    std::vector<Req> r = {{"bob", "bob", "$1$bo$X", "Robert", "", false, false, true, 0}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_NE(read_file("/etc/passwd").find("\nbob:x:1026:100:Robert:/:/bin/csh\n"), std::string::npos);
    EXPECT_NE(read_file("/etc/shadow").find("\nbob:$1$bo$X:20100:0:99999:7:::\n"), std::string::npos);
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd"), kSmb);
    EXPECT_EQ(read_file("/etc/mail"), "bob=\"bob@example.com\"\n");  // a null address keeps it

    // A null password keeps it too; a new one is hashed with the old salt
    // and gives new SMB hashes and a new stamp.
    r[0].null_pass = true;
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_NE(read_file("/etc/shadow").find("\nbob:$1$bo$X:"), std::string::npos);
    r[0].null_pass = false;
    r[0].pass = "n3w";
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_NE(read_file("/etc/shadow").find(std::string("\nbob:") + SDKIPwdCrypt("n3w", "$1$bo$") + ":"),
              std::string::npos);
    EXPECT_NE(read_file("/usr/kedo/etc/private/smbpasswd").find("bob:1026:" + Hex32("n3w", SDKILMPwdEncrypt) + ":"),
              std::string::npos);
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd").find("LCT-00000001"), std::string::npos);
}

TEST_F(UserSetTest, RenameReachesEveryListAndTheMailKey)
{
    std::vector<Req> r = {{"bob", "Bobby", "$1$bo$X", "Bob:B", "new@example.com"}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_NE(read_file("/etc/passwd").find("\nBobby:x:1026:100:Bob;,B:/:/bin/csh\n"), std::string::npos);
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n"
                                       "staff:x:65536:nobody,Bobby,eve,nobody\nwheel:x:10:root\n");
    // Items compare without case; the last line keeps its missing newline.
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), "[global]\n\tworkgroup=W\n[pub]\n\tpath=/volume1/pub\n"
                                                   "\twrite list=nobody,Bobby,@staff,eve,nobody\n"
                                                   "\tread list=nobody,Bobby,nobody");
    EXPECT_EQ(read_file("/etc/mail"), "Bobby=\"new@example.com\"\n");
    EXPECT_NE(read_file("/usr/kedo/etc/private/smbpasswd").find("Bobby:1026:" + kLm), std::string::npos);
}

TEST_F(UserSetTest, RefusalsChangeNothing)
{
    write_file("/etc/shadow", std::string(kShadow) + "carol:$1$or$phan:1:0:99999:7:::\n", 0600);
    const struct {
        const char* what;
        std::vector<Req> reqs;
        int code;
    } cases[] = {
        {"bad name", {{"", "bad/name", "p", "", "", true}}, 0x1a00},
        {"not NFC", {{"", "e\xcc\x81ve2", "p", "", "", true}}, 0x1a00},
        {"soft hyphen", {{"", "b\xc2\xad" "ob", "p", "", "", true}}, 0x1a00},
        {"exists", {{"", "BOB", "p", "", "", true}}, 0x1c00},
        {"missing", {{"nobody2", "x2", "p", "", ""}}, 0x1d00},
        {"cross", {{"", "carol", "p", "", "", true}, {"eve", "CAROL", "$1$ev$X", "", ""}}, 0x2f00},
        {"two targets", {{"bob", "zed", "$1$bo$X", "", ""}, {"eve", "ZED", "$1$ev$X", "", ""}}, 0x1a00},
        {"rename admin", {{"admin", "boss", "$1$ad$X", "", ""}}, 0xd00},
        {"respell admin", {{"ADMIN", "ADMIN", "$1$ad$X", "", ""}}, 0xd00},
        {"control byte", {{"bob", "bob", "$1$bo$X", "Bob\x01", ""}}, 0xd00},
        {"long mail", {{"bob", "bob", "$1$bo$X", "", std::string(128, 'm')}}, 0xd00},
        {"new without password", {{"", "dan", "", "", "", true, true}}, 0xd00},
        {"all empty", {{"", "", "p", "", "", true}}, 0xd00},
        {"limit", {{"", "u1", "p", "", "", true}, {"", "u2", "p", "", "", true}, {"", "u3", "p", "", "", true},
                   {"", "u4", "p", "", "", true}, {"", "u5", "p", "", "", true}, {"", "u6", "p", "", "", true},
                   {"", "u7", "p", "", "", true}}, 0x1f00},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        auto before = Contents();
        EXPECT_EQ(UserSet(c.reqs), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
        EXPECT_EQ(Contents(), before);
        ExpectNoLeftovers(c.what);
    }
    // The admin keeps its name but may change its password: .htpasswd follows.
    write_file("/usr/kedo/etc/.htpasswd", "admin:$1$ad$X\n", 0640);
    std::vector<Req> admin = {{"admin", "admin", "pw2", "Admin", ""}};
    ASSERT_EQ(UserSet(admin), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/.htpasswd"), std::string("admin:") + SDKIPwdCrypt("pw2", "$1$ad$") + "\n");
    EXPECT_EQ(file_mode("/usr/kedo/etc/.htpasswd"), 0640u);

    // An orphan shadow line of a new name is dropped, not doubled; an
    // empty entry beside a valid one is skipped and counted.
    std::vector<Req> carol = {{"", "carol", "p", "", "", true}, {"", "", "", "", "", true}};
    ASSERT_EQ(UserSet(carol), 2);
    std::string shadow = read_file("/etc/shadow");
    EXPECT_EQ(shadow.find("$1$or$phan"), std::string::npos);
    EXPECT_EQ(shadow.find("carol:"), shadow.rfind("carol:"));
}

TEST_F(UserSetTest, GuestPasswordSwitchesAfpGuestLogin)
{
    write_file("/usr/kedo/etc/afpd.conf", "# afpd\n- -tcp -uamlist uams_guest.so,uams_dhx.so -nosavepassword\n");
    std::vector<Req> r = {{"guest", "guest", "pw", "", ""}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf"),
              "# afpd\n- -tcp -uamlist uams_noguest.so,uams_dhx.so -nosavepassword\n");
    r[0].pass = "";
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf"),
              "# afpd\n- -tcp -uamlist uams_guest.so,uams_dhx.so -nosavepassword\n");
}

TEST_F(UserSetTest, UidAllocationWrapsAndSkipsUsedIds)
{
    const struct {
        const char* stored;
        uid_t first;
    } cases[] = {{"UID=2048\n", 1028}, {"UID=5\n", 1028}, {"UID=1030\n", 1031}, {"", 1028}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        write_file("/etc/curUID.conf", c.stored);
        uid_t uid = 0;
        ASSERT_EQ(USERGetUid(&uid), 0);
        EXPECT_EQ(uid, c.first);
        EXPECT_EQ(read_file("/etc/curUID.conf"), "UID=" + std::to_string(c.first) + "\n");
    }
    // Every id of 1024 to 2048 in use: 0x1f00.
    std::string all = "root:x:0:0::/:/bin/sh\n";
    for (int id = 1024; id <= 2048; ++id)
        all += "u" + std::to_string(id) + ":x:" + std::to_string(id) + ":100::/:/bin/csh\n";
    write_file("/etc/passwd", all);
    uid_t uid = 0;
    EXPECT_EQ(USERGetUid(&uid), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1f00);
}

TEST_F(UserSetTest, DeleteDropsTheUserEverywhere)
{
    char eve[] = "eve", root[] = "root", admin[] = "ADMIN", ghost[] = "ghost";
    char* list[] = {eve, root, admin, ghost};
    ASSERT_EQ(KEDOUserDelete(list, 4), 1);
    EXPECT_EQ(read_file("/etc/passwd").find("eve"), std::string::npos);
    EXPECT_EQ(read_file("/etc/shadow").find("eve"), std::string::npos);
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd").find("eve"), std::string::npos);
    EXPECT_EQ(read_file("/etc/group"), "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n"
                                       "staff:x:65536:nobody,bob,nobody\nwheel:x:10:root\n");
    EXPECT_NE(read_file("/usr/kedo/etc/smb.conf").find("\twrite list=nobody,bob,@staff,nobody\n"),
              std::string::npos);
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
    ExpectNoLeftovers("delete");

    // The sessions are listed before the commit and again after it.
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"/usr/kedo/bin/smbstatus -u eve",
                                                           "/usr/kedo/bin/smbstatus -u eve"}));

    // Only fixed or unknown names: 0 with 0x1a00, nothing changed.
    auto before = Contents();
    char* fixed[] = {root, admin, ghost};
    EXPECT_EQ(KEDOUserDelete(fixed, 3), 0);
    EXPECT_EQ(KLIBErrGet(), 0x1a00);
    EXPECT_EQ(Contents(), before);
}

TEST_F(UserSetTest, StaleTwinsAreRemovedNeverRenamedIn)
{
    write_file("/etc/passwd.tmp", "evil:x:0:0::/:/bin/sh\n");
    write_file("/usr/kedo/etc/afpd.conf.tmp", "not ours\n");  // no live writer holds it
    std::vector<Req> r = {{"bob", "bob", "$1$bo$X", "B", ""}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_EQ(read_file("/etc/passwd").find("evil"), std::string::npos);
    EXPECT_FALSE(exists("/etc/passwd.tmp"));
    EXPECT_FALSE(exists("/usr/kedo/etc/afpd.conf.tmp"));
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf").find("not ours"), std::string::npos);
    // A stray backup that no change record names is never put back.
    write_file("/etc/shadow.old", "stale\n", 0600);
    const std::string shadow = read_file("/etc/shadow");
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_EQ(read_file("/etc/shadow.old"), "stale\n");
    EXPECT_EQ(read_file("/etc/shadow"), shadow);
}

TEST_F(UserSetTest, EveryInjectedFaultLeavesTheFilesAsBefore)
{
    write_file("/usr/kedo/etc/.htpasswd", "admin:$1$ad$X\n");
    kedo::set_fake_sleep(true);  // a failed lock open is retried
    const struct {
        const char* what;
        std::function<int()> call;
    } requests[] = {
        {"create", [] { std::vector<Req> r = {{"", "carol", "pw", "C", "c@x", true}}; return UserSet(r); }},
        {"rename", [] { std::vector<Req> r = {{"bob", "rob", "pw", "R", "r@x"}}; return UserSet(r); }},
        {"admin password", [] { std::vector<Req> r = {{"admin", "admin", "pw", "A", ""}}; return UserSet(r); }},
        {"delete", [] {
             char eve[] = "eve";
             char* l[] = {eve};
             return KEDOUserDelete(l, 1);
         }},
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
            ExpectNoLeftovers(req.what);
            EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
            if (rc > 0) {
                // A fault after the commit (a directory sync) is only logged.
                for (const char* f : kFiles)
                    write_file(f, "");
                for (const auto& [f, text] : original) {
                    if (text == "(missing)")
                        kedo::sys_unlink(f.c_str());
                    else
                        write_file(f, text, f == "/etc/shadow" || f.find("smbpasswd") != std::string::npos ? 0600 : 0644);
                }
                if (done)
                    break;
                continue;
            }
            ++failed;
            EXPECT_EQ(Contents(), original);
            ASSERT_FALSE(done);
            ASSERT_LT(k, 5000u);
        }
        EXPECT_GT(failed, 5) << req.what;
    }
    kedo::set_fake_sleep(false);
}

TEST_F(UserSetTest, HostileNamesAreRefusedOrNotFound)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        auto before = Contents();
        std::vector<Req> create = {{"", h.value, "pw", "", "", true}};
        std::vector<Req> rename = {{h.value, "zed", "pw", "", ""}};
        std::vector<Req> target = {{"bob", h.value, "$1$bo$X", "", ""}};
        EXPECT_EQ(UserSet(create), -1);
        int code = KLIBErrGet();
        EXPECT_TRUE(code == 0x1a00 || code == 0xd00) << std::hex << code;
        EXPECT_EQ(UserSet(rename), -1);
        EXPECT_EQ(UserSet(target), -1);
        std::vector<char> name(h.value.begin(), h.value.end());
        name.push_back('\0');
        char* list[] = {name.data()};
        int rc = KEDOUserDelete(list, 1);
        EXPECT_TRUE(rc == -1 || (rc == 0 && KLIBErrGet() == 0x1a00)) << rc;
        EXPECT_EQ(Contents(), before);
        EXPECT_TRUE(trace("commands").empty());
    }
}

TEST_F(UserSetTest, NoSessionListNoDeletion)
{
    kedo::sys_unlink("/usr/kedo/bin/smbstatus");
    auto before = Contents();
    char eve[] = "eve";
    char* list[] = {eve};
    EXPECT_EQ(KEDOUserDelete(list, 1), -1);
    EXPECT_EQ(Contents(), before);
}

TEST_F(UserSetTest, SmbConfStaysValidForTestparm)
{
    struct stat st;
    if (::stat("/usr/bin/testparm", &st) != 0)
        GTEST_SKIP() << "testparm is not installed (samba-common-bin)";
    install_mapped_program("/usr/bin/testparm", "/usr/bin/testparm");
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup = W\n[pub]\n\tpath = /volume1/pub\n"
                                         "\twrite list=nobody,bob,@staff,eve,nobody\n"
                                         "\tvalid users=nobody,eve,@staff,nobody\n"
                                         "\tinvalid users=nobody,eve,nobody");
    auto valid = [] {
        std::string out;
        kedo::RunOptions opt;
        opt.capture = &out;
        int rc = kedo::run({"/usr/bin/testparm", "-s", "-l", "/usr/kedo/etc/smb.conf"}, opt);
        EXPECT_NE(out.find("[pub]"), std::string::npos) << out;
        return rc == 0;
    };
    std::vector<Req> r = {{"bob", "Robert", "$1$bo$X", "", ""}};
    ASSERT_EQ(UserSet(r), 1);
    EXPECT_TRUE(valid());
    char eve[] = "eve";
    char* list[] = {eve};
    ASSERT_EQ(KEDOUserDelete(list, 1), 1);
    EXPECT_TRUE(valid());
    std::string staff = "staff";
    char* groups[] = {staff.data()};
    ASSERT_EQ(KEDOGroupDelete(groups, 1), 1);
    EXPECT_TRUE(valid());
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), "[global]\n\tworkgroup = W\n[pub]\n\tpath = /volume1/pub\n"
                                                   "\twrite list=nobody,Robert,nobody\n"
                                                   "\tvalid users=nobody,nobody\n"
                                                   "\tinvalid users=nobody,nobody");
}

TEST_F(UserSetTest, ProcessesCreatingAtOnceGetDistinctIds)
{
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"100\"\n");
    const int kProcs = 6;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < 3; ++i) {
                std::string name = "p" + std::to_string(p) + "u" + std::to_string(i);
                std::vector<Req> r = {{"", name, "pw", "", "", true}};
                int rc;
                while ((rc = UserSet(r)) < 0 && KLIBErrGet() == 0x400) {
                }
                bad += rc != 1;
                std::string gname = "g" + name;
                std::vector<char*> block(4);
                auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
                g->szName = gname.data();
                g->pszMem[0] = nullptr;
                while ((rc = KEDOGroupSet(1, 1, nullptr, g)) < 0 && KLIBErrGet() == 0x400) {
                }
                bad += rc != 1;
            }
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> uids, gids;
    int users = 0, groups = 0;
    for (const std::string& l : {read_file("/etc/passwd")}) {
        std::istringstream in(l);
        for (std::string line; std::getline(in, line);)
            if (line[0] == 'p') {
                ++users;
                uids.insert(line.substr(line.find(":x:") + 3, 4));
            }
    }
    std::istringstream in(read_file("/etc/group"));
    for (std::string line; std::getline(in, line);)
        if (line[0] == 'g') {
            ++groups;
            gids.insert(line.substr(line.find(":x:") + 3, 5));
        }
    EXPECT_EQ(users, kProcs * 3);
    EXPECT_EQ(groups, kProcs * 3);
    EXPECT_EQ(uids.size(), static_cast<size_t>(kProcs * 3));
    EXPECT_EQ(gids.size(), static_cast<size_t>(kProcs * 3));
    ExpectNoLeftovers("concurrent");
}

namespace {

// Lower-cased copy, for the lists that keep a name's spelling loosely.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> Fields(const std::string& line, char sep)
{
    std::vector<std::string> f;
    std::string cur;
    std::istringstream in(line);
    while (std::getline(in, cur, sep))
        f.push_back(cur);
    if (!line.empty() && line.back() == sep)
        f.push_back("");
    return f;
}

std::vector<std::string> Lines(const char* path)
{
    std::vector<std::string> out;
    std::istringstream in(exists(path) ? read_file(path) : "");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every account file whole and in its format, and the files agreeing with
// each other: the same users in passwd and shadow, SMB lines only of users
// (with their uid), members, list items and mail keys only of existing
// users and groups, the private files private.
void ExpectConsistent(const std::string& where)
{
    SCOPED_TRACE(where);
    std::map<std::string, std::string> users;  // lower name -> uid
    for (const auto& l : Lines("/etc/passwd")) {
        auto f = Fields(l, ':');
        ASSERT_EQ(f.size(), 7u) << l;
        users[Lower(f[0])] = f[2];
    }
    std::set<std::string> shadow;
    for (const auto& l : Lines("/etc/shadow")) {
        auto f = Fields(l, ':');
        ASSERT_EQ(f.size(), 9u) << l;
        shadow.insert(Lower(f[0]));
    }
    std::set<std::string> names;
    for (const auto& u : users)
        names.insert(u.first);
    EXPECT_EQ(shadow, names);
    for (const auto& l : Lines("/usr/kedo/etc/private/smbpasswd")) {
        auto f = Fields(l, ':');
        ASSERT_EQ(f.size(), 7u) << l;
        ASSERT_TRUE(users.count(Lower(f[0]))) << l;
        EXPECT_EQ(users[Lower(f[0])], f[1]) << l;
    }
    std::set<std::string> groups;
    for (const auto& l : Lines("/etc/group")) {
        if (l.empty() || l[0] == '#')
            continue;
        auto f = Fields(l, ':');
        ASSERT_GE(f.size(), 4u) << l;
        groups.insert(Lower(f[0]));
        for (const auto& m : Fields(f[3], ','))
            EXPECT_TRUE(m.empty() || m == "nobody" || users.count(Lower(m))) << l;
    }
    for (const auto& l : Lines("/usr/kedo/etc/smb.conf")) {
        size_t eq = l.find('=');
        if (eq == std::string::npos || (l.find("list") > eq && l.find("users") > eq))
            continue;
        for (const auto& item : Fields(l.substr(eq + 1), ',')) {
            if (!item.empty() && item[0] == '@')
                EXPECT_TRUE(groups.count(Lower(item.substr(1)))) << l;
            else
                EXPECT_TRUE(item.empty() || item == "nobody" || users.count(Lower(item))) << l;
        }
    }
    for (const auto& l : Lines("/etc/mail"))
        EXPECT_TRUE(users.count(Lower(l.substr(0, l.find('='))))) << l;
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
    EXPECT_EQ(file_mode("/usr/kedo/etc/private/smbpasswd"), 0600u);
}

int GroupSet(const char* cur, const std::string& name, std::vector<std::string> members)
{
    std::vector<std::string> storage = {name};
    storage.insert(storage.end(), members.begin(), members.end());
    std::vector<char*> block(storage.size() + 1);
    auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
    g->szName = storage[0].data();
    for (size_t i = 1; i < storage.size(); ++i)
        g->pszMem[i - 1] = storage[i].data();
    g->pszMem[storage.size() - 1] = nullptr;
    return KEDOGroupSet(1, 1, cur, g);
}

// One random request of the crash test over a small pool of names.
void RandomRequest(unsigned* seed)
{
    auto pick = [&](const char* prefix, int n) { return prefix + std::to_string(rand_r(seed) % n); };
    std::string u = pick("u", 4), v = pick("u", 4), g = pick("g", 3), h = pick("g", 3);
    switch (rand_r(seed) % 7) {
    case 0: {
        std::vector<Req> r = {{"", u, "pw", "U", u + "@x", true}};
        UserSet(r);
        break;
    }
    case 1: {
        std::vector<Req> r = {{u, v, "", "", "", false, true, true}};
        UserSet(r);
        break;
    }
    case 2: {
        std::vector<char> name(u.begin(), u.end());
        name.push_back('\0');
        char* list[] = {name.data()};
        KEDOUserDelete(list, 1);
        break;
    }
    case 3: GroupSet(nullptr, g, {u, "bob"}); break;
    case 4: GroupSet(g.c_str(), h, {v}); break;
    case 5: {
        std::vector<char> name(g.begin(), g.end());
        name.push_back('\0');
        char* list[] = {name.data()};
        KEDOGroupDelete(list, 1);
        break;
    }
    default: {
        std::vector<Req> r = {{u, u, "pw" + v, "U", "", false, false, true}};
        UserSet(r);
        break;
    }
    }
}

// Whether a change of the account files is under way or was left by a
// killed request: a copy, a kept link or a record stands.
bool ChangeLeftovers()
{
    for (const char* f : kFiles)
        for (const char* ext : {kedo::kChangeSuffix, kedo::kChangeKeptSuffix})
            if (exists(std::string(f) + ext))
                return true;
    DIR* d = kedo::sys_opendir(kedo::kChangeDir);
    if (!d)
        return false;
    bool any = false;
    while (struct dirent* e = readdir(d))
        any = any || e->d_name[0] != '.';
    closedir(d);
    return any;
}

void ExpectNoCommitLeftovers(const std::string& where)
{
    ExpectNoLeftovers(where);
    for (const char* f : kFiles)
        EXPECT_FALSE(exists(std::string(f) + ".new")) << f << " " << where;
    EXPECT_FALSE(ChangeLeftovers()) << where;
}

}  // namespace

TEST_F(UserSetTest, AWorkerKilledAtRandomLeavesWholeAgreeingFiles)
{
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"100\"\n");
    write_file("/usr/kedo/etc/.htpasswd", "admin:$1$ad$X\n");
    ExpectConsistent("fixture");
    unsigned seed = 20261213;
    int killed_busy = 0;
    // Rounds go on until enough kills landed inside a commit (a killed
    // request left twins or backups behind), within a bound.
    for (int round = 0; round < 200 && killed_busy < 8; ++round) {
        const std::string where = "round " + std::to_string(round);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsigned mine = seed + static_cast<unsigned>(round);
            for (;;)
                RandomRequest(&mine);
        }
        if (round % 2) {
            // Every other kill waits for a commit under way (a twin or a
            // backup appears), then lands a little later.
            bool seen = false;
            for (int i = 0; i < 200000 && !seen; ++i)
                seen = ChangeLeftovers();
            ::usleep(static_cast<useconds_t>(rand_r(&seed) % 300));
        } else {
            ::usleep(static_cast<useconds_t>(200 + rand_r(&seed) % 8000));
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        // What the killed request left may be mid-commit, but what a reader
        // takes as the files already agrees once the next request has
        // sorted it out; a file of the next request's lock never stays
        // half-committed.
        killed_busy += ChangeLeftovers();
        std::vector<Req> next = {{"admin", "admin", "", "A" + std::to_string(round), "", false, true, true}};
        ASSERT_EQ(UserSet(next), 1) << where << " " << std::hex << KLIBErrGet();
        if (::testing::Test::HasFailure())
            return;
        ExpectNoCommitLeftovers(where);
        ExpectConsistent(where);
        if (::testing::Test::HasFailure())
            return;
    }
    // The kills did land inside requests.
    EXPECT_GT(killed_busy, 0);
}

TEST_F(UserSetTest, ReadersNeverSeeAHalfRename)
{
    write_file("/etc/group", "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n"
                             "staff:x:65536:nobody,bob,eve,nobody\n");
    const int kReaders = 3;
    std::vector<pid_t> readers;
    for (int p = 0; p < kReaders; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // bob and the group stay: every read of them succeeds; the
            // renamed eve is found under one of her names or not found.
            int bad = 0;
            for (int i = 0; i < 400 && !bad; ++i) {
                std::vector<char> buf(4096);
                int needed = 0;
                auto* u = reinterpret_cast<PKEDOUSER1>(buf.data());
                if (KEDOUserGet(1, "bob", u, static_cast<int>(buf.size()), &needed) != 1)
                    bad = 1;
                for (const char* name : {"eve", "eva"}) {
                    if (KEDOUserGet(1, name, u, static_cast<int>(buf.size()), &needed) < 0) {
                        int code = KLIBErrGet();
                        if (code == 0x8100 || code == 0x4000)
                            bad = 2;
                    }
                }
                auto* g = reinterpret_cast<PKEDOGROUP1>(buf.data());
                if (KEDOGroupGet(1, 1, "staff", g, static_cast<int>(buf.size()), &needed) != 1)
                    bad = 3;
                if (bad)
                    std::fprintf(stderr, "read %d failed: %X\n", bad, static_cast<unsigned>(KLIBErrGet()));
            }
            _exit(bad);
        }
        readers.push_back(pid);
    }
    for (int i = 0; i < 60; ++i) {
        std::vector<Req> r = {{i % 2 ? "eva" : "eve", i % 2 ? "eve" : "eva", "", "", "", false, true, true}};
        int rc;
        while ((rc = UserSet(r)) < 0 && KLIBErrGet() == 0x400) {
        }
        ASSERT_EQ(rc, 1) << std::hex << KLIBErrGet();
    }
    for (pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ExpectConsistent("after the renames");
}

TEST_F(UserSetTest, APasswordChangeGivesAUserWithoutAnSmbLineOne)
{
    // carol (1028) and the system user daemon (uid 2) have no SMB line.
    write_file("/etc/passwd", std::string(kPasswd) + "carol:x:1028:100::/:/bin/csh\ndaemon:x:2:2::/:/bin/sh\n");
    write_file("/etc/shadow", std::string(kShadow) + "carol:$1$ca$X:10933:0:99999:7:::\n"
                                                     "daemon:*:10933:0:99999:7:::\n", 0600);
    char lct[16];
    std::snprintf(lct, sizeof lct, "LCT-%08X", static_cast<unsigned>(kDay * 86400 + 3600));
    // A change of the full name only adds nothing; a new password does,
    // after the lines there were; a system user never gets one.
    std::vector<Req> name_only = {{"carol", "carol", "$1$ca$X", "Carol", ""}};
    ASSERT_EQ(UserSet(name_only), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd"), kSmb);
    std::vector<Req> pw = {{"carol", "carol", "s3cret", "Carol", ""}, {"daemon", "daemon", "x", "", ""}};
    ASSERT_EQ(UserSet(pw), 2);
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd"),
              kSmb + "carol:1028:" + Hex32("s3cret", SDKILMPwdEncrypt) + ":" + Hex32("s3cret", SDKINTPwdEncrypt) +
                  ":[U          ]:" + lct + ":\n");
    EXPECT_EQ(file_mode("/usr/kedo/etc/private/smbpasswd"), 0600u);
    // The next change edits that line in place of adding another.
    std::vector<Req> again = {{"carol", "carol", "other", "Carol", ""}};
    ASSERT_EQ(UserSet(again), 1);
    std::string smb = read_file("/usr/kedo/etc/private/smbpasswd");
    EXPECT_EQ(smb.find("carol:"), smb.rfind("carol:"));
    EXPECT_NE(smb.find("carol:1028:" + Hex32("other", SDKILMPwdEncrypt)), std::string::npos);
}

TEST_F(UserSetTest, TheSchedulerIsSignalledOnlyThroughASoundPidFile)
{
    write_file("/proc/stat", "cpu 0 0 0 0\nbtime 1000\n");
    add_process(4000, "scheduler", {"/usr/bin/scheduler"});
    const struct {
        const char* what;
        const char* defaults;
        const char* pidfile;  // nullptr: none
        bool signalled;
    } cases[] = {
        {"a live scheduler", "support_download=\"yes\"\n", "4000\n", true},
        {"no download support", "support_download=\"no\"\n", "4000\n", false},
        {"no pid file", "support_download=\"yes\"\n", nullptr, false},
        {"no such process", "support_download=\"yes\"\n", "4001\n", false},
        {"pid 1", "support_download=\"yes\"\n", "1\n", false},
        {"not a number", "support_download=\"yes\"\n", "40x0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("/etc.defaults/kedoinfo.conf", std::string("maxaccounts=\"10\"\n") + c.defaults);
        kedo::sys_unlink("/var/run/scheduler.pid");
        if (c.pidfile)
            write_file("/var/run/scheduler.pid", c.pidfile);
        clear_trace("calls");
        std::vector<Req> r = {{"bob", "bob", "$1$bo$X", "B", ""}};
        ASSERT_EQ(UserSet(r), 1);
        auto calls = trace("calls");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "kill 4000 10"), c.signalled ? 1 : 0);
        // A delete tells it too.
        clear_trace("calls");
        std::vector<Req> create = {{"", "zed", "pw", "", "", true}};
        ASSERT_EQ(UserSet(create), 1);
        char zed[] = "zed";
        char* list[] = {zed};
        ASSERT_EQ(KEDOUserDelete(list, 1), 1);
        calls = trace("calls");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "kill 4000 10"), c.signalled ? 2 : 0);
    }
}

namespace {

const std::string kNewLm(32, 'C'), kNewNt(32, 'D');

// Every account file, share and setting back as the fixture has them, with
// the share and Windows fixtures of the next requests; what a killed
// request left (records, copies, kept links, folders) goes.
void ResetAll(const std::function<void()>& setup)
{
    drop_change_leftovers(std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
    kedo::sys_rmdir("/volume1/fresh");
    kedo::sys_unlink("/usr/kedo/etc/afpd.conf");
    setup();
    write_file("/usr/kedo/etc/private/smbpasswd",
               kSmb + "admin:1024:" + kLm + ":" + kNt + ":[U          ]:LCT-00000003:\n", 0600);
    write_file("/etc/group_desc", "staff:Staff people\n");
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\nusbcopy=\"no\"\nnetbkp=\"no\"\n");
    write_file("/etc/kedoinfo.conf", "runsamba=\"yes\"\nwins=\"none\"\n");
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0", "BOOTPROTO=dhcp\n");
}

std::string Desc(const char* group)
{
    char buf[256] = "";
    int needed = 0;
    return KEDOGroupGetDesc(group, buf, sizeof buf, &needed) >= 0 ? buf : "(none)";
}

bool InFile(const char* file, const std::string& text) { return read_file(file).find(text) != std::string::npos; }

// The requests a kill lands in, and the next requests after it.
struct Request {
    const char* what;
    std::function<int()> call;
    bool (*ok)(int rc);
    std::function<bool()> effect;  // what must hold after it (empty: nothing more)
};

bool one(int rc) { return rc == 1; }
bool zero(int rc) { return rc == 0; }
bool not_negative(int rc) { return rc >= 0; }

int ResetPassword(const char* user)
{
    return KEDOImportUserResetPasswd(user, "$1$zz$Y", kNewLm.c_str(), kNewNt.c_str());
}

const std::vector<Request>& KilledRequests()
{
    static const std::vector<Request> r = {
        {"user create", [] { std::vector<Req> q = {{"", "carol", "pw", "C", "c@x", true}}; return UserSet(q); }, one, {}},
        {"user rename", [] { std::vector<Req> q = {{"bob", "rob", "", "", "", false, true, true}}; return UserSet(q); },
         one, {}},
        {"user delete", [] {
             char eve[] = "eve";
             char* l[] = {eve};
             return KEDOUserDelete(l, 1);
         }, one, {}},
        {"group rename", [] { return GroupSet("staff", "crew", {"bob", "eve"}); }, one, {}},
        {"group delete", [] {
             char staff[] = "staff";
             char* l[] = {staff};
             return KEDOGroupDelete(l, 1);
         }, one, {}},
        {"password reset", [] { return ResetPassword("bob"); }, zero, {}},
    };
    return r;
}

const std::vector<Request>& NextRequests()
{
    static const std::vector<Request> r = {
        {"user change", [] { std::vector<Req> q = {{"admin", "admin", "", "Next", "", false, true, true}}; return UserSet(q); },
         one, [] { return InFile("/etc/passwd", "admin:x:1024:100:Next:"); }},
        {"group change", [] { return GroupSet(nullptr, "newg", {"admin"}); }, one,
         [] { return InFile("/etc/group", "\nnewg:x:"); }},
        {"group description", [] { return KEDOGroupSetDesc("users", "All users"); }, not_negative,
         [] { return Desc("users") == "All users"; }},
        {"share create", [] { return set_share(nullptr, "fresh", "/volume1/fresh"); }, one, [] { return InFile("/usr/kedo/etc/smb.conf", "[fresh]\n"); }},
        {"password reset", [] { return ResetPassword("admin"); }, zero,
         [] { return InFile("/etc/shadow", "admin:$1$zz$Y:"); }},
        {"windows settings", [] {
             KEDOWINCONF2 conf{};
             char group[] = "NEWGROUP";
             conf.szWorkGrp = group;
             return KEDOWinSetConf(1, &conf);
         }, one, [] { return InFile("/usr/kedo/etc/smb.conf", "NEWGROUP"); }},
        {"printer change", [] { return KEDOPrinterEnable(1); }, one,
         [] { return InFile("/usr/kedo/etc/smb.conf", "[printers]\n"); }},
    };
    return r;
}

}  // namespace

// Each account request killed before each of its renames, links, unlinks
// and syncs in turn, then each kind of next request: the files agree, the
// killed request is all done or not at all, the next one did its work, no
// share or group description is lost and secret files stay private.
TEST_F(UserSetTest, KilledAtEveryStepThenEveryNextRequestLeavesAgreeingFiles)
{
    kedo::set_fake_sleep(true);
    storage::set_mounts("");
    storage::add_mount("/dev/md0", "/volume1", "rw,noatime");
    make_dir("/volume1");
    make_dir("/proc");
    make_dir("/tmp/lock");
    for (const char* p : {"/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
        install_program(p, "exit 0\n");
    auto setup = [this] { SetUp(); };
    // The killed requests of this run: those KEDO_KILLED_REQUESTS names by
    // number ("first-last" or "first-"), by default the first
    // KEDO_KILLED_CHUNK (the build's other ctest entries take the rest), or
    // all of them.
    unsigned long first = 1, last = 0, chunk = 0;
#ifdef KEDO_KILLED_CHUNK
    chunk = KEDO_KILLED_CHUNK;
#endif
    ASSERT_TRUE(sweep_range("KEDO_KILLED_REQUESTS", chunk, &first, &last)) << std::getenv("KEDO_KILLED_REQUESTS");
    int runs = 0, inconsistent = 0;
    size_t swept = 0;
    for (size_t i = first - 1; i < KilledRequests().size() && (!last || i < last); ++i) {
        const Request& killed = KilledRequests()[i];
        ++swept;
        for (const Request& next : NextRequests()) {
            for (unsigned long k = 1;; ++k) {
                ResetAll(setup);
                if (!killed_at(k, killed.call))
                    break;
                const std::string where = std::string(killed.what) + " killed at " + std::to_string(k) + ", then " +
                                          next.what;
                SCOPED_TRACE(where);
                const bool had = ::testing::Test::HasFailure();
                ++runs;
                const int rc = next.call();
                EXPECT_TRUE(next.ok(rc)) << "rc " << rc << " code " << std::hex << KLIBErrGet();
                if (next.effect) {
                    EXPECT_TRUE(next.effect());
                }
                ExpectConsistent(where);
                // The killed request is whole or absent.
                const bool reset_done = InFile("/etc/shadow", "bob:$1$zz$Y:");
                EXPECT_EQ(reset_done, InFile("/usr/kedo/etc/private/smbpasswd", "bob:1026:" + kNewLm));
                // No share, no group description lost.
                EXPECT_TRUE(InFile("/usr/kedo/etc/smb.conf", "[pub]\n"));
                if (InFile("/etc/group", "\nstaff:x:")) {
                    EXPECT_EQ(Desc("staff"), "Staff people");
                }
                if (InFile("/etc/group", "\ncrew:x:")) {
                    EXPECT_EQ(Desc("crew"), "Staff people");
                }
                // Nothing pending after a writer.
                int records = 0;
                if (DIR* d = kedo::sys_opendir(kedo::kChangeDir)) {
                    while (struct dirent* e = readdir(d))
                        records += e->d_name[0] != '.';
                    closedir(d);
                }
                EXPECT_EQ(records, 0);
                if (!had && ::testing::Test::HasFailure() && ++inconsistent > 5)
                    return;
                ASSERT_LT(k, 500u);
            }
        }
    }
    kedo::set_fake_sleep(false);
    std::printf("account kill sweep: %zu killed requests x %zu next requests, %d runs (kill points summed), "
                "%d inconsistent\n", swept, NextRequests().size(), runs, inconsistent);
    EXPECT_GT(swept, 0u);
    EXPECT_GT(runs, static_cast<int>(20 * swept));
}

// Leftovers of other crashes that no change record names: every request
// succeeds and changes only the files it asked for; the strays are never
// renamed in and never cause a delete.
TEST_F(UserSetTest, ForeignLeftoversChangeNothingButTheRequest)
{
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> strays;
    } fixtures[] = {
        {"stale smb.conf.tmp and stray shadow.old",
         {{"/usr/kedo/etc/smb.conf.tmp", "[half\n"}, {"/etc/shadow.old", "stray:x:1:0:99999:7:::\n"}}},
        {"stray shadow.new", {{"/etc/shadow.new", "carol:x:1:0:99999:7:::\n"}}},
        {"stray passwd.new", {{"/etc/passwd.new", "carol:x:1028:100::/:/bin/csh\n"}}},
    };
    for (const auto& fx : fixtures) {
        SCOPED_TRACE(fx.what);
        SetUp();
        for (const auto& [f, text] : fx.strays)
            write_file(f, text, 0644);
        const auto before = Contents();
        std::vector<Req> r = {{"", "carol", "pw", "C", "", true, false, true}};
        ASSERT_EQ(UserSet(r), 1) << std::hex << KLIBErrGet();
        const auto after = Contents();
        for (const auto& [f, text] : before) {
            const bool asked = f == "/etc/passwd" || f == "/etc/shadow" || f == "/usr/kedo/etc/private/smbpasswd";
            if (!asked) {
                EXPECT_EQ(after.at(f), text) << f;
            }
        }
        // Every earlier user kept, the new one added, secrets private.
        EXPECT_EQ(read_file("/etc/shadow").rfind(kShadow, 0), 0u);
        EXPECT_EQ(read_file("/etc/passwd").rfind(kPasswd, 0), 0u);
        EXPECT_TRUE(InFile("/etc/passwd", "\ncarol:x:"));
        EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
        ExpectConsistent(fx.what);
        for (const auto& [f, text] : fx.strays) {
            // A stray .old or .new stays as it was; a .tmp copy nobody holds
            // is removed.
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) {
                EXPECT_FALSE(exists(f)) << f;
            } else {
                EXPECT_EQ(read_file(f), text) << f;
            }
            kedo::sys_unlink(f.c_str());
        }
    }
}

// A user added where neither smbpasswd nor shadow exists creates them
// private from the start.
TEST_F(UserSetTest, SecretFilesAreBornPrivate)
{
    ::umask(0);
    kedo::sys_unlink("/etc/shadow");
    kedo::sys_unlink("/usr/kedo/etc/private/smbpasswd");
    std::vector<Req> r = {{"", "carol", "pw", "C", "", true, false, true}};
    ASSERT_EQ(UserSet(r), 1) << std::hex << KLIBErrGet();
    ::umask(022);
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
    EXPECT_EQ(file_mode("/usr/kedo/etc/private/smbpasswd"), 0600u);
    EXPECT_TRUE(InFile("/usr/kedo/etc/private/smbpasswd", "carol:1028:"));
}
