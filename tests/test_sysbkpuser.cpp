// Users and user quotas in the settings backup file, against the real
// account and quota owners on fixture files: the records written, who is
// created or changed under each overwrite value and limit, what a restored
// user leaves alone, stored hashes and devices that cannot inject, the
// quota rules around the set of users an import created, and an import
// racing another account change.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoquota.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedosysbkp.h"
#include "kedosysbkptest.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kFile[] = "/volume1/settings.kvb";
const char kShadowPath[] = "/etc/shadow";
const char kSmbPath[] = "/usr/kedo/etc/private/smbpasswd";
const char kAfpd[] = "\"NAS1\" -tcp -noddp -uamlist uams_dhx.so,uams_noguest.so -nouservol\n";
const std::string kLm(32, 'A'), kNt(32, 'B');
// Stored hashes of a backup.
const char kHash[] = "$1$stored$abcdefghijklmnopqrstuv";
const std::string kSLm(32, 'C'), kSNt = "0123456789abcdef0123456789ABCDEF";

// One stored user's records.
std::string urec(const std::string& name, const std::string& hash = kHash, const std::string& full = "",
                 const std::string& lm = kSLm, const std::string& nt = kSNt, int32_t expire = 0,
                 const std::string& mail = "")
{
    return srec(name) + srec(hash) + srec(full) + srec(lm) + srec(nt) + lrec(expire) + srec(mail);
}

std::string smb_line(const std::string& name, int uid)
{
    return name + ":" + std::to_string(uid) + ":" + kLm + ":" + kNt + ":[U          ]:LCT-00000001:\n";
}

// Field `n` of the user's line in a colon file, "" when there is none.
std::string field(const char* file, const std::string& name, size_t n)
{
    for (size_t at = 0;;) {
        std::string text = read_file(file);
        size_t end = text.find('\n', at);
        if (at >= text.size())
            return "";
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.compare(0, name.size() + 1, name + ":") != 0)
            continue;
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            size_t c = line.find(':', p);
            f.push_back(line.substr(p, c - p));
            if (c == std::string::npos)
                break;
            p = c + 1;
        }
        return n < f.size() ? f[n] : "";
    }
}

bool user_exists(const std::string& name) { return !field("/etc/passwd", name, 0).empty(); }

// How many records of the event the system log holds.
int events(uint32_t id)
{
    if (!exists("/var/log/kedosys.log"))
        return 0;
    std::string log = read_file("/var/log/kedosys.log");
    const std::string be = word(static_cast<int32_t>(id));
    int n = 0;
    for (size_t at = 0; (at = log.find(be, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

std::string exported(int (*exporter)(int))
{
    int fd = kedo::sys_open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(exporter(fd), 0);
    kedo::sys_close(fd);
    return read_file("/tmp/out");
}

// The quota limits set, as "<device> <uid> <kilobytes>".
std::vector<std::string> quotas_set(const RootSnapshot& snap)
{
    std::vector<std::string> out;
    for (const auto& l : snap.new_trace("calls"))
        if (l.compare(0, 18, "quotactl 80000800 ") == 0)
            out.push_back(l.substr(18, l.rfind(' ') - 18));
    return out;
}

class SysbkpUser : public storage::StorageTest {
protected:
    void SetUp() override
    {
        storage::StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp/lock");
        make_dir("/volume1");
        make_dir("/var/log");
        write_file("/.fixture/time", std::to_string(20100L * 86400));
        write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/csh\n"
                                  "guest:x:1025:100::/:/bin/csh\nbob:x:1026:100:Bob:/:/bin/csh\n"
                                  "eve:x:1027:100::/:/bin/csh\n");
        write_file(kShadowPath, "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                                "guest:$1$gu$X:10933:0:99999:7:::\nbob:$1$bo$X:10933:0:99999:7::20500:\n"
                                "eve:$1$ev$X:10933:0:99999:7:::\n", 0600);
        write_file(kSmbPath, smb_line("admin", 1024) + smb_line("guest", 1025) + smb_line("bob", 1026) +
                                 smb_line("eve", 1027), 0600);
        write_file("/etc/group", "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=W\n\tsecurity=user\n");
        write_file("/etc/mail", "bob=\"bob@example.com\"\n");
        write_file("/etc/curUID.conf", "UID=1027\n");
        write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\nsupportquota=\"yes\"\n");
        write_file("/etc/kedoinfo.conf", "runftpd=\"no\"\n");
        write_file("/usr/kedo/etc/afpd.conf", kAfpd);
        write_file("/usr/kedo/etc/rsyncd.secrets", "admin:secret\n", 0600);
        install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
        kedo::sys_unlink("/var/log/kedosys.log");
    }
};

// ---------------------------------------------------------------- export

TEST_F(SysbkpUser, ExportWritesEachLocalUserWithItsSmbHashes)
{
    write_file("/etc/mail", "bob=\"bob@example.com\"\n");
    std::string f = exported(KEDOSysbkpUserExport);
    const std::string want =
        lrec(4) + urec("admin", "$1$ad$X", "Admin", kLm, kNt) + urec("guest", "$1$gu$X", "", kLm, kNt) +
        urec("bob", "$1$bo$X", "Bob", kLm, kNt, 20500, "bob@example.com") + urec("eve", "$1$ev$X", "", kLm, kNt);
    EXPECT_EQ(f, block(0x100, want));
    // A NUL ends a field, as it ends the C string the field is copied into.
    std::string shadow = read_file(kShadowPath);
    shadow.insert(shadow.find("$1$ev$X") + 7, std::string(1, '\0') + "junk");
    write_file(kShadowPath, shadow, 0600);
    EXPECT_EQ(exported(KEDOSysbkpUserExport), block(0x100, want));
    // One user's records alone are the same.
    int one = kedo::sys_open("/tmp/one", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(KEDOSysbkpIWriteUserData("bob", one), 0);
    kedo::sys_close(one);
    EXPECT_EQ(read_file("/tmp/one"), urec("bob", "$1$bo$X", "Bob", kLm, kNt, 20500, "bob@example.com"));
    // A user whose smbpasswd line is missing fails the export, even when
    // another user's name ends with its name.
    write_file("/etc/passwd", read_file("/etc/passwd") + "ob:x:1028:100::/:/bin/csh\n");
    write_file(kShadowPath, read_file(kShadowPath) + "ob:$1$ob$X:10933:0:99999:7:::\n");
    int fd = kedo::sys_open("/tmp/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(KEDOSysbkpUserExport(fd), -1);
    kedo::sys_close(fd);
    EXPECT_EQ(events(0x12100011), 1);
}

TEST_F(SysbkpUser, ExportTakesEachAddressAsTheUserGetterReadsIt)
{
    // The first line of a name holds its address, blank or not, and names
    // match exactly.
    write_file("/etc/mail", "#admin=a@x\nBOB=upper@x\nbob=\" b1@x \"\nbob=b2@x\neve=\neve=e2@x\nguest\nguest=g@x\n");
    std::string got = exported(KEDOSysbkpUserExport);
    EXPECT_EQ(got, block(0x100, lrec(4) + urec("admin", "$1$ad$X", "Admin", kLm, kNt) +
                                    urec("guest", "$1$gu$X", "", kLm, kNt) +
                                    urec("bob", "$1$bo$X", "Bob", kLm, kNt, 20500, " b1@x ") +
                                    urec("eve", "$1$ev$X", "", kLm, kNt)));
    for (const char* name : {"admin", "guest", "bob", "eve"}) {
        int needed = 0;
        ASSERT_GE(KEDOUserGet(1, name, nullptr, 0, &needed), 0) << name;
        ASSERT_GT(needed, 0) << name;
        std::vector<char> buf(static_cast<size_t>(needed));
        ASSERT_EQ(KEDOUserGet(1, name, reinterpret_cast<PKEDOUSER1>(buf.data()), needed, &needed), 1) << name;
        const char* mail = reinterpret_cast<PKEDOUSER1>(buf.data())->szMail;
        EXPECT_NE(got.find(srec(mail ? mail : "")), std::string::npos) << name;
    }
    // Enough users that the records go out in several writes: the block is
    // still every user's records in order.
    std::string passwd = read_file("/etc/passwd"), shadow = read_file(kShadowPath), smb = read_file(kSmbPath),
                mail, want = urec("admin", "$1$ad$X", "Admin", kLm, kNt) + urec("guest", "$1$gu$X", "", kLm, kNt) +
                             urec("bob", "$1$bo$X", "Bob", kLm, kNt, 20500) + urec("eve", "$1$ev$X", "", kLm, kNt);
    const std::string full(100, 'F');
    for (int i = 0; i < 600; ++i) {
        const std::string name = "u" + std::to_string(i), address = name + "@" + std::string(100, 'm');
        passwd += name + ":x:" + std::to_string(2000 + i) + ":100:" + full + ":/:/bin/csh\n";
        shadow += name + ":$1$u$" + std::to_string(i) + ":10933:0:99999:7::" + std::to_string(i) + ":\n";
        smb += smb_line(name, 2000 + i);
        mail += name + "=" + address + "\n";
        want += urec(name, "$1$u$" + std::to_string(i), full, kLm, kNt, i, address);
    }
    write_file("/etc/passwd", passwd);
    write_file(kShadowPath, shadow, 0600);
    write_file(kSmbPath, smb, 0600);
    write_file("/etc/mail", mail);
    got = exported(KEDOSysbkpUserExport);
    ASSERT_GT(got.size(), 2u * 64 * 1024);
    EXPECT_EQ(got, block(0x100, lrec(604) + want));
}

// The account files need not list the users in one order or spelling:
// each user's records are the ones the one-user writer finds through the
// getters (a name's first line in each file, names without case, the
// address under the passwd spelling only).
TEST_F(SysbkpUser, ExportFindsEachUsersLinesInAnyOrderAndCase)
{
    write_file("/etc/passwd",
               read_file("/etc/passwd") + "j\xc3\xbcrgen:x:1028:100:J;,rg:/:/bin/csh\nZoe:x:1029:100::/:/bin/csh\n");
    write_file(kShadowPath,
               "# zoe:$1$no$X:1:0:99999:7:::\nzoe:$1$zo$X:10933:0:99999:7:::\n"
               "J\xc3\x9cRGEN:$1$ju$X:10933:0:99999:7::21000:\nEVE:$1$ev$X:10933:0:99999:7:::\n"
               "bob:$1$bo$X:10933:0:99999:7::20500:\nGuest:$1$gu$X:10933:0:99999:7:::\n"
               "admin:$1$ad$X:10933:0:99999:7:::\nroot:*:10933:0:99999:7:::\nBob:$1$dup$X:10933:0:99999:7:::\n",
               0600);
    write_file(kSmbPath,
               smb_line("ZOE", 1029) + smb_line("J\xc3\xbcRGEN", 1028) + smb_line("eve", 1027) + smb_line("BOB", 1026) +
                   smb_line("guest", 1025) + smb_line("admin", 1024),
               0600);
    write_file("/etc/mail", "zoe=lower@x\nZoe=z@x\nj\xc3\xbcrgen=j@x\n");
    const std::string got = exported(KEDOSysbkpUserExport);
    std::string want = lrec(6);
    for (const char* name : {"admin", "guest", "bob", "eve", "j\xc3\xbcrgen", "Zoe"}) {
        int one = kedo::sys_open("/tmp/one", O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(KEDOSysbkpIWriteUserData(name, one), 0) << name;
        kedo::sys_close(one);
        want += read_file("/tmp/one");
    }
    EXPECT_EQ(got, block(0x100, want));
    EXPECT_NE(got.find(urec("j\xc3\xbcrgen", "$1$ju$X", "J:rg", kLm, kNt, 21000, "j@x")), std::string::npos);
    EXPECT_NE(got.find(urec("Zoe", "$1$zo$X", "", kLm, kNt, 0, "z@x")), std::string::npos);
    EXPECT_EQ(got.find("$1$dup$X"), std::string::npos);
}

// ---------------------------------------------------------------- import

TEST_F(SysbkpUser, OverwriteDecidesForExistingUsersAndAdminIsNeverTouched)
{
    const std::string body = lrec(3) + urec("admin", "$1$new$admin") + urec("bob", kHash, "Bobby", kSLm, kSNt, 0, "b@x") +
                             urec("carol", kHash, "Carol", kSLm, kSNt, 20600, "c@x");
    for (int ow : {0, 1, 2}) {
        SCOPED_TRACE(ow);
        SetUp();
        const std::string admin_shadow = field(kShadowPath, "admin", 1);
        ASSERT_EQ(import_body(KEDOSysbkpUserImport, body, ow), 0);
        EXPECT_EQ(field(kShadowPath, "admin", 1), admin_shadow);
        EXPECT_EQ(field(kSmbPath, "admin", 2), kLm);
        // A new user is created whatever the overwrite value, with the
        // stored hashes and nothing else of its throwaway password.
        EXPECT_EQ(field(kShadowPath, "carol", 1), kHash);
        EXPECT_EQ(field(kShadowPath, "carol", 7), "20600");
        EXPECT_EQ(field(kSmbPath, "carol", 2), kSLm);
        EXPECT_EQ(field(kSmbPath, "carol", 3), kSNt);
        EXPECT_EQ(field("/etc/passwd", "carol", 4), "Carol");
        // An existing user only with overwrite 1.
        const bool changed = ow == 1;
        EXPECT_EQ(field("/etc/passwd", "bob", 4), changed ? "Bobby" : "Bob");
        EXPECT_EQ(field(kShadowPath, "bob", 1), changed ? kHash : "$1$bo$X");
        EXPECT_EQ(field(kSmbPath, "bob", 3), changed ? kSNt : kNt);
        EXPECT_EQ(read_file("/etc/mail").find("bob=\"b@x\"") != std::string::npos, changed);
    }
}

TEST_F(SysbkpUser, SystemAccountsAndGuestSpellingAreNeverChanged)
{
    // root is in passwd but is no local user: neither its record, its
    // hashes nor its quota come from a settings file.
    write_file(kSmbPath, read_file(kSmbPath) + smb_line("root", 0), 0600);
    storage::set_mounts("/dev/hda3 /volume1 ext3 rw,usrquota 0 0\n");
    const std::string passwd = read_file("/etc/passwd"), shadow = read_file(kShadowPath), smb = read_file(kSmbPath);
    RootSnapshot before;
    EXPECT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("root", kHash, "Evil", kSLm, kSNt, 1), 1), -1);
    EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport,
                          lrec(1) + lrec(0) + srec("root") + srec("/dev/hda") + lrec(3) + lrec(1), 1),
              0);
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file(kShadowPath), shadow);
    EXPECT_EQ(read_file(kSmbPath), smb);
    EXPECT_TRUE(quotas_set(before).empty());
    // A stored "GUEST" restores guest without renaming it.
    ASSERT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("GUEST", kHash, "Guest"), 1), 0);
    EXPECT_EQ(field("/etc/passwd", "guest", 4), "Guest");
    EXPECT_EQ(field(kShadowPath, "guest", 1), kHash);
    EXPECT_FALSE(user_exists("GUEST"));
}

TEST_F(SysbkpUser, AccountLimitRefusesNewUsersOnly)
{
    // Five local users (admin, guest, bob, eve and one more).
    const struct {
        const char* max;
        int created;  // of dan and fay
    } cases[] = {{"7", 2}, {"6", 1}, {"5", 0}, {"3", 0}, {"", 0}};
    const std::string body = lrec(3) + urec("bob", kHash, "Bobby") + urec("dan") + urec("fay");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        SetUp();
        write_file("/etc/passwd", read_file("/etc/passwd") + "ivy:x:1028:100::/:/bin/csh\n");
        write_file(kShadowPath, read_file(kShadowPath) + "ivy:$1$iv$X:10933:0:99999:7:::\n");
        write_file("/etc.defaults/kedoinfo.conf", std::string("maxaccounts=\"") + c.max + "\"\n");
        EXPECT_EQ(IMCIUserGetLimit(), std::max(0, std::atoi(c.max) - 5));
        EXPECT_EQ(import_body(KEDOSysbkpUserImport, body, 1), c.created == 2 ? 0 : -1);
        EXPECT_EQ(user_exists("dan"), c.created >= 1);
        EXPECT_EQ(user_exists("fay"), c.created >= 2);
        EXPECT_EQ(events(0x12100052), 2 - c.created);
        EXPECT_EQ(events(0x12100012), c.created == 2 ? 0 : 1);
        // The existing user is still restored.
        EXPECT_EQ(field("/etc/passwd", "bob", 4), "Bobby");
    }
    kedo::sys_unlink("/etc.defaults/kedoinfo.conf");
    EXPECT_EQ(IMCIUserGetLimit(), -1);
    EXPECT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("dan"), 1), -1);
    EXPECT_FALSE(user_exists("dan"));
}

TEST_F(SysbkpUser, RestoredUserChangesOnlyItsOwnRecordAndHashes)
{
    RootSnapshot before;
    ASSERT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("bob", kHash, "Bob"), 1), 0);
    // No password change was seen: no hash computed from the hash text, no
    // AFP or rsync secret touched.
    EXPECT_EQ(changed(before), (std::vector<std::string>{"/etc/mail", "/etc/shadow", "/tmp/body",
                                                          "/usr/kedo/etc/private/smbpasswd"}));
    EXPECT_EQ(before.removed_lines(kSmbPath), std::vector<std::string>{smb_line("bob", 1026).substr(0, smb_line("bob", 1026).size() - 1)});
    EXPECT_EQ(before.added_lines(kSmbPath),
              std::vector<std::string>{"bob:1026:" + kSLm + ":" + kSNt + ":[U          ]:LCT-00000001:"});
    EXPECT_EQ(field(kShadowPath, "bob", 1), kHash);

    // guest: AFP guest login follows the stored NT hash.
    char empty_nt[64];
    ASSERT_EQ(SDKINTPwdEncrypt("", empty_nt), 0);
    ASSERT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("guest", kHash, "", kSLm, empty_nt), 1), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf"),
              "\"NAS1\" -tcp -noddp -uamlist uams_dhx.so,uams_guest.so -nouservol\n");
    ASSERT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("guest", kHash, "", kSLm, kSNt), 1), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf"), kAfpd);
    EXPECT_EQ(read_file("/usr/kedo/etc/rsyncd.secrets"), "admin:secret\n");
}

TEST_F(SysbkpUser, HashResetFindsTheLineByItsFirstField)
{
    // "ob" has no lines: bob's are not taken for its own.
    EXPECT_EQ(KEDOImportUserResetPasswd("ob", kHash, kSLm.c_str(), kSNt.c_str()), -1);
    EXPECT_EQ(field(kSmbPath, "bob", 2), kLm);
    ASSERT_EQ(KEDOImportUserResetPasswd("BOB", kHash, kSLm.c_str(), kSNt.c_str()), 0);
    EXPECT_EQ(field(kSmbPath, "bob", 2), kSLm);
    EXPECT_EQ(field(kShadowPath, "bob", 1), kHash);
    // A line of another field count is not rewritten.
    write_file(kSmbPath, "eve:1027:" + kLm + ":" + kNt + ":[U ]:\n", 0600);
    const std::string shadow = read_file(kShadowPath);
    EXPECT_EQ(KEDOImportUserResetPasswd("eve", kHash, kSLm.c_str(), kSNt.c_str()), -1);
    EXPECT_EQ(read_file(kShadowPath), shadow);
    EXPECT_EQ(KEDOImportUserResetPasswd("bob", "a:b", kSLm.c_str(), kSNt.c_str()), -1);
    EXPECT_EQ(KEDOImportUserResetPasswd("bob", kHash, nullptr, kSNt.c_str()), -1);
}

TEST_F(SysbkpUser, CraftedFilesAreRefusedAndChangeNothing)
{
    const std::string bad[] = {
        lrec(1) + urec("carol", "$1$a:b$c"),                      // ':' in the hash
        lrec(1) + urec("carol", "$1$ab$c\nroot::0:0:::"),         // a line in the hash
        lrec(1) + urec("carol", ""),                              // no password
        lrec(1) + urec("carol", kHash, "", std::string(31, 'A') + ":"),
        lrec(1) + urec("carol", kHash, "", kSLm, std::string(32, 'g')),
        lrec(1) + urec("carol", kHash, "Carol\nx"),               // a line in the full name
        lrec(1) + urec("carol", kHash, "", kSLm, kSNt, 0, "c@x\nbob=\"evil\""),
        lrec(1) + urec("carol", kHash, "", kSLm, kSNt, 0, std::string(128, 'm')),
        lrec(1) + urec("ca:rol"),
        lrec(1) + urec("carol,bob"),
        lrec(2) + urec("carol"),                                  // a user cut short
        lrec(-1),
    };
    const std::string good_quota = lrec(0) + lrec(0);
    for (const auto& body : bad) {
        SCOPED_TRACE(body.size());
        write_file(kFile, header(0x1000100) + block(0x100, body) + block(0x1000000, good_quota));
        RootSnapshot before;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOSysbkpImport(kFile, 0x1000100, 1), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(changed(before), std::vector<std::string>{});
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
    const std::string bad_quota[] = {
        lrec(1) + lrec(0) + srec("bob") + srec("/dev/sda") + lrec(3) + lrec(10),
        lrec(1) + lrec(0) + srec("bob") + srec("/dev/hda") + lrec(1) + lrec(10),
        lrec(1) + lrec(1) + lrec(1) + srec("bob") + srec("/dev/md") + lrec(6) + lrec(10),
        lrec(1) + lrec(0) + srec("bob") + srec("/dev/hda") + lrec(3) + lrec(-1),
        lrec(1) + lrec(0) + srec("bob\n") + srec("/dev/hda") + lrec(3) + lrec(10),
        lrec(1) + lrec(1) + lrec(2) + srec("bob") + srec("/dev/md") + lrec(2) + lrec(10),  // one device short
    };
    for (const auto& body : bad_quota) {
        SCOPED_TRACE(body.size());
        write_file(kFile, header(0x1000100) + block(0x100, lrec(0)) + block(0x1000000, body));
        RootSnapshot before;
        EXPECT_EQ(KEDOSysbkpImport(kFile, 0x1000100, 1), -1);
        EXPECT_EQ(changed(before), std::vector<std::string>{});
        EXPECT_TRUE(before.new_trace("calls").empty());
    }
}

TEST_F(SysbkpUser, HostileNamesAreRefusedOrStoredAsOneField)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        SetUp();
        RootSnapshot before;
        EXPECT_EQ(KEDOImportUserResetPasswd(h.value.c_str(), kHash, kSLm.c_str(), kSNt.c_str()), -1);
        EXPECT_EQ(changed(before), std::vector<std::string>{});
        const int r = import_body(KEDOSysbkpUserImport, lrec(1) + urec(h.value), 0);
        const int q = import_body(KEDOSysbkpUserQuotaImport,
                                  lrec(1) + lrec(0) + srec(h.value) + srec("/dev/hda") + lrec(3) + lrec(1), 1);
        if (h.breaks(kHostileLine | kHostileSyntax | kHostileControl | kHostileEncoding | kHostileLength)) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(q, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_EQ(changed(before), (std::vector<std::string>{"/tmp/body", "/var/log/kedosys.log"}));
        } else if (r == 0) {
            // Stored whole as the first field of one new line of each file.
            EXPECT_EQ(before.added_lines("/etc/passwd").size(), 1u);
            EXPECT_EQ(field(kShadowPath, h.value, 1), kHash);
            EXPECT_EQ(field(kSmbPath, h.value, 3), kSNt);
        }
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
}

// ---------------------------------------------------------------- quotas

TEST_F(SysbkpUser, QuotaRulesFollowOverwriteTheCreatedSetAndMounts)
{
    storage::set_mounts("/dev/md2 /volume1 ext3 rw,usrquota 0 0\n");
    // bob exists, carol is created by the user block; md3 (volume 2) is
    // not mounted; ghost does not exist.
    const std::string users = lrec(1) + urec("carol");
    const std::string quotas = lrec(3) + lrec(1) + lrec(2) + srec("bob") + srec("/dev/md") + lrec(2) + lrec(5) +
                               srec("/dev/md") + lrec(3) + lrec(6) + srec("carol") + srec("/dev/md") + lrec(2) +
                               lrec(7) + srec("/dev/md") + lrec(3) + lrec(8) + srec("ghost") + srec("/dev/md") +
                               lrec(2) + lrec(9) + srec("/dev/md") + lrec(3) + lrec(9);
    const struct {
        bool user_block;   // the user import ran first
        int overwrite;
        bool supported;
        std::vector<std::string> set;
    } cases[] = {
        {true, 0, true, {"/dev/md2 1028 7168"}},
        {false, 0, true, {}},
        {true, 1, true, {"/dev/md2 1026 5120", "/dev/md2 1028 7168"}},
        {true, 1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user_block << c.overwrite << c.supported);
        SetUp();
        KEDOSysbkpEndImport(-1, 1, 0);  // releases the set of an earlier case
        storage::set_mounts("/dev/md2 /volume1 ext3 rw,usrquota 0 0\n");
        if (!c.supported)
            write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\n");
        if (c.user_block)
            ASSERT_EQ(import_body(KEDOSysbkpUserImport, users, 0), 0);
        else
            write_file("/etc/passwd", read_file("/etc/passwd") + "carol:x:1028:100::/:/bin/csh\n");
        RootSnapshot before;
        EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport, quotas, c.overwrite), 0);
        EXPECT_EQ(quotas_set(before), c.set);
    }
    // The single disk's hda3 is volume 1; a failing quota call fails the block.
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\nsupportquota=\"yes\"\n");
    storage::set_mounts("/dev/hda3 /volume1 ext3 rw,usrquota 0 0\n");
    const std::string single = lrec(1) + lrec(0) + srec("bob") + srec("/dev/hda") + lrec(3) + lrec(4);
    RootSnapshot before;
    EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport, single, 1), 0);
    EXPECT_EQ(quotas_set(before), std::vector<std::string>{"/dev/hda3 1026 4096"});
    write_file("/.fixture/calls", "quotactl -1 5\n");
    EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport, single, 1), -1);
    EXPECT_EQ(events(0x12100116), 1);
}

TEST_F(SysbkpUser, ImportDriverReleasesTheCreatedSet)
{
    storage::set_mounts("/dev/md2 /volume1 ext3 rw,usrquota 0 0\n");
    install_rc_scripts();
    const std::string quota = lrec(1) + lrec(1) + lrec(1) + srec("carol") + srec("/dev/md") + lrec(2) + lrec(7);
    write_file(kFile, header(0x1000100) + block(0x100, lrec(1) + urec("carol")) + block(0x1000000, quota));
    RootSnapshot before;
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x1000100, 0), 0);
    EXPECT_EQ(quotas_set(before), std::vector<std::string>{"/dev/md2 1028 7168"});
    // A later quota block without overwrite finds no created users.
    RootSnapshot later;
    EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport, quota, 0), 0);
    EXPECT_TRUE(quotas_set(later).empty());
    // Nor after a user block that created fay and one that was refused.
    ASSERT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("fay"), 0), 0);
    EXPECT_EQ(import_body(KEDOSysbkpUserImport, lrec(1) + urec("ca:rol"), 0), -1);
    const std::string fay = lrec(1) + lrec(1) + lrec(1) + srec("fay") + srec("/dev/md") + lrec(2) + lrec(7);
    RootSnapshot refused;
    EXPECT_EQ(import_body(KEDOSysbkpUserQuotaImport, fay, 0), 0);
    EXPECT_TRUE(quotas_set(refused).empty());
}

TEST_F(SysbkpUser, QuotaExportOnRaidAndSingleDisk)
{
    write_file("/.fixture/quota", "/dev/hda3 1024 1024 0\n/dev/hda3 1026 3072 0\n/dev/md3 1026 2560 0\n");
    // Single disk: one hda3 record a user, the quota cut to whole megabytes.
    std::string f = exported(KEDOSysbkpUserQuotaExport);
    auto dev = [](const char* p, int n, int q) { return srec(p) + lrec(n) + lrec(q); };
    EXPECT_EQ(f, block(0x1000000, lrec(4) + lrec(0) + srec("admin") + dev("/dev/hda", 3, 1) + srec("guest") +
                                      dev("/dev/hda", 3, 0) + srec("bob") + dev("/dev/hda", 3, 3) + srec("eve") +
                                      dev("/dev/hda", 3, 0)));
    // RAID: every running array; none at all is a count of 0.
    storage::set_model(4);
    KLIBFileSetKeyValue("/etc.defaults/kedoinfo.conf", "supportquota", "yes", "%s=\"%s\"\n");
    f = exported(KEDOSysbkpUserQuotaExport);
    EXPECT_EQ(f, block(0x1000000, lrec(4) + lrec(1) + lrec(0) + srec("admin") + srec("guest") + srec("bob") +
                                      srec("eve")));
    for (int d = 0; d < 2; ++d) {
        storage::add_disk(d, 4096);
        storage::lay_out(d);
    }
    storage::add_md(3, 1, 2, {{0}, {1}});
    f = exported(KEDOSysbkpUserQuotaExport);
    EXPECT_EQ(f, block(0x1000000, lrec(4) + lrec(1) + lrec(1) + srec("admin") + dev("/dev/md", 3, 0) +
                                      srec("guest") + dev("/dev/md", 3, 0) + srec("bob") + dev("/dev/md", 3, 2) +
                                      srec("eve") + dev("/dev/md", 3, 0)));
    // Without quota support no block at all.
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\n");
    EXPECT_EQ(exported(KEDOSysbkpUserQuotaExport), "");
}

// ------------------------------------------------------ round trip, races

TEST_F(SysbkpUser, UsersAndQuotasRoundTripIntoACleanSystem)
{
    storage::set_mounts("/dev/hda3 /volume1 ext3 rw,usrquota 0 0\n");
    write_file("/etc/passwd", read_file("/etc/passwd") + "zoë:x:1028:100:Zoë;,Ü:/:/bin/csh\n");
    write_file(kShadowPath, read_file(kShadowPath) + "zoë:$1$zo$Y:10933:0:99999:7::20999:\n");
    write_file(kSmbPath, read_file(kSmbPath) + "zoë:1028:" + std::string(32, 'X') + ":" + kSNt + ":[U ]:LCT-1:\n");
    write_file("/etc/mail", "bob=\"bob@example.com\"\nzoë=\"" + std::string(127, 'z') + "\"\n");
    write_file("/.fixture/quota", "/dev/hda3 1026 3072 0\n/dev/hda3 1028 10240 0\n");
    ASSERT_EQ(KEDOSysbkpExport(kFile, 0x1000100), 0);
    const std::string first = read_file(kFile);

    // A clean system: admin and guest only.
    write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/csh\n"
                              "guest:x:1025:100:Guest:/:/bin/csh\n");
    write_file(kShadowPath, "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n"
                            "guest:$1$other$Z:10933:0:99999:7:::\n", 0600);
    write_file(kSmbPath, smb_line("admin", 1024) + "guest:1025:" + kSLm + ":" + kSNt + ":[U ]:LCT-2:\n", 0600);
    write_file("/etc/mail", "");
    write_file("/etc/curUID.conf", "UID=1025\n");
    install_rc_scripts();
    RootSnapshot before;
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x1000100, 1), 0);
    // admin and guest exist here; the others get uids from 1026 in file
    // order.
    EXPECT_EQ(quotas_set(before), (std::vector<std::string>{"/dev/hda3 1024 0", "/dev/hda3 1025 0", "/dev/hda3 1026 3072",
                                                            "/dev/hda3 1027 0", "/dev/hda3 1028 10240"}));
    ASSERT_EQ(KEDOSysbkpExport(kFile, 0x1000100), 0);
    EXPECT_EQ(read_file(kFile), first);
}

TEST_F(SysbkpUser, ImportRacingAnotherPasswordChangeLosesNeither)
{
    kedo::set_fake_sleep(false);  // real lock waits
    std::string body = lrec(20);
    for (int i = 0; i < 20; ++i)
        body += urec("user" + std::to_string(i));
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"100\"\n");
    write_file("/tmp/body", body);
    pid_t other = start_process([] {
        int fails = 0;
        for (int i = 0; i < 20; ++i) {
            std::string name = "eve", pass = "pw" + std::to_string(i), empty;
            KEDOUSERSET1 set;
            std::memset(&set, 0, sizeof set);
            set.type = 1;
            set.szName = &name[0];
            set.kedouserData.szName = &name[0];
            set.kedouserData.szPasswd = &pass[0];
            set.kedouserData.szFullname = &empty[0];
            if (KEDOUserSet(1, &set, 1) != 1)
                ++fails;
        }
        return fails;
    });
    int fd = kedo::sys_open("/tmp/body", O_RDONLY);
    EXPECT_EQ(KEDOSysbkpUserImport(fd, 1, 0), 0);
    kedo::sys_close(fd);
    EXPECT_EQ(wait_process(other), 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(field(kShadowPath, "user" + std::to_string(i), 1), kHash) << i;
        EXPECT_EQ(field(kSmbPath, "user" + std::to_string(i), 3), kSNt) << i;
    }
    const std::string eve = field(kShadowPath, "eve", 1);
    EXPECT_STREQ(SDKIPwdCrypt("pw19", eve.c_str()), eve.c_str());
    char nt[64];
    SDKINTPwdEncrypt("pw19", nt);
    EXPECT_EQ(field(kSmbPath, "eve", 3), nt);
}

}  // namespace
